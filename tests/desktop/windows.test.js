// Windows that the pages open in the real client: the legal pages from their links, the three
// print windows with their print dialogs, what a print window may call, and the end of the
// program when the main window closes while others are open.

'use strict';

const { describe, before, after, test } = require('node:test');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./desktop_harness');

const { assert, h } = d;
const CLOSE_WINDOW = process.env.KORVANTE_CLOSE_WINDOW ||
    path.resolve(__dirname, '..', '..', 'build', 'local', 'tests', 'desktop', 'close_window');

describe('windows opened by the pages', () => {
    let env;
    let account;
    let milk;

    before(async () => {
        env = await d.start();
        account = await h.registerCompany({ companyName: 'Desk & Co' });
        [milk] = await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 50, price: 2.5 },
        ]);
        await h.seedSale(account.token, [{ productId: milk._id, quantitySold: 2 }], { amountPaid: 100 });
        await d.waitFor(() => env.run("return document.readyState === 'complete'"), 'the landing page');
    });
    after(async () => { if (env) await env.stop(); });

    function closeWindow(id) {
        env.display.x(CLOSE_WINDOW, [id]);
    }

    // Waits for the print dialog, looks at it, and cancels it.
    async function cancelPrintDialog(name) {
        const dialog = await d.printDialog(env);
        await env.display.screenshot(dialog, name);
        env.display.keys(dialog, 'Escape');
        await d.waitFor(() => !env.display.windows('^Print$').some(env.display.isDialog), 'the print dialog to close');
    }

    // Opens the sales history afresh, then the last sale's receipt, and presses its Print button;
    // resolves to that receipt's number. Each step waits for the page to have drawn what the next
    // click lands on: a click on rows being redrawn, or on a receipt not shown yet, goes nowhere.
    async function printFromHistory() {
        await env.run(`
            document.getElementById('salesBody').replaceChildren();
            document.querySelector('.nav-btn[data-section="sales"]').click();`);
        await d.waitFor(() => env.run("return document.querySelectorAll('#salesBody tr').length === 2"),
            'the sales history');
        const receiptNo = await env.run("return document.querySelector('#salesBody tr:last-child td:nth-child(2)').innerText.trim()");
        await env.clickOn('#salesBody tr:last-child button');
        await d.waitFor(() => env.run(`return document.getElementById('receiptModal').style.display === 'flex'
            && document.getElementById('receiptContent').innerText.includes(${JSON.stringify(receiptNo)})`),
            'the receipt');
        await env.clickOn('#receiptContent .receipt-actions .btn-primary');
        return receiptNo;
    }

    const mm = n => n / 25.4 * 72;

    // Picks Print to File, the dialog's only printer here, and prints into its proposed
    // ~/output.pdf; resolves to that file once the dialog has gone and the file is written.
    async function printToFile(dialog) {
        const pdf = path.join(env.client.home, 'output.pdf');
        fs.rmSync(pdf, { force: true });
        await env.display.screenshot(dialog, 'print-dialog');
        env.display.click(dialog, 80, 86);
        await d.sleep(500);
        env.display.keys(dialog, 'alt+p');
        await d.waitFor(() => !env.display.windows('^Print$').some(env.display.isDialog), 'the print dialog to close');
        let last = -1;
        await d.waitFor(() => {
            const size = fs.existsSync(pdf) ? fs.statSync(pdf).size : 0;
            const settled = size > 0 && size === last;
            last = size;
            return settled;
        }, 'the printed file', 30);
        return pdf;
    }

    function pageSize(pdf) {
        const info = execFileSync('pdfinfo', [pdf], { encoding: 'utf8' });
        const [, width, height] = /Page size:\s+([\d.]+) x ([\d.]+) pts/.exec(info);
        return [Number(width), Number(height)];
    }

    test('a page prints on the paper and margins of its @page rule', async () => {
        await env.run(`
            const button = document.createElement('button');
            button.id = 'printProbe';
            button.style = 'position: fixed; left: 10px; top: 10px; width: 200px; height: 60px; z-index: 9999';
            button.onclick = () => {
                const w = window.open('', '_blank', 'width=420,height=700');
                w.document.write('<!DOCTYPE html><title>Probe</title><style>@page { size: 80mm 120mm; '
                    + 'margin: 0 } body { margin: 0 }</style><p>Paper probe</p><script>onload = () => print();<'
                    + '/script>');
                w.document.close();
            };
            document.body.appendChild(button);`);
        await env.clickOn('#printProbe');
        const pdf = await printToFile(await d.printDialog(env));
        const [width, height] = pageSize(pdf);
        assert.ok(Math.abs(width - mm(80)) < 1 && Math.abs(height - mm(120)) < 1, `${width} x ${height} pt`);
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
            closeWindow(win);
            await d.waitFor(() => !env.display.windows('.').includes(win), `${link} to close`);
            assert.equal(env.client.exitCode(), null, 'the client still runs');
            assert.deepEqual(env.display.windows('.'), [env.main]);
        }
    });

    test('point of sale receipt: a 420x800 window with the receipt, its print dialog, a file on the receipt\'s paper', async () => {
        await d.signIn(env, account, 1);
        await env.run(`
            document.querySelector('.nav-btn[data-section="sales"]').click();
            document.getElementById('openSaleModalBtn').click();`);
        await d.waitFor(() => env.run(`return !!document.querySelector(
            '#posProductSelect option[value=${JSON.stringify(milk._id)}]');`), 'the point of sale');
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
        const pdf = await printToFile(dialog);
        // The receipt's own paper where its @page rule names a valid size (the dialog's A4 where
        // it names none).
        const declared = await env.run(`
            const rules = Array.from(window.__opened.document.styleSheets).flatMap(s => Array.from(s.cssRules));
            const page = rules.find(r => r instanceof window.__opened.CSSPageRule);
            return page ? page.style.getPropertyValue('size') : '';`);
        const [width] = pageSize(pdf);
        assert.ok(Math.abs(width - (declared ? mm(80) : 595)) < 1, `page width ${width} pt (@page size "${declared}")`);
        const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
        assert.ok(text.includes(receiptNo) && text.includes('Milk'), text);
        execFileSync('pdftoppm', ['-png', '-r', '100', '-singlefile', pdf,
            path.join(d.SCREENSHOT_DIR, 'pos-receipt-pdf')]);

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

    test('sales history receipt: a 420x700 window and its print dialog', async () => {
        const receiptNo = await printFromHistory();
        await cancelPrintDialog('history-print-dialog');
        const win = await d.otherWindow(env, `^Receipt ${receiptNo}$`, 'the receipt window');
        assert.deepEqual(env.display.size(win), { width: 420, height: 700 });
        await env.display.screenshot(win, 'history-print-window');
        closeWindow(win);
        await d.waitFor(() => !env.display.windows('.').includes(win), 'the receipt window to close');
        await env.run("closeReceipt();");
    });

    test('table printout: a 900x700 window, its print dialog, then it closes itself', async () => {
        await env.run(`document.querySelector('.nav-btn[data-section="products"]').click();`);
        await env.clickOn(`#sectionProducts button[onclick="printTable('productsTable')"]`);
        const dialog = await d.printDialog(env);
        const win = await d.otherWindow(env, '.', 'the print window');
        assert.deepEqual(env.display.size(win), { width: 900, height: 700 });
        await cancelPrintDialog('table-print-dialog');
        await d.waitFor(() => !env.display.windows('.').includes(win), 'the table window to close itself');
    });

    test('closing the main window ends the program with 0 while a page window and its print dialog are open', async () => {
        await printFromHistory();
        await d.printDialog(env);
        await d.otherWindow(env, '^Receipt ', 'the receipt window');
        closeWindow(env.main);
        assert.equal(await env.client.ended, 0);
    });
});
