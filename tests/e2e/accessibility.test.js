// The client's screens and the point of sale checked by axe-core: every field has an accessible
// name, and each screen has a main landmark and a level-one heading.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');

const AXE_SOURCE = require('node:fs').readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const NAMED_RULES = ['label', 'label-title-only', 'select-name', 'empty-table-header', 'landmark-one-main',
    'page-has-heading-one', 'button-name', 'image-alt'];

// The violations on the page as "rule (impact): target", for the rules above and any critical one.
async function violations(page) {
    // Evaluated by the test's own channel: a script tag would be inline script, which the
    // page's policy refuses.
    await page.evaluate(AXE_SOURCE);
    const found = await page.evaluate(async () => (await window.axe.run(document)).violations
        .map(v => ({ id: v.id, impact: v.impact, targets: v.nodes.map(n => n.target.join(' ')) })));
    return found.filter(v => v.impact === 'critical' || NAMED_RULES.includes(v.id))
        .map(v => `${v.id} (${v.impact}): ${v.targets.join(', ')}`);
}

describe('accessibility', () => {
    let env;
    let account;

    before(async () => {
        env = await h.start();
        account = await h.registerCompany({ companyName: 'Access Ltd' });
        await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 10, price: 1.15 },
            { name: 'Rice', sku: 'RICE-50', category: 'Food', quantity: 5, price: 1500 },
        ]);
    });
    after(async () => { if (env) await env.stop(); });

    test('landing, sign-in, every section and the point of sale pass axe', async () => {
        const page = await env.newPage();
        await h.openWithStorage(page, {});
        assert.deepEqual(await violations(page), [], 'landing screen');
        await page.click('#landingLoginBtn');
        assert.deepEqual(await violations(page), [], 'sign-in screen');
        await page.click('.auth-tab[data-tab="register"]');
        assert.deepEqual(await violations(page), [], 'registration');

        await h.signIn(page, account, 2);
        for (const key of ['dashboard', 'add', 'products', 'sales', 'search']) {
            await h.openSection(page, key);
            await h.sleep(100);
            assert.deepEqual(await violations(page), [], `${key} section`);
        }

        await s.openPointOfSale(page);
        await s.addEveryOffered(page);
        assert.deepEqual(await violations(page), [], 'point of sale with a cart');
        // The names a screen reader announces for the picker, its quantity, the cart's quantities
        // and the cart's last column.
        const names = await page.evaluate(() => [document.getElementById('posProductSelect'), document.getElementById('posQty'),
            ...document.querySelectorAll('#posCartBody .pos-qty-input')].map(el => el.getAttribute('aria-label')));
        assert.deepEqual(names, ['Product', 'Quantity', 'Quantity of Rice', 'Quantity of Milk']);
        assert.equal(await page.$eval('.pos-cart-table th:last-child', th => th.textContent), 'Remove');
        h.expectNoErrors(page);
    });

    test('the closed point of sale can be neither reached by the keyboard nor read out', async () => {
        const page = await env.newPage();
        await h.signIn(page, account, 2);
        // Tab from the top of the page round it twice: which elements of the dialog took the focus.
        const tabbedInto = async () => {
            await page.evaluate(() => document.activeElement && document.activeElement.blur());
            const hits = [];
            for (let k = 0; k < 40; k++) {
                await page.keyboard.press('Tab');
                const hit = await page.evaluate(() => {
                    const el = document.activeElement;
                    return el && el.closest('#saleModal') ? el.outerHTML.slice(0, 60) : null;
                });
                if (hit) hits.push(hit);
            }
            return hits;
        };
        await h.openSection(page, 'sales');
        assert.deepEqual(await tabbedInto(), [], 'before the first opening');
        // Closed with a line in the cart, whose fields stay behind.
        await s.openPointOfSale(page);
        await s.addEveryOffered(page);
        await page.click('#closeSaleModal');
        assert.deepEqual(await tabbedInto(), [], 'closed with a cart');
        const tree = await page.locator('body').ariaSnapshot();
        assert.ok(!/New Sale — POS|combobox|Quantity of/.test(tree), tree);
        h.expectNoErrors(page);
    });

    test('the names and landmarks change nothing that is seen', async () => {
        const page = await env.newPage();
        await h.signIn(page, account, 2);
        const heading = await page.$eval('.main-content > h1', el => {
            const r = el.getBoundingClientRect();
            return { text: el.textContent, width: r.width, height: r.height };
        });
        assert.deepEqual(heading, { text: 'KORVANTE SYSTEMS', width: 1, height: 1 });
        // The dashboard's title stands where the main area begins, as without the hidden heading.
        const offset = await page.evaluate(() => document.getElementById('dashboardTitle').getBoundingClientRect().top
            - document.querySelector('.main-content').getBoundingClientRect().top);
        assert.equal(offset, 28);
    });
});
