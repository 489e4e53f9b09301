// Screens, sign-in, registration, sign-out and the start decision of the client, against a real
// service.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const ph = require('./product_helpers');

let env;
before(async () => { env = await h.start(); });
after(async () => { if (env) await env.stop(); });

const SESSION_KEYS = ['token', 'role', 'companyName', 'cashierName', 'companyInfo'];

async function storage(page) {
    return page.evaluate(keys => Object.fromEntries(keys.map(k => [k, localStorage.getItem(k)])), SESSION_KEYS);
}

async function shownScreen(page) {
    return page.evaluate(() => ['landingScreen', 'authScreen', 'dashboardScreen']
        .filter(id => getComputedStyle(document.getElementById(id)).display !== 'none'));
}

test('landing, registration, dashboard, sign-out and sign-in again', async () => {
    const page = await env.newPage();
    const apiRequests = [];
    page.on('request', r => { if (r.url().startsWith(h.API_BASE)) apiRequests.push(r); });

    await h.openWithStorage(page, {});
    assert.deepEqual(await shownScreen(page), ['landingScreen']);
    assert.equal(await page.title(), 'KORVANTE SALES AND INVENTORY SYSTEMS');

    // Each of the three landing buttons opens the auth screen on the Login tab.
    for (const btn of ['#landingLoginBtn', '#landingGetStartedBtn', '#heroCtaBtn']) {
        await page.click(btn);
        assert.deepEqual(await shownScreen(page), ['authScreen'], btn);
        assert.equal(await page.getAttribute('.auth-tab.active', 'data-tab'), 'login');
        assert.ok(await page.isVisible('#loginForm'));
        assert.ok(!(await page.isVisible('#registerForm')));
        await page.click('#authBackBtn');
        assert.deepEqual(await shownScreen(page), ['landingScreen']);
    }

    const company = { companyName: 'Lagos Hardware', companySlug: 'lagos-hardware', companyEmail: 'info@lagoshw.test',
        username: 'tunde', email: 'tunde@lagoshw.test', password: 'secret1', terms: true };
    await page.click('#landingGetStartedBtn');
    await h.fillRegistration(page, company);
    await page.waitForFunction(() => document.getElementById('navCompanyName').textContent !== '');
    assert.deepEqual(await shownScreen(page), ['dashboardScreen']);
    assert.equal(await page.textContent('#navCompanyName'), '🏢 Lagos Hardware');
    assert.ok(await page.isVisible('#navCompanyName'));
    assert.equal(await page.textContent('#dashboardTitle'), 'Dashboard — Lagos Hardware');
    assert.ok(!(await page.isVisible('.nav-btn[data-section="admin"]')));
    // A new company: every figure at zero, both tables empty.
    assert.deepEqual(
        await page.$$eval('#sectionDashboard .stat-value', els => els.map(e => e.textContent)),
        ['0', '0', '₦0', '0', '0', '₦0']);
    assert.equal(await page.$$eval('#recentProductsBody tr, #recentSalesBody tr', r => r.length), 0);
    // The registration form is empty again.
    assert.equal(await page.inputValue('#regCompanyName'), '');
    assert.equal(await page.isChecked('#regTerms'), false);

    const stored = await storage(page);
    assert.ok(stored.token);
    assert.equal(stored.companyName, 'Lagos Hardware');
    assert.equal(stored.cashierName, 'tunde');
    assert.equal(JSON.parse(stored.companyInfo).name, 'Lagos Hardware');

    // The registration went without a token; the dashboard's requests carry it.
    const register = apiRequests.find(r => r.url().endsWith('/auth/register'));
    assert.equal(register.headers()['x-auth-token'], undefined);
    const me = apiRequests.find(r => r.url().endsWith('/auth/me'));
    assert.equal(me.headers()['x-auth-token'], stored.token);
    assert.equal(me.headers()['content-type'], 'application/json');

    // Sign-out drops every session key at once and ends the session on the service too: the
    // token is refused afterwards.
    const before = apiRequests.length;
    await page.click('#logoutBtn');
    assert.deepEqual(await shownScreen(page), ['landingScreen']);
    assert.deepEqual(await storage(page), Object.fromEntries(SESSION_KEYS.map(k => [k, null])));
    let ended;
    for (const deadline = Date.now() + 20000; Date.now() < deadline; await h.sleep(100)) {
        ended = await h.api('GET', '/auth/me', { token: stored.token });
        if (ended.status === 401) break;
    }
    assert.equal(ended.status, 401);
    assert.deepEqual(apiRequests.slice(before).map(r => [r.method(), r.url()]), [['POST', `${h.API_BASE}/auth/logout`]]);
    assert.equal(apiRequests.at(-1).headers()['x-auth-token'], stored.token);

    // A reload stays on the landing screen; signing in again opens the dashboard.
    await h.loginThroughUI(page, company.email, company.password);
    await page.waitForFunction(() => document.getElementById('dashboardTitle').textContent === 'Dashboard — Lagos Hardware');
    assert.deepEqual(await shownScreen(page), ['dashboardScreen']);
    await page.click('.nav-btn[data-section="search"]');
    await page.click('#logoutBtn');
    await page.click('#landingLoginBtn');
    // A good sign-in leaves an empty form behind.
    assert.equal(await page.inputValue('#loginEmail'), '');

    // Signing in again without a reload opens the Dashboard section, whatever was current.
    await page.fill('#loginEmail', `  ${company.email}  `);
    await page.fill('#loginPassword', company.password);
    await page.click('#loginForm button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('dashboardTitle').textContent === 'Dashboard — Lagos Hardware');
    assert.ok(await page.isVisible('#sectionDashboard'));
    assert.ok(!(await page.isVisible('#sectionSearch')));
    assert.equal(await page.getAttribute('.nav-btn.active', 'data-section'), 'dashboard');
    assert.deepEqual(page.errors, []);
});

test('registration checks: slug, password length, terms box, and which message wins', async () => {
    const page = await env.newPage();
    const sent = [];
    page.on('request', r => {
        if (r.url().endsWith('/auth/register') && r.method() === 'POST') sent.push(JSON.parse(r.postData()));
    });
    await h.openWithStorage(page, {});
    await page.click('#landingLoginBtn');

    const base = { companyName: '  Ikeja Traders  ', companyEmail: 'info@ikeja.test', username: ' bola ',
        email: 'bola@ikeja.test', terms: true };

    // The browser's own validation keeps an unticked box from reaching the handler at all.
    await h.fillRegistration(page, { ...base, companySlug: 'x', password: 'secret1', terms: false });
    assert.equal(await page.textContent('#registerError'), '');
    assert.equal(sent.length, 0);

    // When the handler runs (validation bypassed), its own checks decide, terms first.
    await page.evaluate(() => { document.getElementById('registerForm').noValidate = true; });
    const refused = [
        { terms: false, password: '123', message: 'You must agree to the Terms of Service' },
        { terms: false, password: 'secret1', message: 'You must agree to the Terms of Service' },
        { terms: true, password: '12345', message: 'Password must be at least 6 characters' },
        { terms: true, password: '', message: 'Password must be at least 6 characters' },
    ];
    for (const c of refused) {
        await h.fillRegistration(page, { ...base, companySlug: 'x', password: c.password, terms: c.terms });
        assert.equal(await page.textContent('#registerError'), c.message, JSON.stringify(c));
    }
    assert.equal(sent.length, 0);
    // The fields keep what was typed.
    assert.equal(await page.inputValue('#regCompanyName'), base.companyName);
    // A tab click empties the message, even on the tab already shown.
    await page.click('.auth-tab[data-tab="register"]');
    assert.equal(await page.textContent('#registerError'), '');
    await page.evaluate(() => { document.getElementById('registerForm').noValidate = false; });

    // Six characters pass, blanks included and kept; the slug's blanks become single dashes.
    await h.fillRegistration(page, { ...base, companySlug: '  Ikeja   Main_Store.NG  ', password: ' abcd ' });
    await page.waitForFunction(() => document.getElementById('dashboardScreen').style.display === 'block');
    assert.equal(sent.length, 1);
    assert.deepEqual(Object.keys(sent[0]), ['companyName', 'companySlug', 'companyEmail', 'phone', 'industry',
        'address', 'username', 'email', 'password']);
    assert.equal(sent[0].companySlug, 'ikeja-main_store.ng');
    assert.equal(sent[0].companyName, 'Ikeja Traders');
    assert.equal(sent[0].username, 'bola');
    assert.equal(sent[0].password, ' abcd ');
    assert.equal(sent[0].phone, '');

    // The password went unchanged: it signs in through the service as typed.
    const { token } = await h.login('bola@ikeja.test', ' abcd ');
    assert.ok(token);
    assert.deepEqual(page.errors, []);
});

test('service failures show under the forms', async () => {
    const page = await env.newPage();
    const known = await h.registerCompany({ email: 'known@shop.test', companySlug: 'known-shop' });
    await h.openWithStorage(page, {});
    await page.click('#landingLoginBtn');

    // The service's own message, exactly.
    const wrong = await h.api('POST', '/auth/login', { json: { email: known.email, password: 'not-it' } });
    assert.ok(wrong.status >= 400 && wrong.data.message, 'the service refuses a wrong password with a message');
    await page.fill('#loginEmail', known.email);
    await page.fill('#loginPassword', 'not-it');
    await page.click('#loginForm button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
    assert.equal(await page.textContent('#loginError'), wrong.data.message);
    assert.equal(await page.inputValue('#loginPassword'), 'not-it');
    assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);

    // A registration the service refuses (the slug is taken) shows its message.
    const dup = { ...known, companyEmail: 'other@shop.test', email: 'other-admin@shop.test' };
    const refused = await h.api('POST', '/auth/register', { json: { companyName: dup.companyName,
        companySlug: dup.companySlug, companyEmail: dup.companyEmail, phone: '', industry: '', address: '',
        username: dup.username, email: dup.email, password: 'secret1' } });
    assert.ok(refused.status >= 400 && refused.data.message);
    await h.fillRegistration(page, { companyName: dup.companyName, companySlug: dup.companySlug,
        companyEmail: dup.companyEmail, username: dup.username, email: dup.email, password: 'secret1', terms: true });
    await page.waitForFunction(() => document.getElementById('registerError').textContent !== '');
    assert.equal(await page.textContent('#registerError'), refused.data.message);

    // A failure without a message, or with an empty one, reads "Request failed".
    for (const body of ['{}', '{"message":""}']) {
        await page.route('**/api/auth/login', route => route.fulfill({
            status: 401, contentType: 'application/json', body,
            headers: { 'access-control-allow-origin': '*' },
        }));
        await page.click('.auth-tab[data-tab="login"]');
        await page.click('#loginForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
        assert.equal(await page.textContent('#loginError'), 'Request failed', body);
        await page.unroute('**/api/auth/login');
    }
    assert.deepEqual(page.errors, []);
});

test('start decision from what local storage holds', async () => {
    const company = await h.registerCompany();
    const page = await env.newPage();
    const cases = [
        { name: 'stored token', storage: { token: company.token }, screen: 'dashboardScreen', admin: false },
        { name: 'token and a role of another case', storage: { token: company.token, role: 'Super_Admin' },
            screen: 'dashboardScreen', admin: false },
        { name: 'empty token', storage: { token: '', role: 'super_admin' }, screen: 'landingScreen' },
        { name: 'role without a token', storage: { role: 'super_admin' }, screen: 'landingScreen' },
        { name: 'nothing stored', storage: {}, screen: 'landingScreen' },
        { name: 'companyInfo not JSON, no token', storage: { companyInfo: '{not json', companyName: 'Old Co' },
            screen: 'landingScreen', keepsInfo: true },
        { name: 'companyInfo not JSON, with token', storage: { token: company.token, companyInfo: '{not json',
            companyName: 'Stale Name' }, screen: 'dashboardScreen', admin: false },
    ];
    for (const c of cases) {
        const meRequests = [];
        const onRequest = r => { if (r.url().endsWith('/auth/me')) meRequests.push(r); };
        page.on('request', onRequest);
        await h.openWithStorage(page, c.storage);
        assert.deepEqual(await shownScreen(page), [c.screen], c.name);
        if (c.screen === 'dashboardScreen') {
            assert.equal(await page.isVisible('.nav-btn[data-section="admin"]'), c.admin, c.name);
            // The stored name is not shown; the one fetched from the service is.
            assert.notEqual(await page.textContent('#navCompanyName'), '🏢 Stale Name', c.name);
            await page.waitForFunction(n => document.getElementById('navCompanyName').textContent === '🏢 ' + n,
                company.companyName);
            assert.equal(meRequests.length, 1, c.name);
            assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('companyInfo'))).name,
                company.companyName);
        } else {
            assert.equal(await page.evaluate(() => currentCompany), null, c.name);
            assert.equal(meRequests.length, 0, c.name);
        }
        if (c.keepsInfo) {
            assert.equal(await page.evaluate(() => localStorage.getItem('companyInfo')), '{not json');
        }
        page.off('request', onRequest);
    }
    assert.deepEqual(page.errors, []);
});

