// The printouts on paper: the receipt's own print window printed to PDF at the page size its
// style asks for (80 mm roll paper, about 72 mm of it printable) and the table printout on A4,
// with long names, addresses and twelve-digit amounts. The PDFs are measured with poppler's
// pdfinfo and pdftotext, and turned into PNGs next to the screenshots for a look.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const PT_PER_MM = 72 / 25.4;

// Pages of a PDF as { width, height } in points, with the words on each and their boxes.
function pdfPages(file) {
    const xml = execFileSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
    return xml.split('<page ').slice(1).map(chunk => {
        const [, width, height] = chunk.match(/^width="([\d.]+)" height="([\d.]+)"/);
        const words = [...chunk.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)]
            .map(([, xMin, yMin, xMax, yMax, text]) => ({ xMin: Number(xMin), yMin: Number(yMin), xMax: Number(xMax),
                yMax: Number(yMax), text }));
        return { width: Number(width), height: Number(height), words };
    });
}

// Prints the page as its own style asks (no size given here), keeps the PDF and a PNG of its
// first page in the screenshots folder, and resolves to its pages.
async function printToPdf(tab, name) {
    const file = h.screenshotPath(name).replace(/\.png$/, '.pdf');
    await tab.pdf({ path: file, preferCSSPageSize: true, printBackground: true });
    execFileSync('pdftoppm', ['-png', '-r', '110', '-f', '1', '-l', '1', '-singlefile', file,
        file.replace(/\.pdf$/, '')]);
    return pdfPages(file);
}

// The words that stand outside [left, right] (points, with half a point of slack).
function wordsOutside(page, left, right) {
    return page.words.filter(w => w.xMin < left - 0.5 || w.xMax > right + 0.5)
        .map(w => `${w.text} ${w.xMin.toFixed(1)}-${w.xMax.toFixed(1)}`);
}

