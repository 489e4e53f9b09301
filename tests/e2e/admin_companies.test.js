// The administrators' companies page (admin-companies.html): its own sign-in for the service's
// administrators, the companies list with its total and search, and the add, edit and delete
// dialogs, against a real service. Its session lives under admin_token alone, apart from the
// client's.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const ADMIN_URL = h.PAGE_URL + 'admin-companies.html';
const ROOT = { email: 'root@korvante.test', password: 'rootpass1' };
const GREEN = 'rgb(39, 174, 96)';
const RED = 'rgb(231, 76, 60)';
const MARKUP_NAME = '<img src=x onerror="window.__pwned=1"> & Co';

// Loads the page with exactly the given local storage.
async function openAdmin(page, storage = {}) {
    await h.openWithStorage(page, storage, ADMIN_URL);
}

async function rootToken() {
    return (await h.login(ROOT.email, ROOT.password)).token;
}

async function serviceCompanies() {
    const token = await rootToken();
    const { status, data } = await h.api('GET', '/admin/companies', { token });
    assert.equal(status, 200);
    return data;
}

// Waits until the table and the total show the n companies of a finished load.
async function waitForList(page, n) {
    await page.waitForFunction(count =>
        document.getElementById('statTotal').textContent === String(count) &&
        document.querySelectorAll('#companiesBody tr button[data-action="edit"]').length === count, n);
}

async function signInAdmin(page, storage = {}) {
    await openAdmin(page, storage);
    await page.fill('#adminLoginEmail', ROOT.email);
    await page.fill('#adminLoginPassword', ROOT.password);
    await page.click('#adminLoginForm button[type="submit"]');
    await waitForList(page, (await serviceCompanies()).length);
}

// Records the page's requests to the service (preflights left out) as { method, path, body, headers }.
function recordApi(page) {
    const calls = [];
    page.on('request', r => {
        if (!r.url().startsWith(h.API_BASE) || r.method() === 'OPTIONS') return;
        const raw = r.postData();
        calls.push({ method: r.method(), path: r.url().slice(h.API_BASE.length),
            body: raw ? JSON.parse(raw) : undefined, headers: r.headers() });
    });
    return calls;
}

async function storage(page) {
    return page.evaluate(() => ({ admin: localStorage.getItem('admin_token'), client: localStorage.getItem('token') }));
}

async function shown(page, id) {
    return page.evaluate(i => getComputedStyle(document.getElementById(i)).display !== 'none', id);
}

async function modalOpen(page, id) {
    return page.evaluate(i => document.getElementById(i).classList.contains('active') &&
        getComputedStyle(document.getElementById(i)).display === 'flex', id);
}

function rowOf(page, text) {
    return page.locator('#companiesBody tr', { hasText: text });
}

// Fills the fields of a dialog from { id: value }.
async function fillFields(page, values) {
    for (const [id, value] of Object.entries(values)) await page.fill(`#${id}`, value);
}

