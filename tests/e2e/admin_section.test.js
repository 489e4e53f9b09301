// The client's read-only administrators' section: seen by the service's administrators only,
// loaded at every visit, emptied when the next user of the same window signs in.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

describe('administrators\' section', () => {
    let env;
    let shop;

    before(async () => {
        env = await h.start();
        env.createSuperAdmin('root@korvante.test', 'rootpass1');
        shop = await h.registerCompany({
            companyName: '<img src=x onerror="window.__pwned=1"> & Co',
            companySlug: 'img-co',
            companyEmail: 'shop.1@example.com',
        });
        await h.registerCompany({ companyName: 'Plain Traders', companySlug: 'plain-traders' });
    });
    after(async () => { if (env) await env.stop(); });

    test('an administrator sees every company, markup as text; the next user sees nothing of it', async () => {
        const page = await env.newPage();
        await h.loginThroughUI(page, 'root@korvante.test', 'rootpass1');
        const adminBtn = page.locator('.nav-btn[data-section="admin"]');
        await adminBtn.waitFor({ state: 'visible' });

        let requests = [];
        page.on('request', req => { if (req.url().includes('/api/admin/')) requests.push(req.url().replace(/^.*\/api/, '')); });
        await adminBtn.click();
        await page.waitForFunction(() => document.querySelectorAll('#adminCompaniesBody tr').length === 2);
        assert.deepEqual(requests.sort(), ['/admin/companies', '/admin/stats']);
        assert.equal(await page.textContent('#adminTotal'), '2');

        const rows = await page.$$eval('#adminCompaniesBody tr', trs => trs.map(tr => Array.from(tr.cells).map(c => c.innerText)));
        const mine = rows.find(r => r[0].includes('& Co'));
        assert.ok(mine, JSON.stringify(rows));
        assert.equal(mine[0], '<img src=x onerror="window.__pwned=1"> & Co\nimg-co');
        assert.equal(mine[1], `shop.1@example.com\nAdmin: ${shop.email}`);
        assert.equal(await page.locator('#adminCompaniesBody img').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        await page.screenshot({ path: h.screenshotPath('admin-section') });

        // A second visit asks again.
        requests = [];
        await adminBtn.click();
        await h.sleep(300);
        assert.deepEqual(requests.sort(), ['/admin/companies', '/admin/stats']);

        // Sign-out and a company's user in the same window: no Admin button, no rows left behind.
        await page.click('#logoutBtn');
        await page.click('#landingLoginBtn');
        await page.fill('#loginEmail', shop.email);
        await page.fill('#loginPassword', shop.password);
        await page.click('#loginForm button[type="submit"]');
        await h.waitForDashboard(page, 0);
        assert.equal(await adminBtn.isVisible(), false);
        assert.equal(await page.innerHTML('#adminCompaniesBody'), '');
        assert.equal(await page.textContent('#adminTotal'), '0');
        h.expectNoErrors(page);
    });
});
