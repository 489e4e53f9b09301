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

// Clicks the products table's download button and waits until `folder` holds `count` CSV files.
async function exportProducts(env, folder, count) {
    await env.run(`document.querySelector('.nav-btn[data-section="products"]').click();`);
    await d.waitFor(() => env.run("return document.querySelectorAll('#allProductsBody tr').length === 1"),
        'the products table');
    await env.clickOn(`#sectionProducts button[onclick="downloadCSV('productsTable', 'products')"]`);
    const csv = () => fs.readdirSync(folder).filter(name => name.endsWith('.csv')).sort();
    await d.waitFor(() => csv().length === count, `${count} files in ${folder}`);
    // The notice of the download shows above the page and moves it down: the next click is
    // placed once it is there.
    await d.waitFor(async () => env.display.size(env.main).height > await env.run('return innerHeight'),
        'the notice of the download');
    return csv();
}

describe('downloads', () => {
    let env;

    before(async () => {
        env = await d.start();
        await d.signIn(env, await seedAccount(), 1);
    });
    after(async () => { if (env) await env.stop(); });

    test('two exports of one table on one day: two files in the download folder, neither overwritten', async () => {
        const folder = env.client.downloads;
        assert.deepEqual(await exportProducts(env, folder, 1), [`products-${today()}.csv`]);
        const first = path.join(folder, `products-${today()}.csv`);
        fs.appendFileSync(first, '\nmarked');
        assert.deepEqual(await exportProducts(env, folder, 2),
            [`products-${today()} (1).csv`, `products-${today()}.csv`]);
        assert.match(fs.readFileSync(first, 'utf8'), /\nmarked$/, 'the first file is as it was');
        await d.waitFor(() => fs.readFileSync(path.join(folder, `products-${today()} (1).csv`), 'utf8')
            .includes('"MLK-1"'), 'the second file written');
        // The notice above the page says where the file went.
        await env.display.screenshot(env.main, 'download-notice');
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
        assert.deepEqual(await exportProducts(env, env.client.home, 1), [`products-${today()}.csv`]);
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
