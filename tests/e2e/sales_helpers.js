// Print-window helpers of the sales, point-of-sale and printing browser tests (the helpers all
// browser tests share are in harness.js).

'use strict';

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

module.exports = {
    capturePrintWindows, printWindows, renderPrintDocument,
};