test('the service administrator sees the Admin button and a dashboard without /auth/me', async () => {
    env.createSuperAdmin('root@korvante.test', 'rootpass1');
    const company = await h.registerCompany({ companyName: 'Ordinary Co' });
    const page = await env.newPage();
    const meRequests = [];
    page.on('request', r => { if (r.url().endsWith('/auth/me')) meRequests.push(r); });

    await h.loginThroughUI(page, 'root@korvante.test', 'rootpass1');
    await page.waitForFunction(() => document.getElementById('navStatus').textContent === 'Admin');
    assert.ok(await page.isVisible('.nav-btn[data-section="admin"]'));
    assert.equal(await page.getAttribute('#navStatus', 'class'), 'nav-status active');
    assert.ok(await page.isVisible('#navStatus'));
    assert.ok(!(await page.isVisible('#navCompanyName')));
    assert.equal(await page.textContent('#dashboardTitle'), 'Dashboard');
    const stored = await storage(page);
    assert.equal(stored.role, 'super_admin');
    assert.equal(stored.companyName, null);
    assert.equal(stored.cashierName, null);
    assert.equal(stored.companyInfo, null);

    // Sign-out and an ordinary user's sign-in in the same page: the button follows the role.
    await page.click('#logoutBtn');
    await h.loginThroughUI(page, company.email, company.password);
    await page.waitForFunction(() => document.getElementById('dashboardTitle').textContent === 'Dashboard — Ordinary Co');
    assert.ok(!(await page.isVisible('.nav-btn[data-section="admin"]')));
    assert.ok(!(await page.isVisible('#navStatus')));
    assert.equal(meRequests.length, 1);
    assert.deepEqual(page.errors, []);
});

