// Products as a company's user keeps them: the Add Product form, the product list with its pager,
// the Edit Product dialog and the delete action, against the real service.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const ph = require('./product_helpers');

const RED_PNG = ph.pngFile('red.png', [220, 30, 30]);
const BLUE_PNG = ph.pngFile('blue.png', [30, 60, 220]);

function product(n, extra = {}) {
    return { name: `Item ${n}`, sku: `SKU-${n}`, category: 'General', quantity: n, price: n * 100, ...extra };
}

async function waitForRows(page, count) {
    await page.waitForFunction(n => document.querySelectorAll('#allProductsBody tr').length === n, count);
}

async function openProducts(page, count) {
    await h.openSection(page, 'products');
    await waitForRows(page, count);
}

async function pagerState(page) {
    return page.$eval('#productsPagination', box => ({
        info: box.querySelector('.pagination-info') ? box.querySelector('.pagination-info').textContent : null,
        buttons: Array.from(box.querySelectorAll('.pagination-btn'), b => ({
            label: b.textContent, disabled: b.disabled, active: b.classList.contains('active'),
        })),
    }));
}

async function apiProduct(account, id) {
    const { status, data } = await h.api('GET', `/products/${encodeURIComponent(id)}`, { token: account.token });
    assert.equal(status, 200);
    return data;
}

async function openEdit(page, rowIndex) {
    await page.click(`#allProductsBody tr:nth-child(${rowIndex}) .btn-edit`);
    await page.waitForFunction(() => document.getElementById('editModal').style.display === 'flex');
}

