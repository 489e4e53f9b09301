// Every screen from a phone's 390 pixels to 1440, and a small till's 800 by 600: nothing makes the
// page scroll sideways, the landing bar's brand is whole, the section buttons can be clicked, the
// cart shows every column; and from 1024 pixels up the largest amounts stay on one line.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');

const VIEWPORTS = [
    { width: 390, height: 844 },
    { width: 768, height: 1024 },
    { width: 800, height: 600 },
    { width: 1024, height: 768 },
    { width: 1280, height: 800 },
    { width: 1440, height: 900 },
];

// What sticks out of the page sideways, and where the page itself scrolls sideways.
function overflowOf(page) {
    return page.evaluate(() => {
        const width = document.documentElement.clientWidth;
        const out = [];
        if (document.documentElement.scrollWidth > width) out.push(`page ${document.documentElement.scrollWidth} > ${width}`);
        for (const el of document.querySelectorAll('.modal')) {
            const box = el.querySelector('.modal-content');
            if (!el.querySelector('.modal-close').checkVisibility({ visibilityProperty: true })) continue;
            const r = box.getBoundingClientRect();
            if (r.left < 0 || r.right > width) out.push(`dialog ${r.left}-${r.right}`);
            if (box.scrollWidth > box.clientWidth) out.push(`dialog scrolls ${box.scrollWidth} > ${box.clientWidth}`);
        }
        return out;
    });
}

// The line boxes an element's text takes.
function linesOf(page, selector) {
    return page.$$eval(selector, els => els.map(el => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const tops = new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top)));
        return { text: el.textContent.trim(), lines: tops.size, size: getComputedStyle(el).fontSize };
    }));
}

