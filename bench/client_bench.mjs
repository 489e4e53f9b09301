// The single-page client in Chromium with 100, 2,000 and 20,000 products: how long a page load
// with a stored token and the Dashboard, Products, page-change and Search presses take, each from
// the press to the table drawn (the table's rows replaced and the next frame begun). Medians of
// several runs. Not a test: it prints a table.
//
//   node bench/client_bench.mjs [RUNS]          (needs build/local, see bench/README.md)
//
// The service runs on 127.0.0.1:8080, the address the local build's pages call, and takes its
// turn on that port through the browser tests' port lock.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const h = require('../tests/e2e/harness.js');

const SIZES = [100, 2000, 20000];
const RUNS = Number(process.argv[2] || 7);
const SALES = 30;
const SEED_WORKERS = 8;

// One product in five carries "Blue" in its name: the search term matches a fifth of the list.
function productFields(i) {
    return {
        name: i % 5 === 0 ? `Blue mug ${i}` : `Red cup ${i}`,
        sku: `SKU-${String(i).padStart(6, '0')}`,
        category: `Kitchen ${i % 12}`,
        quantity: 3 + (i % 40),
        price: (150 + (i % 97) * 12.5).toFixed(2),
        description: `Stoneware, ${250 + (i % 5) * 50} ml, dishwasher safe`,
    };
}

async function seedCompany(count) {
    const account = await h.registerCompany({ companyName: `Bench Stores ${count}`, address: '1 Bench Road' });
    let next = 0;
    const ids = [];
    async function worker() {
        while (next < count) {
            const i = next++;
            const p = await h.seedProduct(account.token, productFields(i));
            if (i < SALES) ids.push(p._id);
        }
    }
    await Promise.all(Array.from({ length: SEED_WORKERS }, worker));
    for (const id of ids) await h.seedSale(account.token, [{ productId: id, quantitySold: 1 }], { amountPaid: 100000 });
    return account;
}

// Runs `press` (page-side code as text) and resolves to the milliseconds until the rows of
// `bodyId` were replaced (or, with `rows`, until the body holds that many) and the following
// frame started.
function timePress(page, press, bodyId, rows = 0) {
    return page.evaluate(({ press, bodyId, rows }) => new Promise(resolve => {
        const body = document.getElementById(bodyId);
        let t0 = 0;
        const obs = new MutationObserver(() => {
            if (rows && body.children.length < rows) return;
            obs.disconnect();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        });
        obs.observe(body, { childList: true });
        t0 = performance.now();
        (0, eval)(press);
    }), { press, bodyId, rows });
}

// The time from the start of the navigation until the dashboard's sales table was drawn.
async function timeLoad(page, account) {
    await h.openWithStorage(page, { token: account.token, role: account.role }, h.PAGE_URL + '?bench');
    return page.evaluate(() => window.__drawnAt || new Promise(resolve => { window.__onDrawn = resolve; }));
}

const median = list => {
    const s = [...list].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(env, page, account, count) {
    const times = { load: [], dashboard: [], products: [], page: [], search: [], searchAll: [] };
    for (let r = 0; r < RUNS; r += 1) {
        times.load.push(await timeLoad(page, account));
        await page.waitForFunction(n => document.getElementById('totalProducts').textContent === String(n), count);
    }
    const click = sel => `document.querySelector('${sel}').click()`;
    for (let r = 0; r < RUNS; r += 1) {
        times.dashboard.push(await timePress(page, click('.nav-btn[data-section="dashboard"]'), 'recentSalesBody'));
        await h.sleep(100);
    }
    for (let r = 0; r < RUNS; r += 1) {
        times.products.push(await timePress(page, click('.nav-btn[data-section="products"]'), 'allProductsBody'));
        await h.sleep(100);
    }
    for (let r = 0; r < RUNS; r += 1) {
        const target = r % 2 ? 2 : 3;
        times.page.push(await timePress(page,
            `paginationGo('productsPagination', ${target}, 'products')`, 'allProductsBody'));
        await h.sleep(50);
    }
    await page.click('.nav-btn[data-section="search"]');
    await page.fill('#searchInput', 'blue');
    for (let r = 0; r < RUNS; r += 1) {
        times.search.push(await timePress(page, click('#searchBtn'), 'searchResultsBody'));
        await page.waitForFunction(n => document.querySelectorAll('#searchResultsBody tr').length === n, count / 5);
        await h.sleep(100);
        times.searchAll.push(await timePress(page, click('#searchBtn'), 'searchResultsBody', count / 5));
        await h.sleep(100);
    }
    const out = {};
    for (const [k, v] of Object.entries(times)) out[k] = median(v);
    return out;
}

const env = await h.start();
try {
    const accounts = [];
    for (const count of SIZES) {
        const t0 = Date.now();
        accounts.push(await seedCompany(count));
        console.error(`seeded ${count} products in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    }
    const page = await env.newPage();
    // Marks the moment the dashboard's sales table is first drawn after a navigation.
    await page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
            const body = document.getElementById('recentSalesBody');
            if (!body) return;
            const obs = new MutationObserver(() => {
                if (!body.children.length) return;
                obs.disconnect();
                requestAnimationFrame(() => setTimeout(() => {
                    window.__drawnAt = performance.now();
                    if (window.__onDrawn) window.__onDrawn(window.__drawnAt);
                }, 0));
            });
            obs.observe(body, { childList: true });
        });
    });
    const results = [];
    for (let i = 0; i < SIZES.length; i += 1) {
        results.push(await measure(env, page, accounts[i], SIZES[i]));
        console.error(`measured ${SIZES[i]}`);
    }
    const labels = { load: 'page load, stored token', dashboard: 'Dashboard press', products: 'Products press',
        page: 'page change', search: 'search (1 in 5 matches), first rows drawn',
        searchAll: 'search (1 in 5 matches), every row drawn' };
    console.log(`median of ${RUNS} runs, milliseconds`);
    console.log(`| step | ${SIZES.map(n => n.toLocaleString('en-US')).join(' | ')} | 20,000 / 100 |`);
    console.log(`| --- | ${SIZES.map(() => '---:').join(' | ')} | ---: |`);
    for (const key of Object.keys(labels)) {
        const cells = results.map(r => r[key].toFixed(1));
        const ratio = results[results.length - 1][key] / results[0][key];
        console.log(`| ${labels[key]} | ${cells.join(' | ')} | ${ratio.toFixed(1)}× |`);
    }
} finally {
    await env.stop();
}