test('an answer that arrives after sign-out and a new sign-in does not reach the new session', async () => {
    const a = await h.registerCompany({ companyName: 'Alpha Stores' });
    const b = await h.registerCompany({ companyName: 'Beta Stores' });
    await h.seedProduct(a.token, { name: 'Alpha Widget', sku: 'A-1', category: 'Tools', quantity: 3, price: 10 });

    // Which of company A's answers the test holds back until B is signed in.
    const cases = [
        { name: 'product and sales lists', held: url => /\/api\/(products|sales)$/.test(url), count: 2 },
        { name: 'user record', held: url => url.endsWith('/api/auth/me'), count: 1 },
    ];
    for (const c of cases) {
        const page = await env.newPage();
        let releaseA;
        const gate = new Promise(resolve => { releaseA = resolve; });
        let held = 0;
        // A's requests are those sent before A signs out.
        let phase = 'A';
        await page.route('**/api/**', async route => {
            const req = route.request();
            if (phase === 'A' && req.headers()['x-auth-token'] && c.held(req.url())) {
                held += 1;
                const response = await route.fetch();
                await gate;
                await route.fulfill({ response });
            } else {
                await route.continue();
            }
        });

        await h.loginThroughUI(page, a.email, a.password);
        for (let waited = 0; held < c.count; waited += 20) {
            assert.ok(waited < 10000, `${c.name}: A's requests were not seen (${held})`);
            await h.sleep(20);
        }
        phase = 'B';
        await page.click('#logoutBtn');
        await h.loginOnPage(page, b.email, b.password);
        await page.waitForFunction(() => document.getElementById('navCompanyName').textContent === '🏢 Beta Stores');

        releaseA();
        // Give A's answers time to land, then check that nothing of A shows or is stored.
        await h.sleep(500);
        assert.equal(await page.textContent('#navCompanyName'), '🏢 Beta Stores', c.name);
        assert.equal(await page.textContent('#dashboardTitle'), 'Dashboard — Beta Stores', c.name);
        assert.equal(await page.textContent('#totalProducts'), '0', c.name);
        assert.equal(await page.$$eval('#recentProductsBody tr', r => r.length), 0, c.name);
        assert.equal(await page.evaluate(() => localStorage.getItem('companyName')), 'Beta Stores', c.name);
        assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('companyInfo'))).name,
            'Beta Stores', c.name);
        assert.equal(await page.evaluate(() => currentCompanyName), 'Beta Stores', c.name);
        assert.deepEqual(page.errors, [], c.name);
        await page.close();
    }
});

