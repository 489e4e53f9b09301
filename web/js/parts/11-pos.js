// Point of sale: the dialog, the cart, the payment and the sale sent once. Signals "lists
// changed"; prepares the picker on "list read".
// May call: core, api, lists, sales (receipts, print window), pos-picker.

const openSaleModalBtn = document.getElementById('openSaleModalBtn');
const posQty = document.getElementById('posQty');
const posAddBtn = document.getElementById('posAddBtn');
const posCartBody = document.getElementById('posCartBody');
const posSubtotal = document.getElementById('posSubtotal');
const posTotal = document.getElementById('posTotal');
const posCash = document.getElementById('posCash');
const posChange = document.getElementById('posChange');
const saleCustomer = document.getElementById('saleCustomer');
const saleNotes = document.getElementById('saleNotes');
const posCompleteBtn = document.getElementById('posCompleteBtn');
const saleMessage = document.getElementById('saleMessage');
// The cart: a line for each product, with its price and quantity.
let posCart = [];

const POS_COMPLETE_LABEL = '✓ Complete Sale & Print Receipt';

// The Idempotency-Key of the cart being completed, and the request it was made for: a cart sent
// again after a failure goes with the same key, so that the service records it once; a changed
// cart gets a new one.
let posSaleKey = null;
let posSaleKeyBody = null;

function posKeyFor(body) {
    if (posSaleKeyBody !== body) {
        const bytes = crypto.getRandomValues(new Uint8Array(16));
        posSaleKey = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
        posSaleKeyBody = body;
    }
    return posSaleKey;
}

function posCartTotalKobo() {
    return posCart.reduce((sum, line) => sum + toKobo(line.price) * line.qty, 0);
}

function posCashReceived() {
    const cash = parseFloat(posCash.value);
    return Number.isFinite(cash) ? cash : 0;
}

function showSaleMessage(text) {
    saleMessage.style.color = '#e74c3c';
    saleMessage.textContent = text;
}

function posStockOf(productId) {
    const p = posProducts.find(x => String(x._id) === String(productId));
    return p ? Number(p.quantity) || 0 : 0;
}

async function openSaleModal() {
    saleMessage.textContent = '';
    posCart = [];
    posSearch.value = '';
    posCash.value = '';
    saleCustomer.value = '';
    saleNotes.value = '';
    posQty.value = '1';
    if (!posSending()) posCompleteBtn.textContent = POS_COMPLETE_LABEL;

    let products;
    posOpenings++;
    try {
        products = await apiRequest('GET', '/products');
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    } finally {
        posOpenings--;
    }
    posProducts = Array.isArray(products) ? products : [];
    posRebaseParked(posProducts);
    renderPosPicker();
    renderPosCart();
    saleModal.classList.remove('parked');
    syncPosSelectAccess();
    // At once, not after a delay: a later focus would take the caret from a field the cashier
    // has gone to meanwhile, and the keys typed there would land in the filter.
    posSearch.focus();
}

function posAddToCart() {
    const productId = posProductSelect.value;
    let qty = parseInt(posQty.value, 10);
    if (!(qty >= 1)) qty = 1;
    if (!productId) {
        showSaleMessage('Select a product');
        return;
    }
    const p = posProducts.find(x => String(x._id) === productId);
    if (!p) return;
    const line = posCart.find(l => String(l.productId) === productId);
    const inCart = line ? line.qty : 0;
    if (inCart + qty > (Number(p.quantity) || 0)) {
        showSaleMessage(`Only ${p.quantity} left in stock`);
        return;
    }
    if (line) {
        line.qty += qty;
    } else {
        posCart.push({ productId: p._id, name: p.name, sku: p.sku, price: Number(p.price) || 0, qty });
    }
    saleMessage.textContent = '';
    renderPosCart();
}

function posRemoveItem(productId) {
    posCart = posCart.filter(l => String(l.productId) !== String(productId));
    renderPosCart();
}

function posSetQty(productId, value) {
    const line = posCart.find(l => String(l.productId) === String(productId));
    if (!line) return;
    const qty = Math.trunc(Number(value));
    if (!(qty >= 1)) {
        posRemoveItem(productId);
        return;
    }
    line.qty = Math.min(qty, posStockOf(productId));
    if (line.qty < 1) {
        posRemoveItem(productId);
        return;
    }
    renderPosCart();
}

