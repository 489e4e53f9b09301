// The cashier's dialogs at the sizes of real windows: a receipt taller than the window scrolls
// within its dialog, by the wheel, by touch and by the keyboard, so that Print and Close can be
// reached and clicked; and the cart of a phone keeps every cell readable, ✕ included.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');

const WINDOWS = [
    { width: 390, height: 600 },
    { width: 390, height: 844 },
    { width: 800, height: 600 },
    { width: 1024, height: 768 },
    { width: 1200, height: 800 },
    { width: 1280, height: 600 },
    { width: 1366, height: 768 },
    { width: 1440, height: 900 },
];

const PRODUCTS = [
    ['Stainless steel cooking pot, 24 cm', 'POT-24', 14999.99],
    ['Electric kettle, 1.7 litre', 'KET-17', 18500],
    ['Basmati rice 50kg', 'RICE-50', 61250],
    ['Groundnut oil 5 litre', 'OIL-5', 9800.5],
    ['Granulated sugar 1kg', 'SUG-1', 1450],
    ['Evaporated milk tin', 'MLK-T', 650],
    ['Laundry detergent 2kg', 'DET-2', 4300],
    ['Toothpaste, whitening', 'TP-W', 1200],
    ['Tea', 'T-1', 1.15],
];

// Two frames: what a wheel turn or a key scrolled has been drawn.
function frames(page) {
    return page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// The centre of the element if it lies wholly in the window and is what a click there reaches;
// null otherwise.
function clickPoint(page, selector) {
    return page.$eval(selector, el => {
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const inside = r.width > 0 && r.left >= 0 && r.top >= 0
            && r.right <= document.documentElement.clientWidth && r.bottom <= document.documentElement.clientHeight;
        const hit = inside ? document.elementFromPoint(x, y) : null;
        return hit && el.contains(hit) ? { x, y } : null;
    });
}

const RECEIPT_BOX = '#receiptModal .modal-content';
const PRINT = '#receiptContent .receipt-actions .btn-primary';
const CLOSE = '#receiptContent [data-action="close-receipt"]';

// Turns the wheel over the receipt dialog until the element can be clicked, a bounded number of
// turns; resolves to its click point, or null.
async function wheelTo(page, selector) {
    const box = await page.$eval(RECEIPT_BOX, el => {
        const r = el.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(box.x, box.y);
    for (let turn = 0; turn < 40; turn++) {
        const point = await clickPoint(page, selector);
        if (point) return point;
        await page.mouse.wheel(0, 150);
        await frames(page);
    }
    return null;
}

// Checks the receipt dialog just opened: the close mark in view, the keyboard and touch scroll
// the dialog, the wheel reaches Print, whose click opens the print window, and Close closes it.
async function useReceiptDialog(page, receiptNo, at) {
    await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
    assert.ok(await clickPoint(page, '#closeReceiptModal'), `close mark in view at ${at}`);
    const pageScroll = await page.evaluate(() => window.scrollY);

    assert.ok(await page.evaluate(() => document.getElementById('receiptModal').contains(document.activeElement)),
        `the keys go to the receipt at ${at}`);
    await page.keyboard.press('End');
    await page.waitForFunction(sel => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return r.bottom <= document.documentElement.clientHeight && r.top >= 0;
    }, PRINT);
    await page.keyboard.press('Home');
    await page.waitForFunction(box => document.querySelector(box).scrollTop === 0, RECEIPT_BOX);

    // A finger's swipe up over the receipt.
    const cdp = await page.context().newCDPSession(page);
    const box = await page.$eval(RECEIPT_BOX, el => el.getBoundingClientRect().toJSON());
    const x = box.left + box.width / 2;
    const y = box.top + box.height * 0.75;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let step = 1; step <= 10; step++) {
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y - step * box.height / 30 }] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
    await page.waitForFunction(sel => {
        const el = document.querySelector(sel);
        return el.scrollTop > 0 || el.scrollHeight <= el.clientHeight;
    }, RECEIPT_BOX);

    const before = (await s.printWindows(page)).length;
    const print = await wheelTo(page, PRINT);
    assert.ok(print, `Print reached by the wheel at ${at}`);
    assert.equal(await page.evaluate(() => window.scrollY), pageScroll, `the page behind stays put at ${at}`);
    await page.mouse.click(print.x, print.y);
    await page.waitForFunction(n => window.__printWindows.length > n, before);
    const wins = await s.printWindows(page);
    assert.equal(wins.length, before + 1, `Print opens one print window at ${at}`);
    assert.match(wins[before].html, new RegExp(`<title>Receipt ${receiptNo}</title>`));

    const close = await wheelTo(page, CLOSE);
    assert.ok(close, `Close reached at ${at}`);
    await page.mouse.click(close.x, close.y);
    await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'none');
}

