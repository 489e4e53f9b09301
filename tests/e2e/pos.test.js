// The point of sale as a cashier uses it: "+ New Sale", the cart within the loaded stock, cash and
// change, the sale sent to the service, the reloads and the receipt with its 80 mm print window.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');

describe('point of sale', () => {
    let env;
    let account;
    let milk;
    let rice;
    let sugar;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({
            companyName: 'Ada & Sons <Stores>',
            address: '12 Broad Street, Lagos',
            phone: '0803 000 0000',
            username: 'tolu<cashier>',
        });
        [milk, sugar, rice] = await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 10, price: 1.15 },
            { name: 'Sugar', sku: 'SUG-1', category: 'Food', quantity: 0, price: 800 },
            { name: '<b>Rice</b> & "Co"', sku: 'RICE-50', category: 'Food', quantity: 5, price: 1500 },
        ]);
    });
    after(async () => { if (env) await env.stop(); });

    // Opens the point of sale; the test goes on as soon as the dialog shows, as a quick cashier does.
    async function openPos(page) {
        await h.openSection(page, 'sales');
        await page.click('#openSaleModalBtn');
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
    }

    async function add(page, productId, qty) {
        await page.selectOption('#posProductSelect', String(productId));
        await page.fill('#posQty', String(qty));
        await page.click('#posAddBtn');
    }

    test('a sale from "+ New Sale" to the receipt and its print window', async () => {
        const page = await env.newPage();
        h.recordDialogs(page);
        await s.capturePrintWindows(page);
        await h.signIn(page, account, 3);
        await openPos(page);

        // The picker offers the products in stock only, and filters on name or SKU.
        const offered = await page.$$eval('#posProductSelect option', os => os.map(o => o.textContent));
        assert.deepEqual(offered, ['-- Select Product --', '<b>Rice</b> & "Co" (RICE-50) — Stock: 5',
            'Milk (MLK-1) — Stock: 10']);
        await page.fill('#posSearch', 'mlk');
        assert.deepEqual(await page.$$eval('#posProductSelect option', os => os.map(o => o.value)), ['', String(milk._id)]);
        await page.fill('#posSearch', '');
        assert.equal(await page.isDisabled('#posCompleteBtn'), true);
        assert.equal(await page.textContent('#posChange'), '—');

        // The cart never goes beyond the stock loaded when the dialog opened.
        await page.click('#posAddBtn');
        assert.equal(await page.textContent('#saleMessage'), 'Select a product');
        await add(page, rice._id, 3);
        await add(page, rice._id, 3);
        assert.equal(await page.textContent('#saleMessage'), 'Only 5 left in stock');
        await add(page, rice._id, 2);
        assert.equal(await page.textContent('#saleMessage'), '');
        await add(page, milk._id, 0); // an empty or zero quantity adds one unit
        const milkQty = page.locator(`#posCartBody input[data-id="${milk._id}"]`);
        await milkQty.fill('99');
        await milkQty.press('Tab');
        assert.equal(await milkQty.inputValue(), '10');
        await milkQty.fill('7');
        await milkQty.press('Tab');

        const cart = await h.tableRows(page, '#posCartBody');
        assert.deepEqual(cart.map(r => [r[1], r[2], r[4], r[5]]), [
            ['<b>Rice</b> & "Co"', 'RICE-50', '₦1,500', '₦7,500'],
            ['Milk', 'MLK-1', '₦1.15', '₦8.05'],
        ]);
        assert.equal(await page.textContent('#posTotal'), '₦7,508.05');

        // Cash below the total is refused before anything is sent; the exact total to the kobo is
        // accepted although 1.15 × 7 is no exact binary fraction.
        let posted = null;
        page.on('request', req => {
            if (req.method() === 'POST' && req.url().endsWith('/api/sales/batch')) posted = req.postDataJSON();
        });
        await page.fill('#posCash', '7508.04');
        assert.equal(await page.textContent('#posChange'), '—');
        await page.click('#posCompleteBtn');
        assert.equal(await page.textContent('#saleMessage'), 'Amount paid is less than the total');
        await page.fill('#posCash', '7508.05');
        assert.equal(await page.textContent('#posChange'), '₦0');
        await page.fill('#posCash', '8000');
        assert.equal(await page.textContent('#posChange'), '₦491.95');
        // Cash typed beyond the kobo is compared, and sent, as the whole kobo it rounds to.
        await page.fill('#posCash', '7508.049');
        assert.equal(await page.textContent('#posChange'), '₦0');
        await page.fill('#saleCustomer', '  Bola <i>VIP</i>  ');
        await page.fill('#saleNotes', 'Deliver & call');
        await page.screenshot({ path: h.screenshotPath('pos-cart') });

        const answered = page.waitForResponse(r => r.url().endsWith('/api/sales/batch') && r.request().method() === 'POST');
        await page.click('#posCompleteBtn');
        const answer = await (await answered).json();
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        assert.deepEqual(posted, {
            items: [{ productId: rice._id, quantitySold: 5 }, { productId: milk._id, quantitySold: 7 }],
            customerName: 'Bola <i>VIP</i>',
            notes: 'Deliver & call',
            amountPaid: 7508.05,
        });
        assert.equal(await page.evaluate(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true })), false);

        // The receipt: company heading, cashier, lines, totals, cash and change; markup as text.
        const receipt = await page.innerText('#receiptContent .thermal');
        for (const text of ['Ada & Sons <Stores>', '12 Broad Street, Lagos', '0803 000 0000', 'SALE RECEIPT',
            'tolu<cashier>', 'Bola <i>VIP</i>', '<b>Rice</b> & "Co"', 'RICE-50', 'Deliver & call',
            'THANK YOU, PLEASE CALL AGAIN!', 'Powered by KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS | RC: 5160283']) {
            assert.ok(receipt.includes(text), `receipt lacks ${text}:\n${receipt}`);
        }
        assert.match(receipt, /TOTAL\s+7,508\.05/);
        assert.match(receipt, /Cash\s+7,508\.05/);
        assert.match(receipt, /Change\s+0/);
        assert.equal(answer.sales[0].receiptNo, answer.receiptNo);
        assert.ok(receipt.includes(answer.receiptNo), receipt);
        assert.ok(!receipt.includes('₦'), 'the receipt shows amounts without the naira sign');
        assert.equal(await page.locator('#receiptContent b, #receiptContent i').count(), 0);
        await page.screenshot({ path: h.screenshotPath('pos-receipt') });

        // Sales history and dashboard were reloaded before the receipt opened.
        assert.equal((await h.tableRows(page, '#salesBody')).length, 2);
        assert.equal(await page.textContent('#totalSalesCount'), '2');
        const stock = await h.api('GET', '/products', { token: account.token });
        assert.deepEqual(stock.data.map(p => [p.sku, p.quantity]), [['RICE-50', 0], ['SUG-1', 0], ['MLK-1', 3]]);

        // The 80 mm print window of the sale just made.
        await page.click('#receiptContent .receipt-actions .btn-primary');
        const [win] = await s.printWindows(page);
        assert.equal(win.features, 'width=420,height=800');
        assert.equal(win.target, '_blank');
        assert.ok(win.closed, 'the print document was not closed');
        assert.match(win.html, /@page\s*{\s*size:\s*80mm \d+mm;\s*margin:\s*0;?\s*}/);
        assert.deepEqual(win.steps, ['write', 'onload', 'close'], 'printed once the window has loaded');
        const tab = await s.renderPrintDocument(env, win.html);
        assert.equal(await tab.title(), `Receipt ${answer.receiptNo}`);
        // 71 mm, inside the printable 72 mm of the 80 mm roll (the printout itself: print_paper.test.js).
        assert.ok(Math.abs(await tab.$eval('.thermal', el => el.getBoundingClientRect().width) - 71 * 96 / 25.4) < 0.5);
        const printed = await tab.innerText('.thermal');
        assert.ok(printed.includes('Ada & Sons <Stores>') && printed.includes('tolu<cashier>'), printed);
        assert.ok(printed.includes('<b>Rice</b> & "Co"') && printed.includes('Milk'), printed);
        assert.match(printed, /Cash\s+7,508\.05/);
        assert.ok(printed.includes('Powered by KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS'), printed);
        await tab.screenshot({ path: h.screenshotPath('receipt-print-window') });
        await tab.close();

        await page.click('#receiptContent .receipt-actions .btn-outline');
        assert.equal(await page.evaluate(() => document.getElementById('receiptModal').style.display), 'none');
        h.expectNoErrors(page);
    });

    test('after a sign-out the next company\'s receipts carry nothing of the last one', async () => {
        const other = await h.registerCompany({ companyName: 'Other Goods', username: 'second' });
        const [tea] = await h.seedProducts(other.token, [{ name: 'Tea', sku: 'TEA-1', category: 'Food', quantity: 3, price: 90 }]);
        await h.seedSale(other.token, [{ productId: tea._id, quantitySold: 1 }], { amountPaid: 100 });

        const page = await env.newPage();
        h.recordDialogs(page);
        await h.signIn(page, account, 3);
        await openPos(page);
        const pick = await page.$eval('#posProductSelect', select => select.options[1].value);
        await add(page, pick, 1);
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        assert.match(await page.innerText('#receiptContent'), /Ada & Sons <Stores>[\s\S]*Cash/);
        await page.click('#closeReceiptModal');

        await page.click('#logoutBtn');
        await page.click('#landingLoginBtn');
        await page.fill('#loginEmail', other.email);
        await page.fill('#loginPassword', other.password);
        await page.click('#loginForm button[type="submit"]');
        await h.waitForDashboard(page, 1);
        await page.waitForFunction(() => document.getElementById('navCompanyName').textContent.includes('Other Goods'));
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 1);
        await page.click('#salesBody button:text-is("Receipt")');
        const receipt = await page.innerText('#receiptContent .thermal');
        assert.ok(receipt.includes('Other Goods') && receipt.includes('second') && receipt.includes('Tea'), receipt);
        assert.ok(!receipt.includes('Ada & Sons') && !/\bCash\b/.test(receipt), receipt);
        h.expectNoErrors(page);
    });

    test('what the cashier picks and types as the dialog opens stays where it was put, on a slow network too', async () => {
        const page = await env.newPage();
        await h.signIn(page, account, (await h.api('GET', '/products', { token: account.token })).data.length);
        // The opening's products list arrives late.
        let release;
        const held = new Promise(resolve => { release = resolve; });
        await page.route('**/api/products', async route => {
            if (route.request().method() === 'GET') await held;
            return route.continue();
        });
        await h.openSection(page, 'sales');
        await page.click('#openSaleModalBtn');
        await h.sleep(300);
        assert.equal(await page.evaluate(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true })), false);
        release();
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
        assert.equal(await page.evaluate(() => document.activeElement.id), 'posSearch');

        await page.selectOption('#posProductSelect', String(milk._id));
        await page.focus('#posQty');
        await page.keyboard.press('Control+A');
        await h.sleep(400);
        await page.keyboard.type('2');
        assert.deepEqual(await page.evaluate(() => [document.activeElement.id, posSearch.value,
            posQty.value, document.getElementById('posProductSelect').value]), ['posQty', '', '2', String(milk._id)]);
        await page.click('#posAddBtn');
        assert.deepEqual((await h.tableRows(page, '#posCartBody')).map(r => [r[1], r[3]]), [['Milk', '']]);
        assert.equal(await page.inputValue('#posCartBody input[type="number"]'), '2');
        h.expectNoErrors(page);
    });

    test('every opening starts afresh, and a sale the service refuses keeps the cart', async () => {
        const more = await h.seedProduct(account.token, { name: 'Beans', sku: 'BNS-1', category: 'Food', quantity: 4, price: 250 });
        const page = await env.newPage();
        h.recordDialogs(page);
        await h.signIn(page, account, 4);
        await openPos(page);
        await add(page, more._id, 4);
        await page.fill('#posCash', '5000');
        await page.fill('#saleCustomer', 'Kemi');
        await page.click('#closeSaleModal');
        await page.click('#openSaleModalBtn');
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
        assert.equal(await page.textContent('#posCartBody'), 'No items yet. Search & add products.');
        assert.deepEqual(await page.$eval('#saleModal', m => [m.querySelector('#posCash').value,
            m.querySelector('#saleCustomer').value, m.querySelector('#posQty').value]), ['', '', '1']);
        assert.equal(await page.textContent('#posTotal'), '₦0');

        // Someone else sells the stock while this cart is open: the service refuses the sale.
        await add(page, more._id, 3);
        await h.seedSale(account.token, [{ productId: more._id, quantitySold: 2 }], { amountPaid: 100000 });
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('saleMessage').textContent !== '');
        const message = await page.textContent('#saleMessage');
        assert.ok(message.length > 0 && message !== 'Request failed', message);
        assert.equal(await page.evaluate(() => document.getElementById('saleMessage').style.color), 'rgb(231, 76, 60)');
        assert.equal(await page.textContent('#posCompleteBtn'), '✓ Complete Sale & Print Receipt');
        assert.equal(await page.isDisabled('#posCompleteBtn'), false);
        assert.equal((await h.tableRows(page, '#posCartBody')).length, 1);
        assert.equal(await page.evaluate(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true })), true);
        assert.equal(await page.evaluate(() => document.getElementById('receiptModal').style.display), 'none');

        // With the cash field left empty the customer pays the total exactly.
        await page.fill('#posCartBody input[type="number"]', '2');
        await page.press('#posCartBody input[type="number"]', 'Tab');
        let posted = null;
        page.on('request', req => {
            if (req.method() === 'POST' && req.url().endsWith('/api/sales/batch')) posted = req.postDataJSON();
        });
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        assert.equal(posted.amountPaid, 500);
        assert.deepEqual([posted.customerName, posted.notes], ['', '']);
        assert.match(await page.innerText('#receiptContent'), /Walk-in Customer/);
        h.expectNoErrors(page);
    });

    test('a sale whose answer was lost, completed again, is recorded once; a changed cart is a new sale', async () => {
        const soap = await h.seedProduct(account.token, { name: 'Soap', sku: 'SOP-1', category: 'Home', quantity: 20, price: 100 });
        const page = await env.newPage();
        h.recordDialogs(page);
        await h.signIn(page, account, 5);
        const keys = [];
        let loseNext = true;
        // The first sale reaches the service, but its answer never reaches the page.
        await page.route('**/api/sales/batch', async route => {
            if (route.request().method() !== 'POST') return route.continue();
            keys.push(route.request().headers()['idempotency-key']);
            if (!loseNext) return route.continue();
            loseNext = false;
            await route.fetch();
            return route.abort('connectionreset');
        });
        const sold = async () => (await h.api('GET', '/sales', { token: account.token })).data.filter(x => x.productName === 'Soap');
        await openPos(page);
        await add(page, soap._id, 2);
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('saleMessage').textContent !== '');
        assert.equal((await sold()).length, 1);
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        const first = await sold();
        assert.equal(first.length, 1);
        assert.match(await page.innerText('#receiptContent'), new RegExp(first[0].receiptNo));
        assert.equal(keys.length, 2);
        assert.match(keys[0], /^[0-9a-f]{32}$/);
        assert.equal(keys[1], keys[0]);

        // The same cart once more is another sale, under another key.
        await page.click('.receipt-actions .btn-outline');
        await openPos(page);
        await add(page, soap._id, 2);
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        assert.equal((await sold()).length, 2);
        assert.equal(keys.length, 3);
        assert.notEqual(keys[2], keys[0]);
        h.expectNoErrors(page);
    });

    test('a long catalogue: every product in stock is offered, through fast typing, a changed list and a sign-out', async () => {
        // 6,000 products, drawn into the picker over several frames; one in ten has no stock.
        let list = Array.from({ length: 6000 }, (_, i) => ({
            _id: `id-${i}`, name: `${i % 3 ? 'Cup' : 'Mug'} ${i}`, sku: `S-${i}`, category: 'Store', quantity: i % 10, price: 10 + i,
        }));
        const page = await env.newPage();
        await h.signIn(page, account, (await h.api('GET', '/products', { token: account.token })).data.length);
        await page.route('**/api/products', route =>
            (route.request().method() === 'GET' ? route.fulfill({ json: list }) : route.fallback()));
        const offered = filter => ['-- Select Product --', ...list.filter(p => p.quantity > 0
            && (p.name.toLowerCase().includes(filter) || p.sku.toLowerCase().includes(filter)))
            .map(p => `${p.name} (${p.sku}) — Stock: ${p.quantity}`)];
        const shown = () => page.$$eval('#posProductSelect option', os => os.map(o => o.textContent));
        const settled = n => page.waitForFunction(count => document.getElementById('posProductSelect').options.length === count, n);
        // The key after the filter reaches the picker shown, never the other one, whichever is
        // being filled; and only the shown one is read out.
        const reachable = async () => {
            await page.focus('#posSearch');
            await page.keyboard.press('Tab');
            assert.equal(await page.evaluate(() => document.activeElement.id), 'posProductSelect');
            assert.equal(await page.$eval('#posProductSelect', s => s.hasAttribute('aria-hidden')), false);
            assert.equal(await page.getByRole('combobox', { name: 'Product' }).count(), 1);
        };
        await openPos(page);
        await settled(offered('').length);
        assert.deepEqual(await shown(), offered(''));

        // Keystrokes faster than the drawing: each new filter takes over where the last one stood.
        await page.evaluate(async () => {
            const field = document.getElementById('posSearch');
            for (const text of ['m', 'mu', 'mug 1', 'mug', '', 'cup 5', 'mug 12']) {
                field.value = text;
                field.dispatchEvent(new Event('input'));
                await new Promise(resolve => setTimeout(resolve, 0));
            }
        });
        await settled(offered('mug 12').length);
        await h.sleep(300);
        assert.deepEqual(await shown(), offered('mug 12'));
        assert.equal(await page.$eval('#posProductSelect', s => s.value), '');
        await page.fill('#posSearch', '');
        await settled(offered('').length);
        assert.deepEqual(await shown(), offered(''));

        // A clock that runs fast ends every piece of work at once: a narrowing is then taken out a
        // group a frame, and the next keys come while it goes on.
        await page.evaluate(async () => {
            const now = performance.now.bind(performance);
            let skew = 0;
            performance.now = () => (skew += 1000) + now();
            const field = document.getElementById('posSearch');
            for (const text of ['c', 'cu', 'cup 1', 'cup']) {
                field.value = text;
                field.dispatchEvent(new Event('input'));
                await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
            }
            await new Promise(resolve => setTimeout(resolve, 500));
            performance.now = now;
        });
        await settled(offered('cup').length);
        assert.deepEqual(await shown(), offered('cup'));
        await page.fill('#posSearch', '');
        await settled(offered('').length);
        assert.deepEqual(await shown(), offered(''));
        await page.click('#closeSaleModal');

        // The next opening finds a new product first, one sold out and one with less stock.
        list = [{ _id: 'id-new', name: 'Mug new', sku: 'S-NEW', category: 'Store', quantity: 3, price: 5 },
            ...list.map(p => (p._id === 'id-1' ? { ...p, quantity: 0 } : p._id === 'id-2' ? { ...p, quantity: 1 } : p))];
        await page.click('#openSaleModalBtn');
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
        await settled(offered('').length);
        await h.sleep(300);
        assert.deepEqual(await shown(), offered(''));
        await page.selectOption('#posProductSelect', 'id-2');
        await page.click('#posAddBtn');
        await page.fill('#posQty', '1');
        await page.click('#posAddBtn');
        assert.equal(await page.textContent('#saleMessage'), 'Only 1 left in stock');
        // Narrowed, widened and cleared in the reopened dialog: whichever select is shown offers
        // the reopened list, with its stock.
        for (const filter of ['cup 2', 'cup', '']) {
            await page.fill('#posSearch', filter);
            await settled(offered(filter).length);
            assert.deepEqual(await shown(), offered(filter));
            await reachable();
        }

        // A sale's new list, with the same products and other stock figures only, found by the
        // next opening with a filter left behind: every select offers the new figures.
        await page.fill('#posSearch', 'cup 2');
        await settled(offered('cup 2').length);
        await page.click('#closeSaleModal');
        await h.sleep(300);
        list = list.map(p => (p._id === 'id-4' ? { ...p, quantity: 2 } : p._id === 'id-22' ? { ...p, quantity: 1 } : p));
        await page.click('#openSaleModalBtn');
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
        await settled(offered('').length);
        assert.deepEqual(await shown(), offered(''));
        for (const filter of ['cup 2', 'cup', '']) {
            await page.fill('#posSearch', filter);
            await settled(offered(filter).length);
            assert.deepEqual(await shown(), offered(filter));
            await reachable();
        }

        // A sign-out while the picker is being drawn leaves only the placeholder behind.
        await page.fill('#posSearch', 'mug');
        await page.evaluate(() => {
            const field = document.getElementById('posSearch');
            field.value = '';
            field.dispatchEvent(new Event('input'));
            document.getElementById('logoutBtn').click();
        });
        await h.sleep(500);
        assert.deepEqual(await shown(), ['-- Select Product --']);
        await page.unroute('**/api/products');
        h.expectNoErrors(page);
    });
});