test('on a shared till nothing of the last company is left on the page, also when the next one\'s loads fail', async () => {
    const a = await h.registerCompany({ companyName: 'Zebulon Quartz Traders', address: '77 Umuahia Crescent, Kano',
        phone: '0809 555 1234', companyEmail: 'till@zebulon-quartz.example', username: 'quartzcashier' });
    const b = await h.registerCompany({ companyName: 'Next Door Ltd' });
    const products = [];
    for (let i = 1; i <= 11; i += 1) {
        products.push({ name: `Quartz lamp ${i}`, sku: `QZ-${i}`, category: 'Lighting', quantity: 40 + i, price: 1234.5 * i });
    }
    const [lamp] = await h.seedProducts(a.token, products);
    let sale;
    for (let i = 1; i <= 11; i += 1) {
        sale = await h.seedSale(a.token, [{ productId: lamp._id, quantitySold: 1 }],
            { customerName: 'Obiageli Quartzbuyer', notes: 'Quartz delivery', amountPaid: 1e6 });
    }

    // Company A works on every screen: both lists on their second page, a receipt, a half-typed
    // product and a search.
    const page = await env.newPage();
    await h.signIn(page, a, 11);
    await page.waitForFunction(() => document.getElementById('navCompanyName').textContent.includes('Zebulon'));
    const figuresOfA = await page.$$eval('#sectionDashboard .stat-value', els => els.map(e => e.textContent));
    for (const [section, pager] of [['products', 'productsPagination'], ['sales', 'salesPagination']]) {
        await h.openSection(page, section);
        await page.waitForSelector(`#${pager} .pagination-btn`);
        await page.click(`#${pager} .pagination-btn:text-is("2")`);
    }
    await page.click('#salesPagination .pagination-btn:text-is("1")');
    await page.click('#salesBody tr:first-child button:text-is("Receipt")');
    await page.waitForFunction(() => document.getElementById('receiptContent').textContent.includes('Zebulon'));
    await page.click('#closeReceiptModal');
    await h.openSection(page, 'add');
    await page.fill('#addName', 'Quartz clock, half typed');
    await page.fill('#addSku', 'QZ-HALF');
    await h.openSection(page, 'search');
    await page.fill('#searchInput', 'quartz lamp');
    await page.click('#searchBtn');
    await page.waitForFunction(() => document.querySelectorAll('#searchResultsBody tr').length === 11);

    // Everything on the page a company could have left there: markup, field values, storage.
    // A's figures are looked for in what the page shows only: the next company's token and ids
    // in the markup and storage are random and may hold any three digits.
    const pageText = () => page.evaluate(() => {
        const shown = [
            document.documentElement.textContent,
            ...[...document.querySelectorAll('input, textarea, select')].map(el => el.value),
        ];
        const all = [document.documentElement.outerHTML, ...shown,
            ...Object.keys(localStorage).map(k => localStorage.getItem(k))];
        return { all: all.join('\n').toLowerCase(), shown: shown.join('\n').toLowerCase() };
    });
    const words = ['quartz', 'zebulon', 'umuahia', '0809 555 1234', 'quartzcashier', 'obiageli', sale.receiptNo.toLowerCase()];
    // The figures long enough not to occur by chance (the counts of 11 would).
    const figures = figuresOfA.filter(f => f.length >= 3 && f !== '₦0');
    const traces = [...words, ...figures];
    assert.equal(traces.length, 10, `A's figures: ${figuresOfA}`);
    const left = async () => {
        const text = await pageText();
        return [...words.filter(t => text.all.includes(t)), ...figures.filter(t => text.shown.includes(t))];
    };
    assert.deepEqual((await left()).length, traces.length, 'A is on the page before the sign-out');

    await page.click('#logoutBtn');
    assert.deepEqual(await left(), [], 'after the sign-out');

    // B signs in; every one of B's loads fails (A is signed out: every GET from now on is B's).
    let failed = 0;
    await page.route('**/api/**', async route => {
        const req = route.request();
        if (req.method() === 'GET' && req.headers()['x-auth-token']) {
            failed += 1;
            await route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"down"}' });
        } else {
            await route.continue();
        }
    });
    await h.loginOnPage(page, b.email, b.password);
    await page.waitForFunction(() => document.getElementById('dashboardScreen').style.display === 'block');
    await ph.until(() => failed >= 2);
    await h.sleep(300);
    assert.deepEqual(await left(), [], 'after B\'s sign-in with failing loads');
    assert.deepEqual(await page.$$eval('#sectionDashboard .stat-value', els => els.map(e => e.textContent)),
        ['0', '0', '₦0', '0', '0', '₦0']);
    assert.equal(await page.textContent('#dashboardTitle'), 'Dashboard');
    assert.equal(await page.isVisible('#navCompanyName'), false);
    assert.deepEqual(page.errors, []);
});