describe('products', () => {
    let env;

    before(async () => { env = await h.start(); });
    after(async () => { if (env) await env.stop(); });

    test('adding products with and without an image', async () => {
        const account = await h.registerCompany();
        const page = await env.newPage();
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 0);
        await h.openSection(page, 'add');

        // A name of blanks only passes the browser's check but not the form's own; nothing is sent.
        await page.fill('#addName', '   ');
        await page.fill('#addSku', 'CAM-1');
        await page.fill('#addCategory', 'Cameras');
        await page.fill('#addQuantity', '3');
        await page.fill('#addPrice', '2500.50');
        await page.click('#addProductForm button[type="submit"]');
        assert.equal(await page.textContent('#addProductMessage'), 'Please fill in all required fields');
        assert.equal(await ph.colourOf(page, '#addProductMessage'), ph.RED);
        assert.deepEqual(page.apiCalls.filter(c => c.method === 'POST'), []);

        await page.fill('#addName', '  Camera  ');
        await page.fill('#addDescription', '  Mirrorless body  ');
        await page.setInputFiles('#addImage', RED_PNG);
        await page.click('#addProductForm button[type="submit"]');
        await page.waitForFunction(() =>
            document.getElementById('addProductMessage').textContent === 'Product saved successfully!');
        assert.equal(await ph.colourOf(page, '#addProductMessage'), ph.GREEN);
        assert.deepEqual((await ph.sentForms(page)).map(f => [f.method, f.parts]), [
            ['POST', ['name', 'sku', 'category', 'quantity', 'price', 'description', 'image']],
        ]);
        // Every field is empty again, the file chooser too.
        const fields = await page.$$eval('#addProductForm input, #addProductForm textarea',
            els => els.map(el => (el.type === 'file' ? el.files.length : el.value)));
        assert.deepEqual(fields, ['', '', '', '', '', '', 0]);

        // Quantity 0 and price 0 are accepted; without a file no image part goes.
        await page.fill('#addName', 'Lens cap');
        await page.fill('#addSku', 'CAP-1');
        await page.fill('#addCategory', 'Accessories');
        await page.fill('#addQuantity', '0');
        await page.fill('#addPrice', '0');
        await page.click('#addProductForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('addProductMessage').textContent === 'Product saved successfully!'
            && document.getElementById('addName').value === '');
        const posts = await ph.sentForms(page);
        assert.equal(posts.length, 2);
        assert.deepEqual(posts[1].parts, ['name', 'sku', 'category', 'quantity', 'price', 'description']);
        assert.equal(page.apiCalls.filter(c => c.method === 'POST').length, 2);

        // Each success message is cleared 3 seconds after its success.
        await page.waitForFunction(() => document.getElementById('addProductMessage').textContent === '',
            undefined, { timeout: 5000 });

        const listed = (await h.api('GET', '/products', { token: account.token })).data;
        assert.deepEqual(listed.map(p => [p.name, p.sku, p.category, Number(p.quantity), Number(p.price)]), [
            ['Lens cap', 'CAP-1', 'Accessories', 0, 0],
            ['Camera', 'CAM-1', 'Cameras', 3, 2500.5],
        ]);
        assert.equal((await apiProduct(account, listed[0]._id)).description || '', '');
        assert.equal((await apiProduct(account, listed[1]._id)).description, 'Mirrorless body');
        const camera = listed[1];
        assert.ok(camera.image, 'the service keeps an image address');

        await openProducts(page, 2);
        const rows = await h.tableRows(page, '#allProductsBody');
        assert.deepEqual(rows.map(r => r.slice(0, 7)), [
            ['1', '📷', 'Lens cap', 'CAP-1', 'Accessories', '0', '₦0'],
            ['2', '', 'Camera', 'CAM-1', 'Cameras', '3', '₦2,500.5'],
        ]);
        // The image comes from the address the service gave, and it loads.
        const img = page.locator('#allProductsBody tr:nth-child(2) img.product-thumb');
        assert.equal(await img.getAttribute('src'), camera.image);
        await img.scrollIntoViewIfNeeded();
        await page.waitForFunction(() => {
            const el = document.querySelector('#allProductsBody tr:nth-child(2) img.product-thumb');
            return el.complete && el.naturalWidth === 8;
        });
        assert.equal(await page.locator('#allProductsBody tr:nth-child(1) .product-thumb-placeholder').count(), 1);
        h.expectNoErrors(page);
    });

    test('editing fills the dialog from the service, keeps or replaces the image, and reloads', async () => {
        const account = await h.registerCompany();
        const [plain, camera] = await h.seedProducts(account.token, [
            product(1, { name: 'Tripod', category: 'Accessories' }),
            product(2, { name: 'Camera', description: 'Mirrorless body', image: ph.seedImage(RED_PNG) }),
        ]);
        const page = await env.newPage();
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 2);
        await openProducts(page, 2);

        await openEdit(page, 1);
        const stored = await apiProduct(account, camera._id);
        const shown = await page.$$eval(
            ['#editId', '#editName', '#editSku', '#editCategory', '#editQuantity', '#editPrice', '#editDescription'].join(','),
            els => els.map(el => el.value));
        assert.deepEqual(shown, [String(stored._id), 'Camera', 'SKU-2', 'General', '2', '200', 'Mirrorless body']);
        assert.equal(await page.getAttribute('#editImagePreview img', 'src'), stored.image);
        assert.ok(page.apiCalls.some(c => c.method === 'GET' && c.path === `/api/products/${encodeURIComponent(camera._id)}`));

        // No file chosen: the stored image stays and no image part is sent.
        await page.fill('#editName', '  Camera Mk II  ');
        await page.fill('#editPrice', '350000');
        const listLoads = () => page.apiCalls.filter(c => c.method === 'GET' && c.path === '/api/products').length;
        const loadsBefore = listLoads();
        await page.click('#editProductForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editProductMessage').textContent === 'Updated!');
        assert.equal(await ph.colourOf(page, '#editProductMessage'), ph.GREEN);
        assert.equal(await page.isVisible('#editModal'), true, 'the dialog stays a moment after "Updated!"');
        await page.waitForFunction(() => document.getElementById('editModal').style.display === 'none');
        const [put] = await ph.sentForms(page);
        assert.equal(put.method, 'PUT');
        assert.ok(put.url.endsWith(`/api/products/${encodeURIComponent(camera._id)}`));
        assert.deepEqual(put.parts, ['name', 'sku', 'category', 'quantity', 'price', 'description']);
        const kept = await apiProduct(account, camera._id);
        assert.equal(kept.name, 'Camera Mk II');
        assert.equal(kept.image, stored.image);
        // The list and the dashboard both load again.
        await page.waitForFunction(() =>
            document.querySelector('#allProductsBody tr:nth-child(1)').cells[2].textContent === 'Camera Mk II'
            && document.querySelector('#allProductsBody tr:nth-child(1)').cells[6].textContent === '₦350,000');
        await page.waitForFunction(() =>
            document.getElementById('recentProductsBody').textContent.includes('Camera Mk II')
            && document.getElementById('totalValue').textContent === '₦700,100');
        assert.equal(listLoads() - loadsBefore, 1, 'the list and the dashboard share one download of the products');

        // A new file replaces the image.
        await openEdit(page, 1);
        await page.setInputFiles('#editImage', BLUE_PNG);
        await page.click('#editProductForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editModal').style.display === 'none');
        const puts = await ph.sentForms(page);
        assert.deepEqual(puts[1].parts, ['name', 'sku', 'category', 'quantity', 'price', 'description', 'image']);
        const replaced = await apiProduct(account, camera._id);
        assert.ok(replaced.image && replaced.image !== stored.image, 'a new image address');
        await page.waitForFunction(src =>
            document.querySelector('#allProductsBody tr:nth-child(1) img.product-thumb').getAttribute('src') === src,
        replaced.image);

        // A file chosen and the dialog closed unsaved: the next product opens with an empty chooser,
        // an empty preview (it has no image) and an empty description.
        await openEdit(page, 1);
        await page.setInputFiles('#editImage', RED_PNG);
        await page.click('#closeModal');
        assert.equal(await page.isVisible('#editModal'), false);
        await openEdit(page, 2);
        assert.equal(await page.$eval('#editImage', el => el.files.length), 0);
        assert.equal(await page.innerHTML('#editImagePreview'), '');
        assert.equal(await page.inputValue('#editDescription'), '');
        assert.equal(await page.inputValue('#editName'), 'Tripod');

        // A name of blanks goes as the empty text; the service refuses it and the dialog stays.
        await page.fill('#editName', '   ');
        await page.click('#editProductForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editProductMessage').textContent !== '');
        assert.equal(await ph.colourOf(page, '#editProductMessage'), ph.RED);
        await h.sleep(1200);
        assert.equal(await page.isVisible('#editModal'), true);
        assert.equal((await apiProduct(account, plain._id)).name, 'Tripod');

        // A click on the backdrop closes the dialog.
        await page.mouse.click(5, 5);
        assert.equal(await page.isVisible('#editModal'), false);
        h.expectNoErrors(page);
    });

    test('deleting asks first, and the last row of the last page leads to the page before', async () => {
        const account = await h.registerCompany();
        const seeded = await h.seedProducts(account.token, Array.from({ length: 21 }, (_, i) => product(i + 1)));
        const page = await env.newPage();
        h.recordDialogs(page);
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 21);
        await openProducts(page, 10);

        // Declined: no request.
        page.declineNextConfirm = true;
        await page.click('#allProductsBody tr:nth-child(1) .btn-danger');
        assert.deepEqual(page.dialogs, ['Delete this product?']);
        await h.sleep(200);
        assert.deepEqual(page.apiCalls.filter(c => c.method === 'DELETE'), []);

        await page.click('#productsPagination .pagination-btn:text-is("3")');
        await waitForRows(page, 1);
        assert.equal((await pagerState(page)).info, 'Page 3 of 3');
        const rows = await h.tableRows(page, '#allProductsBody');
        assert.deepEqual(rows.map(r => [r[0], r[2]]), [['21', 'Item 1']]);

        // Accepted: the row goes, the list reloads on page 2 of 2, the dashboard follows.
        await page.click('#allProductsBody tr:nth-child(1) .btn-danger');
        await waitForRows(page, 10);
        assert.deepEqual(page.apiCalls.filter(c => c.method === 'DELETE').map(c => c.path),
            [`/api/products/${encodeURIComponent(seeded[0]._id)}`]);
        const pager = await pagerState(page);
        assert.equal(pager.info, 'Page 2 of 2');
        assert.deepEqual(pager.buttons.map(b => [b.label, b.disabled, b.active]), [
            ['« Prev', false, false], ['1', false, false], ['2', false, true], ['Next »', true, false],
        ]);
        const page2 = await h.tableRows(page, '#allProductsBody');
        assert.deepEqual(page2.map(r => r[0]), ['11', '12', '13', '14', '15', '16', '17', '18', '19', '20']);
        await h.waitForDashboard(page, 20);
        assert.equal((await h.api('GET', '/products', { token: account.token })).data.length, 20);

        // A deletion the service refuses shows its message in an alert.
        await h.api('DELETE', `/products/${encodeURIComponent(seeded[1]._id)}`, { token: account.token });
        page.dialogs.length = 0;
        await page.click('#allProductsBody tr:nth-child(10) .btn-danger');
        await ph.until(() => page.dialogs.length === 2);
        assert.equal(page.dialogs[0], 'Delete this product?');
        assert.match(page.dialogs[1] || '', /^Error: ./);
        h.expectNoErrors(page);
    });

    test('the pager: eleven products make two pages', async () => {
        const account = await h.registerCompany();
        await h.seedProducts(account.token, Array.from({ length: 11 }, (_, i) => product(i + 1)));
        const page = await env.newPage();
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 11);
        await openProducts(page, 10);
        let pager = await pagerState(page);
        assert.equal(pager.info, 'Page 1 of 2');
        assert.deepEqual(pager.buttons.map(b => [b.label, b.disabled, b.active]), [
            ['« Prev', true, false], ['1', false, true], ['2', false, false], ['Next »', false, false],
        ]);

        const gets = page.apiCalls.length;
        await page.click('#productsPagination .pagination-btn:text-is("Next »")');
        await waitForRows(page, 1);
        assert.equal(page.apiCalls.length, gets, 'paging sends no request');
        const rows = await h.tableRows(page, '#allProductsBody');
        assert.deepEqual(rows.map(r => [r[0], r[2]]), [['11', 'Item 1']]);
        pager = await pagerState(page);
        assert.equal(pager.info, 'Page 2 of 2');
        assert.deepEqual(pager.buttons.map(b => [b.label, b.disabled, b.active]), [
            ['« Prev', false, false], ['1', false, false], ['2', false, true], ['Next »', true, false],
        ]);

        // The page outlives leaving the section; a shorter list lowers it to the last page.
        await h.openSection(page, 'dashboard');
        await openProducts(page, 1);
        assert.equal((await pagerState(page)).info, 'Page 2 of 2');
        await page.evaluate(() => renderAllProducts(pagedLists.products.held.slice(0, 10)));
        assert.equal(await page.$$eval('#allProductsBody tr', r => r.length), 10);
        assert.equal(await page.innerHTML('#productsPagination'), '', 'one page: no pager');
        await page.evaluate(() => renderAllProducts([]));
        assert.equal(await page.innerHTML('#allProductsBody'), '');
        assert.equal(await page.innerHTML('#productsPagination'), '');
        h.expectNoErrors(page);
    });

    test('the pager: the window of numbered buttons', async () => {
        const account = await h.registerCompany();
        const page = await env.newPage();
        await h.signIn(page, account, 0);
        const cases = [
            [2, 1, 1, 2], [2, 2, 1, 2], [3, 1, 1, 3], [3, 2, 1, 3], [3, 3, 1, 3],
            [6, 1, 1, 5], [6, 3, 1, 5], [6, 4, 2, 6], [6, 6, 2, 6],
            [10, 1, 1, 5], [10, 3, 1, 5], [10, 5, 3, 7], [10, 7, 5, 9], [10, 8, 6, 10], [10, 10, 6, 10],
        ];
        for (const [pages, current, first, last] of cases) {
            const got = await page.evaluate(([pages, current]) => {
                renderPagination('productsPagination', current, pages, 'products');
                const box = document.getElementById('productsPagination');
                return {
                    info: box.querySelector('.pagination-info').textContent,
                    numbers: Array.from(box.querySelectorAll('.pagination-btn')).slice(1, -1).map(b => Number(b.textContent)),
                    active: box.querySelector('.pagination-btn.active').textContent,
                    prevDisabled: box.querySelector('.pagination-btn').disabled,
                    nextDisabled: Array.from(box.querySelectorAll('.pagination-btn')).at(-1).disabled,
                };
            }, [pages, current]);
            const expected = Array.from({ length: last - first + 1 }, (_, i) => first + i);
            assert.deepEqual(got, {
                info: `Page ${current} of ${pages}`, numbers: expected, active: String(current),
                prevDisabled: current === 1, nextDisabled: current === pages,
            }, `${pages} pages, page ${current}`);
        }
        // An unknown list key or a page below 1 changes nothing.
        await page.evaluate(() => { paginationGo('productsPagination', 0, 'products'); paginationGo('x', 2, 'other'); });
        assert.equal(await page.evaluate(() => pagedLists.products.page), 1);
        h.expectNoErrors(page);
    });

    test('names with markup stay text; ids and image addresses stay out of script and src', async () => {
        const account = await h.registerCompany();
        const name = '<img src=x onerror="window.__hit=1"><b>Bold</b> & "Co"';
        const [marked] = await h.seedProducts(account.token, [product(1, { name, category: '<i>Cat</i>' })]);
        const page = await env.newPage();
        h.recordDialogs(page);
        await ph.recordProductRequests(page);
        await h.signIn(page, account, 1);
        await openProducts(page, 1);

        const cells = await h.tableRows(page, '#allProductsBody');
        assert.equal(cells[0][2], name);
        assert.equal(cells[0][4], '<i>Cat</i>');
        assert.equal(await page.locator('#allProductsBody b, #allProductsBody i').count(), 0);

        await openEdit(page, 1);
        assert.equal(await page.inputValue('#editName'), name);
        await page.click('#closeModal');

        await h.openSection(page, 'search');
        await page.fill('#searchInput', 'bold');
        await page.click('#searchBtn');
        await page.waitForFunction(() => document.querySelectorAll('#searchResultsBody tr').length === 1);
        assert.equal((await h.tableRows(page, '#searchResultsBody'))[0][1], name);
        assert.equal(await page.locator('#searchResultsBody b').count(), 0);

        // Records as a faulty or hostile answer could hold them: an id that would break out of an
        // inline handler, image addresses of other schemes, no price and no quantity.
        const hostileId = `x'); window.__hit=2; ('`;
        await h.openSection(page, 'products');
        await waitForRows(page, 1);
        await page.evaluate(id => renderAllProducts([
            { _id: id, name: 'No amounts', image: 'javascript:window.__hit=3' },
            { _id: 'b', name: 'Data image', image: 'data:image/png;base64,AAAA', price: 'abc' },
            { _id: 'c', name: 'Tabbed scheme', image: 'java\tscript:window.__hit=4' },
            { _id: 'd', name: 'Relative', image: '/img/logo.png', price: 1234.5, quantity: 7 },
        ]), hostileId);
        const rows = await h.tableRows(page, '#allProductsBody');
        assert.deepEqual(rows.map(r => r.slice(1, 7)), [
            ['📷', 'No amounts', '', '', '0', '₦0'],
            ['📷', 'Data image', '', '', '0', '₦0'],
            ['📷', 'Tabbed scheme', '', '', '0', '₦0'],
            ['', 'Relative', '', '', '7', '₦1,234.5'],
        ]);
        assert.equal(await page.getAttribute('#allProductsBody tr:nth-child(4) img', 'src'), '/img/logo.png');
        await page.click('#allProductsBody tr:nth-child(1) .btn-edit');
        await ph.until(() => page.dialogs.length > 0);
        assert.ok(page.apiCalls.some(c => c.method === 'GET' && c.path === `/api/products/${encodeURIComponent(hostileId)}`),
            'the id goes whole, encoded, into the request path');
        assert.match(page.dialogs.at(-1), /^Error: ./, 'an unknown product: the service\'s refusal in an alert');
        assert.equal(await page.evaluate(() => window.__hit), undefined);
        assert.equal(await page.isVisible('#editModal'), false);
        assert.equal(marked.name, name);
        h.expectNoErrors(page);
    });

    test('screenshots of the Products section and the Edit dialog', async () => {
        const account = await h.registerCompany({ companyName: 'Ada Stores' });
        const items = Array.from({ length: 12 }, (_, i) => product(i + 1, { name: `Product ${i + 1}` }));
        items[11].image = ph.seedImage(ph.pngFile('large.png', [220, 30, 30], 96));
        items[11].description = 'Shown in the dialog';
        await h.seedProducts(account.token, items);
        const page = await env.newPage();
        await h.signIn(page, account, 12);
        await openProducts(page, 10);
        await page.waitForFunction(() => {
            const img = document.querySelector('#allProductsBody img.product-thumb');
            return img && img.complete;
        });
        await page.screenshot({ path: h.screenshotPath('products-section'), fullPage: true });
        await openEdit(page, 1);
        await page.screenshot({ path: h.screenshotPath('edit-product-dialog') });
        h.expectNoErrors(page);
    });
});
