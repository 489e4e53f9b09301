// The dashboard's figures and recent tables from seeded products and sales, texts with markup,
// and the closing of the modals.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let env;
before(async () => { env = await h.start(); });
after(async () => { if (env) await env.stop(); });

// A 1x1 PNG, for a product with an image.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

async function signIn(page, company) {
    await h.openWithStorage(page, { token: company.token, role: company.role });
    await page.waitForFunction(n => document.getElementById('navCompanyName').textContent === '🏢 ' + n,
        company.companyName);
}

async function rows(page, bodyId) {
    return page.$$eval(`#${bodyId} tr`, trs => trs.map(tr => [...tr.cells].map(td => td.textContent.trim())));
}

test('six figures, first five rows of each table, and their cells', async () => {
    const company = await h.registerCompany({ companyName: 'Figures Ltd' });
    const t = company.token;
    const [p1, p2, p3, p4, p5, p6] = await h.seedProducts(t, [
        { name: 'Five Left', sku: 'LOW-5', category: 'Edge', quantity: 5, price: 100 },
        { name: 'None Left', sku: 'LOW-0', category: 'Edge', quantity: 0, price: 50 },
        { name: 'Six Left', sku: 'OK-6', category: 'Edge', quantity: 6, price: 10 },
        { name: 'Bulk Nails', sku: 'BULK', category: 'Hardware', quantity: 1000000, price: 2.5 },
        { name: 'Pictured', sku: 'PIC', category: 'Art', quantity: 7, price: 1,
            image: { name: 'dot.png', type: 'image/png', bytes: PNG } },
        { name: 'Plain Seven', sku: 'P7', category: 'Misc', quantity: 7, price: 1 },
    ]);
    await h.seedSale(t, [{ productId: p4._id, quantitySold: 1000 }], { customerName: 'Ada', amountPaid: 2500 });
    await h.seedSale(t, [{ productId: p4._id, quantitySold: 2 }], { amountPaid: 5 });
    await h.seedSale(t, [{ productId: p4._id, quantitySold: 1 }, { productId: p6._id, quantitySold: 1 }],
        { customerName: 'Chidi', amountPaid: 10 });
    await h.seedSale(t, [{ productId: p4._id, quantitySold: 3 }], { customerName: 'Dayo', amountPaid: 7.5 });
    await h.seedSale(t, [{ productId: p4._id, quantitySold: 4 }], { customerName: 'Emeka', amountPaid: 10 });

    const page = await env.newPage();
    await signIn(page, company);
    await h.waitForDashboard(page, 6);

    // After the sales: stock 5 + 0 + 6 + 998990 + 7 + 6; value 500 + 60 + 2497475 + 7 + 6;
    // low stock: the 5 and the 0, not the 6s; revenue 2500 + 5 + 2.5 + 1 + 7.5 + 10.
    const figures = Object.fromEntries(await page.$$eval('#sectionDashboard .stat-card', cards => cards.map(c =>
        [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent])));
    assert.deepEqual(figures, {
        'Total Products': '6',
        'Total Stock': '999014',
        'Inventory Value': '₦2,498,048',
        'Low Stock Items': '2',
        'Total Sales': '6',
        'Revenue': '₦2,526',
    });

    // The first five of each list, in the service's order.
    const products = (await h.api('GET', '/products', { token: t })).data;
    const sales = (await h.api('GET', '/sales', { token: t })).data;
    assert.deepEqual(await rows(page, 'recentProductsBody'), products.slice(0, 5).map(p =>
        [p.image ? '' : '📷', p.name, p.sku, p.category, String(p.quantity), '₦' + p.price.toLocaleString('en-US')]));
    const dates = await page.evaluate(list => list.map(s => fmtDate(s.createdAt)), sales.slice(0, 5));
    assert.deepEqual(await rows(page, 'recentSalesBody'), sales.slice(0, 5).map((s, i) =>
        [s.productName, String(s.quantitySold), '₦' + s.unitPrice.toLocaleString('en-US'),
            '₦' + s.totalPrice.toLocaleString('en-US'), s.customerName || '-', dates[i]]));
    // The oldest sale (Ada's) is the sixth record and stays out; the one without a customer shows "-".
    assert.ok(!(await rows(page, 'recentSalesBody')).some(r => r[4] === 'Ada'));
    assert.ok((await rows(page, 'recentSalesBody')).some(r => r[4] === '-'));
    assert.match(dates[0], /^\d{1,2}\/\d{1,2}\/\d{4} \d{2}:\d{2} (AM|PM)$/);

    // Thumbnails: the camera placeholder without an image, the image with one.
    const thumbs = await page.$$eval('#recentProductsBody tr', trs => trs.map(tr => {
        const cell = tr.cells[0];
        const img = cell.querySelector('img.product-thumb');
        return { name: tr.cells[1].textContent, placeholder: cell.querySelector('.product-thumb-placeholder')?.textContent,
            img: img && { lazy: img.getAttribute('loading'), decoding: img.getAttribute('decoding') } };
    }));
    const pictured = thumbs.find(x => x.name === 'Pictured');
    assert.deepEqual(pictured.img, { lazy: 'lazy', decoding: 'async' });
    assert.equal(thumbs.find(x => x.name === 'Plain Seven').placeholder, '📷');
    assert.equal(thumbs.find(x => x.name === 'Plain Seven').img, null);
    assert.ok(p5.image, 'the service keeps the uploaded image');
    assert.deepEqual(page.errors, []);
});

