// Sales history and receipts: the paged sales list, the receipt dialog and the print window.
// Signals "lists changed".
// May call: core, api, lists, session.

const salesBody = document.getElementById('salesBody');
const receiptContent = document.getElementById('receiptContent');

const RECEIPT_FOOTER = 'Powered by KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS | RC: 5160283';
const RECEIPT_DIVIDER = '<div class="th-divider">--------------------------------</div>';
const RECEIPT_POLICY = 'RETURN POLICY: Returns accepted within 24Hrs with original receipt. Items must be unopened and in resalable condition. Perishable goods are not returnable.';

function receiptNumber(value) {
    return value ? String(value) : 'REC-000000';
}

// A line sold without a receipt number stands on a receipt of its own, named by its id.
function saleReceiptNo(sale) {
    return sale.receiptNo ? String(sale.receiptNo) : receiptNumber(sale._id);
}

// The last receipt the point of sale recorded, while its session lasts.
let lastReceiptData = null;

function saleRow(s, number) {
    return `<tr>
        <td>${number}</td>
        <td>${esc(saleReceiptNo(s))}</td>
        <td>${esc(s.productName)}</td>
        <td>${esc(s.productSku)}</td>
        <td>${esc(s.quantitySold)}</td>
        <td>₦${fmtN(s.unitPrice)}</td>
        <td>₦${fmtN(s.totalPrice)}</td>
        <td>${s.customerName ? esc(s.customerName) : '-'}</td>
        <td>${esc(fmtDate(s.createdAt))}</td>
        <td><div class="actions">
            <button class="btn btn-edit" data-action="view-receipt" data-id="${escAttr(s._id)}">Receipt</button>
            <button class="btn btn-danger" data-action="delete-sale" data-id="${escAttr(s._id)}">Delete</button>
        </div></td>
    </tr>`;
}

function loadSales() {
    return loadPagedList('sales');
}

function renderAllSales(sales) {
    renderPagedList('sales', sales);
}

registerPagedList('sales', {
    path: '/sales', label: 'Sales', body: salesBody, pagerId: 'salesPagination', row: saleRow,
    render: sales => renderAllSales(sales),
});
onSectionOpen('sales', () => loadSales());

// Ids reach the row buttons as data-attribute text, so compare them as text.
function saleById(id) {
    return pagedLists.sales.held.find(s => String(s._id) === String(id));
}

function getReceiptGroup(sale) {
    if (sale.receiptNo) {
        const group = pagedLists.sales.held.filter(s => s.receiptNo === sale.receiptNo);
        if (group.length > 1) return group;
    }
    return [sale];
}

// How many characters of the receipt's 12px monospace type an amount column holds: 64px less its
// 6px of space on the left, at 7.2px a character. An item line whose amounts do not fit puts them
// on a line of their own under the name (th-wide), so that the name is never squeezed; a line with
// the amount alone (totals, cash, change) lets it spread over the three columns first.
const RECEIPT_COLUMN_CHARS = 8;
const RECEIPT_AMOUNT_ROOM_CHARS = 25;

function receiptLineClass(amounts, extraClass) {
    const shown = amounts.map(fieldText).filter(a => a !== '');
    const wide = shown.length > 1
        ? shown.some(a => a.length > RECEIPT_COLUMN_CHARS)
        : shown.some(a => a.length > RECEIPT_AMOUNT_ROOM_CHARS);
    return [extraClass, wide ? 'th-wide' : ''].filter(Boolean).join(' ');
}

function thermalCols(name, qty, price, total, extraClass) {
    return `<div class="th-cols${extraClass ? ' ' + extraClass : ''}"><span class="th-name">${name}</span>`
        + `<span class="th-qty">${qty}</span><span class="th-price">${price}</span><span class="th-total">${total}</span></div>`;
}

function thermalRow(label, value) {
    return `<div class="th-row"><span>${label}</span><span>${value}</span></div>`;
}

