// Shared harness of the browser tests: a real korvante-server on 127.0.0.1:8080 with a fresh
// database, Debian's chromium with a fresh profile, and helpers that talk to the service directly
// to seed data. The pages are loaded from http://localhost:8080/ while the embedded pages call
// http://127.0.0.1:8080/api, so every request of the pages is cross-origin and CORS (with the
// x-auth-token preflight) is exercised for real.
//
// Typical use in a test file:
//   const h = require('./harness');
//   let env;
//   before(async () => { env = await h.start(); });
//   after(async () => { await env.stop(); });
//   test('...', async () => { const page = await env.newPage(); await page.goto(h.PAGE_URL); ... });

'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const HOST = '127.0.0.1';
// The desktop tests put the service behind the client's hosted address on a port of their own.
const PORT = Number(process.env.KORVANTE_E2E_PORT) || 8080;
const API_BASE = `http://${HOST}:${PORT}/api`;
// A different origin from the API's on purpose: see the file comment.
const PAGE_URL = `http://localhost:${PORT}/`;
const SCREENSHOT_DIR = path.join(__dirname, 'screenshots');

function serverPath() {
    const p = process.env.KORVANTE_SERVER || path.join(REPO, 'build', 'local', 'server', 'korvante-server');
    if (!fs.existsSync(p)) {
        throw new Error(`korvante-server not found at ${p}; set KORVANTE_SERVER`);
    }
    return p;
}

function sleep(ms) {
    return new Promise(resolve => setTimeout(resolve, ms));
}

function portOpen() {
    return new Promise(resolve => {
        const sock = net.connect({ host: HOST, port: PORT });
        sock.once('connect', () => { sock.destroy(); resolve(true); });
        sock.once('error', () => resolve(false));
    });
}

// Starts the service on a fresh database in a temporary folder (a copy of the file `fromDb`, when
// given) and waits until it accepts connections. Resolves to { proc, dir, db, output(), stop() }.
async function startServer(extraArgs = [], fromDb = null) {
    serverPath();
    await takePortLock();
    // A server that closed its connections first leaves them in TIME_WAIT on the port for up to a
    // minute, and korvante-server (SO_REUSEPORT only) cannot bind over those of a listener that
    // used SO_REUSEADDR (node's, in the desktop tests): the start is tried again meanwhile.
    const deadline = Date.now() + 90 * 1000;
    for (;;) {
        try {
            return await launchServer(extraArgs, fromDb);
        } catch (err) {
            if (/cannot listen/.test(err.message) && Date.now() < deadline) {
                await sleep(1000);
                continue;
            }
            releasePortLock();
            throw err;
        }
    }
}

// Test runs outside ctest take turns on the port through port_lock.js.
const portLock = require('./port_lock').portLock(PORT);

async function takePortLock() {
    const deadline = Date.now() + 10 * 60 * 1000;
    await portLock.take(deadline);
    // Someone outside the lock (a server started by hand) may still hold the port: wait for it.
    while (await portOpen()) {
        if (Date.now() > deadline) {
            releasePortLock();
            throw new Error(`port ${PORT} is already in use; another server is running`);
        }
        await sleep(200);
    }
}

function releasePortLock() {
    portLock.release();
}

