// Windows that the pages open in the real client: the legal pages from their links, the three
// print windows with their print dialogs and what they print, what a print window may call, the
// pages' alert and confirm dialogs, Ctrl+W, and the end of the program when the main window
// closes while others are open.

'use strict';

const { describe, before, after, afterEach, test } = require('node:test');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./desktop_harness');

const { assert, h } = d;

// The first page of a PDF: its count of pages and its size in millimetres.
function pdfPage(pdf) {
    const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
    const [, width, height] = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(info);
    const mm = pt => Number(pt) * 25.4 / 72;
    return { pages: Number(/Pages:\s+(\d+)/.exec(info)[1]), width: mm(width), height: mm(height) };
}

// The box around all ink on the first page of a PDF, in millimetres from its top left corner;
// the page is kept as `name`.png among the screenshots.
function inkBox(pdf, name) {
    const base = path.join(d.SCREENSHOT_DIR, name);
    execFileSync('pdftoppm', ['-png', '-r', '254', '-f', '1', '-singlefile', pdf, base]);  // 10 px a mm
    const [w, hh, x, y] = execFileSync('convert', [`${base}.png`, '-format', '%@', 'info:'],
        { encoding: 'utf8' }).match(/\d+/g).map(Number);
    return { left: x / 10, top: y / 10, right: (x + w) / 10, bottom: (y + hh) / 10 };
}

