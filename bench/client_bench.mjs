// The single-page client in Chromium, a new shop (100 products, 100 receipts) against a grown one
// (20,000 products, 100,000 receipts of 1 to 5 lines: 300,000 sale lines), in one run: how long
// each step a user takes lasts, from the press to the moment what it changes was drawn (its node
// changed, then the next frame began), the longest main-thread task during it (PerformanceObserver
// long tasks), how long the press of a real click made while the page loads or draws waits to be
// handled, and the page's script heap. Medians of several runs that take turns between the shops.
// Not a test: it prints tables.
//
//   node bench/client_bench.mjs [RUNS]          (needs build/local, see bench/README.md)
//   BENCH_SHOPS=100:100,20000:100000            (products:receipts of each shop, the first is the reference)
//   BENCH_CACHE=DIR                             (where the seeded shops are kept, build/bench-cache)
//
// The shops are seeded through the service once (the grown one takes minutes) and kept as its
// database file in BENCH_CACHE, which later runs with the same BENCH_SHOPS start from; delete the
// file to seed them again. The service runs on 127.0.0.1:8080, the address the local build's
// pages call, and takes its turn on that port through the browser tests' port lock.

import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const h = require('../tests/e2e/harness.js');

const SHOPS = (process.env.BENCH_SHOPS || '100:100,20000:100000').split(',').map(s => {
    const [products, receipts] = s.split(':').map(Number);
    return { products, receipts };
});
const RUNS = Number(process.argv[2] || 5);
const CACHE_DIR = process.env.BENCH_CACHE
    || path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'build', 'bench-cache');
// Raised whenever the seeding below changes, so that an older file is not taken for this one.
const SEEDING = 2;
const SEQUENCE_SALES = 10;
const SEED_WORKERS = 8;
// Receipt r has 1 to 5 lines, 3 on average.
const receiptLines = r => 1 + (r % 5);
// Real clicks during a page load, one this long after the last was handled.
const LOAD_PRESS_MS = 50;

// One product in five is a "Blue mug", one in five a "Green bowl": each search term matches a
// fifth of the list, and the two results share no row.
function productFields(i) {
    const name = i % 5 === 0 ? `Blue mug ${i}` : i % 5 === 1 ? `Green bowl ${i}` : `Red cup ${i}`;
    return {
        name,
        sku: `SKU-${String(i).padStart(6, '0')}`,
        category: `Kitchen ${i % 12}`,
        quantity: 60 + (i % 40),
        price: (150 + (i % 97) * 12.5).toFixed(2),
        description: `Stoneware, ${250 + (i % 5) * 50} ml, dishwasher safe`,
    };
}

async function pool(count, work) {
    let next = 0;
    const worker = async () => {
        while (next < count) await work(next++);
    };
    await Promise.all(Array.from({ length: SEED_WORKERS }, worker));
}

async function seedShop({ products, receipts }) {
    const account = await h.registerCompany({ companyName: `Bench Stores ${products}`, address: '1 Bench Road' });
    const ids = new Array(products);
    await pool(products, async i => { ids[i] = (await h.seedProduct(account.token, productFields(i)))._id; });
    // One unit a line, the lines going round the products.
    let done = 0;
    await pool(receipts, async r => {
        const items = Array.from({ length: receiptLines(r) }, (_, k) => ({ productId: ids[(3 * r + k) % products], quantitySold: 1 }));
        await h.seedSale(account.token, items, { amountPaid: 1e9 });
        if (++done % 10000 === 0) console.error(`  ${done} of ${receipts} receipts`);
    });
    return { email: account.email, password: account.password };
}