async function launchServer(extraArgs, fromDb) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvante-e2e-'));
    const db = path.join(dir, 'korvante.db');
    if (fromDb) fs.copyFileSync(fromDb, db);
    const bin = serverPath();
    let log = '';
    const proc = spawn(bin, ['--listen', `${HOST}:${PORT}`, '--db', db,
        '--password-hash-cost', 'min', ...extraArgs], {
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    proc.stdout.on('data', d => { log += d; });
    proc.stderr.on('data', d => { log += d; });
    let exited = null;
    proc.once('exit', code => { exited = code; });

    const deadline = Date.now() + 15000;
    while (!(await portOpen())) {
        if (exited !== null) {
            fs.rmSync(dir, { recursive: true, force: true });
            throw new Error(`korvante-server exited with ${exited}:\n${log}`);
        }
        if (Date.now() > deadline) {
            proc.kill('SIGKILL');
            throw new Error(`korvante-server did not start listening:\n${log}`);
        }
        await sleep(50);
    }

    async function stop() {
        if (exited === null) {
            const gone = new Promise(resolve => proc.once('exit', resolve));
            proc.kill('SIGTERM');
            const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
            await gone;
            clearTimeout(timer);
        }
        fs.rmSync(dir, { recursive: true, force: true });
        releasePortLock();
    }
    return { proc, dir, db, output: () => log, stop };
}

// Launches chromium with a fresh profile. Resolves to { context, dir, close() }. bypassCSP: the
// pages' content-security policy is not applied (for the benchmark, which evaluates its steps as
// strings).
async function launchBrowser(viewport = { width: 1280, height: 800 }, { bypassCSP = false } = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvante-chromium-'));
    const context = await chromium.launchPersistentContext(dir, {
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        viewport,
        // Fixed, so that the locale forms of amounts and dates are known to the tests.
        locale: 'en-US',
        timezoneId: 'UTC',
        bypassCSP,
        args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', '--no-first-run'],
    });
    async function close() {
        await context.close();
        fs.rmSync(dir, { recursive: true, force: true });
    }
    return { context, dir, close };
}

// Every refusal of the content-security policy is logged to the console as an error naming the
// policy, and raised as a securitypolicyviolation event, which is logged in the same form.
const POLICY_REFUSAL = /Content Security Policy/;
function reportPolicyViolations() {
    document.addEventListener('securitypolicyviolation', e => {
        console.error(`Content Security Policy violation: ${e.violatedDirective} refused ${e.blockedURI || 'inline'}`
            + ` at ${e.sourceFile || e.documentURI}:${e.lineNumber}`);
    });
}

function recordErrors(page, errors) {
    page.on('pageerror', err => errors.push(err.message));
    page.on('console', msg => {
        if (msg.type() === 'error' && POLICY_REFUSAL.test(msg.text())) errors.push(msg.text());
    });
}

// Server and browser together, with helpers bound to them.
async function start(options = {}) {
    const server = await startServer(options.serverArgs || [], options.fromDb);
    let browser;
    try {
        browser = await launchBrowser(options.viewport, { bypassCSP: options.bypassCSP });
    } catch (err) {
        await server.stop();
        throw err;
    }
    await browser.context.addInitScript(reportPolicyViolations);
    const pages = [];
    return {
        server,
        context: browser.context,
        // A new tab that records script errors and what the page's content-security policy
        // refused, its print windows' too, in page.errors (check them with expectNoErrors).
        async newPage() {
            const page = await browser.context.newPage();
            page.errors = [];
            recordErrors(page, page.errors);
            page.on('popup', popup => recordErrors(popup, page.errors));
            pages.push(page);
            return page;
        },
        createSuperAdmin: (email, password) => createSuperAdmin(server.db, email, password),
        async stop() {
            await Promise.allSettled(pages.map(p => p.close()));
            await browser.close().catch(() => {});
            await server.stop();
        },
    };
}

// ---------- The service, called directly ----------

// One request to the service. Resolves to { status, data } (data: parsed JSON, or the text).
async function api(method, apiPath, { token, json, form } = {}) {
    const headers = {};
    let body;
    if (token) headers['x-auth-token'] = token;
    if (json !== undefined) {
        headers['Content-Type'] = 'application/json';
        body = JSON.stringify(json);
    } else if (form) {
        body = form;
    }
    const res = await fetch(API_BASE + apiPath, { method, headers, body });
    const text = await res.text();
    let data = text;
    try { data = JSON.parse(text); } catch (e) { /* keep the text */ }
    return { status: res.status, data };
}

async function expectOk(promise, what) {
    const { status, data } = await promise;
    if (status < 200 || status > 299) {
        throw new Error(`${what} failed with ${status}: ${JSON.stringify(data)}`);
    }
    return data;
}

let companySeq = 0;

// Registers a company with its administrator through the service. Every field can be given;
// the rest are made unique. Resolves to { token, role, email, password, companyName, slug, ... }.
async function registerCompany(fields = {}) {
    companySeq += 1;
    const n = `${process.pid}-${companySeq}`;
    const body = {
        companyName: `Company ${n}`,
        companySlug: `company-${n}`,
        companyEmail: `info-${n}@example.com`,
        phone: '',
        industry: '',
        address: '',
        username: `admin${companySeq}`,
        email: `admin-${n}@example.com`,
        password: 'secret1',
        ...fields,
    };
    const data = await expectOk(api('POST', '/auth/register', { json: body }), 'registration');
    return { ...body, token: data.token, role: data.role };
}

async function login(email, password) {
    return expectOk(api('POST', '/auth/login', { json: { email, password } }), 'sign-in');
}

// Creates a product; `image` may be { name, type, bytes } to upload a file. Resolves to the
// product as the service answers, with its _id looked up when the answer does not carry it.
async function seedProduct(token, product) {
    const form = new FormData();
    for (const key of ['name', 'sku', 'category', 'quantity', 'price', 'description']) {
        form.append(key, product[key] === undefined ? '' : String(product[key]));
    }
    if (product.image) {
        form.append('image', new Blob([product.image.bytes], { type: product.image.type }), product.image.name);
    }
    const data = await expectOk(api('POST', '/products', { token, form }), 'product creation');
    if (data && data._id) return data;
    const list = await expectOk(api('GET', '/products', { token }), 'product list');
    return list.find(p => p.sku === product.sku) || data;
}

// Seeds several products in order (the service lists the last one first).
async function seedProducts(token, products) {
    const out = [];
    for (const p of products) out.push(await seedProduct(token, p));
    return out;
}

// Records one sale of several lines: items is [{ productId, quantitySold }].
async function seedSale(token, items, { customerName = '', notes = '', amountPaid = 0 } = {}) {
    return expectOk(api('POST', '/sales/batch', { token, json: { items, customerName, notes, amountPaid } }),
        'sale');
}

// Creates an administrator of the service in the server's database (the command-line tool of
// the server writes it directly).
function createSuperAdmin(db, email, password) {
    const res = spawnSync(serverPath(), ['create-superadmin', '--db', db, '--email', email,
        '--password-hash-cost', 'min'], {
        env: { ...process.env, KORVANTE_SUPERADMIN_PASSWORD: password },
        encoding: 'utf8',
    });
    if (res.status !== 0) {
        throw new Error(`create-superadmin failed (${res.status}): ${res.stdout}${res.stderr}`);
    }
}

// ---------- The pages ----------

// Opens the client (or another page of the site, `url`) with the given local storage already in
// place (keys with value null are left out), as a page load with a stored session would find it.
async function openWithStorage(page, storage, url = PAGE_URL) {
    await page.goto(PAGE_URL + 'css/style.css');
    await page.evaluate(items => {
        localStorage.clear();
        for (const [k, v] of Object.entries(items)) {
            if (v !== null && v !== undefined) localStorage.setItem(k, v);
        }
    }, storage);
    await page.goto(url);
}

// Signs in through the auth screen, starting from a fresh load of the landing screen.
// The pages of one browser share local storage: it is emptied first.
async function loginThroughUI(page, email, password) {
    await openWithStorage(page, {});
    await loginOnPage(page, email, password);
}

// Signs in through the auth screen from the landing screen of the page as it is, without a
// reload (requests still under way stay under way).
async function loginOnPage(page, email, password) {
    await page.click('#landingLoginBtn');
    await page.click('.auth-tab[data-tab="login"]');
    await page.fill('#loginEmail', email);
    await page.fill('#loginPassword', password);
    await page.click('#loginForm button[type="submit"]');
}

// Fills the registration form on the auth screen (already shown) and submits it.
async function fillRegistration(page, fields) {
    await page.click('.auth-tab[data-tab="register"]');
    const ids = {
        companyName: '#regCompanyName', companySlug: '#regCompanySlug', companyEmail: '#regCompanyEmail',
        phone: '#regPhone', industry: '#regIndustry', address: '#regAddress', username: '#regUsername',
        email: '#registerEmail', password: '#registerPassword',
    };
    for (const [key, sel] of Object.entries(ids)) {
        if (fields[key] !== undefined) await page.fill(sel, fields[key]);
    }
    if (fields.terms !== undefined) await page.setChecked('#regTerms', fields.terms);
    await page.click('#registerForm button[type="submit"]');
}

// Waits until the dashboard's figures show the given product count (the dashboard has loaded).
async function waitForDashboard(page, productCount) {
    await page.waitForFunction(n => document.getElementById('totalProducts').textContent === String(n),
        productCount);
}

// Signs the account in through the auth screen and waits until the dashboard shows its products.
async function signIn(page, account, productCount) {
    await loginThroughUI(page, account.email, account.password);
    await waitForDashboard(page, productCount);
}

async function openSection(page, key) {
    await page.click(`.nav-btn[data-section="${key}"]`);
}

// Rows of a table body as lists of cell texts, read as drawn after a whole frame: the browser
// skips a search row until a frame has found it in view, and a skipped row has no text to read.
async function tableRows(page, bodySelector) {
    await page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    return page.$$eval(`${bodySelector} tr`, rows => rows.map(r => Array.from(r.cells).map(c => c.innerText.trim())));
}

// Records the texts of the page's confirms and alerts in page.dialogs and accepts them; set
// page.declineNextConfirm to answer the next confirm with "Cancel".
function recordDialogs(page) {
    page.dialogs = [];
    page.on('dialog', async d => {
        page.dialogs.push(d.message());
        if (d.type() === 'confirm' && page.declineNextConfirm) {
            page.declineNextConfirm = false;
            await d.dismiss();
        } else {
            await d.accept();
        }
    });
}

// The script errors newPage recorded on the page.
function expectNoErrors(page) {
    assert.deepEqual(page.errors, [], 'script errors on the page');
}

function screenshotPath(name) {
    fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
    return path.join(SCREENSHOT_DIR, `${name}.png`);
}

module.exports = {
    API_BASE, PAGE_URL, HOST, PORT,
    start, startServer, launchBrowser,
    api, registerCompany, login, seedProduct, seedProducts, seedSale, createSuperAdmin,
    openWithStorage, loginThroughUI, loginOnPage, fillRegistration, waitForDashboard, screenshotPath, sleep,
    signIn, openSection, tableRows, recordDialogs, expectNoErrors,
};