describe('viewports', () => {
    let env;
    let account;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Adaeze & Sons Superstores Nigeria Limited', address: '12 Broad Street' });
        const [kettle] = await h.seedProducts(account.token, [
            { name: 'Electric kettle, 1.7 litre, stainless steel', sku: 'KET-1700-SS', category: 'Kitchen', quantity: 30, price: 18500 },
            { name: 'Tea', sku: 'T-1', category: 'Food', quantity: 50, price: 1.15 },
        ]);
        await h.seedSale(account.token, [{ productId: kettle._id, quantitySold: 1 }], { customerName: 'Ngozi', amountPaid: 18500 });
    });
    after(async () => { if (env) await env.stop(); });

    test('every screen works without sideways scrolling', async () => {
        const page = await env.newPage();
        for (const viewport of VIEWPORTS) {
            const at = `${viewport.width}x${viewport.height}`;
            await page.setViewportSize(viewport);
            await h.openWithStorage(page, {});
            assert.deepEqual(await overflowOf(page), [], `landing at ${at}`);
            const brand = await page.$eval('.landing-nav .nav-brand', el => {
                const r = el.getBoundingClientRect();
                return { inside: r.left >= 0 && r.right <= document.documentElement.clientWidth, whole: el.scrollWidth <= el.clientWidth };
            });
            assert.deepEqual(brand, { inside: true, whole: true }, `landing brand at ${at}`);
            if (viewport.width === 390) await page.screenshot({ path: h.screenshotPath('viewport-landing-390') });

            await page.click('#landingLoginBtn');
            assert.deepEqual(await overflowOf(page), [], `sign-in at ${at}`);
            await page.click('.auth-tab[data-tab="register"]');
            assert.deepEqual(await overflowOf(page), [], `registration at ${at}`);

            await h.openWithStorage(page, { token: account.token });
            await h.waitForDashboard(page, 2);
            await page.waitForFunction(() => document.getElementById('navCompanyName').textContent !== '');
            assert.deepEqual(await overflowOf(page), [], `dashboard at ${at}`);
            if (viewport.height === 600) await page.screenshot({ path: h.screenshotPath('viewport-dashboard-800x600') });

            // Each section button lies inside the window, is the element under its own centre, and opens its section.
            for (const key of ['products', 'sales', 'search', 'add', 'dashboard']) {
                const hit = await page.$eval(`.nav-btn[data-section="${key}"]`, btn => {
                    const r = btn.getBoundingClientRect();
                    const x = r.left + r.width / 2;
                    const y = r.top + r.height / 2;
                    return r.left >= 0 && r.right <= document.documentElement.clientWidth && document.elementFromPoint(x, y) === btn;
                });
                assert.equal(hit, true, `${key} button reachable at ${at}`);
                await page.click(`.nav-btn[data-section="${key}"]`, { noWaitAfter: true });
                assert.equal(await page.$eval(`#section${key[0].toUpperCase()}${key.slice(1)}`, s => s.classList.contains('active')), true);
                if (key === 'search') {
                    await page.fill('#searchInput', 'e');
                    await page.click('#searchBtn');
                    await page.waitForFunction(() => document.querySelectorAll('#searchResultsBody tr').length === 2);
                }
                if (key === 'products') await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 2);
                assert.deepEqual(await overflowOf(page), [], `${key} section at ${at}`);
            }

            // The product dialog, the point of sale with its cart, and the receipt.
            await h.openSection(page, 'products');
            await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 2);
            await page.click('#allProductsBody .btn-edit');
            await page.waitForFunction(() => document.getElementById('editModal').style.display === 'flex');
            assert.deepEqual(await overflowOf(page), [], `product dialog at ${at}`);
            await page.click('#closeModal');

            await s.openPointOfSale(page);
            await s.addEveryOffered(page);
            assert.deepEqual(await overflowOf(page), [], `point of sale at ${at}`);
            const hidden = await page.$$eval('#posCartBody tr', (rows) => {
                const card = document.querySelector('.pos-cart-table');
                const box = card.getBoundingClientRect();
                const out = [];
                if (card.scrollWidth > card.clientWidth) out.push(`cart scrolls ${card.scrollWidth} > ${card.clientWidth}`);
                rows.forEach((row, i) => [...row.cells].forEach((cell, c) => {
                    const r = cell.getBoundingClientRect();
                    if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`row ${i} cell ${c}`);
                }));
                return out;
            });
            assert.deepEqual(hidden, [], `cart columns at ${at}`);
            if (viewport.width === 390) await page.screenshot({ path: h.screenshotPath('viewport-pos-390') });
            await page.click('#posCompleteBtn');
            await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
            assert.deepEqual(await overflowOf(page), [], `receipt at ${at}`);
            await page.click('#closeReceiptModal');
        }
        h.expectNoErrors(page);
    });

    test('amounts up to ₦999,999,999.99 stay on one line from 1024 pixels up', async () => {
        const amount = 999999999.99;
        const lists = {
            '/api/products': [{ _id: 'p1', name: 'Gold bar', sku: 'AU-1', category: 'Metals', quantity: 1, price: amount }],
            '/api/sales': [{ _id: 's1', receiptNo: 'REC-000001', productName: 'Gold bar', productSku: 'AU-1', quantitySold: 1,
                unitPrice: amount, totalPrice: amount, createdAt: new Date().toISOString() }],
        };
        const page = await env.newPage();
        await page.route('**/api/**', route => {
            const list = lists[new URL(route.request().url()).pathname];
            return list ? route.fulfill({ json: list }) : route.continue();
        });
        await h.openWithStorage(page, { token: account.token });
        await h.waitForDashboard(page, 1);
        const AMOUNT = '₦999,999,999.99';
        for (const viewport of VIEWPORTS) {
            const at = `${viewport.width} px`;
            await page.setViewportSize(viewport);
            await h.openSection(page, 'dashboard');
            await h.sleep(100);
            const figures = await linesOf(page, '#totalValue, #totalRevenue');
            assert.deepEqual(figures.map(f => f.text), [AMOUNT, AMOUNT]);
            await h.openSection(page, 'products');
            await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 1);
            const productCells = await linesOf(page, '#allProductsBody td:nth-child(7)');
            await h.openSection(page, 'sales');
            await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 1);
            const saleCells = await linesOf(page, '#salesBody td:nth-child(6), #salesBody td:nth-child(7)');
            await page.click('#openSaleModalBtn');
            await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
            await page.selectOption('#posProductSelect', 'p1');
            await page.click('#posAddBtn');
            const posAmounts = await linesOf(page, '#posCartBody td:nth-child(5), #posCartBody td:nth-child(6), #posSubtotal, #posTotal');
            await page.click('#closeSaleModal');
            const all = [...figures, ...productCells, ...saleCells, ...posAmounts];
            assert.deepEqual(all.map(a => a.text), Array(all.length).fill(AMOUNT));
            if (viewport.width >= 1024) {
                assert.deepEqual(all.filter(a => a.lines !== 1), [], `one line at ${at}`);
            } else {
                // Narrower, a figure takes a smaller type before it wraps.
                for (const f of figures.filter(x => x.lines > 1)) assert.equal(f.size, '10px', `figure wraps at ${at} before its smallest type`);
            }
            if (viewport.width === 1440) await page.screenshot({ path: h.screenshotPath('viewport-amounts-1440') });
        }
        h.expectNoErrors(page);
    });
});
