// The pages' content-security policy: served with every page, and a whole working day on them
// (every control that lists and receipts build, the print windows, the administrators' page)
// without one refusal. The harness records each refusal as a page error.
'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const s = require('./sales_helpers');
const ph = require('./product_helpers');

const ROOT = { email: 'root@korvante.test', password: 'rootpass1' };

// The directives of a policy by name.
function directives(policy) {
    return new Map(policy.split(';').map(d => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
}

function checkPolicy(response) {
    const policy = directives(response.headers()['content-security-policy'] || '');
    assert.deepEqual(policy.get('default-src'), ["'self'"], response.url());
    const scripts = policy.get('script-src');
    assert.equal(scripts[0], "'self'", response.url());
    assert.ok(scripts.slice(1).every(v => /^'sha256-[A-Za-z0-9+/]+=*'$/.test(v)), scripts.join(' '));
    assert.ok(policy.get('connect-src').includes(new URL(h.API_BASE).origin), response.url());
}

describe('content-security policy', () => {
    let env;
    let account;

    before(async () => {
        env = await h.start();
        env.createSuperAdmin(ROOT.email, ROOT.password);
        // The print dialog would hold the window: printing is counted instead.
        await env.context.addInitScript(() => {
            window.print = () => { window.__printed = (window.__printed || 0) + 1; };
            window.close = () => {};
        });
        account = await h.registerCompany({ companyName: 'Policy Traders' });
        const products = [];
        for (let i = 1; i <= 11; i++) {
            products.push({ name: `Item ${i}`, sku: `IT-${i}`, category: 'Misc', quantity: 20, price: i });
        }
        products.push({ name: 'Pictured', sku: 'PIC-1', category: 'Misc', quantity: 20, price: 5,
            image: ph.seedImage(ph.pngFile('pic.png', [20, 120, 220])) });
        await h.seedProducts(account.token, products);
    });
    after(async () => { if (env) await env.stop(); });

    test('a working day on the pages: nothing refused', async () => {
        const page = await env.newPage();
        h.recordDialogs(page);
        await page.goto(h.PAGE_URL + 'css/style.css');
        await page.evaluate(() => localStorage.clear());
        checkPolicy(await page.goto(h.PAGE_URL));
        await h.loginOnPage(page, account.email, account.password);
        await h.waitForDashboard(page, 12);

        // Dashboard: a table printed, another downloaded.
        const [recent] = await Promise.all([page.waitForEvent('popup'),
            page.click('button[data-action="print-table"][data-table="recentProductsTable"]')]);
        await recent.waitForFunction(() => window.__printed === 1);
        await recent.close();
        await Promise.all([page.waitForEvent('download'),
            page.click('button[data-action="download-csv"][data-table="recentSalesTable"]')]);

        // Products: the picture loads from the service, the second page, an edit and a delete.
        await h.openSection(page, 'products');
        await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 10);
        await page.waitForFunction(() => {
            const img = document.querySelector('#allProductsBody img.product-thumb');
            return img && img.complete && img.naturalWidth === 8;
        });
        await page.click('#productsPagination button:has-text("2")');
        await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 2);
        await page.click('#allProductsBody tr:first-child button[data-action="edit-product"]');
        await page.waitForFunction(() => document.getElementById('editModal').style.display === 'flex');
        await page.click('#closeModal');
        await page.click('#allProductsBody tr:last-child button[data-action="delete-product"]');
        await page.waitForFunction(() => document.querySelectorAll('#allProductsBody tr').length === 1);

        // Point of sale: two lines, one quantity changed and one line removed, then the sale,
        // its receipt and the receipt's print window.
        await s.openPointOfSale(page);
        const offered = await page.$$eval('#posProductSelect option', os => os.map(o => o.value).filter(Boolean));
        for (const value of offered.slice(0, 2)) {
            await page.selectOption('#posProductSelect', value);
            await page.click('#posAddBtn');
        }
        await page.fill('#posCartBody tr:first-child .pos-qty-input', '3');
        await page.press('#posCartBody tr:first-child .pos-qty-input', 'Tab');
        await page.waitForFunction(() => document.querySelector('#posCartBody tr:first-child td:nth-child(6)')
            .textContent !== document.querySelector('#posCartBody tr:first-child td:nth-child(5)').textContent);
        await page.click('#posCartBody tr:last-child button[data-action="remove-cart-line"]');
        await page.waitForFunction(() => document.querySelectorAll('#posCartBody tr').length === 1);
        await page.fill('#posCash', '1000');
        await page.click('#posCompleteBtn');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        const [receipt] = await Promise.all([page.waitForEvent('popup'),
            page.click('#receiptContent button[data-action="print-last-receipt"]')]);
        await receipt.waitForFunction(() => window.__printed === 1);
        assert.match(await receipt.title(), /^Receipt /);
        await receipt.close();
        await page.click('#receiptContent button[data-action="close-receipt"]');
        assert.equal(await page.evaluate(() => document.getElementById('receiptModal').style.display), 'none');

        // Search.
        await h.openSection(page, 'search');
        await page.fill('#searchInput', 'Item 1');
        await page.click('#searchBtn');
        await page.waitForFunction(() => document.querySelectorAll('#searchResultsBody tr').length > 0);

        // Sales: a receipt shown and printed, then the sale deleted.
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 1);
        await page.click('#salesBody button[data-action="view-receipt"]');
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');
        const [again] = await Promise.all([page.waitForEvent('popup'),
            page.click('#receiptContent button[data-action="print-receipt"]')]);
        await again.waitForFunction(() => window.__printed === 1);
        await again.close();
        await page.click('#receiptContent button[data-action="close-receipt"]');
        await page.click('#salesBody button[data-action="delete-sale"]');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 0);

        await page.click('#logoutBtn');
        await page.waitForFunction(() => document.getElementById('landingScreen').style.display === 'block');

        // The service administrator: the Admin section, then the administrators' page.
        await h.loginOnPage(page, ROOT.email, ROOT.password);
        await page.locator('.nav-btn[data-section="admin"]').click();
        await page.waitForFunction(() => document.querySelectorAll('#adminCompaniesBody tr').length === 1);
        await page.click('#logoutBtn');

        checkPolicy(await page.goto(h.PAGE_URL + 'admin-companies.html'));
        await page.fill('#adminLoginEmail', ROOT.email);
        await page.fill('#adminLoginPassword', ROOT.password);
        await page.click('#adminLoginForm button[type="submit"]');
        await page.waitForFunction(() => document.querySelectorAll('#companiesBody button[data-action="edit"]').length === 1);
        await page.click('#companiesBody button[data-action="edit"]');
        await page.waitForFunction(() => document.getElementById('editName').value === 'Policy Traders');
        await page.click('#editModal .modal-close');
        await page.waitForFunction(() => !document.getElementById('editModal').classList.contains('active'));
        await Promise.all([page.waitForEvent('load'), page.click('#adminLogoutBtn')]);

        assert.deepEqual(page.dialogs, ['Delete this product?', 'Delete this sale? Inventory restored.']);
        h.expectNoErrors(page);
    });
});