describe('windows opened by the pages', () => {
    let env;
    let account;
    let milk;
    let bread;

    before(async () => {
        env = await d.start();
        // 28 letters that take one line on paper and two on screen.
        account = await h.registerCompany({ companyName: 'Adaeze Sons Superstores Ltd.' });
        [milk, bread] = await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 50, price: 2.5 },
            { name: 'Bread', sku: 'BRD-1', category: 'Bakery', quantity: 10, price: 1 },
        ]);
        await h.seedSale(account.token, [{ productId: milk._id, quantitySold: 2 }], { amountPaid: 100 });
        await d.waitFor(() => env.run("return document.readyState === 'complete'"), 'the landing page');
    });
    after(async () => { if (env) await env.stop(); });

    // Waits for the print dialog, looks at it, and cancels it.
    async function cancelPrintDialog(name) {
        const dialog = await d.printDialog(env);
        await env.display.screenshot(dialog, name);
        env.display.keys(dialog, 'Escape');
        await d.waitFor(() => !env.display.windows('^Print$').some(env.display.isDialog), 'the print dialog to close');
    }

    // A receipt's print: one page 80 mm wide that ends within 5 mm after the receipt (its last
    // ink and the 4 mm of paper it leaves below that), all its ink within the central 72 mm that
    // a roll printer prints. The receipt is 71 mm wide: the pixel that anti-aliasing adds at a
    // glyph's edge stays inside.
    function checkReceiptPrint(pdf, name, t) {
        const page = pdfPage(pdf);
        const ink = inkBox(pdf, name);
        const feed = page.height - ink.bottom - 4;
        t.diagnostic(`${name}: page ${page.width.toFixed(1)} x ${page.height.toFixed(1)} mm; `
            + `ink x ${ink.left}-${ink.right} mm, y ${ink.top}-${ink.bottom} mm`);
        assert.equal(page.pages, 1);
        assert.ok(Math.abs(page.width - 80) < 0.5, `page width ${page.width} mm`);
        assert.ok(feed >= 0 && feed <= 5, `page ${page.height} mm for ink down to ${ink.bottom} mm`);
        assert.ok(ink.left >= 4 && ink.right <= 76, `ink from ${ink.left} to ${ink.right} mm`);
    }

    // After each subtest, whatever it left open, however it ended: dialogs answered with Escape,
    // page windows closed, the receipt dialog shut; so that one failure stays its own.
    afterEach(async () => {
        if (env.client.exitCode() !== null) return;
        const others = () => env.display.windows('.').filter(id => id !== env.main);
        for (const dialog of others().filter(env.display.isDialog)) {
            try { env.display.keys(dialog, 'Escape'); } catch (err) { /* gone meanwhile */ }
        }
        await d.waitFor(() => !others().some(env.display.isDialog), 'the dialogs to close');
        await env.run(`if (window.__opened && !window.__opened.closed) window.__opened.close();
            document.getElementById('printProbe')?.remove();
            closeReceipt();`);
        for (const win of others()) {
            try { env.display.close(win); } catch (err) { /* gone meanwhile */ }
        }
        await d.waitFor(() => others().length === 0, 'the page windows to close');
    });

    test('a page prints on the paper that its @page rules settle on, a CSS millimetre to the millimetre', async t => {
        await env.run(`
            const button = document.createElement('button');
            button.id = 'printProbe';
            button.style = 'position: fixed; left: 10px; top: 10px; width: 200px; height: 60px; z-index: 9999';
            button.onclick = () => {
                const w = window.open('', '_blank', 'width=420,height=700');
                w.document.write('<!DOCTYPE html><title>Probe</title><style>@page { size: A4; margin: 0 } '
                    + 'body { margin: 0 } div { width: 72mm; height: 50mm; margin: 10mm auto 0; '
                    + 'background: #000; color: #fff }</style><style>@page { size: 80mm 120mm }</style>'
                    + '<div>Paper probe</div>');
                // As the pages print: the opener, since their policy runs no inline script.
                w.onload = () => w.print();
                w.document.close();
            };
            document.body.appendChild(button);`);
        await env.clickOn('#printProbe');
        const pdf = await d.printToFile(env, await d.printDialog(env), 'Probe.pdf', 'print-dialog');
        const page = pdfPage(pdf);
        const ink = inkBox(pdf, 'probe-pdf');
        t.diagnostic(`probe: page ${page.width} x ${page.height} mm, ink ${JSON.stringify(ink)}`);
        assert.ok(Math.abs(page.width - 80) < 0.5 && Math.abs(page.height - 120) < 0.5,
            `${page.width} x ${page.height} mm`);
        const expected = { left: 4, top: 10, right: 76, bottom: 60 };
        for (const side of Object.keys(expected)) {
            assert.ok(Math.abs(ink[side] - expected[side]) <= 0.3, `ink ${JSON.stringify(ink)}`);
        }
        assert.match(execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }), /Paper probe/);
        const probe = await d.otherWindow(env, '^Probe$', 'the probe window');
        await env.run("window.__opened.close(); document.getElementById('printProbe').remove();");
        await d.waitFor(() => !env.display.windows('.').includes(probe), 'the probe window to close');
    });

    test('only the top frame holds the invoke key: a frame\'s own call is refused', async () => {
        const answers = await env.run(`
            const frame = document.createElement('iframe');
            // A frame of the page's own (the pages themselves forbid being framed).
            frame.srcdoc = '<p>frame</p>';
            await new Promise(resolve => { frame.onload = resolve; document.body.appendChild(frame); });
            const inner = frame.contentWindow;
            const posted = await inner.webkit.messageHandlers.shellInvoke.postMessage(
                { command: 'plugin:window|title', args: '{}', key: '', callback: 1 });
            frame.remove();
            return [typeof inner.__SHELL__, JSON.parse(posted).error];`);
        assert.deepEqual(answers, ['undefined', 'Invalid invoke key']);
    });

    test('a legal-page link opens a window titled with its page; closing it leaves the main window', async () => {
        for (const link of ['privacy-policy.html', 'terms.html']) {
            const expected = /<title>([^<]*)<\/title>/.exec(fs.readFileSync(
                path.join(__dirname, '..', '..', 'web', link), 'utf8'))[1];
            await env.clickOn(`#landingScreen a[href="${link}"]`);
            const win = await d.otherWindow(env, '.', `the window of ${link}`);
            await d.waitFor(() => env.display.name(win) === expected, `the title "${expected}"`);
            await env.display.screenshot(win, `legal-${path.basename(link, '.html')}`);
            if (link === 'terms.html') env.display.keys(win, 'ctrl+w');
            else env.display.close(win);
            await d.waitFor(() => !env.display.windows('.').includes(win), `${link} to close`);
            assert.equal(env.client.exitCode(), null, 'the client still runs');
            assert.deepEqual(env.display.windows('.'), [env.main]);
        }
    });

    test('Ctrl+W leaves the main window open: its page gets the key', async () => {
        await env.run(`window.__keys = [];
            addEventListener('keydown', e => { if (e.ctrlKey) window.__keys.push(e.key); });`);
        env.display.keys(env.main, 'ctrl+w');
        await d.waitFor(() => env.run("return window.__keys.includes('w')"), 'the page to get Ctrl+W');
        assert.deepEqual(env.display.windows('.'), [env.main]);
        assert.equal(env.client.exitCode(), null);
    });

    test('point of sale receipt: a 420x800 window with the receipt, its print dialog, a file on the receipt\'s paper', async t => {
        await d.signIn(env, account, 2);
        await env.run(`
            document.querySelector('.nav-btn[data-section="sales"]').click();
            document.getElementById('openSaleModalBtn').click();`);
        await d.waitFor(() => env.run(`return document.querySelector('#saleModal h2').checkVisibility({ visibilityProperty: true })
            && !!document.querySelector('#posProductSelect option[value=${JSON.stringify(milk._id)}]');`), 'the point of sale');
        await env.run(`
            document.getElementById('posProductSelect').value = ${JSON.stringify(milk._id)};
            document.getElementById('posQty').value = '3';
            document.getElementById('posAddBtn').click();
            const cash = document.getElementById('posCash');
            cash.value = '10';
            cash.dispatchEvent(new Event('input'));
            document.getElementById('posCompleteBtn').click();`);
        await d.waitFor(() => env.run("return document.getElementById('receiptModal').style.display === 'flex'"),
            'the receipt of the sale');
        const receiptNo = await env.run('return lastReceiptData.receiptNo');
        assert.match(receiptNo, /^REC-\d+$/);
        await env.clickOn('#receiptContent .receipt-actions .btn-primary');

        const dialog = await d.printDialog(env);
        const win = await d.otherWindow(env, '.', 'the print window');
        assert.deepEqual(env.display.size(win), { width: 420, height: 800 });
        const pdf = await d.printToFile(env, dialog, `Receipt ${receiptNo}.pdf`);
        checkReceiptPrint(pdf, 'pos-receipt-pdf', t);
        const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
        assert.ok(text.includes(receiptNo) && text.includes('Milk'), text);

        // The window holds the receipt: its title carries the receipt number.
        await d.waitFor(() => env.display.name(win) === `Receipt ${receiptNo}`, 'the receipt title');
        await env.display.screenshot(win, 'pos-print-window');

        // Its page is no page of the shell's: every command call from it is refused.
        const answers = await env.run(`
            const w = window.__opened;
            const asked = ['plugin:window|title', 'plugin:app|version', 'anything'];
            return Promise.all(asked.map(c => w.__SHELL__.invoke(c).then(v => 'granted', e => String(e))));`);
        assert.deepEqual(answers, ['Command plugin:window|title not allowed by ACL',
            'Command plugin:app|version not allowed by ACL', 'Command anything not allowed by ACL']);

        // window.close() from its page closes it; the main window stays.
        await env.run('window.__opened.close();');
        await d.waitFor(() => !env.display.windows('.').includes(win), 'the print window to close');
        assert.equal(env.client.exitCode(), null);
        await env.run("closeReceipt();");
    });

    test('sales history receipt: a 420x700 window, its print dialog, a file on the receipt\'s paper; Ctrl+W closes it', async t => {
        const receiptNo = await d.printFromHistory(env, 2);
        const dialog = await d.printDialog(env);
        await env.display.screenshot(dialog, 'history-print-dialog');
        const win = await d.otherWindow(env, `^Receipt ${receiptNo}$`, 'the receipt window');
        assert.deepEqual(env.display.size(win), { width: 420, height: 700 });
        const pdf = await d.printToFile(env, dialog, `Receipt ${receiptNo}.pdf`);
        checkReceiptPrint(pdf, 'history-receipt-pdf', t);
        await env.display.screenshot(win, 'history-print-window');

        // An alert of its page is a dialog of its window.
        await env.run("setTimeout(() => window.__opened.alert('Paper low'));");
        const alert = await d.waitFor(() => env.display.windows(`^${d.MAIN_TITLE}$`).find(env.display.isDialog),
            'the alert');
        assert.equal(env.display.transientFor(alert), win);
        await env.display.screenshot(alert, 'receipt-alert');
        env.display.keys(alert, 'Return');
        await d.waitFor(() => !env.display.windows('.').includes(alert), 'the alert to close');

        env.display.keys(win, 'ctrl+w');
        await d.waitFor(() => !env.display.windows('.').includes(win), 'the receipt window to close');
        assert.deepEqual(env.display.windows('.'), [env.main]);
        await env.run("closeReceipt();");
    });

    test('confirm: a dialog titled with the application\'s name, modal to the main window; Cancel and OK answer it', async () => {
        await env.run(`
            window.__answers = [];
            const ask = window.confirm;
            window.confirm = text => {
                const answer = ask.call(window, text);
                window.__answers.push([text, answer]);
                return answer;
            };
            document.querySelector('.nav-btn[data-section="products"]').click();`);
        const rows = () => env.run("return Array.from(document.querySelectorAll('#allProductsBody tr'), r => r.cells[2].textContent)");
        await d.waitFor(async () => (await rows()).includes('Bread'), 'the products table');
        for (const [key, answer] of [['Escape', false], ['Return', true]]) {
            await env.clickOn(`#allProductsBody button.btn-danger[data-id="${bread._id}"]`);
            const dialog = await d.waitFor(() => env.display.windows(`^${d.MAIN_TITLE}$`).find(env.display.isDialog),
                'the confirmation');
            assert.equal(env.display.transientFor(dialog), env.main);
            assert.match(env.display.property(dialog, '_NET_WM_STATE'), /_NET_WM_STATE_MODAL/);
            await env.display.screenshot(dialog, `confirm-${answer ? 'ok' : 'cancel'}`);
            env.display.keys(dialog, key);
            await d.waitFor(() => !env.display.windows('.').includes(dialog), 'the confirmation to close');
            assert.deepEqual((await env.run('return window.__answers')).pop(), ['Delete this product?', answer]);
        }
        await d.waitFor(async () => !(await rows()).includes('Bread'), 'Bread to be deleted');
        assert.deepEqual(await rows(), ['Milk']);
    });

    test('table printout: a 900x700 window, its print dialog, then it closes itself', async () => {
        await env.run(`document.querySelector('.nav-btn[data-section="products"]').click();`);
        await env.clickOn('#sectionProducts button[data-action="print-table"][data-table="productsTable"]');
        const dialog = await d.printDialog(env);
        const win = await d.otherWindow(env, '.', 'the print window');
        assert.deepEqual(env.display.size(win), { width: 900, height: 700 });
        await cancelPrintDialog('table-print-dialog');
        await d.waitFor(() => !env.display.windows('.').includes(win), 'the table window to close itself');
    });

    test('closing the main window ends the program with 0 while a page window and its print dialog are open', async () => {
        await d.printFromHistory(env, 2);
        await d.printDialog(env);
        await d.otherWindow(env, '^Receipt ', 'the receipt window');
        env.display.close(env.main);
        assert.equal(await env.client.ended, 0);
    });
});
