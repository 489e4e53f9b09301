// How the page keeps its lists: a reload after a write is never answered by a GET that
// started before the write, a slow answer never puts an older list back, a list held is
// brought up to date with what changed since its tag, and a long list read in slices is the
// list the service sent, row for row.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

async function expectOk(promise, what) {
    const { status, data } = await promise;
    assert.ok(status >= 200 && status < 300, `${what}: ${status} ${JSON.stringify(data)}`);
    return data;
}

// The lists the page keeps, as its loaders are given them now, against the service's own
// answer to a full load.
async function expectListsAsLoaded(page, token) {
    const sales = await expectOk(h.api('GET', '/sales', { token }), 'sales list');
    const products = await expectOk(h.api('GET', '/products', { token }), 'product list');
    const kept = await page.evaluate(async () => ({
        sales: await apiRequest('GET', '/sales'), products: await apiRequest('GET', '/products'),
    }));
    assert.deepEqual(kept.sales, sales);
    assert.deepEqual(kept.products, products);
}

describe('lists the page keeps', () => {
    let env;

    before(async () => { env = await h.start(); });
    after(async () => { if (env) await env.stop(); });

    test('a reload after a write never takes an answer read before it, however late that comes', async () => {
        const account = await h.registerCompany();
        const [soap] = await h.seedProducts(account.token, [
            { name: 'Soap', sku: 'S-1', category: 'Home', quantity: 50, price: 100 },
        ]);
        for (const customerName of ['Zara', 'Yemi', 'Xavier']) {
            await h.seedSale(account.token, [{ productId: soap._id, quantitySold: 1 }], { customerName, amountPaid: 1000 });
        }
        const page = await env.newPage();
        h.recordDialogs(page);
        await h.signIn(page, account, 1);
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 3);

        // The first sales GET after the gate is set is answered by the service at once, but its
        // answer reaches the page only when the gate opens.
        let holdNext = false;
        let openGate;
        const gate = new Promise(resolve => { openGate = resolve; });
        let heldAnswerRead;
        const heldRead = new Promise(resolve => { heldAnswerRead = resolve; });
        let salesGets = 0;
        await page.route(`${h.API_BASE}/sales`, async route => {
            if (route.request().method() !== 'GET') return route.continue();
            salesGets += 1;
            if (!holdNext) return route.continue();
            holdNext = false;
            const response = await route.fetch();
            heldAnswerRead();
            await gate;
            await route.fulfill({ response });
        });
        const customers = () => page.$$eval('#salesBody tr', rows => rows.map(r => r.cells[7].textContent.trim()));
        const deleteRow = async name => {
            const i = (await customers()).indexOf(name);
            await page.locator('#salesBody tr').nth(i).locator('.btn-danger').click();
        };

        holdNext = true;
        await deleteRow('Xavier');
        await heldRead; // its reload was read with Yemi still there
        const before = salesGets;
        await deleteRow('Yemi');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 1);
        assert.ok(salesGets > before, 'the reload after the second deletion sent its own GET');
        assert.deepEqual(await customers(), ['Zara']);

        // The late answer arrives and its loader draws: the newer list stays.
        const drawn = await page.evaluate(() => {
            window.salesDrawn = 0;
            const draw = renderAllSales;
            window.renderAllSales = sales => { window.salesDrawn += 1; return draw(sales); };
        });
        assert.equal(drawn, undefined);
        openGate();
        await page.waitForFunction(() => window.salesDrawn >= 1);
        assert.deepEqual(await customers(), ['Zara']);
        assert.deepEqual(await page.evaluate(() => pagedLists.sales.held.map(s => s.customerName)), ['Zara']);
        await expectListsAsLoaded(page, account.token);
        h.expectNoErrors(page);
    });

    test('a list held is sent only what changed, and merged it is the list a full load gives', async () => {
        const account = await h.registerCompany();
        const [salt, rice] = await h.seedProducts(account.token, [
            { name: 'Salt', sku: 'SALT', category: 'Food', quantity: 40, price: 50 },
            { name: 'Rice', sku: 'RICE', category: 'Food', quantity: 30, price: 900 },
        ]);
        await h.seedSale(account.token, [{ productId: rice._id, quantitySold: 1 }], { amountPaid: 10000 });
        const page = await env.newPage();
        const statuses = [];
        page.on('response', r => {
            if (/\/api\/(sales|products)$/.test(r.url()) && r.request().method() === 'GET') statuses.push(r.status());
        });
        await h.signIn(page, account, 2);
        await h.openSection(page, 'products');
        await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 2);
        await expectListsAsLoaded(page, account.token);

        // Sales made elsewhere (another till), one of two lines.
        await h.seedSale(account.token, [{ productId: salt._id, quantitySold: 3 }, { productId: rice._id, quantitySold: 2 }],
            { customerName: 'Tola "T" <Ade>', amountPaid: 100000 });
        await h.seedSale(account.token, [{ productId: salt._id, quantitySold: 1 }], { notes: 'paid "cash"', amountPaid: 100000 });
        statuses.length = 0;
        await h.openSection(page, 'dashboard');
        await page.waitForFunction(() => document.getElementById('totalSalesCount').textContent === '4');
        assert.deepEqual(statuses.sort(), [226, 226]);
        await expectListsAsLoaded(page, account.token);
        const sold = await expectOk(h.api('GET', '/sales', { token: account.token }), 'sales list');
        const revenue = sold.reduce((kobo, s) => kobo + Math.round(s.totalPrice * 100), 0) / 100;
        assert.equal(await page.textContent('#totalRevenue'), '₦' + revenue.toLocaleString('en-US'));

        // Nothing changed: 304. A change the service cannot tell as changes: the whole list.
        statuses.length = 0;
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 4);
        const form = new FormData();
        for (const [k, v] of Object.entries({ name: 'Sea salt', sku: 'SALT', category: 'Food', quantity: '36', price: '55', description: '' })) form.append(k, v);
        await expectOk(h.api('PUT', `/products/${salt._id}`, { token: account.token, form }), 'product edit');
        await h.openSection(page, 'products');
        await page.waitForFunction(() => document.querySelector('#allProductsBody').textContent.includes('Sea salt'));
        assert.deepEqual(statuses, [304, 200]);
        await expectListsAsLoaded(page, account.token);
        h.expectNoErrors(page);
    });

    test('a merged list carries its sums forward, and its rows are in the order a walk gives', async () => {
        const page = await env.newPage();
        await page.goto(h.PAGE_URL);
        const row = (_id, totalPrice) => ({ _id, totalPrice });
        const cases = [
            ['rows added only', { added: [row('e', 0.2), row('f', 999999.99)], changed: [], removed: [] }, 'efabcd'],
            ['rows removed, one not held', { added: [], changed: [], removed: ['b', 'x'] }, 'acd'],
            ['rows changed, one not held', { added: [], changed: [row('c', 7.05), row('x', 5)], removed: [] }, 'abcd'],
            ['a row changed and removed at once', { added: [row('e', 1)], changed: [row('a', 3)], removed: ['a', 'd'] }, 'ebc'],
            ['a row changed in another field', { added: [], changed: [{ _id: 'a', notes: 'n' }], removed: [] }, 'abcd'],
        ];
        for (const [name, changes, order] of cases) {
            const merged = await page.evaluate(changes => {
                const held = [{ _id: 'a', totalPrice: 1.15 }, { _id: 'b', totalPrice: 0.1 }, { _id: 'c', totalPrice: '2.20' },
                    { _id: 'd', totalPrice: null }];
                listSum(held, 'totalPrice');
                const out = mergeListChanges(held, changes);
                return { order: out.map(r => r._id).join(''), carried: listSum(out, 'totalPrice'), walked: listSum(out.slice(), 'totalPrice') };
            }, changes);
            assert.equal(merged.order, order, name);
            assert.equal(merged.carried, merged.walked, name);
        }
        h.expectNoErrors(page);
    });

    test('a long list is read in slices, row for row as sent, whatever its texts hold', async () => {
        const account = await h.registerCompany();
        const [mug] = await h.seedProducts(account.token, [
            { name: 'Mug', sku: 'MUG', category: 'Kitchen', quantity: 1000000, price: 10 },
        ]);
        // Over a megabyte of rows, with texts that look like the boundary between two rows.
        const tricky = ['},{"_id":"x', '"},{"_id":', '\\"},{\\"_id\\":', 'ünïcødé ✓ 🍵', '<b>&amp;</b>'];
        const lines = Array.from({ length: 100 }, () => ({ productId: mug._id, quantitySold: 1 }));
        for (let i = 0; i < 30; i += 1) {
            await h.seedSale(account.token, lines, {
                customerName: tricky[i % tricky.length],
                notes: `${tricky[(i + 2) % tricky.length]} ${'n'.repeat(200)}`,
                amountPaid: 1000000,
            });
        }
        const page = await env.newPage();
        await h.signIn(page, account, 1);
        await page.waitForFunction(() => document.getElementById('totalSalesCount').textContent === '3000');
        const sent = await h.api('GET', '/sales', { token: account.token });
        assert.equal(sent.data.length, 3000);
        await expectListsAsLoaded(page, account.token);
        h.expectNoErrors(page);
    });
});
