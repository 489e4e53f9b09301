// The sales history: its pages, the receipt of a sale whose lines lie on two pages, the receipt's
// print window, deleting a sale after its confirmation (the stock comes back), and records that
// lack their amounts or time stamp.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const s = require('./sales_helpers');

describe('sales history', () => {
    let env;
    let account;
    let soap;
    let oil;
    let pair; // the two-line sale, recorded first and so listed last

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Kola & Daughters', username: 'ifeoma' });
        [soap, oil] = await h.seedProducts(account.token, [
            { name: 'Soap <bar>', sku: 'SOAP-1', category: 'Home', quantity: 100, price: 1500 },
            { name: 'Palm Oil', sku: 'OIL-5', category: 'Food', quantity: 10, price: 250 },
        ]);
        pair = await h.seedSale(account.token, [
            { productId: soap._id, quantitySold: 2 }, { productId: oil._id, quantitySold: 3 },
        ], { customerName: 'Head & <Customer>', notes: 'Paid by transfer', amountPaid: 100000 });
        for (let i = 1; i <= 9; i += 1) {
            await h.seedSale(account.token, [{ productId: soap._id, quantitySold: 1 }],
                { customerName: i % 2 ? `Buyer <${i}>` : '', amountPaid: 100000 });
        }
    });
    after(async () => { if (env) await env.stop(); });

    test('ten lines a page; a receipt gathers its lines from every page; its print window', async () => {
        const page = await env.newPage();
        h.recordDialogs(page);
        await s.capturePrintWindows(page);
        await h.signIn(page, account, 2);
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 10);

        const rows = await h.tableRows(page, '#salesBody');
        assert.deepEqual(rows[0].slice(0, 8), ['1', rows[0][1], 'Soap <bar>', 'SOAP-1', '1', '₦1,500', '₦1,500', 'Buyer <9>']);
        assert.equal(rows[1][7], '-', 'a sale without customer shows "-"');
        assert.equal(await page.locator('#salesBody bar').count(), 0);
        const pager = await page.$$eval('#salesPagination .pagination-btn', bs => bs.map(b => b.textContent.trim()));
        assert.deepEqual(pager.filter(t => /^\d+$/.test(t)), ['1', '2']);
        await page.screenshot({ path: h.screenshotPath('sales-section') });

        await page.click('#salesPagination .pagination-btn:text-is("2")');
        const page2 = await h.tableRows(page, '#salesBody');
        assert.equal(page2.length, 1);
        assert.equal(page2[0][0], '11');
        assert.equal(page2[0][1], pair.receiptNo);

        // The receipt from the last line shows both lines of its sale, headed by the first line.
        await page.click('#salesBody tr:first-child button:text-is("Receipt")');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        const receipt = await page.innerText('#receiptContent .thermal');
        for (const text of ['Kola & Daughters', pair.receiptNo, 'ifeoma', 'Head & <Customer>', 'Soap <bar>', 'Palm Oil',
            'Paid by transfer']) {
            assert.ok(receipt.includes(text), `receipt lacks ${text}:\n${receipt}`);
        }
        assert.match(receipt, /TOTAL\s+3,750/);
        assert.ok(!/\bCash\b/.test(receipt) && !/\bChange\b/.test(receipt), 'cash and change belong to the last POS sale only');
        await page.screenshot({ path: h.screenshotPath('sales-receipt') });

        await page.click('#receiptContent .receipt-actions .btn-primary');
        const [win] = await s.printWindows(page);
        assert.equal(win.features, 'width=420,height=700');
        const tab = await s.renderPrintDocument(env, win.html);
        assert.equal(await tab.title(), `Receipt ${pair.receiptNo}`);
        assert.ok(Math.abs(await tab.$eval('.thermal', el => el.getBoundingClientRect().width) - 71 * 96 / 25.4) < 0.5);
        assert.equal(await tab.$eval('body', el => getComputedStyle(el).fontFamily), '"Courier New", Courier, monospace');
        assert.equal(await tab.locator('.th-cols:not(.th-head):not(.th-sku) .th-name').first().textContent(),
            await page.locator('#receiptContent .th-cols:not(.th-head):not(.th-sku) .th-name').first().textContent());
        await tab.close();
        await page.click('#closeReceiptModal');
        assert.equal(await page.evaluate(() => document.getElementById('receiptModal').style.display), 'none');
        h.expectNoErrors(page);
    });

    test('deleting asks first, gives the stock back and reloads the list and the dashboard', async () => {
        const page = await env.newPage();
        h.recordDialogs(page);
        await h.signIn(page, account, 2);
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 10);
        await page.click('#salesPagination .pagination-btn:text-is("2")');

        let deletes = 0;
        page.on('request', req => { if (req.method() === 'DELETE') deletes += 1; });
        page.declineNextConfirm = true;
        await page.click('#salesBody tr:first-child button:text-is("Delete")');
        assert.deepEqual(page.dialogs, ['Delete this sale? Inventory restored.']);
        await h.sleep(300);
        assert.equal(deletes, 0, 'declining the confirmation sent a request');

        // Deleting the only line of page 2 leaves ten sales: one page, no pager.
        const [line] = await h.tableRows(page, '#salesBody');
        const [sku, qty] = [line[3], Number(line[4])];
        const stockOf = async () => (await h.api('GET', '/products', { token: account.token })).data
            .find(p => p.sku === sku).quantity;
        const stockBefore = await stockOf();
        await page.click('#salesBody tr:first-child button:text-is("Delete")');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 10
            && document.getElementById('salesPagination').innerHTML === '');
        assert.equal((await h.tableRows(page, '#salesBody'))[0][0], '1');
        await page.waitForFunction(() => document.getElementById('totalSalesCount').textContent === '10');
        assert.equal(await stockOf(), stockBefore + qty);
        const sales = (await h.api('GET', '/sales', { token: account.token })).data;
        assert.equal(sales.length, 10);
        h.expectNoErrors(page);
    });

    test('a sale without amounts or time stamp shows 0 and an empty date, never NaN or Invalid Date', async () => {
        const page = await env.newPage();
        // The answer as a service might give it: amounts absent, null or not numbers; the time
        // stamp absent, empty or unreadable.
        const sales = [
            { _id: 'bare-1', receiptNo: 'REC-900001', productName: 'Bare line', productSku: 'B-1', quantitySold: 1 },
            { _id: 'bare-2', receiptNo: 'REC-900002', productName: 'Odd line', productSku: 'B-2', quantitySold: 2,
                unitPrice: null, totalPrice: 'n/a', createdAt: 'yesterday-ish' },
            { _id: 'bare-3', productName: 'Empty date', productSku: 'B-3', quantitySold: 1, unitPrice: 5,
                totalPrice: 5, createdAt: '' },
        ];
        await page.route('**/api/sales', route => (route.request().method() === 'GET'
            ? route.fulfill({ json: sales }) : route.continue()));
        await h.signIn(page, account, 2);
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 3);

        const rows = await h.tableRows(page, '#salesBody');
        assert.deepEqual(rows.map(r => r.slice(5, 9)), [
            ['₦0', '₦0', '-', ''], ['₦0', '₦0', '-', ''], ['₦5', '₦5', '-', ''],
        ]);
        const recent = await h.tableRows(page, '#recentSalesBody');
        assert.deepEqual(recent.map(r => [r[2], r[3], r[5]]), [['₦0', '₦0', ''], ['₦0', '₦0', ''], ['₦5', '₦5', '']]);
        const shown = [await page.innerText('#sectionSales'), await page.innerText('#sectionDashboard')];
        for (const id of ['bare-1', 'bare-2', 'bare-3']) {
            await page.click(`#salesBody button[data-id="${id}"]:text-is("Receipt")`);
            shown.push(await page.innerText('#receiptContent'));
            await page.click('#closeReceiptModal');
        }
        const [download] = await Promise.all([page.waitForEvent('download'),
            page.click('#sectionSales button:has-text("Download")')]);
        const csv = fs.readFileSync(await download.path(), 'utf8');
        assert.match(csv, /"1","REC-900001","Bare line","B-1","1","0","0","",""/);
        shown.push(csv);
        for (const text of shown) assert.doesNotMatch(text, /NaN|Invalid Date/);
        h.expectNoErrors(page);
    });
});