describe('administrators\' companies page', () => {
    let env;
    let shop;

    before(async () => {
        env = await h.start();
        env.createSuperAdmin(ROOT.email, ROOT.password);
        shop = await h.registerCompany({
            companyName: MARKUP_NAME, companySlug: 'markup-co', companyEmail: 'Sales@Markup.example',
        });
        await h.registerCompany({
            companyName: 'Adebayo Stores', companySlug: 'adebayo-stores', companyEmail: 'info@adebayo.example',
            phone: '+234 803 555 0101', industry: 'Retail', address: '12 Marina Road, Lagos',
        });
    });
    after(async () => { if (env) await env.stop(); });

    test('sign-in admits a service administrator only, and leaves the client\'s session alone', async () => {
        const page = await env.newPage();
        await openAdmin(page, { token: 'client-session' });
        assert.equal(await shown(page, 'adminLoginScreen'), true);
        assert.equal(await shown(page, 'adminDashboard'), false);

        // A company's own administrator is refused by the page, and nothing is stored.
        await page.fill('#adminLoginEmail', shop.email);
        await page.fill('#adminLoginPassword', shop.password);
        await page.click('#adminLoginForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('adminLoginError').textContent !== '');
        assert.equal(await page.textContent('#adminLoginError'), 'Not authorized as admin');
        assert.deepEqual(await storage(page), { admin: null, client: 'client-session' });
        assert.equal(await shown(page, 'adminDashboard'), false);
        assert.equal(await page.inputValue('#adminLoginEmail'), shop.email);
        assert.equal(await page.inputValue('#adminLoginPassword'), shop.password);

        // A refused password shows the service's own message.
        const refused = await h.api('POST', '/auth/login', { json: { email: ROOT.email, password: 'wrong-pass' } });
        assert.ok(refused.status >= 400 && refused.data.message, JSON.stringify(refused));
        await page.fill('#adminLoginEmail', ROOT.email);
        await page.fill('#adminLoginPassword', 'wrong-pass');
        await page.click('#adminLoginForm button[type="submit"]');
        await page.waitForFunction(m => document.getElementById('adminLoginError').textContent === m, refused.data.message);
        assert.equal((await storage(page)).admin, null);

        // The service's administrator gets the dashboard with the total and the list.
        const calls = recordApi(page);
        await page.fill('#adminLoginPassword', ROOT.password);
        await page.click('#adminLoginForm button[type="submit"]');
        await waitForList(page, 2);
        assert.equal(await shown(page, 'adminLoginScreen'), false);
        assert.equal(await page.evaluate(() => document.getElementById('adminDashboard').style.display), 'block');
        const st = await storage(page);
        assert.ok(st.admin && st.admin.length > 10);
        assert.equal(st.client, 'client-session');
        assert.equal(await page.textContent('#adminLoginError'), '');

        // Every request declares JSON; the list and the total carry the administrator's token.
        assert.deepEqual(calls.map(c => `${c.method} ${c.path}`).sort(),
            ['GET /admin/companies', 'GET /admin/stats', 'POST /auth/login']);
        for (const c of calls) assert.equal(c.headers['content-type'], 'application/json');
        for (const c of calls.filter(x => x.method === 'GET')) assert.equal(c.headers['x-auth-token'], st.admin);
        assert.deepEqual(calls.find(c => c.method === 'POST').body, { email: ROOT.email, password: ROOT.password });
        h.expectNoErrors(page);
    });

    test('a stored session is checked at load; anything but an administrator\'s ends it', async () => {
        const cases = [
            { what: 'a company user\'s token', token: () => shop.token, admitted: false },
            { what: 'a token the service does not know', token: () => 'not-a-real-token', admitted: false },
            { what: 'a service that cannot be reached', token: rootToken, unreachable: true, admitted: false },
            { what: 'an administrator\'s token', token: rootToken, admitted: true },
        ];
        for (const c of cases) {
            const page = await env.newPage();
            if (c.unreachable) await page.route('**/api/auth/me', route => route.abort('connectionrefused'));
            const calls = recordApi(page);
            const token = await c.token();
            await openAdmin(page, { admin_token: token, token: 'client-session' });
            if (c.admitted) {
                await waitForList(page, (await serviceCompanies()).length);
                assert.equal(await shown(page, 'adminLoginScreen'), false, c.what);
                assert.equal((await storage(page)).admin, token, c.what);
            } else {
                await page.waitForFunction(() => localStorage.getItem('admin_token') === null);
                assert.equal(await shown(page, 'adminLoginScreen'), true, c.what);
                assert.equal(await shown(page, 'adminDashboard'), false, c.what);
                assert.equal(calls.filter(x => x.path.startsWith('/admin/')).length, 0, c.what);
            }
            assert.equal(calls[0].path, '/auth/me', c.what);
            assert.equal((await storage(page)).client, 'client-session', c.what);
            await page.close();
        }
    });

    test('the list shows each company once, markup as text, and the search filters it in the page', async () => {
        const page = await env.newPage();
        await signInAdmin(page);
        const rows = await h.tableRows(page, '#companiesBody');
        const markupRow = rows.find(r => r[0].startsWith(MARKUP_NAME));
        assert.deepEqual(markupRow.slice(0, 3), [`${MARKUP_NAME}\nmarkup-co`, 'Sales@Markup.example', '-']);
        const shopRow = rows.find(r => r[0].startsWith('Adebayo Stores'));
        assert.deepEqual(shopRow.slice(0, 3), ['Adebayo Stores\nadebayo-stores', 'info@adebayo.example', '+234 803 555 0101']);
        assert.equal(await page.textContent('#companiesBody tr:has-text("markup-co") strong'), MARKUP_NAME);
        assert.equal(await page.locator('#companiesBody img').count(), 0);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(await rowOf(page, 'adebayo-stores').locator('.actions button').allTextContents(), ['Edit', 'Delete']);

        // The search runs at key release over the loaded list: capitals match any case, the
        // phone as stored, and no request goes out.
        const calls = recordApi(page);
        const search = async (text, expected) => {
            await page.fill('#searchCompanyInput', '');
            if (text) await page.type('#searchCompanyInput', text);
            else await page.press('#searchCompanyInput', 'Backspace');
            const names = await page.$$eval('#companiesBody tr', trs => trs.map(tr => tr.cells[0].innerText.split('\n')[0]));
            assert.deepEqual(names, expected, `search ${JSON.stringify(text)}`);
        };
        await search('MARKUP', [MARKUP_NAME]);
        await search('  ADEBAYO.EX ', ['Adebayo Stores']);
        await search('STORES', ['Adebayo Stores']);
        await search('555 0101', ['Adebayo Stores']);
        await search('xyz-nothing', ['No companies found']);
        const empty = await page.$eval('#companiesBody td', td => ({ span: td.colSpan, colour: getComputedStyle(td).color }));
        assert.deepEqual(empty, { span: 4, colour: 'rgb(136, 136, 136)' });
        await search('', rows.map(r => r[0].split('\n')[0]));

        // Text put in without a key release filters only at the next one.
        await page.fill('#searchCompanyInput', 'markup');
        assert.equal(await page.locator('#companiesBody tr').count(), 2);
        await page.press('#searchCompanyInput', 'End');
        assert.equal(await page.locator('#companiesBody tr').count(), 1);
        assert.deepEqual(calls, []);

        // A failed load leaves the figure, the table and the loaded list as they were.
        await page.route('**/api/admin/stats', route => route.abort('connectionrefused'));
        const consoleErrors = [];
        page.on('console', m => { if (m.type() === 'error') consoleErrors.push(m.text()); });
        await page.evaluate(() => loadAdminData());
        assert.equal(await page.textContent('#statTotal'), '2');
        assert.equal(await page.locator('#companiesBody tr').count(), 1);
        assert.equal(await page.evaluate(() => allCompanies.length), 2);
        assert.ok(consoleErrors.some(t => t.includes('Loading the companies failed')), consoleErrors.join('\n'));
        await page.unroute('**/api/admin/stats');
        h.expectNoErrors(page);
    });

    test('adding a company, without and with its administrator account', async () => {
        const page = await env.newPage();
        await signInAdmin(page);
        const before = (await serviceCompanies()).length;
        await page.type('#searchCompanyInput', 'adebayo');
        assert.equal(await page.locator('#companiesBody tr').count(), 1);
        const calls = recordApi(page);

        await page.click('.btn-add');
        assert.equal(await modalOpen(page, 'addModal'), true);
        await fillFields(page, {
            addName: '  Ikeja Hardware  ', addSlug: '  Ikeja   HARDWARE\tDepot ', addEmail: ' sales@ikeja.example ',
            addPhone: ' 0803 000 1111 ', addIndustry: ' Tools ', addAddress: ' 4 Allen Avenue ',
        });
        await page.click('#addCompanyForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('addCompanyMessage').textContent === 'Company created!');
        const shownAt = Date.now();
        assert.equal(await page.$eval('#addCompanyMessage', el => getComputedStyle(el).color), GREEN);
        assert.equal(await modalOpen(page, 'addModal'), true);
        const post = calls.find(c => c.method === 'POST');
        assert.equal(post.path, '/admin/companies');
        assert.deepEqual(post.body, {
            name: 'Ikeja Hardware', slug: 'ikeja-hardware-depot', companyEmail: 'sales@ikeja.example',
            phone: '0803 000 1111', industry: 'Tools', address: '4 Allen Avenue', adminEmail: '', adminPassword: '',
        });
        // The dialog closes a second later and the whole list comes back, the search text notwithstanding.
        await page.waitForFunction(() => !document.getElementById('addModal').classList.contains('active'));
        const closedAfter = Date.now() - shownAt;
        assert.ok(closedAfter >= 800 && closedAfter < 3000, `closed after ${closedAfter} ms`);
        await waitForList(page, before + 1);
        assert.equal(await page.inputValue('#searchCompanyInput'), 'adebayo');
        assert.ok(await rowOf(page, 'ikeja-hardware-depot').count() === 1);
        assert.equal((await serviceCompanies()).find(c => c.slug === 'ikeja-hardware-depot').admin, undefined);

        // The dialog opens empty again; this time with an administrator account. The e-mail
        // addresses are trimmed, the password goes as typed. Closing by hand does not stop the reload.
        await page.click('.btn-add');
        for (const id of ['addName', 'addSlug', 'addEmail', 'addPhone', 'addAdminEmail', 'addAdminPassword']) {
            assert.equal(await page.inputValue(`#${id}`), '', id);
        }
        assert.equal(await page.textContent('#addCompanyMessage'), '');
        await fillFields(page, {
            addName: 'Kano Textiles', addSlug: 'kano-textiles', addEmail: 'hello@kano.example',
            addAdminEmail: '  boss@kano.example ', addAdminPassword: ' pass word ',
        });
        await page.click('#addCompanyForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('addCompanyMessage').textContent === 'Company created!');
        await page.click('#addModal .modal-close');
        assert.equal(await modalOpen(page, 'addModal'), false);
        await waitForList(page, before + 2);
        const body = calls.filter(c => c.method === 'POST')[1].body;
        assert.equal(body.adminEmail, 'boss@kano.example');
        assert.equal(body.adminPassword, ' pass word ');
        const kano = (await serviceCompanies()).find(c => c.slug === 'kano-textiles');
        assert.deepEqual(kano.admin, { email: 'boss@kano.example' });
        const boss = await h.login('boss@kano.example', ' pass word ');
        assert.notEqual(boss.role, 'super_admin');

        // Refusals of the service show in red and keep the dialog and its input: a slug in use,
        // and an administrator password that the page itself does not check.
        for (const [fields, what] of [
            [{ addName: 'Copy', addSlug: 'Adebayo Stores', addEmail: 'copy@x.example' }, 'slug in use'],
            [{ addName: 'Short', addSlug: 'short-pw', addEmail: 'short@x.example', addAdminEmail: 'a@short.example', addAdminPassword: '123' }, 'short password'],
        ]) {
            await page.click('.btn-add');
            await fillFields(page, fields);
            const sent = calls.length;
            await page.click('#addCompanyForm button[type="submit"]');
            await page.waitForFunction(() => document.getElementById('addCompanyMessage').textContent !== '');
            const reply = await h.api('POST', '/admin/companies', { token: await rootToken(), json: calls[sent].body });
            assert.ok(reply.status >= 400, what);
            assert.equal(await page.textContent('#addCompanyMessage'), reply.data.message, what);
            assert.equal(await page.$eval('#addCompanyMessage', el => getComputedStyle(el).color), RED, what);
            await h.sleep(1300);
            assert.equal(await modalOpen(page, 'addModal'), true, what);
            assert.equal(await page.inputValue('#addName'), fields.addName, what);
            await page.click('#addModal .modal-close');
        }
        assert.equal((await serviceCompanies()).length, before + 2);
        h.expectNoErrors(page);
    });

    test('editing a company', async () => {
        const page = await env.newPage();
        h.recordDialogs(page);
        await signInAdmin(page);
        const calls = recordApi(page);
        const target = (await serviceCompanies()).find(c => c.slug === 'adebayo-stores');

        await rowOf(page, 'adebayo-stores').locator('button', { hasText: 'Edit' }).click();
        assert.equal(await modalOpen(page, 'editModal'), true);
        const values = await page.$$eval('#editCompanyForm input', inputs => Object.fromEntries(inputs.map(i => [i.id, i.value])));
        assert.deepEqual(values, {
            editId: target._id, editName: 'Adebayo Stores', editSlug: 'adebayo-stores', editEmail: 'info@adebayo.example',
            editPhone: '+234 803 555 0101', editIndustry: 'Retail', editAddress: '12 Marina Road, Lagos',
        });
        assert.equal(calls.length, 0);

        await fillFields(page, { editName: ' Adebayo <b>& Sons</b> ', editSlug: ' Adebayo  AND Sons ', editPhone: '' });
        await page.click('#editCompanyForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editCompanyMessage').textContent === 'Company updated!');
        assert.equal(await page.$eval('#editCompanyMessage', el => getComputedStyle(el).color), GREEN);
        const put = calls.find(c => c.method === 'PUT');
        assert.equal(put.path, `/admin/companies/${encodeURIComponent(target._id)}`);
        assert.deepEqual(put.body, {
            name: 'Adebayo <b>& Sons</b>', slug: 'adebayo-and-sons', companyEmail: 'info@adebayo.example',
            phone: '', industry: 'Retail', address: '12 Marina Road, Lagos',
        });
        await page.waitForFunction(() => !document.getElementById('editModal').classList.contains('active'));
        await page.waitForFunction(() => document.getElementById('companiesBody').textContent.includes('adebayo-and-sons'));
        assert.deepEqual((await h.tableRows(page, '#companiesBody')).find(r => r[0].includes('adebayo-and-sons')).slice(0, 3),
            ['Adebayo <b>& Sons</b>\nadebayo-and-sons', 'info@adebayo.example', '-']);
        assert.equal(await page.locator('#companiesBody b').count(), 0);

        // A slug that another company holds: the service's message in red, the dialog stays.
        await rowOf(page, 'adebayo-and-sons').locator('button', { hasText: 'Edit' }).click();
        assert.equal(await page.textContent('#editCompanyMessage'), '');
        await page.fill('#editSlug', 'markup-co');
        await page.click('#editCompanyForm button[type="submit"]');
        await page.waitForFunction(() => document.getElementById('editCompanyMessage').textContent !== '');
        const reply = await h.api('PUT', `/admin/companies/${target._id}`, { token: await rootToken(), json: calls.at(-1).body });
        assert.ok(reply.status >= 400);
        assert.equal(await page.textContent('#editCompanyMessage'), reply.data.message);
        assert.equal(await page.$eval('#editCompanyMessage', el => getComputedStyle(el).color), RED);
        await h.sleep(1300);
        assert.equal(await modalOpen(page, 'editModal'), true);
        await page.click('#editModal .modal-close');

        // An id that the loaded list does not hold: an alert and no dialog, no request.
        const sent = calls.length;
        await page.evaluate(() => window.openEditModal('no-such-company'));
        assert.deepEqual(page.dialogs, ['Company not found']);
        assert.equal(await modalOpen(page, 'editModal'), false);
        assert.equal(calls.length, sent);
        h.expectNoErrors(page);
    });

    test('deleting a company asks first; a failure shows in an alert', async () => {
        const token = await rootToken();
        for (const slug of ['to-delete', 'gone-behind']) {
            const r = await h.api('POST', '/admin/companies', { token, json: {
                name: `Company ${slug}`, slug, companyEmail: `${slug}@x.example`, phone: '', industry: '', address: '',
                adminEmail: '', adminPassword: '' } });
            assert.equal(r.status, 201, JSON.stringify(r.data));
        }
        const page = await env.newPage();
        h.recordDialogs(page);
        await signInAdmin(page);
        const calls = recordApi(page);
        const count = (await serviceCompanies()).length;

        page.declineNextConfirm = true;
        await rowOf(page, 'to-delete').locator('button', { hasText: 'Delete' }).click();
        await h.sleep(300);
        assert.deepEqual(page.dialogs, ['Permanently delete this company and its users?']);
        assert.deepEqual(calls, []);
        assert.equal(await rowOf(page, 'to-delete').count(), 1);

        const id = (await serviceCompanies()).find(c => c.slug === 'to-delete')._id;
        await rowOf(page, 'to-delete').locator('button', { hasText: 'Delete' }).click();
        await waitForList(page, count - 1);
        assert.equal(await rowOf(page, 'to-delete').count(), 0);
        assert.deepEqual(calls.map(c => `${c.method} ${c.path}`).sort(),
            [`DELETE /admin/companies/${encodeURIComponent(id)}`, 'GET /admin/companies', 'GET /admin/stats']);

        // Deleted behind the page's back: the service's refusal comes up as an alert, unprefixed.
        const gone = (await serviceCompanies()).find(c => c.slug === 'gone-behind');
        assert.equal((await h.api('DELETE', `/admin/companies/${gone._id}`, { token })).status, 200);
        const reply = await h.api('DELETE', `/admin/companies/${gone._id}`, { token });
        assert.equal(reply.status, 404);
        page.dialogs = [];
        await rowOf(page, 'gone-behind').locator('button', { hasText: 'Delete' }).click();
        await h.sleep(500);
        assert.deepEqual(page.dialogs, ['Permanently delete this company and its users?', reply.data.message]);
        assert.equal(await rowOf(page, 'gone-behind').count(), 1);
        h.expectNoErrors(page);
    });

    test('the password toggle, and sign-out that ends only this page\'s session', async () => {
        const page = await env.newPage();
        await openAdmin(page, { token: 'client-session' });
        const toggle = page.locator('#adminLoginForm .password-toggle');
        await toggle.click();
        assert.deepEqual(await page.evaluate(() => [document.getElementById('adminLoginPassword').type,
            document.activeElement.id]), ['text', 'adminLoginPassword']);
        assert.equal(await toggle.textContent(), '🙈');
        assert.equal(await toggle.getAttribute('title'), 'Hide password');
        await toggle.click();
        assert.equal(await page.getAttribute('#adminLoginPassword', 'type'), 'password');
        assert.equal(await toggle.textContent(), '👁️');
        assert.equal(await toggle.getAttribute('title'), 'Show password');

        await page.fill('#adminLoginEmail', ROOT.email);
        await page.fill('#adminLoginPassword', ROOT.password);
        await page.click('#adminLoginForm button[type="submit"]');
        await waitForList(page, (await serviceCompanies()).length);
        assert.equal(await page.getAttribute('.admin-header h1 a', 'href'), 'index.html');

        const { admin: adminToken } = await storage(page);
        await Promise.all([page.waitForEvent('load'), page.click('.btn-logout')]);
        assert.deepEqual(await storage(page), { admin: null, client: 'client-session' });
        assert.equal(await shown(page, 'adminLoginScreen'), true);
        assert.equal(await shown(page, 'adminDashboard'), false);
        // The session ended on the service too; the request went on through the reload.
        let me;
        for (const deadline = Date.now() + 20000; Date.now() < deadline; await h.sleep(100)) {
            me = await h.api('GET', '/auth/me', { token: adminToken });
            if (me.status === 401) break;
        }
        assert.equal(me.status, 401);
        h.expectNoErrors(page);
    });

    test('wide and narrow layout, with screenshots', async () => {
        const page = await env.newPage();
        await signInAdmin(page);
        const probe = () => page.evaluate(() => {
            const cs = sel => getComputedStyle(document.querySelector(sel));
            return { header: cs('.admin-header').flexDirection, toolbar: cs('.admin-toolbar').flexDirection,
                formRow: cs('#addCompanyForm .form-row').flexDirection };
        });
        await page.setViewportSize({ width: 769, height: 900 });
        assert.deepEqual(await probe(), { header: 'row', toolbar: 'row', formRow: 'row' });
        await page.setViewportSize({ width: 768, height: 900 });
        assert.deepEqual(await probe(), { header: 'column', toolbar: 'column', formRow: 'column' });
        // The search field fills the controls' row in a narrow window.
        const widths = await page.evaluate(() => ({
            controls: document.querySelector('.admin-controls').getBoundingClientRect().width,
            page: document.querySelector('.admin-page').clientWidth,
        }));
        assert.ok(Math.abs(widths.controls - (widths.page - 40)) < 2, JSON.stringify(widths));

        for (const width of [1280, 768]) {
            await page.setViewportSize({ width, height: 900 });
            await page.screenshot({ path: h.screenshotPath(`admin-companies-${width}`), fullPage: true });
            await page.click('.btn-add');
            await page.screenshot({ path: h.screenshotPath(`admin-companies-add-${width}`) });
            await page.click('#addModal .modal-close');
            await rowOf(page, 'markup-co').locator('button', { hasText: 'Edit' }).click();
            await page.screenshot({ path: h.screenshotPath(`admin-companies-edit-${width}`) });
            await page.click('#editModal .modal-close');
        }
        const login = await env.newPage();
        for (const width of [1280, 768]) {
            await login.setViewportSize({ width, height: 800 });
            await openAdmin(login);
            await login.screenshot({ path: h.screenshotPath(`admin-login-${width}`) });
        }
        h.expectNoErrors(page);
        h.expectNoErrors(login);
    });
});