describe('printouts on paper', () => {
    let env;
    let account;
    let page;

    before(async () => {
        env = await h.start();
        // The print dialog would hold the window; the print windows stay open to be printed here.
        await env.context.addInitScript(() => {
            window.print = () => { window.__printed = (window.__printed || 0) + 1; };
            window.close = () => {};
        });
        account = await h.registerCompany({
            companyName: 'Adaeze & Sons Superstores Nigeria Limited',
            address: '12 Broad Street, off Marina Road, Lagos Island, Lagos',
            phone: '+234 803 000 0000',
            companyEmail: 'accounts.receivable@adaeze-and-sons-superstores.example',
            username: 'oluwaseunadebayo',
        });
        await h.seedProducts(account.token, [
            { name: 'Generator 7.5kVA silent, remote start, with wheels', sku: 'GEN-7500-SILENT-RS', category: 'Power',
                quantity: 1000, price: 24359761 },
            { name: 'Tea', sku: 'T-1', category: 'Food', quantity: 50, price: 1.15 },
        ]);
        page = await env.newPage();
        await h.signIn(page, account, 2);
    });
    after(async () => { if (env) await env.stop(); });

    test('the receipt prints on one 80 mm page, every word inside the printable 72 mm', async () => {
        await h.openSection(page, 'sales');
        await page.click('#openSaleModalBtn');
        await page.waitForFunction(() => document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true }));
        const options = await page.$$eval('#posProductSelect option', os => os.map(o => o.value).filter(Boolean));
        for (const [value, qty] of [[options[0], 7], [options[1], 100]]) {
            await page.selectOption('#posProductSelect', value);
            await page.fill('#posQty', String(qty));
            await page.click('#posAddBtn');
        }
        await page.fill('#posCash', '2500000000');
        await page.fill('#saleCustomer', 'Chukwuemeka Oluwaseun Abubakar-Babangida');
        await page.fill('#saleNotes', 'Deliver to the warehouse at gate 4 before noon');
        const answered = page.waitForResponse(r => r.url().endsWith('/api/sales/batch'));
        await page.click('#posCompleteBtn');
        const sale = await (await answered).json();
        await page.waitForFunction(() => document.getElementById('receiptModal').style.display === 'flex');

        const [popup] = await Promise.all([page.waitForEvent('popup'),
            page.click('#receiptContent .receipt-actions .btn-primary')]);
        await popup.waitForFunction(() => window.__printed === 1);
        assert.equal(await popup.title(), `Receipt ${sale.receiptNo}`);

        // In the page: the receipt is the printable width less half a millimetre a side for the
        // glyphs' edges, and no text runs past it (the item
        // name alone gives way, cut short with an ellipsis inside its own column).
        await popup.emulateMedia({ media: 'print' });
        const layout = await popup.evaluate(() => {
            const receipt = document.querySelector('.thermal').getBoundingClientRect();
            const over = [...document.querySelectorAll('.thermal *')].filter(el => {
                const r = el.getBoundingClientRect();
                return r.left < receipt.left - 0.5 || r.right > receipt.right + 0.5
                    || (!el.classList.contains('th-name') && el.scrollWidth > el.clientWidth + 0.5);
            }).map(el => `${el.className}: ${el.textContent}`);
            const receiptNo = [...document.querySelectorAll('.th-row')]
                .find(row => row.firstElementChild.textContent === 'Receipt No').lastElementChild;
            return { width: receipt.width, over, receiptNo: receiptNo.textContent,
                receiptNoFits: receiptNo.scrollWidth <= receiptNo.clientWidth };
        });
        assert.ok(Math.abs(layout.width - 71 * 96 / 25.4) < 1, `receipt ${layout.width}px wide`);
        assert.deepEqual(layout.over, []);
        assert.equal(layout.receiptNo, sale.receiptNo);
        assert.ok(layout.receiptNoFits);

        // On paper: one page of 80 mm, the words within the middle 72 mm, the number whole.
        const pages = await printToPdf(popup, 'receipt-80mm');
        assert.equal(pages.length, 1, 'the receipt spills onto a second page');
        const [paper] = pages;
        assert.ok(Math.abs(paper.width / PT_PER_MM - 80) < 0.5, `page ${paper.width / PT_PER_MM} mm wide`);
        const margin = (paper.width - 72 * PT_PER_MM) / 2;
        assert.deepEqual(wordsOutside(paper, margin, paper.width - margin), []);
        const words = paper.words.map(w => w.text);
        assert.ok(words.includes(sale.receiptNo), words.join(' '));
        for (const amount of ['2,435,976,100', '2,435,976,108.05', '2,500,000,000', '64,023,891.95']) {
            assert.ok(words.includes(amount), `${amount} missing or cut: ${words.join(' ')}`);
        }
        // The receipt's lines in their order, from the store's name to the return policy.
        const lineTops = ['Adaeze', 'SALE', 'Receipt', 'Date', 'Cashier', 'Customer', 'ITEM', 'Subtotal', 'TOTAL',
            'Cash', 'Change', 'Note', 'THANK', 'RETURN'].map(label => {
            const word = paper.words.find(w => w.text === label);
            assert.ok(word, `no line ${label}`);
            return word.yMin;
        });
        assert.deepEqual(lineTops, [...lineTops].sort((a, b) => a - b));
        // The paper ends after the last line and the receipt's 4 mm below it, within 5 mm.
        const feed = paper.height / PT_PER_MM - Math.max(...paper.words.map(w => w.yMax)) / PT_PER_MM - 4;
        assert.ok(feed >= 0 && feed <= 5, `${feed.toFixed(1)} mm of paper after the receipt`);
        await popup.close();
        await page.click('#closeReceiptModal');
        h.expectNoErrors(page);
    });

    test('the table printout keeps within A4 with long values, even a word wider than the paper', async () => {
        // One customer name of 120 letters without a break: the table is squeezed to the paper.
        const [tea] = (await h.api('GET', '/products', { token: account.token })).data;
        await h.seedSale(account.token, [{ productId: tea._id, quantitySold: 1 }],
            { customerName: 'Abubakar'.repeat(15), amountPaid: 2 });
        await h.openSection(page, 'sales');
        await page.waitForFunction(() => document.querySelectorAll('#salesBody tr').length === 3);
        const [popup] = await Promise.all([page.waitForEvent('popup'),
            page.click('#sectionSales button:has-text("Print")')]);
        await popup.waitForFunction(() => window.__printed === 1);
        const pages = await printToPdf(popup, 'sales-table-a4');
        assert.ok(pages.length >= 1);
        for (const paper of pages) {
            assert.ok(Math.abs(paper.width / PT_PER_MM - 210) < 0.5, `page ${paper.width / PT_PER_MM} mm wide`);
            assert.deepEqual(wordsOutside(paper, 12 * PT_PER_MM, paper.width - 12 * PT_PER_MM), []);
        }
        const words = pages.flatMap(p => p.words.map(w => w.text));
        assert.ok(words.includes('Sales') && words.includes('History'));
        assert.ok(words.includes('₦2,435,976,100'), words.join(' '));
        await popup.close();
        h.expectNoErrors(page);
    });
});

