// Table printouts and CSV downloads of the sales tables: what the print window holds, and the
// bytes of the files (byte-order mark, RFC 4180 quoting, formula-like cells neutralised).

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');
const s = require('./sales_helpers');

async function download(page, selector) {
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
    const bytes = fs.readFileSync(await dl.path());
    return { name: dl.suggestedFilename(), bytes, lines: bytes.toString('utf8').replace(/^\uFEFF/, '').split('\n') };
}

describe('printing and CSV export', () => {
    let env;
    let account;
    let page;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Best <Price> & Co' });
        const [rice, formula] = await h.seedProducts(account.token, [
            { name: 'Rice, "Long" grain', sku: 'R-1', category: 'Food', quantity: 9, price: 1500 },
            { name: '=1+2', sku: '-SKU', category: 'Misc', quantity: 9, price: 20 },
        ]);
        await h.seedSale(account.token, [{ productId: rice._id, quantitySold: 2 }], { customerName: 'Ade, "Big"', amountPaid: 100000 });
        await h.seedSale(account.token, [{ productId: formula._id, quantitySold: 1 }], { customerName: '@SUM(A1)', amountPaid: 100000 });
        await h.seedSale(account.token, [{ productId: rice._id, quantitySold: 1 }], { amountPaid: 100000 });

        page = await env.newPage();
        await s.capturePrintWindows(page);
        await h.signIn(page, account, 2);
        await page.waitForFunction(() => document.querySelectorAll('#recentSalesBody tr').length === 3);
    });
    after(async () => { if (env) await env.stop(); });

    test('the sales download holds every sale as plain values, quoted and neutralised', async () => {
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 3);
        const file = await download(page, '#sectionSales button:has-text("Download")');

        assert.equal(file.name, `sales-${new Date().toISOString().slice(0, 10)}.csv`);
        assert.deepEqual([...file.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
        assert.equal(file.lines.length, 4, 'a header and one line a sale, no line break at the end');
        assert.equal(file.lines[0], '"#","Receipt No","Product","SKU","Qty Sold","Unit Price","Total","Customer","Date"');
        const date = '"\\d{1,2}/\\d{1,2}/\\d{4}, \\d{1,2}:\\d{2}:\\d{2} [AP]M"';
        // Most recent first: the sale without customer, then the formula-like ones, then the quoted one.
        assert.match(file.lines[1], new RegExp(`^"1","[^"]+","Rice, ""Long"" grain","R-1","1","1500","1500","",${date}$`));
        assert.match(file.lines[2], new RegExp(`^"2","[^"]+","'=1\\+2","'-SKU","1","20","20","'@SUM\\(A1\\)",${date}$`));
        assert.match(file.lines[3], new RegExp(`^"3","[^"]+","Rice, ""Long"" grain","R-1","2","1500","3000","Ade, ""Big""",${date}$`));
    });

    test('the products download and printout', async () => {
        await h.openSection(page, 'products');
        await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 2);
        const file = await download(page, '#sectionProducts button:has-text("Download")');
        assert.match(file.name, /^products-\d{4}-\d{2}-\d{2}\.csv$/);
        assert.deepEqual(file.lines, [
            '"#","Name","SKU","Category","Quantity","Price"',
            '"1","\'=1+2","\'-SKU","Misc","8","20"',
            '"2","Rice, ""Long"" grain","R-1","Food","6","1500"',
        ]);

        await page.click('#sectionProducts button:has-text("Print")');
        const win = (await s.printWindows(page)).pop();
        const tab = await s.renderPrintDocument(env, win.html);
        assert.equal(await tab.textContent('h2'), 'Products');
        const head = await tab.$$eval('thead th', ths => ths.map(t => t.textContent));
        assert.equal(head.includes('Actions'), false, JSON.stringify(head));
        assert.equal(await tab.locator('button').count(), 0);
        await tab.close();
    });

    test('a dashboard table downloads as it reads on screen, without the naira sign', async () => {
        await h.openSection(page, 'dashboard');
        await page.waitForFunction(() => document.querySelectorAll('#recentSalesBody tr').length === 3);
        const file = await download(page, 'button[data-action="download-csv"][data-stem="recent-sales"]');
        assert.match(file.name, /^recent-sales-\d{4}-\d{2}-\d{2}\.csv$/);
        assert.equal(file.lines[0], '"Product","Qty Sold","Unit Price","Total","Customer","Date"');
        assert.match(file.lines[1], /^"Rice, ""Long"" grain","1","1,500","1,500","-","/);
        assert.match(file.lines[2], /^"'=1\+2","1","20","20","'@SUM\(A1\)","/);
    });

    test('cells a spreadsheet would run are neutralised, numbers stay numbers', async () => {
        const cases = [
            ['=HYPERLINK("http://x")', '"\'=HYPERLINK(""http://x"")"'],
            ['+1+1', '"\'+1+1"'],
            ['-2+3', '"\'-2+3"'],
            ['@cmd', '"\'@cmd"'],
            ['\tx', '"\'\tx"'],
            ['\rx', '"\'\rx"'],
            ['-5', '"-5"'],
            ['-1.25', '"-1.25"'],
            [1500, '"1500"'],
            ['-', '"-"'],
            ['a "b", c', '"a ""b"", c"'],
            [null, '""'],
        ];
        const got = await page.evaluate(list => list.map(([v]) => csvCell(v)), cases);
        assert.deepEqual(got, cases.map(([, want]) => want));
    });

    test('printing the sales table leaves out the Actions column and escapes the company', async () => {
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 3);
        await page.click('#sectionSales button:has-text("Print")');
        const wins = await s.printWindows(page);
        const win = wins[wins.length - 1];
        assert.equal(win.features, 'width=900,height=700');
        const tab = await s.renderPrintDocument(env, win.html);
        assert.equal(await tab.title(), 'Print');
        assert.equal(await tab.textContent('h2'), 'Sales History');
        assert.equal(await tab.textContent('.company'), 'Best <Price> & Co');
        const head = await tab.$$eval('thead th', ths => ths.map(t => t.textContent));
        assert.deepEqual(head, ['#', 'Receipt No', 'Product', 'SKU', 'Qty Sold', 'Unit Price', 'Total', 'Customer', 'Date']);
        assert.equal(await tab.locator('tbody tr').count(), 3);
        assert.equal(await tab.locator('button').count(), 0);
        assert.match(await tab.textContent('p'), /^Generated on /);
        assert.deepEqual(win.steps, ['write', 'onload', 'close'], 'printed once the window has loaded');
        await tab.close();

        await h.openSection(page, 'dashboard');
        await page.click('button[data-action="print-table"][data-table="recentProductsTable"]');
        const dash = (await s.printWindows(page)).pop();
        const tab2 = await s.renderPrintDocument(env, dash.html);
        assert.equal(await tab2.textContent('h2'), 'Products');
        assert.equal(await tab2.locator('thead th').count(), 6, 'the dashboard tables keep every column');
        await tab2.close();
        h.expectNoErrors(page);
    });
});