test('names holding markup show as text', async () => {
    const evil = '<img src=x onerror="window.__hit=1"><b>Bold</b> & "Co"';
    const company = await h.registerCompany({ companyName: evil });
    const product = await h.seedProduct(company.token, { name: evil, sku: '<i>S</i>', category: '<u>C</u>',
        quantity: 2, price: 3, image: undefined });
    await h.seedSale(company.token, [{ productId: product._id, quantitySold: 1 }],
        { customerName: '<script>window.__hit=2</script>', amountPaid: 3 });
    const page = await env.newPage();
    await signIn(page, company);
    await h.waitForDashboard(page, 1);

    assert.equal(await page.textContent('#navCompanyName'), '🏢 ' + evil);
    assert.equal(await page.textContent('#dashboardTitle'), 'Dashboard — ' + evil);
    assert.deepEqual((await rows(page, 'recentProductsBody'))[0].slice(1, 4), [evil, '<i>S</i>', '<u>C</u>']);
    assert.equal((await rows(page, 'recentSalesBody'))[0][4], '<script>window.__hit=2</script>');
    assert.equal(await page.$$eval('#sectionDashboard b, #sectionDashboard i, #sectionDashboard u, #navCompanyName *',
        els => els.length), 0);
    assert.equal(await page.$$eval('#recentProductsBody img, #recentSalesBody script', els => els.length), 0);
    await h.sleep(200);
    assert.equal(await page.evaluate(() => window.__hit), undefined);

    // The attribute helper encodes both quote marks, so an image address cannot leave its attribute.
    const thumb = await page.evaluate(() => {
        const box = document.createElement('div');
        box.innerHTML = productThumb('x" onerror="window.__hit=3\' y=\'');
        return { attrs: box.firstElementChild.getAttributeNames(), src: box.firstElementChild.getAttribute('src') };
    });
    assert.ok(!thumb.attrs.includes('y'));
    assert.equal(thumb.src, 'x" onerror="window.__hit=3\' y=\'');
    assert.deepEqual(page.errors, []);
});

test('a modal closes on its close mark and its backdrop, not on a click inside its box', async () => {
    const company = await h.registerCompany();
    const page = await env.newPage();
    await signIn(page, company);
    const modals = [['editModal', 'closeModal'], ['saleModal', 'closeSaleModal'], ['receiptModal', 'closeReceiptModal']];
    const shown = id => page.evaluate(i => document.querySelector(`#${i} .modal-close`).checkVisibility({ visibilityProperty: true }), id);
    // The point of sale's dialog is parked when closed, the others are not displayed.
    const show = id => page.evaluate(i => {
        const modalEl = document.getElementById(i);
        modalEl.classList.remove('parked');
        if (modalEl.style.display === 'none') modalEl.style.display = 'flex';
    }, id);
    for (const [modal, close] of modals) {
        await show(modal);
        await page.evaluate(id => {
            const modalEl = document.getElementById(id);
            // An empty box (the receipt's has no padding) gets some content to click on.
            const content = modalEl.querySelector('.modal-content');
            if (content.getBoundingClientRect().height < 40) {
                content.insertAdjacentHTML('beforeend', '<div style="height:120px"></div>');
            }
        }, modal);
        // Inside the box: its top left corner, clear of the close mark and any control.
        const box = await page.locator(`#${modal} .modal-content`).boundingBox();
        await page.mouse.click(box.x + 4, box.y + 4);
        assert.equal(await shown(modal), true, `${modal}: click inside the box`);
        // The backdrop, outside the box.
        await page.mouse.click(5, 5);
        assert.equal(await shown(modal), false, `${modal}: backdrop`);

        await show(modal);
        await page.click(`#${close}`);
        assert.equal(await shown(modal), false, `${modal}: close mark`);
    }
    // The modal lies over the top bar: a click on the bar's place hits the backdrop.
    await page.evaluate(() => { document.getElementById('editModal').style.display = 'flex'; });
    const hit = await page.evaluate(() => document.elementFromPoint(600, 20).id);
    assert.equal(hit, 'editModal');
    assert.deepEqual(page.errors, []);
});

test('the largest amounts are read whole in their cards at every width', async () => {
    const company = await h.registerCompany({ companyName: 'Big Numbers Ltd' });
    const page = await env.newPage();
    const amount = 999999999999.99;
    const lists = {
        '/api/products': [{ _id: 'p1', name: 'Gold bar', sku: 'AU-1', category: 'Metals', quantity: 1, price: amount }],
        '/api/sales': [{ _id: 's1', receiptNo: 'REC-000001', productName: 'Gold bar', productSku: 'AU-1', quantitySold: 1,
            unitPrice: amount, totalPrice: amount, createdAt: new Date().toISOString() }],
    };
    await page.route('**/api/**', route => {
        const list = lists[new URL(route.request().url()).pathname];
        return list ? route.fulfill({ json: list }) : route.continue();
    });
    await signIn(page, company);
    await h.waitForDashboard(page, 1);

    for (const width of [1440, 1200, 1024, 768, 390]) {
        await page.setViewportSize({ width, height: 900 });
        await h.sleep(100);
        const cards = await page.$$eval('#sectionDashboard .stat-card', els => els.map(card => {
            const value = card.querySelector('.stat-value');
            return { text: value.textContent, fits: value.scrollWidth <= value.clientWidth
                && card.scrollWidth <= card.clientWidth, size: getComputedStyle(value).fontSize };
        }));
        assert.deepEqual(cards.map(c => c.text), ['1', '1', '₦999,999,999,999.99', '1', '1', '₦999,999,999,999.99']);
        assert.deepEqual(cards.filter(c => !c.fits), [], `at ${width} px`);
        assert.equal(cards[0].size, '20px', `a short figure keeps its size at ${width} px`);
        if ([1440, 1200, 768].includes(width)) await page.screenshot({ path: h.screenshotPath(`dashboard-figures-${width}`) });
    }
    assert.deepEqual(page.errors, []);
});
