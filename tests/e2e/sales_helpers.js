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
            // steps: the order of the write, the load handler and the close; a handler set
            // before the write would be dropped with the document the write replaces.
            const rec = { url, target, features, html: '', closed: false, steps: [] };
            window.__printWindows.push(rec);
            return {
                document: {
                    write: html => { rec.html += html; rec.steps.push('write'); },
                    close: () => { rec.closed = true; rec.steps.push('close'); },
                },
                set onload(handler) { if (typeof handler === 'function') rec.steps.push('onload'); },
            };
        };
    });
}

async function printWindows(page) {
    return page.evaluate(() => window.__printWindows);
}

// Renders a captured print document in a tab of its own and returns that tab.
async function renderPrintDocument(env, html) {
    const tab = await env.context.newPage();
    await tab.setContent(html);
    return tab;
}

// Opens the point of sale from the Sales section and waits until it shows.
async function openPointOfSale(page) {
    await page.click('.nav-btn[data-section="sales"]');
    await page.click('#openSaleModalBtn');
    await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
}

// Puts every product the picker offers into the cart, in the picker's order: qty(i) units of the
// i-th (one each by default).
async function addEveryOffered(page, qty = () => 1) {
    const values = await page.$$eval('#posProductSelect option', os => os.map(o => o.value).filter(Boolean));
    for (const [i, value] of values.entries()) {
        await page.selectOption('#posProductSelect', value);
        await page.fill('#posQty', String(qty(i)));
        await page.click('#posAddBtn');
    }
}

module.exports = {
    capturePrintWindows, printWindows, renderPrintDocument, openPointOfSale, addEveryOffered,
};
