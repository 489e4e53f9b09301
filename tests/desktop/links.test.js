// Links and the windows pages open, in the real client under a window manager: addresses of
// other applications go to the desktop's handler, "Back to Home" in a legal page's window goes
// back to the main window, page windows carry the application's icon and open over the main
// window, the print dialog offers again what was chosen last, and the downloads' notice takes no
// click meant for the page and goes away by itself.

'use strict';

const { describe, before, after, afterEach, test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const d = require('./desktop_harness');

const { assert, h } = d;
const SCREEN = { width: 1600, height: 1000 };  // the harness's display
const PROBE_COLOUR = 'rgb(20,160,60)';

describe('links and page windows', () => {
    let env;
    let account;

    before(async () => {
        env = await d.start({ windowManager: true, schemes: ['mailto', 'tel'] });
        account = await h.registerCompany({ companyName: 'Links & Co' });
        const [milk] = await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 50, price: 2.5 },
        ]);
        await h.seedSale(account.token, [{ productId: milk._id, quantitySold: 2 }], { amountPaid: 100 });
        await d.waitFor(() => env.run("return document.readyState === 'complete'"), 'the landing page');
        // The main page is never loaded again: a mark set now must still be there at the end.
        await env.run('window.__loadedOnce = true;');
    });
    after(async () => { if (env) await env.stop(); });
    // Whatever happened, the next test starts with the main window alone and nothing of a
    // test's own on its page.
    afterEach(async () => {
        if (!env) return;
        for (const id of env.display.windows('.').filter(id => id !== env.main)) {
            try { env.display.close(id); } catch (err) { /* gone meanwhile */ }
        }
        await d.waitFor(() => env.display.windows('.').every(id => id === env.main), 'only the main window', 60);
        await env.run(`for (const id of ['openProbe', 'linkProbe', 'clickSurface', 'downloadProbe']) document.getElementById(id)?.remove();
            if (document.getElementById('receiptModal')?.style.display === 'flex') closeReceipt();`);
    });

    // A real click on a button of the main page that opens `page` in a window of its own, as the
    // landing page's links do; resolves to that window once its page has loaded.
    async function openPageWindow(page) {
        await env.run(`
            const button = document.createElement('button');
            button.id = 'openProbe';
            button.style = 'position: fixed; left: 10px; top: 10px; width: 200px; height: 60px; z-index: 9999';
            button.onclick = () => { window.open(${JSON.stringify(page)}); button.remove(); };
            document.body.appendChild(button);`);
        await env.clickOn('#openProbe');
        const win = await d.otherWindow(env, '.', `the window of ${page}`);
        await d.waitFor(() => env.run(`return window.__opened && window.__opened.document.readyState === 'complete'
            && window.__opened.location.pathname === ${JSON.stringify(`/${page}`)}`), `${page} loaded`);
        return win;
    }

    // Moves the main window's frame to `x`, `y`, and waits until it is there.
    async function moveMain(x, y) {
        env.display.x('xdotool', ['windowmove', env.main, String(x), String(y)]);
        await d.waitFor(() => {
            const frame = env.display.frame(env.main);
            return frame.x === x && frame.y === y;
        }, `the main window at ${x}, ${y}`);
    }

    // Brings `win` to the front: a click at its pixels lands in it, not in a window over it.
    const activate = win => env.display.x('xdotool', ['windowactivate', '--sync', win]);

    // A real click on the first element that `selector` finds in the page window's page.
    async function clickInPageWindow(win, selector) {
        activate(win);
        const at = await env.run(`
            const el = window.__opened.document.querySelector(${JSON.stringify(selector)});
            el.scrollIntoView({ block: 'center' });
            await new Promise(r => window.__opened.requestAnimationFrame(() => window.__opened.requestAnimationFrame(r)));
            const r = el.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
        env.display.click(win, at.x, at.y);
    }

    const mainIsAsItWas = async () => {
        assert.equal(await env.run('return window.__loadedOnce'), true, 'the main page is the one loaded first');
        assert.equal(env.display.windows(`^${d.MAIN_TITLE}$`).filter(id => !env.display.isDialog(id)).length, 1);
    };

    test('an address of another application\'s goes to the desktop\'s handler; the window stays as it was', async () => {
        const cases = [
            { where: 'main', href: 'mailto:help@links.example' },
            { where: 'main', href: 'tel:+2348000000001', target: '_blank' },
            { where: 'legal', selector: '.legal-contact-box a[href^="mailto:"]' },
            { where: 'legal', selector: '.legal-contact-box a[href^="tel:"]' },
        ];
        const legal = await openPageWindow('terms.html');
        await env.run("window.__opened.__mark = 'terms';");
        for (const c of cases) {
            const before = env.client.handedOut().length;
            let href = c.href;
            if (c.where === 'main') {
                await env.run(`
                    const a = document.createElement('a');
                    a.id = 'linkProbe';
                    a.href = ${JSON.stringify(c.href)};
                    if (${JSON.stringify(c.target || '')}) a.target = ${JSON.stringify(c.target || '')};
                    a.textContent = 'link';
                    a.style = 'position: fixed; left: 300px; top: 10px; width: 200px; height: 60px; z-index: 9999; display: block';
                    document.body.appendChild(a);`);
                activate(env.main);
                await env.clickOn('#linkProbe');
            } else {
                href = await env.run(`return window.__opened.document.querySelector(${JSON.stringify(c.selector)}).href`);
                await clickInPageWindow(legal, c.selector);
            }
            const handed = await d.waitFor(() => env.client.handedOut().length > before && env.client.handedOut(),
                `${href} at the handler`, 60);
            assert.deepEqual(handed.slice(before), [href]);
            await env.run("document.getElementById('linkProbe')?.remove();");
            await mainIsAsItWas();
            assert.deepEqual(await env.run('return [window.__opened.__mark, window.__opened.location.pathname]'),
                ['terms', '/terms.html'], `the legal window after ${href}`);
            assert.deepEqual(env.display.windows('.').sort(), [env.main, legal].sort(), `windows after ${href}`);
        }
        await env.display.screenshot(legal, 'links-legal-after-handler');
    });

    test('"Back to Home" in a legal window closes it and leaves the main window as it was', async () => {
        for (const page of ['privacy-policy.html', 'terms.html']) {
            const legal = await openPageWindow(page);
            await clickInPageWindow(legal, '.legal-nav-inner a:not(.nav-brand)');
            await d.waitFor(() => !env.display.windows('.').includes(legal), `the window of ${page} to close`);
            assert.deepEqual(env.display.windows('.'), [env.main]);
            await mainIsAsItWas();
        }
    });

    // The icon as the window manager reads it (the property without its window's id).
    const iconOf = id => env.display.property(id, '_NET_WM_ICON').replace(/^[^=]*=/, '');

    // `win` is wholly on the screen, its middle over the main window, with the main window's icon.
    function checkPlaced(win, what, t) {
        const frame = env.display.frame(win);
        const main = env.display.frame(env.main);
        t.diagnostic(`${what}: ${JSON.stringify(frame)} over the main window at ${JSON.stringify(main)}`);
        assert.ok(frame.x >= 0 && frame.y >= 0 && frame.x + frame.width <= SCREEN.width
            && frame.y + frame.height <= SCREEN.height, `${what} on the screen: ${JSON.stringify(frame)}`);
        const middle = { x: frame.x + frame.width / 2, y: frame.y + frame.height / 2 };
        assert.ok(middle.x >= main.x && middle.x <= main.x + main.width && middle.y >= main.y
            && middle.y <= main.y + main.height, `${what} over the main window ${JSON.stringify(main)}`);
        const icon = iconOf(win);
        assert.ok(icon.length > 100, `${what} has an icon`);
        assert.equal(icon, iconOf(env.main), `${what} carries the main window's icon`);
    }

    test('page windows carry the main window\'s icon and open over it, wholly on the screen; the next print dialog offers the printer and folder chosen last', async t => {
        // The main window low and to the right, partly off the screen's bottom edge: a window
        // centred on it would run past that edge.
        await moveMain(350, 300);
        try {
            await placedAndPrinted(t);
        } finally {
            await moveMain(0, 0);
        }
    });

    async function placedAndPrinted(t) {
        const legal = await openPageWindow('privacy-policy.html');
        checkPlaced(legal, 'the legal window', t);
        env.display.keys(legal, 'ctrl+w');
        await d.waitFor(() => !env.display.windows('.').includes(legal), 'the legal window to close');

        await d.signIn(env, account, 1);
        const receiptNo = await d.printFromHistory(env, 1);
        const dialog = await d.printDialog(env);
        const receipt = await d.otherWindow(env, `^Receipt ${receiptNo}$`, 'the receipt window');
        checkPlaced(receipt, 'the receipt window', t);
        // Printed to a file in a folder of the user's choosing, through the dialog's file chooser.
        const chosen = path.join(env.client.home, 'Receipts');
        fs.mkdirSync(chosen);
        env.display.click(dialog, 80, 86);  // Print to File
        const chooser = await d.waitFor(() => {
            env.display.click(dialog, 165, 296);  // its File button, there once it is picked
            return d.waitFor(() => env.display.windows('^Select a filename$')[0], 'the file chooser', 5)
                .catch(() => null);
        }, 'the file chooser', 60);
        env.display.x('xdotool', ['windowfocus', '--sync', chooser]);
        env.display.x('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
        env.display.x('xdotool', ['type', '--delay', '20', path.join(chosen, 'First.pdf')]);
        env.display.x('xdotool', ['key', 'Return']);
        await d.waitFor(() => !env.display.windows('^Select a filename$').length, 'the file chooser to close');
        env.display.keys(dialog, 'alt+p');
        await d.waitFor(() => fs.existsSync(path.join(chosen, 'First.pdf')), 'the file in the chosen folder', 60);
        await env.display.screenshot(receipt, 'links-receipt-window');
        env.display.keys(receipt, 'ctrl+w');
        await d.waitFor(() => !env.display.windows('.').includes(receipt), 'the receipt window to close');
        await env.run('closeReceipt();');

        // The next print dialog of the session offers Print to File again, in that folder, with
        // the receipt's own name.
        await d.printFromHistory(env, 1);
        const again = await d.printDialog(env);
        await env.display.screenshot(again, 'links-print-dialog-again');
        // Printed at once, without picking a printer: Print to File is chosen already.
        env.display.keys(again, 'alt+p');
        await d.waitFor(() => !env.display.windows('^Print$').some(env.display.isDialog), 'the print dialog to close');
        const pdf = path.join(chosen, `Receipt ${receiptNo}.pdf`);
        await d.waitFor(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 0, `the printed file ${pdf}`, 60);
    }

    test('the downloads\' notice takes no click meant for the page beneath, and goes away by itself', async t => {
        // A surface of the page under the window's lower right corner, where the notice shows,
        // that counts the clicks it gets.
        activate(env.main);
        const size = env.display.size(env.main);
        const region = { x: size.width - 700, y: size.height - 160, width: 700, height: 160 };
        const within = `${region.width}x${region.height}+${region.x}+${region.y}`;
        await env.run(`
            window.__clicks = [];
            const surface = document.createElement('div');
            surface.id = 'clickSurface';
            surface.style = 'position: fixed; right: 0; bottom: 0; width: ${region.width}px; '
                + 'height: ${region.height}px; z-index: 9999; background: ${PROBE_COLOUR}';
            surface.onclick = e => window.__clicks.push([e.clientX, e.clientY]);
            document.body.appendChild(surface);
            const link = document.createElement('a');
            link.id = 'downloadProbe';
            link.textContent = 'download';
            link.download = 'notice-probe.txt';
            link.href = URL.createObjectURL(new Blob(['probe'], { type: 'text/plain' }));
            link.style = 'position: fixed; left: 10px; top: 10px; width: 200px; height: 60px; z-index: 9999; display: block';
            document.body.appendChild(link);`);
        const shot = name => path.join(d.SCREENSHOT_DIR, `${name}.png`);
        const capture = name => env.display.x('import', ['-window', env.main, shot(name)]);
        // The box of what covers the surface, in the window's pixels, or null where nothing does.
        const cover = name => {
            capture(name);
            const out = env.display.x('convert', [shot(name), '-crop', within, '+repage', '-fuzz', '3%',
                '-fill', 'white', '+opaque', PROBE_COLOUR, '-fill', 'black', '-opaque', PROBE_COLOUR,
                '-format', '%@ %[fx:maxima]', 'info:']).trim();
            const [box, any] = out.split(' ');
            if (Number(any) === 0) return null;
            const [w, hh, x, y] = box.match(/\d+/g).map(Number);
            return { x: region.x + x, y: region.y + y, width: w, height: hh };
        };
        await d.waitFor(() => cover('notice-before') === null, 'the surface drawn whole before the download');

        // The notice's own close mark is at its right end: the click goes to its left part, on
        // its text. A notice gone before the click proves nothing, so that is tried again.
        let clicked = null;
        for (let attempt = 0; attempt < 5 && !clicked; ++attempt) {
            const count = await env.run('return window.__clicks.length');
            await env.clickOn('#downloadProbe');
            const notice = await d.waitFor(() => cover('notice-shown'), 'the notice', 60);
            const at = { x: notice.x + 30, y: notice.y + notice.height / 2 };
            env.display.click(env.main, at.x, at.y);
            const stillShown = cover('notice-after-click');
            const clicks = await d.waitFor(async () => {
                const all = await env.run('return window.__clicks');
                return all.length > count ? all : null;
            }, 'the click on the page', 30).catch(() => null);
            if (stillShown) {
                assert.ok(clicks, `the page got the click at ${JSON.stringify(at)} on the notice ${JSON.stringify(notice)}`);
                assert.deepEqual(clicks.slice(count), [[Math.round(at.x), Math.round(at.y)]]);
                clicked = notice;
            }
        }
        assert.ok(clicked, 'the notice stayed up long enough for a click on it');
        t.diagnostic(`notice at ${JSON.stringify(clicked)}`);
        fs.copyFileSync(shot('notice-after-click'), shot('notice-clicked-through'));

        await d.waitFor(() => cover('notice-gone') === null, 'the notice to go by itself', 120);
        assert.ok(fs.readdirSync(env.client.downloads).some(name => name.startsWith('notice-probe')));
    });
});
