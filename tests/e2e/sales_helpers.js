// Helpers of the sales, point-of-sale, printing and admin browser tests, on top of harness.js.

'use strict';

const assert = require('node:assert/strict');
const h = require('./harness');

// Replaces window.open in every document of the page by a stand-in that records the address,
// target, features and the document written into it (window.__printWindows), so that the print
// windows can be checked without a real print dialog.
async function capturePrintWindows(page) {
    await page.addInitScript(() => {
        window.__printWindows = [];
        window.open = (url, target, features) => {
            const rec = { url, target, features, html: '', closed: false };
            window.__printWindows.push(rec);
            return { document: { write: html => { rec.html += html; }, close: () => { rec.closed = true; } } };
        };
    });
}

async function printWindows(page) {
    return page.evaluate(() => window.__printWindows);
}

// Renders a captured print document in a tab of its own (its own scripts are not run) and
// returns that tab.
async function renderPrintDocument(env, html) {
    const tab = await env.context.newPage();
    await tab.setContent(html.replace(/<script>[\s\S]*?<\/script>/g, ''));
    return tab;
}

// Accepts every confirm and alert of the page and records their texts in page.dialogs.
// Set page.declineNextConfirm = true to answer the next confirm with "Cancel".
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

// Signs the user in through the auth screen and waits for the dashboard and its company name.
async function signIn(page, account, productCount) {
    await h.loginThroughUI(page, account.email, account.password);
    await h.waitForDashboard(page, productCount);
}

async function openSection(page, key) {
    await page.click(`.nav-btn[data-section="${key}"]`);
}

// Rows of a table body as lists of cell texts.
async function tableRows(page, bodySelector) {
    return page.$$eval(`${bodySelector} tr`, rows => rows.map(r => Array.from(r.cells).map(c => c.innerText.trim())));
}

function expectNoErrors(page) {
    assert.deepEqual(page.errors, [], 'script errors on the page');
}

module.exports = {
    capturePrintWindows, printWindows, renderPrintDocument, recordDialogs, signIn, openSection, tableRows,
    expectNoErrors,
};
