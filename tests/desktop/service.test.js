// The real client and the service: CSV downloads that never overwrite a file, and a hosted
// address that does not answer at start, then does, with F5 and Ctrl+R.

'use strict';

const { describe, before, after, test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./desktop_harness');

const { assert, h } = d;
const today = () => new Date().toISOString().slice(0, 10);

async function seedAccount() {
    const account = await h.registerCompany();
    await h.seedProducts(account.token, [
        { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 5, price: 2 },
    ]);
    return account;
}

const EXPORT = '#sectionProducts button[data-action="download-csv"][data-table="productsTable"]';
// The lower right corner of the main window (1200 by 800), where the downloads' notice shows.
const NOTICE_CORNER = '700x120+500+680';

async function showProducts(env) {
    await env.run(`document.querySelector('.nav-btn[data-section="products"]').click();`);
    await d.waitFor(() => env.run("return document.querySelectorAll('#allProductsBody tr').length === 1"),
        'the products table');
}

// Clicks the main window at `at` and waits until `folder` holds `count` CSV files; resolves to
// their names.
async function exportAt(env, at, folder, count) {
    env.display.click(env.main, at.x, at.y);
    const csv = () => fs.readdirSync(folder).filter(name => name.endsWith('.csv')).sort();
    await d.waitFor(() => csv().length === count, `${count} files in ${folder}`);
    return csv();
}

describe('downloads', () => {
    let env;

    before(async () => {
        env = await d.start();
        await d.signIn(env, await seedAccount(), 1);
    });
    after(async () => { if (env) await env.stop(); });

    test('two exports of one table on one day: two files in the download folder, neither overwritten; '
        + 'the notice moves nothing under the pointer', async () => {
        const folder = env.client.downloads;
        await showProducts(env);
        const at = await env.centreOf(EXPORT);
        const before = await env.display.screenshot(env.main, 'before-download');
        assert.deepEqual(await exportAt(env, at, folder, 1), [`products-${today()}.csv`]);
        // The notice says where the file went, over the page's corner: the page keeps the whole
        // window and its button stays where the pointer is.
        await env.display.screenshot(env.main, 'download-notice', { unlike: before, within: NOTICE_CORNER });
        assert.equal(await env.run('return innerHeight'), env.display.size(env.main).height);
        assert.deepEqual(await env.run(`const r = document.querySelector(${JSON.stringify(EXPORT)})
            .getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`), at);
        const first = path.join(folder, `products-${today()}.csv`);
        fs.appendFileSync(first, '\nmarked');
        // The second click goes where the first went.
        assert.deepEqual(await exportAt(env, at, folder, 2),
            [`products-${today()} (1).csv`, `products-${today()}.csv`]);
        assert.match(fs.readFileSync(first, 'utf8'), /\nmarked$/, 'the first file is as it was');
        await d.waitFor(() => fs.readFileSync(path.join(folder, `products-${today()} (1).csv`), 'utf8')
            .includes('"MLK-1"'), 'the second file written');
        assert.deepEqual(fs.readdirSync(env.client.home).filter(name => name.endsWith('.csv')), []);
    });
});

describe('a hosted address that does not answer', () => {
    let env;

    before(async () => { env = await d.start({ serviceDown: true, downloads: false }); });
    after(async () => { if (env) await env.stop(); });

    test('the unreachable page, then the landing page once the service answers, untouched', async () => {
        const down = await env.display.screenshot(env.main, 'service-down');
        await d.sleep(2500);  // at least one attempt of its own has failed meanwhile
        const account = await seedAccount();
        await env.startService();
        const title = await d.waitFor(() => env.run('return document.title', 2).catch(() => null),
            'the landing page', 40);
        assert.equal(title, 'KORVANTE SALES AND INVENTORY SYSTEMS');
        assert.equal(await env.run("return getComputedStyle(document.getElementById('landingScreen')).display"),
            'block');
        await env.display.screenshot(env.main, 'service-back', { unlike: down });

        // Without a download folder, downloads go to the home folder.
        await d.signIn(env, account, 1);
        await showProducts(env);
        assert.deepEqual(await exportAt(env, await env.centreOf(EXPORT), env.client.home, 1),
            [`products-${today()}.csv`]);
    });

    test('F5 and Ctrl+R load the page again', async () => {
        for (const key of ['F5', 'ctrl+r']) {
            await env.run(`window.__mark = ${JSON.stringify(key)};`);
            env.display.keys(env.main, key);
            await d.waitFor(() => env.run('return window.__mark === undefined', 2).catch(() => false),
                `a new page after ${key}`);
        }
    });
});
