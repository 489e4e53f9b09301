// Wide and narrow layout of the client: screenshots of the three screens at 1280 and 768 pixels
// (saved to tests/e2e/screenshots/ for a look), and the narrow rules' computed styles at the
// breakpoint.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let env;
let company;
before(async () => {
    env = await h.start();
    company = await h.registerCompany({ companyName: 'A Company Name Long Enough To Need An Ellipsis Ltd' });
    const ps = await h.seedProducts(company.token, [
        { name: 'Claw Hammer', sku: 'HAM-01', category: 'Tools', quantity: 4, price: 4500 },
        { name: 'Paint Roller', sku: 'ROL-02', category: 'Paint', quantity: 40, price: 1250.5 },
    ]);
    await h.seedSale(company.token, [{ productId: ps[0]._id, quantitySold: 1 }], { customerName: 'Ngozi', amountPaid: 4500 });
});
after(async () => { if (env) await env.stop(); });

test('screenshots of landing, auth and dashboard at 1280 and 768 pixels', async () => {
    const page = await env.newPage();
    for (const width of [1280, 768]) {
        await page.setViewportSize({ width, height: 900 });
        await h.openWithStorage(page, {});
        await page.screenshot({ path: h.screenshotPath(`landing-${width}`), fullPage: true });
        await page.click('#landingLoginBtn');
        await page.screenshot({ path: h.screenshotPath(`auth-login-${width}`), fullPage: true });
        await page.click('.auth-tab[data-tab="register"]');
        await page.screenshot({ path: h.screenshotPath(`auth-register-${width}`), fullPage: true });
        await h.openWithStorage(page, { token: company.token });
        await h.waitForDashboard(page, 2);
        await page.waitForFunction(() => document.getElementById('navCompanyName').textContent !== '');
        await page.screenshot({ path: h.screenshotPath(`dashboard-${width}`), fullPage: true });
    }
    assert.deepEqual(page.errors, []);
});

test('narrow rules apply at 768 pixels and not at 769', async () => {
    const page = await env.newPage();
    const probe = () => page.evaluate(() => {
        const cs = sel => getComputedStyle(document.querySelector(sel));
        const grid = cs('.stats-grid').gridTemplateColumns.split(' ').length;
        return {
            navbarWrap: cs('.navbar').flexWrap,
            navLinksOrder: cs('.nav-links').order,
            navLinksFullWidth: document.querySelector('.nav-links').getBoundingClientRect().width
                >= document.querySelector('.navbar').clientWidth - 28 - 1,
            statColumns: grid,
            formRow: cs('#registerForm .form-row').flexDirection,
            mainPadding: cs('.main-content').padding,
            sectionHeader: cs('#sectionDashboard .section-header').flexDirection,
            heroTitle: cs('.hero h1').fontSize,
            landingInnerWrap: cs('.landing-nav-inner').flexWrap,
        };
    });
    const narrow = { navbarWrap: 'wrap', navLinksOrder: '3', navLinksFullWidth: true, statColumns: 2,
        formRow: 'column', mainPadding: '16px 12px', sectionHeader: 'column', heroTitle: '24px',
        landingInnerWrap: 'wrap' };

    await page.setViewportSize({ width: 768, height: 900 });
    await h.openWithStorage(page, { token: company.token });
    await h.waitForDashboard(page, 2);
    assert.deepEqual(await probe(), narrow);
    // Brand and right-hand group share the first line, the section buttons have the next.
    const pos = await page.evaluate(() => Object.fromEntries(['.navbar .nav-brand', '.nav-right', '.nav-links']
        .map(s => [s, Math.round(document.querySelector(s).getBoundingClientRect().top)])));
    assert.equal(pos['.navbar .nav-brand'] < pos['.nav-links'], true);
    assert.equal(Math.abs(pos['.navbar .nav-brand'] - pos['.nav-right']) < 12, true);

    await page.setViewportSize({ width: 769, height: 900 });
    const wide = await probe();
    assert.equal(wide.navbarWrap, 'nowrap');
    assert.equal(wide.navLinksOrder, '0');
    assert.ok(wide.statColumns > 2);
    assert.equal(wide.formRow, 'row');
    assert.equal(wide.mainPadding, '28px 20px');
    assert.equal(wide.sectionHeader, 'row');
    assert.equal(wide.heroTitle, '32px');

    // The company chip is cut at 200 pixels with an ellipsis; the main area is at most 1200 wide.
    await page.setViewportSize({ width: 1600, height: 900 });
    const chip = await page.evaluate(() => {
        const el = document.getElementById('navCompanyName');
        const cs = getComputedStyle(el);
        return { width: el.getBoundingClientRect().width, overflow: cs.textOverflow, cut: el.scrollWidth > el.clientWidth };
    });
    assert.ok(chip.width <= 200);
    assert.deepEqual([chip.overflow, chip.cut], ['ellipsis', true]);
    const main = await page.evaluate(() => document.querySelector('.main-content').getBoundingClientRect());
    assert.equal(main.width, 1200);
    assert.equal(main.left, 200);
    assert.deepEqual(page.errors, []);
});

test('before the script runs only the landing screen shows, and the Logout button keeps the base padding', async () => {
    const page = await env.newPage();
    await page.route('**/js/script.js', route => route.abort());
    await page.goto(h.PAGE_URL);
    // A parked dialog is displayed, with no size and off screen.
    const shown = await page.evaluate(() => [...document.body.children].filter(el => {
        const r = el.getBoundingClientRect();
        return el.tagName === 'DIV' && getComputedStyle(el).display !== 'none' && r.width > 0 && r.height > 0 && r.right > 0;
    }).map(el => el.id));
    assert.deepEqual(shown, ['landingScreen']);
    await page.unroute('**/js/script.js');

    await h.openWithStorage(page, { token: company.token });
    const logout = await page.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('logoutBtn'));
        return [cs.paddingTop, cs.paddingLeft, cs.borderTopStyle, cs.fontSize, cs.whiteSpace];
    });
    assert.deepEqual(logout, ['10px', '22px', 'none', '14px', 'nowrap']);
    // The sign-in tab's blue rule lies exactly over the bar's grey one.
    await h.openWithStorage(page, {});
    await page.click('#landingLoginBtn');
    const rule = await page.evaluate(() => {
        const bar = document.querySelector('.auth-tabs').getBoundingClientRect();
        const tab = document.querySelector('.auth-tab.active').getBoundingClientRect();
        return Math.round(bar.bottom - tab.bottom);
    });
    assert.equal(rule, 0);
});