// The database file that holds every shop, seeded now unless a run before kept it, and each
// shop's sign-in.
async function seededShops() {
    const name = `client-shops-${SHOPS.map(s => `${s.products}-${s.receipts}`).join('_')}-${SEEDING}`;
    const db = path.join(CACHE_DIR, `${name}.db`);
    const signIns = path.join(CACHE_DIR, `${name}.json`);
    if (!fs.existsSync(db) || !fs.existsSync(signIns)) {
        fs.mkdirSync(CACHE_DIR, { recursive: true });
        const server = await h.startServer();
        try {
            const accounts = [];
            for (const shop of SHOPS) {
                const t0 = Date.now();
                accounts.push(await seedShop(shop));
                console.error(`seeded ${shop.products} products and ${shop.receipts} receipts in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
            }
            // Stopped first, so that the whole database is in its one file.
            const exited = new Promise(resolve => server.proc.once('exit', resolve));
            server.proc.kill('SIGTERM');
            await exited;
            if (fs.existsSync(`${server.db}-wal`) && fs.statSync(`${server.db}-wal`).size > 0) {
                throw new Error('the seeded database was left with a write-ahead log');
            }
            fs.copyFileSync(server.db, `${db}.part`);
            fs.renameSync(`${db}.part`, db);
            fs.writeFileSync(signIns, JSON.stringify(accounts));
        } finally {
            await server.stop();
        }
    }
    return { db, accounts: JSON.parse(fs.readFileSync(signIns, 'utf8')) };
}

// Page side: long tasks, the input delay of every click, and `__step`, which runs a step and
// resolves to { first, all, longest }: milliseconds from the start to the frame after the first
// change of `watch`, to the frame after `done()` first held (without `done`, the first change),
// and the longest task in between.
function instrument() {
    window.__longTasks = [];
    new PerformanceObserver(list => {
        for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
    // The longest task that ran between two moments.
    window.__longestTask = (t0, end) => window.__longTasks.filter(t => t.start + t.duration > t0 && t.start < end)
        .reduce((m, t) => Math.max(m, t.duration), 0);
    window.__clickDelays = [];
    window.__clickRows = [];
    // A real click's press (a step's own button.click() is no press), the first part of it that
    // waits for the page.
    window.addEventListener('pointerdown', e => {
        if (!e.isTrusted) return;
        window.__clickDelays.push(performance.now() - e.timeStamp);
        const rows = document.getElementById('searchResultsBody');
        window.__clickRows.push(rows ? rows.children.length : 0);
    }, true);
    // Presses the mouse where the bench says (__benchPress) once cond() holds after a change of
    // the document, from within the task that made it.
    window.__pressWhen = cond => {
        const obs = new MutationObserver(() => {
            if (!cond()) return;
            obs.disconnect();
            window.__benchPress();
        });
        obs.observe(document, { childList: true, subtree: true });
    };
    const nextFrame = () => new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
    window.__step = (run, watch, done) => new Promise(resolve => {
        const target = typeof watch === 'string' ? document.querySelector(watch) : watch;
        let first = null;
        let finished = false;
        const t0 = performance.now();
        const finish = async () => {
            if (finished) return;
            finished = true;
            obs.disconnect();
            await nextFrame();
            const end = performance.now();
            if (first === null) first = end - t0;
            const longest = window.__longestTask(t0, end);
            resolve({ first, all: end - t0, longest });
        };
        const obs = new MutationObserver(async () => {
            if (first === null) {
                first = -1;
                nextFrame().then(() => { if (first === -1) first = performance.now() - t0; });
            }
            if (!done || done()) finish();
        });
        obs.observe(target, { childList: true, subtree: true, attributes: true, characterData: true });
        run();
        if (done && done()) finish();
    });
    // The same without an observer, for steps whose nodes are counted by `done`: a subtree
    // observer makes the browser keep a record of every node taken out or put in (12,000 for the
    // picker's first keystroke), a cost the page itself does not pay. `done` is checked in every
    // frame after `run`, until it holds.
    window.__frameStep = (run, done) => new Promise(resolve => {
        const t0 = performance.now();
        run();
        const check = async () => {
            await nextFrame();
            if (!done()) {
                check();
                return;
            }
            const end = performance.now();
            const longest = window.__longestTask(t0, end);
            resolve({ all: end - t0, longest });
        };
        check();
    });
    // The options the picker should offer for a filter, counted as the point of sale does; kept for
    // the list they were counted in, so that a step's checks can be counted before it starts.
    const offeredCounts = new Map();
    let offeredList = null;
    window.__offered = filter => {
        if (offeredList !== posProducts) {
            offeredCounts.clear();
            offeredList = posProducts;
        }
        if (!offeredCounts.has(filter)) {
            offeredCounts.set(filter, 1 + posProducts.filter(p => Number(p.quantity) > 0 && (!filter
                || String(p.name).toLowerCase().includes(filter) || String(p.sku).toLowerCase().includes(filter))).length);
        }
        return offeredCounts.get(filter);
    };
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
}

const step = (page, run, watch, done = null) => page.evaluate(({ run, watch, done }) =>
    window.__step(() => (0, eval)(run), watch, done && (() => (0, eval)(done))), { run, watch, done });
const frameStep = (page, run, done) => page.evaluate(({ run, done }) =>
    window.__frameStep(() => (0, eval)(run), () => (0, eval)(done)), { run, done });

// A real click on `selector` made as soon as `clickWhen` holds during a step (the drawing is under
// way then), and one more for each further condition of `later`; resolves to the step, the first
// click's wait before its press was handled (`click`), and the later clicks' waits and the search
// rows in place when each press was handled (`later`: [{ wait, rows }]). A later click is pressed
// from the page's own mutation callback the moment its condition holds, in the middle of the task
// that made it hold, without a round trip to the page first: the press then waits for whatever
// the page does next, as a user's would.
const pressAt = { x: 0, y: 0 };
let pressSession = null;

async function armPresses(page) {
    pressSession = await page.context().newCDPSession(page);
    await page.exposeBinding('__benchPress', () => {
        const event = type => pressSession.send('Input.dispatchMouseEvent', { type, ...pressAt, button: 'left', clickCount: 1 });
        event('mousePressed');
        event('mouseReleased');
    });
}

async function stepWithClick(page, run, watch, done, selector, clickWhen, later = []) {
    const before = await page.evaluate(() => window.__clickDelays.length);
    await page.evaluate(conditions => conditions.forEach(c => window.__pressWhen(() => (0, eval)(c))), later);
    const result = step(page, run, watch, done);
    await page.waitForFunction(clickWhen, null, { polling: 5 });
    const box = await page.$eval(selector, el => { const r = el.getBoundingClientRect(); return { x: r.left + 5, y: r.top + 5 }; });
    Object.assign(pressAt, box);
    await page.mouse.click(box.x, box.y);
    const r = await result;
    await page.waitForFunction(n => window.__clickDelays.length >= n, before + 1 + later.length);
    const [delays, rows] = await page.evaluate(n => [window.__clickDelays.slice(n), window.__clickRows.slice(n)], before);
    return { ...r, click: delays[0], later: later.map((_, k) => ({ wait: delays[k + 1], rows: rows[k + 1] })) };
}

// Where the load's clicks are pressed: the dashboard's heading, which does nothing.
const loadPressAt = { x: 0, y: 0 };

// The page loaded with a stored token until the dashboard is drawn: { ms, longest: the longest
// task from the load's start, tasks: those over 50 ms, clicks: the waits of real clicks pressed
// from the load event on (with `press`) }.
async function timeLoad(page, account, press = false) {
    await h.openWithStorage(page, { token: account.token, role: account.role }, h.PAGE_URL + '?bench');
    let loading = true;
    const drawn = page.evaluate(() => window.__drawnAt || new Promise(resolve => { window.__onDrawn = resolve; }));
    drawn.finally(() => { loading = false; });
    while (press && loading) {
        for (const type of ['mousePressed', 'mouseReleased']) {
            await pressSession.send('Input.dispatchMouseEvent', { type, ...loadPressAt, button: 'left', clickCount: 1 });
        }
        await h.sleep(LOAD_PRESS_MS);
    }
    const ms = await drawn;
    return page.evaluate(at => ({
        ms: at,
        longest: window.__longestTask(0, at),
        tasks: window.__longTasks.filter(t => t.start < at).length,
        clicks: window.__clickDelays.slice(),
    }), ms);
}

// The page's script heap after a full collection, in MB.
async function heapMB() {
    await pressSession.send('HeapProfiler.collectGarbage');
    return (await pressSession.send('Runtime.getHeapUsage')).usedSize / 2 ** 20;
}

const click = sel => `document.querySelector('${sel}').click()`;
const shown = id => `document.querySelector('#${id} .modal-close').checkVisibility({ visibilityProperty: true })`;

// One turn of every step on one shop; `t` collects the figures by step name.
async function turn(page, shop, t) {
    const add = (name, value) => { (t[name] ||= []).push(value); };
    const load = await timeLoad(page, shop.account, true);
    add('load', load.ms);
    add('load longest', load.longest);
    add('load long tasks', load.tasks);
    add('load clicks', load.clicks.length);
    add('load click', Math.max(0, ...load.clicks));
    await page.waitForFunction(n => document.getElementById('totalProducts').textContent === String(n), shop.products);
    await h.sleep(200);

    for (const [name, key, body] of [['dashboard', 'dashboard', 'recentSalesBody'], ['products', 'products', 'allProductsBody'],
        ['sales', 'sales', 'salesBody']]) {
        const r = await step(page, click(`.nav-btn[data-section="${key}"]`), `#${body}`);
        add(name, r.first);
        add(`${name} longest`, r.longest);
        await h.sleep(200);
    }

    // The point of sale, opened for the first time since the page loaded; a click on the dialog's
    // heading made while its picker is filled.
    const open = await stepWithClick(page, click('#openSaleModalBtn'), '#saleModal',
        `${shown('saleModal')} && posProductSelect.options.length === window.__offered('')`, '#saleModal h2', shown('saleModal'));
    add('pos open', open.all);
    add('pos open longest', open.longest);
    add('pos open click', open.click);
    await h.sleep(200);
    // Keystrokes as a cashier types "blue" and takes it back, each until the picker is complete:
    // once checked at every frame, once watched by an observer on the picker's subtree.
    for (const observed of [false, true]) {
        const tag = observed ? ' observed' : '';
        let narrow = 0;
        let widen = 0;
        let keyLongest = 0;
        for (const [k, text] of ['b', 'bl', 'blu', 'blue', 'blu', 'bl', 'b', ''].entries()) {
            const run = `posSearch.value = ${JSON.stringify(text)}; posSearch.dispatchEvent(new Event('input'))`;
            const done = `posProductSelect.options.length === window.__offered(${JSON.stringify(text)})`;
            // Counted now: the bench's count of 20,000 products is no part of the keystroke.
            await page.evaluate(filter => window.__offered(filter), text);
            const r = observed ? await step(page, run, '#saleModal .pos-picker', done) : await frameStep(page, run, done);
            if (k < 4) narrow = Math.max(narrow, r.all);
            else widen = Math.max(widen, r.all);
            keyLongest = Math.max(keyLongest, r.longest);
            await h.sleep(100);
        }
        add(`pos key narrowing${tag}`, narrow);
        add(`pos key widening${tag}`, widen);
        add(`pos key longest${tag}`, keyLongest);
    }
    // The browser's own work when one option leaves the full picker and comes back: the least any
    // change of the picker's options costs, whatever the script does.
    const [gone, back] = await page.evaluate(() => {
        const option = posProductSelect.lastElementChild;
        const t0 = performance.now();
        option.remove();
        posProductSelect.getBoundingClientRect();
        const t1 = performance.now();
        posProductSelect.appendChild(option);
        posProductSelect.getBoundingClientRect();
        return [t1 - t0, performance.now() - t1];
    });
    add('select one removed', gone);
    add('select one added', back);
    // And when anything in the page is shown or skipped by content-visibility (the dialog opening,
    // the picker's two selects changing places): the browser walks every option in the document,
    // whichever element changed.
    add('content visibility change', await page.evaluate(() => {
        const el = document.body.appendChild(document.createElement('div'));
        document.body.getBoundingClientRect();
        const t0 = performance.now();
        el.style.contentVisibility = 'hidden';
        document.body.getBoundingClientRect();
        const ms = performance.now() - t0;
        el.remove();
        return ms;
    }));
    // Adding to the cart, then completing the sale up to the receipt dialog.
    await page.evaluate(() => { posProductSelect.selectedIndex = 1; });
    const added = await step(page, click('#posAddBtn'), '#posCartBody', 'posCart.length === 1');
    add('pos add', added.all);
    add('pos add longest', added.longest);
    const completed = await step(page, click('#posCompleteBtn'), '#receiptModal', shown('receiptModal'));
    add('pos complete', completed.all);
    add('pos complete longest', completed.longest);
    await page.click('#closeReceiptModal');
    await h.sleep(200);
    // The point of sale opened again: its options are in place already.
    const reopen = await step(page, click('#openSaleModalBtn'), '#saleModal',
        `${shown('saleModal')} && posProductSelect.options.length === window.__offered('')`);
    add('pos reopen', reopen.all);
    add('pos reopen longest', reopen.longest);
    await page.click('#closeSaleModal');
    await h.sleep(200);

    // The search, alternating two terms of a fifth of the list each; a click on the section's
    // heading once the first rows are drawn, and another once three quarters of them are in.
    await page.click('.nav-btn[data-section="search"]');
    for (const term of ['blue', 'green']) {
        const expected = Math.round(shop.products / 5);
        await page.fill('#searchInput', term);
        const rows = 'searchResultsBody.children';
        const has = k => `${rows}[${k}].cells[1].textContent.toLowerCase().includes('${term}')`;
        // The section is watched, not the body: a search that replaces most rows shows another table.
        const r = await stepWithClick(page, click('#searchBtn'), '#sectionSearch',
            `${rows}.length === ${expected} && ${has(0)} && ${has(expected - 1)}`, '#sectionSearch h2',
            `${rows}.length > 0 && ${has(0)}`, [`${rows}.length >= ${Math.ceil(expected * 3 / 4)} && ${has(0)}`]);
        add('search first', r.first);
        add('search all', r.all);
        add('search longest', r.longest);
        add('search click', r.click);
        add('search late click', r.later[0].wait);
        add('search late click rows', r.later[0].rows);
        await h.sleep(200);
    }

    // The script heap with the lists the page holds, and what of it goes with them and with what
    // was made of them (the picker's entries, the search's rows), as when another company signs in.
    const heap = await heapMB();
    await page.evaluate(() => clearTenantData());
    add('heap', heap);
    add('heap held', heap - await heapMB());
}

// Ten sales in a row as a cashier makes them, each from "+ New Sale" to the receipt dialog.
async function sequence(page, shop) {
    await timeLoad(page, shop.account);
    await page.waitForFunction(n => document.getElementById('totalProducts').textContent === String(n), shop.products);
    await page.click('.nav-btn[data-section="sales"]');
    await h.sleep(300);
    const times = [];
    let longest = 0;
    for (let i = 0; i < SEQUENCE_SALES; i++) {
        const r = await page.evaluate(() => new Promise(resolve => {
            const t0 = performance.now();
            const frame = () => new Promise(res => requestAnimationFrame(() => setTimeout(res, 0)));
            const until = async cond => { while (!cond()) await new Promise(res => setTimeout(res, 2)); };
            (async () => {
                openSaleModalBtn.click();
                await until(() => saleModalShown() && posProductSelect.options.length === window.__offered(''));
                posSearch.value = 'mug 1';
                posSearch.dispatchEvent(new Event('input'));
                await until(() => posProductSelect.options.length === window.__offered('mug 1'));
                posProductSelect.selectedIndex = 1;
                posAddBtn.click();
                await until(() => posCart.length === 1);
                posCompleteBtn.click();
                await until(() => receiptModal.style.display === 'flex');
                await frame();
                const end = performance.now();
                const longestTask = window.__longestTask(t0, end);
                closeReceipt();
                resolve({ ms: end - t0, longest: longestTask });
            })();
        }));
        times.push(r.ms);
        longest = Math.max(longest, r.longest);
        await h.sleep(200);
    }
    return { times, longest };
}

const median = list => {
    const s = [...list].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const LABELS = [
    ['load', 'page load with a stored token, until the dashboard is drawn'],
    ['load long tasks', 'tasks over 50 ms from the load\'s start to the dashboard drawn'],
    ['load clicks', 'clicks pressed from the load event until the dashboard was drawn'],
    ['load click', 'the slowest of those clicks: wait before handled'],
    ['dashboard', 'Dashboard press'],
    ['products', 'Products press'],
    ['sales', 'Sales press'],
    ['pos open', 'point of sale opens, picker filled (first opening after the load)'],
    ['pos open click', 'a click while the picker is filled: wait before handled'],
    ['pos key narrowing', 'filter keystroke narrowing, slowest of "b" … "blue"'],
    ['pos key widening', 'filter keystroke widening, slowest of "blu" … ""'],
    ['pos key narrowing observed', 'the same narrowing, the picker\'s subtree watched by an observer'],
    ['pos key widening observed', 'the same widening, watched by an observer'],
    ['select one removed', 'the browser alone: one option out of the full picker (style and layout)'],
    ['select one added', 'the browser alone: one option back into the full picker'],
    ['content visibility change', 'the browser alone: one element of the page skipped by content-visibility, the picker full'],
    ['pos add', 'adding to the cart'],
    ['pos complete', 'Complete pressed → receipt dialog'],
    ['pos reopen', 'point of sale opened again after the sale, picker filled'],
    ['search first', 'search (a fifth matches), first rows drawn'],
    ['search all', 'search (a fifth matches), every row drawn'],
    ['search click', 'a click while the search draws: wait before handled'],
    ['search late click', 'a click once three quarters of the rows are in: wait before handled'],
    ['search late click rows', 'rows in place when that click was handled'],
    ['heap', 'script heap after a full collection, the search done, MB'],
    ['heap held', 'of which the lists held and what was made of them, MB'],
];
const LONGEST = [
    ['load longest', 'page load, from its start to the dashboard drawn'],
    ['load click', 'page load: the wait of a click during it'],
    ['dashboard longest', 'Dashboard press'], ['products longest', 'Products press'], ['sales longest', 'Sales press'],
    ['pos open longest', 'point of sale opening'], ['pos key longest', 'filter keystrokes'],
    ['pos key longest observed', 'filter keystrokes, watched by an observer'], ['pos add longest', 'adding to the cart'],
    ['pos complete longest', 'completing the sale, reloads and receipt'], ['pos reopen longest', 'opening again'],
    ['search longest', 'search'],
    ['search late click', 'search: the wait of the click once three quarters of the rows are in'],
];

// The steps are evaluated in the page from strings, which the pages' policy refuses.
const seeded = await seededShops();
const env = await h.start({ bypassCSP: true, fromDb: seeded.db });
try {
    for (const [i, shop] of SHOPS.entries()) {
        const { email, password } = seeded.accounts[i];
        shop.account = await h.login(email, password);
    }
    const page = await env.newPage();
    await page.addInitScript(instrument);
    await armPresses(page);
    await timeLoad(page, SHOPS[0].account);
    Object.assign(loadPressAt, await page.$eval('#dashboardTitle', el => {
        const r = el.getBoundingClientRect();
        return { x: r.left + 5, y: r.top + 5 };
    }));
    const results = SHOPS.map(() => ({}));
    for (let r = 0; r < RUNS; r++) {
        for (let i = 0; i < SHOPS.length; i++) await turn(page, SHOPS[i], results[i]);
        console.error(`run ${r + 1} of ${RUNS}`);
    }
    const sequences = [];
    for (const shop of SHOPS) sequences.push(await sequence(page, shop));

    const names = SHOPS.map(s => `${s.products.toLocaleString('en-US')} / ${s.receipts.toLocaleString('en-US')}`);
    const last = results.length - 1;
    console.log(`median of ${RUNS} runs, milliseconds unless said; shops as products / receipts of 1 to 5 lines`);
    console.log(`| step | ${names.join(' | ')} | ratio |`);
    console.log(`| --- | ${names.map(() => '---:').join(' | ')} | ---: |`);
    for (const [key, label] of LABELS) {
        const cells = results.map(r => median(r[key]).toFixed(1));
        console.log(`| ${label} | ${cells.join(' | ')} | ${(median(results[last][key]) / median(results[0][key])).toFixed(1)}× |`);
    }
    const seq = sequences.map(s => median(s.times).toFixed(1));
    console.log(`| one sale, "+ New Sale" to the receipt dialog, median of ${SEQUENCE_SALES} in a row | ${seq.join(' | ')} | `
        + `${(median(sequences[last].times) / median(sequences[0].times)).toFixed(1)}× |`);
    console.log(`| the same, first / last of the ${SEQUENCE_SALES} | ${sequences.map(s => `${s.times[0].toFixed(0)} / ${s.times[s.times.length - 1].toFixed(0)}`).join(' | ')} | |`);
    console.log('');
    console.log('longest main-thread task during the step (last row: a wait), the largest of all runs, milliseconds');
    console.log(`| step | ${names.join(' | ')} |`);
    console.log(`| --- | ${names.map(() => '---:').join(' | ')} |`);
    for (const [key, label] of LONGEST) {
        console.log(`| ${label} | ${results.map(r => Math.max(...r[key]).toFixed(0)).join(' | ')} |`);
    }
    console.log(`| ${SEQUENCE_SALES} sales in a row | ${sequences.map(s => s.longest.toFixed(0)).join(' | ')} |`);
    console.log('');
    // Each keystroke is to be quick in every run, not in most.
    console.log('the filter keystrokes, the slowest of all runs, milliseconds');
    console.log(`| step | ${names.join(' | ')} |`);
    console.log(`| --- | ${names.map(() => '---:').join(' | ')} |`);
    for (const [key, label] of LABELS.filter(([key]) => key.startsWith('pos key'))) {
        console.log(`| ${label} | ${results.map(r => Math.max(...r[key]).toFixed(1)).join(' | ')} |`);
    }
} finally {
    await env.stop();
}
