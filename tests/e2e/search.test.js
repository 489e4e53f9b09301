// The Search section: a term matched in name, SKU or category of the catalogue the service lists,
// its three messages, and the rows' Edit and Delete buttons.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const ph = require('./product_helpers');

describe('search', () => {
    let env;
    let account;
    let page;

    // Types the term and starts the search; resolves once the answer is on the page (immediately
    // when no request is expected).
    async function search(term, { enter = false, answer = true } = {}) {
        await page.fill('#searchInput', term);
        const answered = answer && page.waitForResponse(r =>
            new URL(r.url()).pathname === '/api/products' && r.request().method() === 'GET');
        if (enter) await page.press('#searchInput', 'Enter');
        else await page.click('#searchBtn');
        if (answered) {
            await answered;
            await h.sleep(250);
        }
    }

    const results = () => h.tableRows(page, '#searchResultsBody');

    // The service's whole list for a route to rewrite, whatever list and tag the page holds.
    function fetchWhole(route) {
        const headers = { ...route.request().headers() };
        delete headers['if-none-match'];
        delete headers['a-im'];
        return route.fetch({ headers });
    }
    const message = () => page.textContent('#searchMessage');

    before(async () => {
        env = await h.start();
        account = await h.registerCompany();
        await h.seedProducts(account.token, [
            { name: 'EliteBook 8440p', sku: 'HP-8440P-001', category: 'Laptops', quantity: 3, price: 150000 },
            { name: 'Mouse', sku: 'LOG-M1', category: 'Accessories', quantity: 40, price: 4500 },
            { name: 'Lapel microphone', sku: 'MIC-7', category: 'Audio', quantity: 2, price: 9000 },
            { name: 'Desk lamp', sku: 'LMP-2', category: 'Office', quantity: 5, price: 7000 },
        ]);
        page = await env.newPage();
        h.recordDialogs(page);
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 4);
        await h.openSection(page, 'search');
    });
    after(async () => { if (env) await env.stop(); });

    test('a term with blanks and capitals finds name, SKU or category, in the service\'s order', async () => {
        await search('  LAP  ');
        assert.deepEqual((await results()).map(r => r.slice(1, 6)), [
            ['Lapel microphone', 'MIC-7', 'Audio', '2', '₦9,000'],
            ['EliteBook 8440p', 'HP-8440P-001', 'Laptops', '3', '₦150,000'],
        ]);
        assert.equal(await message(), '');
        assert.equal(await page.$eval('#searchMessage', el => el.style.color), '', 'no colour of its own');

        // The release of Enter searches too; the SKU is searched as well.
        await search('log-', { enter: true });
        assert.deepEqual((await results()).map(r => r[1]), ['Mouse']);
        // Blanks inside the term stay.
        await search('desk l');
        assert.deepEqual((await results()).map(r => r[1]), ['Desk lamp']);
        // Other keys start nothing.
        const n = page.apiCalls.length;
        await page.press('#searchInput', 'a');
        await page.press('#searchInput', 'Tab');
        await h.sleep(200);
        assert.equal(page.apiCalls.length, n);
    });

    test('blanks only, no match, and a failed request', async () => {
        await search('mouse');
        assert.equal((await results()).length, 1);

        // Blanks only: the message, no request, the rows stay.
        const before = page.apiCalls.length;
        await search('   ', { answer: false });
        assert.equal(await message(), 'Please enter a search term');
        await h.sleep(200);
        assert.equal(page.apiCalls.length, before);
        assert.equal((await results()).length, 1);

        // A failed request: "Error searching", the rows stay.
        await page.route('**/api/products', route =>
            (route.request().method() === 'GET' ? route.abort() : route.fallback()));
        await search('lamp', { answer: false });
        await page.waitForFunction(() => document.getElementById('searchMessage').textContent === 'Error searching');
        await page.unroute('**/api/products');
        assert.deepEqual((await results()).map(r => r[1]), ['Mouse']);

        // An answer of the service that is an error.
        await page.route('**/api/products', async route => {
            if (route.request().method() !== 'GET') return route.fallback();
            const res = await fetchWhole(route);
            return route.fulfill({ response: res, status: 500, json: { message: 'Database unavailable' } });
        });
        await search('lamp');
        await page.waitForFunction(() => document.getElementById('searchMessage').textContent === 'Error searching');
        await page.unroute('**/api/products');

        // No match: the message and an empty table.
        await search('tablet');
        assert.equal(await message(), 'No products found');
        assert.deepEqual(await results(), []);
        h.expectNoErrors(page);
    });

    test('a record without name, SKU or category does not spoil the search', async () => {
        await page.route('**/api/products', async route => {
            if (route.request().method() !== 'GET') return route.fallback();
            const res = await fetchWhole(route);
            const list = await res.json();
            list.splice(1, 0, { _id: 'partial', quantity: 1, price: 10 }, { _id: 'nulls', name: null, sku: null, category: null });
            // Another list than the one the service tagged: without its tag.
            const { etag, ...headers } = res.headers();
            await route.fulfill({ response: res, headers, json: list });
        });
        await search('lap');
        await page.unroute('**/api/products');
        assert.equal(await message(), '');
        assert.deepEqual((await results()).map(r => r[1]), ['Lapel microphone', 'EliteBook 8440p']);
    });

    test('an answer with the entity tag of the last list is that list, not read again', async () => {
        await search('lap');
        const rows = await results();
        assert.equal(rows.length, 2);
        // The service's tag with another body: the page takes the list it read under that tag.
        let tag;
        await page.route('**/api/products', async route => {
            if (route.request().method() !== 'GET') return route.fallback();
            const res = await fetchWhole(route);
            tag = res.headers().etag;
            await route.fulfill({ response: res, json: [] });
        });
        await search('lap');
        assert.ok(tag, 'the service tags the list and lets the page read the tag');
        assert.deepEqual(await results(), rows);
        // Another tag: the body is read.
        await page.unroute('**/api/products');
        await page.route('**/api/products', async route => {
            if (route.request().method() !== 'GET') return route.fallback();
            const res = await fetchWhole(route);
            await route.fulfill({ response: res, headers: { ...res.headers(), etag: '"other"' }, json: [] });
        });
        await search('lap');
        await page.unroute('**/api/products');
        assert.equal(await message(), 'No products found');
        assert.deepEqual(await results(), []);
    });

    test('the rows\' Edit and Delete buttons act on their product; the results are not refreshed', async () => {
        await search('elitebook');
        await page.click('#searchResultsBody .btn-edit');
        await page.waitForFunction(() => document.getElementById('editModal').style.display === 'flex');
        assert.equal(await page.inputValue('#editSku'), 'HP-8440P-001');
        await page.fill('#editQuantity', '9');
        await page.click('#editProductForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editModal').style.display === 'none');
        assert.equal((await results())[0][4], '3', 'the old row stays until the next search');

        page.dialogs.length = 0;
        const deleted = page.waitForResponse(r => r.request().method() === 'DELETE');
        await page.click('#searchResultsBody .btn-danger');
        await ph.until(() => page.dialogs.length === 1);
        assert.deepEqual(page.dialogs, ['Delete this product?']);
        await deleted;
        const left = (await h.api('GET', '/products', { token: account.token })).data;
        assert.deepEqual(left.map(p => p.name), ['Desk lamp', 'Lapel microphone', 'Mouse']);
        assert.equal((await results()).length, 1, 'the deleted row stays until the next search');
        h.expectNoErrors(page);
    });

    // Last: it signs out.
    test('a long result gets a row for every match in order; a newer search and the sign-out stop a drawing under way', async () => {
        // 6,000 products, every other one named "Bulk …": 3,000 rows, drawn over several frames.
        // The last "Other" has the longest name and, in another, the longest word of all.
        const list = Array.from({ length: 6000 }, (_, i) => ({
            _id: `id-${i}`, name: `${i % 2 ? 'Other' : 'Bulk'} ${i}`, sku: `S-${i}`, category: 'Store', quantity: i, price: i,
        }));
        list[5999].name = 'Other 5999 with a name much longer than the others';
        list[5997].name = 'Other Unbreakablewordlongerthananyofitsown 5997';
        const expected = term => list.filter(p => p.name.toLowerCase().includes(term)).map(p => [p.name, p._id]);
        await page.route('**/api/products', route =>
            (route.request().method() === 'GET' ? route.fulfill({ json: list }) : route.fallback()));
        const drawn = () => page.$$eval('#searchResultsBody tr', rows =>
            rows.map(r => [r.cells[1].textContent, r.querySelector('.btn-edit').dataset.id]));

        await search('other', { answer: false });
        await page.waitForFunction(() => document.getElementById('searchResultsBody').rows.length === 3000);
        assert.deepEqual(await drawn(), expected('other'));
        assert.equal(await message(), '');
        // The rows stand in the columns a table of them has: a copy of the table outside the
        // section, at the same width, is such a table. Its cells (left, width, height) in the
        // first, the two long rows and the last, at two widths of the window, each row once in
        // view (a row never drawn has the height of a row of one line).
        const cells = () => page.evaluate(async () => {
            const shown = document.getElementById('searchResultsBody').closest('.table-responsive');
            const copy = shown.cloneNode(true);
            copy.querySelector('.search-widths').remove();
            copy.querySelector('tbody').removeAttribute('id');
            Object.assign(copy.style, { position: 'absolute', left: '0', top: '0', width: `${shown.getBoundingClientRect().width}px` });
            Object.assign(copy.querySelector('table').style, { borderCollapse: 'separate', borderSpacing: '0' });
            document.body.appendChild(copy);
            const geometry = (box, k) => Array.from(box.querySelector('tbody').rows[k].cells, cell => {
                const r = cell.getBoundingClientRect();
                return [r.left - box.getBoundingClientRect().left, r.width, r.height].map(Math.round).join(' ');
            });
            const both = [];
            for (const k of [0, 2998, 2999, 1500]) {
                shown.querySelector('tbody').rows[k].scrollIntoView();
                await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                both.push({ shown: geometry(shown, k), table: geometry(copy, k) });
            }
            copy.remove();
            window.scrollTo(0, 0);
            return both;
        });
        for (const width of [1280, 390]) {
            await page.setViewportSize({ width, height: 800 });
            await h.sleep(200);
            for (const { shown, table } of await cells()) assert.deepEqual(shown, table, `${width} px wide`);
        }
        await page.setViewportSize({ width: 1280, height: 800 });
        // What sets the columns stands in a collapsed row of the head: no height, nothing read out.
        assert.deepEqual(await page.$eval('#sectionSearch .search-widths', row => [row.getBoundingClientRect().height,
            row.getAttribute('aria-hidden')]), [0, 'true']);

        // The same search over the same list keeps the very rows it drew.
        await page.evaluate(() => { window.__firstRow = document.getElementById('searchResultsBody').rows[0]; });
        await search('other', { answer: false });
        await h.sleep(300);
        assert.equal(await page.evaluate(() => document.getElementById('searchResultsBody').rows[0] === window.__firstRow), true);
        assert.deepEqual(await drawn(), expected('other'));

        // A newer search as soon as the first rows of an older one are drawn: in the end only the
        // newer one's rows, and the older drawing had not finished when they replaced its rows.
        // The section is watched: a search that replaces most rows draws them into another table
        // and shows that one, with the body's id (how many the older drawing has put in by the
        // time the newer answer comes decides which).
        const most = await page.evaluate(() => new Promise(resolve => {
            const body = () => document.getElementById('searchResultsBody');
            const input = document.getElementById('searchInput');
            let most = 0;
            let older = null;
            const obs = new MutationObserver(records => {
                const shown = records.filter(r => r.target === body());
                if (!shown.length) return;
                if (input.value === 'bulk') {
                    input.value = 'bulk 1';
                    older = body();
                    document.getElementById('searchBtn').click();
                } else if (body() !== older || shown.some(r => r.removedNodes.length)) {
                    obs.disconnect();
                    resolve(most);
                    return;
                }
                most = Math.max(most, body().rows.length);
            });
            obs.observe(document.getElementById('sectionSearch'), { childList: true, subtree: true });
            input.value = 'bulk';
            document.getElementById('searchBtn').click();
        }));
        assert.ok(most < 3000, `the older drawing was under way (${most} rows)`);
        const newer = expected('bulk 1');
        await page.waitForFunction(n => document.getElementById('searchResultsBody').rows.length >= n, newer.length);
        await h.sleep(500);
        assert.deepEqual(await drawn(), newer);
        // One results table shows; the rows of the ones put aside are dropped in the end.
        await page.waitForFunction(n => document.querySelectorAll('#sectionSearch tbody tr').length === n, newer.length);
        const shown = await page.$$eval('#sectionSearch .table-responsive', boxes =>
            boxes.filter(b => b.querySelector('table').checkVisibility()).map(b => b.contains(document.getElementById('searchResultsBody'))));
        assert.deepEqual(shown, [true]);

        // The sign-out while a long result is being drawn leaves the table empty.
        await page.fill('#searchInput', 'bulk');
        await page.evaluate(() => new Promise(resolve => {
            const obs = new MutationObserver(() => {
                obs.disconnect();
                document.getElementById('logoutBtn').click();
                resolve();
            });
            obs.observe(document.getElementById('searchResultsBody'), { childList: true });
            document.getElementById('searchBtn').click();
        }));
        await h.sleep(500);
        assert.equal(await page.$eval('#searchResultsBody', b => b.rows.length), 0);
        assert.equal(await page.locator('#sectionSearch .search-widths').count(), 0, 'no text of the last company stays');
        await page.unroute('**/api/products');
        h.expectNoErrors(page);
    });
});