function renderPosCart() {
    // A quantity box still focused would fire its change event while the rows are being replaced.
    if (posCartBody.contains(document.activeElement)) document.activeElement.blur();
    if (posCart.length === 0) {
        posCartBody.innerHTML = '<tr><td colspan="7" class="pos-empty">No items yet. Search &amp; add products.</td></tr>';
    } else {
        posCartBody.innerHTML = posCart.map((line, i) => `<tr>
            <td>${i + 1}</td>
            <td>${esc(line.name)}</td>
            <td>${esc(line.sku)}</td>
            <td><input type="number" class="pos-qty-input" min="1" value="${line.qty}" aria-label="Quantity of ${escAttr(line.name)}" data-action="set-cart-qty" data-id="${escAttr(line.productId)}"></td>
            <td>₦${fmtN(line.price)}</td>
            <td>₦${fmtN(toKobo(line.price) * line.qty / 100)}</td>
            <td><button class="btn btn-danger btn-sm" aria-label="Remove ${escAttr(line.name)}" data-action="remove-cart-line" data-id="${escAttr(line.productId)}">✕</button></td>
        </tr>`).join('');
    }
    const total = '₦' + fmtN(posCartTotalKobo() / 100);
    posSubtotal.textContent = total;
    posTotal.textContent = total;
    posCompleteBtn.disabled = posSending() || posCart.length === 0;
    updatePosChange();
}

function updatePosChange() {
    const cashKobo = toKobo(posCashReceived());
    const totalKobo = posCartTotalKobo();
    posChange.textContent = cashKobo > 0 && cashKobo >= totalKobo ? '₦' + fmtN((cashKobo - totalKobo) / 100) : '—';
}

async function completePosSale() {
    saleMessage.textContent = '';
    if (posCart.length === 0) {
        showSaleMessage('Cart is empty');
        return;
    }
    const customerName = saleCustomer.value.trim();
    const notes = saleNotes.value.trim();
    const totalKobo = posCartTotalKobo();
    // The amount is sent as the whole kobo compared here, so that the service checks the same value.
    const cashKobo = toKobo(posCashReceived());
    if (cashKobo > 0 && cashKobo < totalKobo) {
        showSaleMessage('Amount paid is less than the total');
        return;
    }

    const session = sessionCounter;
    posSendingSession = session;
    posCompleteBtn.disabled = true;
    posCompleteBtn.textContent = 'Processing...';
    const body = JSON.stringify({
        items: posCart.map(line => ({ productId: line.productId, quantitySold: line.qty })),
        customerName,
        notes,
        amountPaid: (cashKobo > 0 ? cashKobo : totalKobo) / 100,
    });
    try {
        const result = await apiRequest('POST', '/sales/batch', body, false, { 'Idempotency-Key': posKeyFor(body) });
        posSaleKeyBody = null;
        posCart = [];
        posCash.value = '';
        saleCustomer.value = '';
        saleNotes.value = '';
        renderPosCart();
        parkSaleModal();
        await listsChanged('sales');
        if (session !== sessionCounter) return;
        showThermalReceipt(result);
    } catch (err) {
        showSaleMessage(err.message);
    } finally {
        if (session === sessionCounter) {
            posSendingSession = null;
            posCompleteBtn.textContent = POS_COMPLETE_LABEL;
            posCompleteBtn.disabled = posCart.length === 0;
        }
    }
}

function showThermalReceipt(result) {
    lastReceiptData = result;
    const sales = result && Array.isArray(result.sales) ? result.sales : [];
    if (sales.length === 0) {
        // The sale is recorded and listed; there is just nothing to build a receipt from.
        alert(`Sale recorded${result && result.receiptNo ? ': ' + result.receiptNo : ''}.`);
        return;
    }
    showReceiptDialog(thermalBody(sales) + `<div class="receipt-actions">
        <button class="btn btn-primary" data-action="print-last-receipt">🖨️ Print Receipt</button>
        <button class="btn btn-outline" data-action="close-receipt">Close</button>
    </div>`);
}

function printThermalReceipt() {
    if (!lastReceiptData || !Array.isArray(lastReceiptData.sales) || lastReceiptData.sales.length === 0) {
        alert('No receipt to print');
        return;
    }
    writePrintWindow('width=420,height=800', receiptPrintWindowHTML(lastReceiptData.sales), printReceiptWindow);
}

openSaleModalBtn.addEventListener('click', openSaleModal);
posSearch.addEventListener('input', renderPosPicker);
posAddBtn.addEventListener('click', posAddToCart);
posQty.addEventListener('keydown', e => {
    if (e.key === 'Enter') {
        e.preventDefault();
        posAddToCart();
    }
});
posCash.addEventListener('input', updatePosChange);
posCompleteBtn.addEventListener('click', completePosSale);
closeSaleModal.addEventListener('click', () => parkSaleModal());
window.addEventListener('click', e => {
    if (e.target === saleModal) parkSaleModal();
});

onListRead('products', products => preparePosOptions(products));

onSessionEnd(() => {
    posProducts = [];
    posCart = [];
    posCartBody.innerHTML = '';
    parkSaleModal();
    [posSearch, posCash, saleCustomer, saleNotes].forEach(field => { field.value = ''; });
    posQty.value = '1';
    for (const select of posSelects) {
        select.innerHTML = '<option value="">-- Select Product --</option>';
        endPosStyling(select);
    }
    posPrepared = null;
    showPosSelect(posSelects[0]);
    [posSubtotal, posTotal, posChange].forEach(el => { el.textContent = '₦0'; });
    saleMessage.textContent = '';
});