describe('dialogs at window sizes', () => {
    let env;
    let account;
    let products;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Adaeze & Sons Superstores Nigeria Limited', address: '12 Broad Street' });
        products = await h.seedProducts(account.token, PRODUCTS.map(([name, sku, price]) =>
            ({ name, sku, category: 'Shop', quantity: 500, price })));
    });
    after(async () => { if (env) await env.stop(); });

    test('a long receipt scrolls within its dialog to Print and Close at every size', async () => {
        const sale = await h.seedSale(account.token, products.map((p, i) => ({ productId: p._id, quantitySold: i + 1 })),
            { customerName: 'Ngozi' });
        const page = await env.newPage();
        await s.capturePrintWindows(page);
        await h.openWithStorage(page, { token: account.token });
        await h.waitForDashboard(page, PRODUCTS.length);
        await h.openSection(page, 'sales');
        await page.waitForFunction(n => document.querySelectorAll('#salesBody tr').length === n, PRODUCTS.length);
        for (const size of WINDOWS) {
            const at = `${size.width}x${size.height}`;
            await page.setViewportSize(size);
            await page.click('#salesBody [data-action="view-receipt"]');
            if (at === '390x600' || at === '1200x800') {
                await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
                await page.screenshot({ path: h.screenshotPath(`receipt-dialog-${at}`) });
            }
            await useReceiptDialog(page, sale.receiptNo, at);
        }
        h.expectNoErrors(page);
    });

    test('the cart of a 390 px window: whole words, whole amounts, ✕ in reach', async () => {
        const page = await env.newPage();
        await s.capturePrintWindows(page);
        await page.setViewportSize({ width: 390, height: 844 });
        await h.openWithStorage(page, { token: account.token });
        await h.waitForDashboard(page, PRODUCTS.length);
        await s.openPointOfSale(page);
        const empty = await page.$eval('#posCartBody .pos-empty', td => [td.textContent, td.offsetWidth === td.closest('table').clientWidth]);
        assert.deepEqual(empty, ['No items yet. Search & add products.', true], 'the empty cart\'s note spans the cart');
        await s.addEveryOffered(page, i => [120, 7, 1][i % 3]);
        await page.locator('.pos-cart-table').screenshot({ path: h.screenshotPath('cart-390') });

        // Every cell of every line, each read where it stands after the cart has been scrolled to it.
        const faults = await page.$$eval('.pos-cart-table tr', rows => {
            const card = document.querySelector('.pos-cart-table');
            const out = [];
            if (card.scrollWidth > card.clientWidth) out.push(`cart scrolls sideways ${card.scrollWidth} > ${card.clientWidth}`);
            for (const row of rows) {
                row.scrollIntoView({ block: 'nearest' });
                const box = card.getBoundingClientRect();
                const right = box.left + card.clientWidth;
                for (const cell of row.cells) {
                    const where = `${row.cells[1].textContent.trim()} / ${cell.textContent.trim() || cell.innerHTML}`;
                    const r = cell.getBoundingClientRect();
                    if (r.left < box.left - 0.5 || r.right > right + 0.5) out.push(`${where}: outside the cart`);
                    if (cell.scrollWidth > cell.clientWidth) out.push(`${where}: cut`);
                    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
                    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
                        for (const word of text.data.matchAll(/\S+/g)) {
                            const range = document.createRange();
                            range.setStart(text, word.index);
                            range.setEnd(text, word.index + word[0].length);
                            const tops = new Set([...range.getClientRects()].map(q => Math.round(q.top)));
                            if (tops.size > 1) out.push(`${where}: "${word[0]}" broken`);
                        }
                    }
                }
                const remove = row.querySelector('[data-action="remove-cart-line"]');
                if (remove) {
                    const b = remove.getBoundingClientRect();
                    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
                    if (b.left < box.left || b.right > right || !remove.contains(hit)) out.push(`${row.cells[1].textContent}: ✕ out of reach`);
                }
            }
            return out;
        });
        assert.deepEqual(faults, []);

        // ✕ of the first line, clicked where it stands.
        await page.$eval('.pos-cart-table', card => { card.scrollTop = 0; });
        const first = await page.$eval('#posCartBody tr td:nth-child(2)', td => td.textContent);
        const remove = await clickPoint(page, '#posCartBody tr:first-child [data-action="remove-cart-line"]');
        assert.ok(remove, '✕ of the first line in view');
        await page.mouse.click(remove.x, remove.y);
        const names = await page.$$eval('#posCartBody tr td:nth-child(2)', tds => tds.map(td => td.textContent));
        assert.equal(names.length, PRODUCTS.length - 1);
        assert.ok(!names.includes(first), `${first} removed`);

        // The sale's receipt, reached and printed at the same size.
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        const receiptNo = await page.$eval('#receiptContent', el => el.textContent.match(/REC-\d+/)[0]);
        await useReceiptDialog(page, receiptNo, '390x844 after a sale');
        h.expectNoErrors(page);
    });
});
