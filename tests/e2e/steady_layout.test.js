// Layouts that must not move under the user's pointer: the point of sale's picker row whatever
// option is chosen, and the dashboard's main area when its data arrives.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

describe('steady layout', () => {
    let env;
    let account;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'A Company Name Long Enough To Need An Ellipsis Ltd' });
        const products = [];
        for (let i = 0; i < 6; i++) {
            products.push({ name: `Item ${i}`, sku: `I-${i}`, category: 'Misc', quantity: 10, price: 100 + i });
        }
        products.push({ name: 'Pen', sku: 'P', category: 'Office', quantity: 10, price: 50 });
        products.push({ name: 'Generator 7.5kVA silent diesel with remote start, wheels, battery and a cover for the rain',
            sku: 'GEN-7500-SILENT-REMOTE-START-WHEELS', category: 'Power', quantity: 2, price: 2435976 });
        const seeded = await h.seedProducts(account.token, products);
        for (const p of seeded.slice(0, 6)) await h.seedSale(account.token, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 1000 });
    });
    after(async () => { if (env) await env.stop(); });

    test('the picker row keeps its layout whatever option is chosen', async () => {
        const page = await env.newPage();
        await h.signIn(page, account, 8);
        for (const width of [1440, 800, 390]) {
            await page.setViewportSize({ width, height: 900 });
            await h.openSection(page, 'sales');
            await page.click('#openSaleModalBtn');
            await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
            const boxes = () => page.$$eval('#posSearch, #posProductSelect, #posQty, #posAddBtn', els => els.map(el => {
                const r = el.getBoundingClientRect();
                return [el.id, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
            }));
            const empty = await boxes();
            const options = await page.$$eval('#posProductSelect option', os => os.map(o => [o.value, o.textContent.length]));
            const byLength = options.filter(([v]) => v).sort((a, b) => a[1] - b[1]);
            for (const [value] of [byLength[0], byLength[byLength.length - 1]]) {
                await page.selectOption('#posProductSelect', value);
                assert.deepEqual(await boxes(), empty, `at ${width} px with option ${value}`);
            }
            // A filter that leaves only the long option changes nothing either.
            await page.fill('#posSearch', 'gen-7500');
            assert.equal(await page.$$eval('#posProductSelect option', os => os.length), 2);
            await page.selectOption('#posProductSelect', byLength[byLength.length - 1][0]);
            assert.deepEqual(await boxes(), empty, `at ${width} px, filtered`);
            if (width === 390) await page.screenshot({ path: h.screenshotPath('pos-picker-long-option-390') });
            await page.click('#closeSaleModal');
        }
        h.expectNoErrors(page);
    });

    test('the dashboard does not move when its data arrives', async () => {
        for (const width of [1440, 1024, 390]) {
            const page = await env.newPage();
            await page.setViewportSize({ width, height: 900 });
            // Layout shifts, and where the recent sales stand at the first frame of the dashboard.
            await page.addInitScript(() => {
                window.__shifts = [];
                new PerformanceObserver(list => {
                    for (const e of list.getEntries()) {
                        window.__shifts.push({ value: e.value, sources: e.sources.map(s => s.node && (s.node.id || s.node.className || s.node.nodeName)) });
                    }
                }).observe({ type: 'layout-shift', buffered: true });
                window.__blocks = () => [...document.querySelectorAll('#dashboardTitle, .stat-card, .recent-section h3, .recent-section .table-responsive')]
                    .map(el => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; });
                document.addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => {
                    window.__firstBlocks = window.__blocks();
                }));
            });
            // The lists are held back a little, so that the first frames show the empty dashboard.
            await page.route('**/api/**', async route => {
                await h.sleep(300);
                await route.continue();
            });
            await h.openWithStorage(page, { token: account.token });
            await h.waitForDashboard(page, 8);
            await page.waitForFunction(() => document.getElementById('navCompanyName').textContent !== '');
            await h.sleep(300);
            const seen = await page.evaluate(() => ({
                first: window.__firstBlocks,
                last: window.__blocks(),
                rows: document.querySelectorAll('#recentProductsBody tr').length,
                shift: window.__shifts.reduce((sum, s) => sum + s.value, 0),
            }));
            assert.equal(seen.rows, 5);
            // Title, cards, headings and table cards stand where the first frame had them; what
            // moves at all is a table's head cells taking their columns' widths, and the company
            // chip in the top bar (layout shift about 0.02, against 0.3 when the tables pushed
            // the page down).
            assert.deepEqual(seen.last, seen.first, `the main area moved at ${width} px`);
            assert.ok(seen.shift < 0.05, `layout shift ${seen.shift} at ${width} px`);
            h.expectNoErrors(page);
            await page.close();
        }
    });
});
