// The receipt's item lines with six- and seven-digit amounts, in the receipt dialog and in the
// 80 mm print window: the name keeps at least the room the three 64px amount columns leave it,
// and amounts too wide for their columns stand on a line of their own under the name.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');

// Each item line of the receipt in `root`: its name, how much room the name has, whether its
// amounts stand under it, and the amounts as shown, whole or not.
function itemLines(page) {
    return page.$$eval('.thermal .th-cols:not(.th-head):not(.th-sku)', lines => lines.map(line => {
        const name = line.querySelector('.th-name');
        const amounts = [...line.querySelectorAll('.th-qty, .th-price, .th-total')].filter(a => a.textContent !== '');
        const receipt = line.closest('.thermal');
        const style = getComputedStyle(receipt);
        const inner = receipt.getBoundingClientRect().width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const nameBox = name.getBoundingClientRect();
        const box = receipt.getBoundingClientRect();
        return {
            name: name.textContent,
            room: Math.round(nameBox.width),
            leftByColumns: Math.round(inner - 3 * 64),
            below: amounts.length > 0 && amounts.every(a => a.getBoundingClientRect().top >= nameBox.bottom - 0.5),
            amounts: amounts.map(a => a.textContent),
            cut: amounts.filter(a => a.scrollWidth > a.clientWidth + 0.5 || a.getBoundingClientRect().right > box.right + 0.5
                || a.getBoundingClientRect().left < box.left - 0.5).map(a => a.textContent),
        };
    }));
}

describe('receipt columns', () => {
    let env;
    let account;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Columns Ltd' });
        await h.seedProducts(account.token, [
            { name: 'Chocolate digestive biscuits, family pack', sku: 'CHOC-FAM', category: 'Food', quantity: 50, price: 123456.5 },
            { name: 'HP EliteBook 8440p laptop', sku: 'HP-8440P', category: 'Laptops', quantity: 5, price: 245000 },
            { name: 'Tea', sku: 'T-1', category: 'Food', quantity: 50, price: 150 },
        ]);
    });
    after(async () => { if (env) await env.stop(); });

    test('names keep their room and wide amounts move under them, on screen and on paper', async () => {
        const page = await env.newPage();
        await s.capturePrintWindows(page);
        await h.signIn(page, account, 3);
        await s.openPointOfSale(page);
        // Offered newest first: Tea, the laptop, the biscuits.
        await s.addEveryOffered(page, i => [2, 1, 3][i]);
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        await page.screenshot({ path: h.screenshotPath('receipt-wide-amounts') });

        // [name, amounts under the name]
        const expected = [
            ['Tea', false, ['2', '150', '300']],
            ['HP EliteBook 8440p laptop', false, ['1', '245,000', '245,000']],
            ['Chocolate digestive biscuits, family pack', true, ['3', '123,456.5', '370,369.5']],
            ['Subtotal', false, ['615,669.5']],
            ['TOTAL', false, ['615,669.5']],
            ['Cash', false, ['615,669.5']],
            ['Change', false, ['0']],
        ];
        const check = (lines, where) => {
            assert.deepEqual(lines.map(l => [l.name, l.below, l.amounts]), expected, where);
            for (const line of lines) {
                assert.ok(line.room >= line.leftByColumns, `${where}: ${line.name} has ${line.room}px of ${line.leftByColumns}`);
                assert.deepEqual(line.cut, [], `${where}: ${line.name}`);
            }
        };
        check(await itemLines(page), 'dialog');

        await page.click('#receiptContent .receipt-actions .btn-primary');
        const [win] = await s.printWindows(page);
        const tab = await s.renderPrintDocument(env, win.html);
        await tab.emulateMedia({ media: 'print' });
        check(await itemLines(tab), 'print window');
        await tab.screenshot({ path: h.screenshotPath('receipt-wide-amounts-print') });
        await tab.close();
        h.expectNoErrors(page);
    });
});