function thermalBody(group) {
    const head = group[0];
    const company = currentCompany || {};
    const storeName = currentCompanyName || company.name || 'My Company';
    const receiptNo = saleReceiptNo(head);
    const grandTotal = group.reduce((sum, s) => sum + (Number(s.totalPrice) || 0), 0);
    // Cash and change are known only for the sale just completed at the point of sale.
    const last = lastReceiptData && lastReceiptData.receiptNo === receiptNo ? lastReceiptData : null;

    const lines = [];
    lines.push('<div class="th-header">');
    lines.push(`<div class="th-store">${esc(storeName)}</div>`);
    if (company.address) lines.push(`<div class="th-address">${esc(company.address)}</div>`);
    if (company.phone) lines.push(`<div class="th-line">${esc(company.phone)}</div>`);
    if (company.companyEmail) lines.push(`<div class="th-line">${esc(company.companyEmail)}</div>`);
    lines.push(`<div class="th-line">${esc(RECEIPT_FOOTER)}</div>`);
    lines.push('</div>');
    lines.push(RECEIPT_DIVIDER);
    lines.push('<div class="th-center th-bold">SALE RECEIPT</div>');
    lines.push(RECEIPT_DIVIDER);
    lines.push(thermalRow('Receipt No', esc(receiptNo)));
    lines.push(thermalRow('Date', esc(fmtDate(head.createdAt))));
    lines.push(thermalRow('Cashier', currentCashier ? esc(currentCashier) : '-'));
    lines.push(thermalRow('Customer', head.customerName ? esc(head.customerName) : 'Walk-in Customer'));
    lines.push(RECEIPT_DIVIDER);
    lines.push(thermalCols('ITEM', 'QTY', 'PRICE', 'AMOUNT', 'th-head'));
    lines.push(RECEIPT_DIVIDER);
    group.forEach(s => {
        const [unit, amount] = [fmtN(s.unitPrice), fmtN(s.totalPrice)];
        lines.push(thermalCols(esc(s.productName), esc(s.quantitySold), unit, amount,
            receiptLineClass([s.quantitySold, unit, amount])));
        lines.push(thermalCols(esc(s.productSku), '', '', '', 'th-sku'));
    });
    lines.push(RECEIPT_DIVIDER);
    const totalLine = (label, amount, extraClass) =>
        thermalCols(label, '', '', amount, receiptLineClass([amount], extraClass));
    lines.push(totalLine('Subtotal', fmtN(grandTotal)));
    lines.push(totalLine('TOTAL', fmtN(grandTotal), 'th-bold'));
    if (last) {
        lines.push(totalLine('Cash', fmtN(Number(last.amountPaid))));
        lines.push(totalLine('Change', fmtN(Number(last.change))));
    }
    if (head.notes) lines.push(thermalRow('Note', esc(head.notes)));
    lines.push(RECEIPT_DIVIDER);
    lines.push('<div class="th-center th-thanks">THANK YOU, PLEASE CALL AGAIN!</div>');
    lines.push(`<p class="th-policy">${RECEIPT_POLICY}</p>`);
    return `<div class="thermal">${lines.join('')}</div>`;
}

function buildReceiptHTML(sale) {
    return thermalBody(getReceiptGroup(sale)) + `<div class="receipt-actions">
        <button class="btn btn-primary" data-action="print-receipt" data-id="${escAttr(sale._id)}">🖨️ Print Receipt</button>
        <button class="btn btn-outline" data-action="close-receipt">Close</button>
    </div>`;
}

// The print window's receipt, for 80 mm roll paper: roll printers print about 72 mm of it,
// centred, so the receipt is 71 mm wide with no side padding, the last half millimetre on each
// side left to the glyphs' edges and their anti-aliasing. Long values wrap inside their row
// rather than run off the paper; the item name keeps the room the amount columns leave it and is
// cut short beyond that.
const RECEIPT_PRINT_STYLE = `
@page { size: 80mm 297mm; margin: 0; }
* { box-sizing: border-box; }
body { font-family: 'Courier New', Courier, monospace; margin: 0; padding: 4mm 0; background: #fff; color: #000; }
.thermal { width: 71mm; margin: 0 auto; font-size: 12px; line-height: 1.45; overflow-wrap: anywhere; }
.th-header { text-align: center; }
.th-store { font-size: 15px; font-weight: 700; letter-spacing: 1px; }
.th-address { font-size: 11px; font-weight: 600; }
.th-line { font-size: 11px; }
.th-center { text-align: center; }
.th-bold { font-weight: 700; }
.th-divider { letter-spacing: 1px; font-size: 12px; white-space: pre; overflow: hidden; }
.th-row { display: flex; justify-content: space-between; font-size: 12px; }
.th-row > span:first-child { flex: 0 0 auto; padding-right: 8px; }
.th-row > span:last-child { min-width: 0; text-align: right; }
.th-cols { display: flex; flex-wrap: wrap; justify-content: flex-end; font-size: 12px; }
.th-cols .th-name { flex: 1 1 0; min-width: calc(100% - 192px); overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.th-cols.th-wide .th-name { flex-basis: 100%; }
.th-cols .th-qty, .th-cols .th-price, .th-cols .th-total { flex: 0 0 auto; min-width: 64px; max-width: 100%; padding-left: 6px; text-align: right; }
.th-cols > span:empty { min-width: 0; padding-left: 0; }
.th-sku { font-size: 10px; color: #555; margin-bottom: 4px; }
.th-thanks { font-size: 12px; margin-top: 8px; }
.th-policy { font-size: 9px; margin: 8px 0 0; text-align: justify; }
`;