test('the password toggle shows and hides the typed password, and the back button keeps the screen as left', async () => {
    const page = await env.newPage();
    await h.openWithStorage(page, {});
    await page.click('#landingLoginBtn');
    await page.fill('#loginEmail', 'kept@shop.test');
    await page.fill('#loginPassword', 'typed');
    const state = () => page.evaluate(() => {
        const btn = document.querySelector('.password-toggle[data-target="loginPassword"]');
        return [document.getElementById('loginPassword').type, btn.textContent, btn.title,
            document.activeElement.id];
    });
    await page.click('.password-toggle[data-target="loginPassword"]');
    assert.deepEqual(await state(), ['text', '🙈', 'Hide password', 'loginPassword']);
    await page.click('.password-toggle[data-target="loginPassword"]');
    assert.deepEqual(await state(), ['password', '👁️', 'Show password', 'loginPassword']);
    // The toggle never submits its form.
    assert.equal(await page.isVisible('#authScreen'), true);

    await page.click('.auth-tab[data-tab="register"]');
    await page.fill('#regCompanyName', 'Half Typed');
    await page.click('#authBackBtn');
    await page.click('#heroCtaBtn');
    assert.equal(await page.getAttribute('.auth-tab.active', 'data-tab'), 'register');
    assert.equal(await page.inputValue('#regCompanyName'), 'Half Typed');
    assert.equal(await page.inputValue('#loginEmail'), 'kept@shop.test');
    // A reload starts on the landing screen and the Login tab again.
    await page.reload();
    assert.equal(await page.isVisible('#landingScreen'), true);
    await page.click('#landingLoginBtn');
    assert.equal(await page.getAttribute('.auth-tab.active', 'data-tab'), 'login');
    assert.deepEqual(page.errors, []);
});