// The desktop client lays a page out for paper at 15/16 of its screen size and scales it back
// up onto the paper; text of each size takes the whole pixels of its own size there, so a line
// may be narrower or wider than on screen and wrap elsewhere. Browsers print at the screen's size.
const PRINT_LAYOUT_ZOOM = window.__SHELL__ ? 0.9375 : 1;

// Once laid out, the page takes the receipt's own length, so that the printer feeds and cuts
// after the last line (the style's 297 mm stand only where this does not run). The length is
// measured at the scale the receipt prints at, with a millimetre to spare for rounding.
function printReceiptWindow(win) {
    const doc = win.document;
    doc.documentElement.style.zoom = String(PRINT_LAYOUT_ZOOM);
    const mm = Math.ceil(doc.body.getBoundingClientRect().height * 25.4 / 96) + 1;
    doc.documentElement.style.zoom = '';
    doc.getElementById('receiptPage').textContent = '@page { size: 80mm ' + mm + 'mm; margin: 0; }';
    win.print();
}

function receiptPrintWindowHTML(group) {
    return `<!DOCTYPE html><html><head><meta charset="UTF-8">`
        + `<title>Receipt ${esc(saleReceiptNo(group[0]))}</title><style>${RECEIPT_PRINT_STYLE}</style>`
        + `<style id="receiptPage"></style></head>`
        + `<body>${thermalBody(group)}</body></html>`;
}

// Writes a printout into a new window and runs `whenLoaded(win)` once it has loaded; false when
// the web view refused to open one. The printout carries no script of its own: it shares this
// page's content-security policy, which allows none inline, so this page does the work.
function writePrintWindow(features, html, whenLoaded) {
    const win = window.open('', '_blank', features);
    if (!win) {
        alert('The print window could not be opened. Allow pop-up windows for this page and try again.');
        return false;
    }
    win.document.write(html);
    // Set after the write, which starts a new document and drops the handlers set before it.
    win.onload = () => whenLoaded(win);
    win.document.close();
    return true;
}

function viewReceipt(id) {
    const sale = saleById(id);
    if (!sale) {
        alert('Sale not found');
        return;
    }
    showReceiptDialog(buildReceiptHTML(sale));
}

// The dialog scrolls within itself when the receipt is taller than the window: it opens at its
// top, close mark in view, and holds the focus, so that the scrolling keys scroll the receipt.
function showReceiptDialog(html) {
    receiptContent.innerHTML = html;
    receiptModal.style.display = 'flex';
    const box = receiptModal.querySelector('.modal-content');
    box.scrollTop = 0;
    box.focus({ preventScroll: true });
}

function printReceipt(id) {
    const sale = saleById(id);
    if (!sale) {
        alert('Sale not found');
        return;
    }
    writePrintWindow('width=420,height=700', receiptPrintWindowHTML(getReceiptGroup(sale)), printReceiptWindow);
}

async function deleteSale(id) {
    if (!confirm('Delete this sale? Inventory restored.')) return;
    try {
        await apiRequest('DELETE', `/sales/${encodeURIComponent(id)}`);
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    }
    listsChanged('sales');
}

function closeReceipt() {
    receiptModal.style.display = 'none';
}

closeReceiptModal.addEventListener('click', () => closeReceipt());

onSessionEnd(() => {
    lastReceiptData = null;
    receiptContent.innerHTML = '';
    receiptModal.style.display = 'none';
});
