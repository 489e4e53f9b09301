// Shared harness of the desktop flow tests: the real client in its own Xvfb display, a real
// korvante-server on a free loopback port with a fresh database (through the browser tests'
// harness), and between them, on the port of the client's compiled-in hosted address, a small
// forwarding server. It passes every request through to the service unchanged and adds to the
// index page a driver: a script that runs what the test sends it inside the client's page and
// answers with the result. Clicks that a page may only answer to from a person (opening
// windows, downloads) are real pointer clicks through xdotool.
//
// The hosted address comes from the build: KORVANTE_HOSTED_APP_URL (set by ctest), a loopback
// http address. KORVANTE_CLIENT is the client to run.

'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const HOSTED = new URL(process.env.KORVANTE_HOSTED_APP_URL || 'http://127.0.0.1:8080/');
const HOSTED_PORT = Number(HOSTED.port || 80);
const CLIENT = process.env.KORVANTE_CLIENT ||
    path.resolve(__dirname, '..', '..', 'build', 'local', 'src', 'korvante');
const MAIN_TITLE = 'KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS';
const CLOSE_WINDOW = process.env.KORVANTE_CLOSE_WINDOW ||
    path.resolve(__dirname, '..', '..', 'build', 'local', 'tests', 'desktop', 'close_window');
const SCREENSHOT_DIR = process.env.KORVANTE_SCREENSHOT_DIR ||
    path.join(os.tmpdir(), `korvante-desktop-screenshots-${process.getuid()}`);

// A free loopback port for the service, known before the browser tests' harness is loaded.
function freePort() {
    const out = spawnSync(process.execPath, ['-e',
        "const s = require('net').createServer().listen(0, '127.0.0.1', () => " +
        '{ console.log(s.address().port); s.close(); });'], { encoding: 'utf8' });
    return Number(out.stdout.trim());
}
process.env.KORVANTE_E2E_PORT = process.env.KORVANTE_E2E_PORT || String(freePort());
const h = require('../e2e/harness');
const { sleep } = h;

// Polls `condition` (may be async) until it returns a truthy value; rejects with `what` after
// `seconds`.
async function waitFor(condition, what, seconds = 60) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(200);
    }
}

// ---------- The display ----------

// Starts a window manager in `display` and resolves once it manages the screen; stopped by its
// process id like the display.
async function startWindowManager(display) {
    const config = fs.mkdtempSync(path.join(os.tmpdir(), 'korvante-desktop-wm-'));
    const proc = spawn('openbox', ['--sm-disable'], { stdio: 'ignore',
        env: { ...process.env, DISPLAY: display.display, HOME: config, XDG_CONFIG_HOME: config } });
    const ended = new Promise(resolve => proc.once('exit', resolve));
    await waitFor(() => /window id #/.test(display.rootProperty('_NET_SUPPORTING_WM_CHECK')),
        'the window manager', 60);
    return {
        async stop() {
            if (proc.exitCode === null) {
                proc.kill('SIGTERM');
                await ended;
            }
            fs.rmSync(config, { recursive: true, force: true });
        },
    };
}

async function startDisplay() {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
        { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let text = '';
    const number = await new Promise((resolve, reject) => {
        proc.stdio[3].on('data', d => {
            text += d;
            if (text.includes('\n')) resolve(text.trim());
        });
        proc.once('exit', code => reject(new Error(`Xvfb ended with ${code}`)));
    });
    const display = `:${number}`;
    const x = (tool, args) => execFileSync(tool, args,
        { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return {
        display,
        x,
        // Visible top-level windows whose name matches `pattern` (a regular expression).
        windows(pattern) {
            try {
                return x('xdotool', ['search', '--onlyvisible', '--name', pattern]).split('\n').filter(Boolean);
            } catch (err) {
                return [];  // xdotool exits 1 when nothing matches
            }
        },
        name: id => x('xdotool', ['getwindowname', id]).trim(),
        // Closes a window as its close button does.
        close: id => x(CLOSE_WINDOW, [id]),
        // A window property as xprop prints it ('' once the window is gone).
        property(id, name) {
            try {
                return x('xprop', ['-id', id, name]);
            } catch (err) {
                return '';
            }
        },
        rootProperty(name) {
            try {
                return x('xprop', ['-root', name]);
            } catch (err) {
                return '';
            }
        },
        // The window's frame on the screen, its decorations included: { x, y, width, height }.
        frame(id) {
            const info = x('xwininfo', ['-id', id]);
            const at = name => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
            const extents = (/= (\d+), (\d+), (\d+), (\d+)/.exec(this.property(id, '_NET_FRAME_EXTENTS'))
                || [0, 0, 0, 0, 0]).slice(1).map(Number);
            const [left, right, top, bottom] = extents;
            return { x: at('Absolute upper-left X') - left, y: at('Absolute upper-left Y') - top,
                width: at('Width') + left + right, height: at('Height') + top + bottom };
        },
        // The window that `id` is a dialog of, as a decimal id like the others (null for none).
        transientFor(id) {
            const m = /window id # (0x[0-9a-f]+)/.exec(this.property(id, 'WM_TRANSIENT_FOR'));
            return m ? String(parseInt(m[1], 16)) : null;
        },
        isDialog(id) {
            try {
                return x('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']).includes('_NET_WM_WINDOW_TYPE_DIALOG');
            } catch (err) {
                return false;  // gone meanwhile
            }
        },
        size(id) {
            const info = x('xwininfo', ['-id', id]);
            return { width: Number(/Width: (\d+)/.exec(info)[1]), height: Number(/Height: (\d+)/.exec(info)[1]) };
        },
        click(id, px, py) {
            x('xdotool', ['mousemove', '--window', id, String(Math.round(px)), String(Math.round(py)), 'click', '1']);
        },
        keys(id, ...keys) {
            x('xdotool', ['windowfocus', '--sync', id]);
            x('xdotool', ['key', '--clearmodifiers', ...keys]);
        },
        // A PNG of the window in the screenshot folder once it shows more than a blank view and,
        // with `unlike` (an earlier screenshot), something else than that, in the part `within`
        // ("WxH+X+Y") where one is given; rejects after 30 s. Resolves to its path.
        async screenshot(id, name, { unlike, within } = {}) {
            fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
            const file = path.join(SCREENSHOT_DIR, `${name}.png`);
            await waitFor(() => {
                x('import', ['-window', id, file]);
                if (Number(x('convert', [file, '-format', '%k', 'info:'])) <= 8) return false;
                const pixels = f => x('convert', [f, ...(within ? ['-crop', within] : []), '-format', '%#', 'info:']);
                return !unlike || pixels(file) !== pixels(unlike);
            }, `a painted ${name}`, 120);
            return file;
        },
        async stop() {
            if (proc.exitCode === null) {
                const gone = new Promise(resolve => proc.once('exit', resolve));
                proc.kill('SIGTERM');
                await gone;
            }
        },
    };
}

// ---------- The forwarding server with the page driver ----------

// The driver and each job are script files of the page's own origin: the page runs under the
// service's own policy, which allows no inline script and no eval. Every refusal of the policy
// is reported (the tests fail on any, at env.stop()).
const DRIVER_PATH = '/__drive/driver.js';
const JOB_PATH = '/__drive/job.js';
const DRIVER = `
(function () {
  document.addEventListener('securitypolicyviolation', e => {
    fetch('/__drive/violation', { method: 'POST', body: e.violatedDirective + ' refused '
      + (e.blockedURI || 'inline') + ' at ' + (e.sourceFile || e.documentURI) + ':' + e.lineNumber });
  });
  const open = window.open;
  window.open = function () {
    const opened = open.apply(window, arguments);
    window.__opened = opened;
    return opened;
  };
  // A job's script hands its result to __driveDone; one that does not compile, to the error event.
  let finish = null;
  window.__driveDone = result => { if (finish) finish(result); };
  window.addEventListener('error', e => {
    if (finish && String(e.filename).includes('${JOB_PATH}')) finish({ ok: false, error: String(e.message) });
  });
  async function loop() {
    for (;;) {
      let job = null;
      try {
        const r = await fetch('/__drive/next');
        if (r.status === 200) job = await r.json();
      } catch (e) {
        await new Promise(resolve => setTimeout(resolve, 300));
      }
      if (!job) continue;
      const script = document.createElement('script');
      const result = await new Promise(resolve => {
        finish = resolve;
        script.onerror = () => resolve({ ok: false, error: 'the job did not load' });
        script.src = '${JOB_PATH}?id=' + job.id;
        (document.head || document.documentElement).appendChild(script);
      });
      finish = null;
      script.remove();
      await fetch('/__drive/result?id=' + job.id, { method: 'POST', body: JSON.stringify(result) });
    }
  }
  loop();
})();
`;

// The script of a job: `code` as the body of an async function, its outcome to the driver.
function jobScript(code) {
    return `(async () => {${code}\n})().then(
  value => __driveDone({ ok: true, value: value === undefined ? null : value }),
  e => __driveDone({ ok: false, error: String(e && e.stack || e) }));\n`;
}

// Starts the forwarding server on the hosted port (taking turns on it with the browser tests)
// in front of the service on `servicePort`. Resolves to { run(code), stop() }.
async function startForwarder(servicePort) {
    const jobs = [];
    const waiting = [];
    const pending = new Map();
    const violations = [];
    const codes = new Map();  // the code of each job given to the page, until it fetches it
    let nextId = 1;
    let listening = null;

    function dispatch() {
        while (jobs.length && waiting.length) {
            const job = jobs.shift();
            codes.set(job.id, job.code);
            waiting.shift()({ id: job.id });
        }
    }

    const server = http.createServer((req, res) => {
        const url = new URL(req.url, HOSTED);
        if (url.pathname === '/__drive/next') {
            // A page that went away (reloaded) takes no job.
            const withdraw = () => {
                const i = waiting.indexOf(give);
                if (i >= 0) waiting.splice(i, 1);
            };
            const timer = setTimeout(() => {
                withdraw();
                res.writeHead(204);
                res.end();
            }, 5000);
            function give(job) {
                clearTimeout(timer);
                res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
                res.end(JSON.stringify(job));
            }
            res.once('close', () => { clearTimeout(timer); withdraw(); });
            waiting.push(give);
            return dispatch();
        }
        if (url.pathname === DRIVER_PATH || url.pathname === JOB_PATH) {
            const id = Number(url.searchParams.get('id'));
            const text = url.pathname === DRIVER_PATH ? DRIVER : codes.has(id) && jobScript(codes.get(id));
            codes.delete(id);
            res.writeHead(text ? 200 : 404, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
            return res.end(text || '');
        }
        if (url.pathname === '/__drive/violation') {
            let body = '';
            req.on('data', d => { body += d; });
            req.on('end', () => {
                violations.push(body);
                res.writeHead(204);
                res.end();
            });
            return undefined;
        }
        if (url.pathname === '/__drive/result') {
            let body = '';
            req.on('data', d => { body += d; });
            req.on('end', () => {
                const done = pending.get(Number(url.searchParams.get('id')));
                if (done) done(JSON.parse(body));
                res.writeHead(204);
                res.end();
            });
            return undefined;
        }
        const isIndex = req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html');
        const headers = { ...req.headers, host: `127.0.0.1:${servicePort}` };
        if (isIndex) delete headers['accept-encoding'];  // the driver goes into plain text
        const upstream = http.request({ host: '127.0.0.1', port: servicePort, method: req.method,
            path: req.url, headers }, answer => {
            if (!isIndex || answer.statusCode !== 200) {
                res.writeHead(answer.statusCode, answer.headers);
                return answer.pipe(res);
            }
            const chunks = [];
            answer.on('data', d => chunks.push(d));
            answer.on('end', () => {
                const text = Buffer.concat(chunks).toString('utf8')
                    .replace('</head>', `<script src="${DRIVER_PATH}"></script>\n</head>`);
                const out = { ...answer.headers, 'cache-control': 'no-store' };
                delete out['content-length'];
                delete out.etag;
                res.writeHead(200, out);
                res.end(text);
            });
            return undefined;
        });
        upstream.on('error', () => { res.writeHead(502); res.end(); });
        req.pipe(upstream);
        return undefined;
    });

    const lock = require('../e2e/port_lock').portLock(HOSTED_PORT);
    await lock.take(Date.now() + 10 * 60 * 1000);

    // A server started by hand, outside the lock, may still hold the port: wait for it to go.
    async function listen() {
        const deadline = Date.now() + 10 * 60 * 1000;
        for (;;) {
            const error = await new Promise(resolve => {
                const failed = err => {
                    server.removeListener('listening', listened);
                    resolve(err);
                };
                const listened = () => {
                    server.removeListener('error', failed);
                    resolve(null);
                };
                server.once('error', failed);
                server.once('listening', listened);
                server.listen(HOSTED_PORT, HOSTED.hostname);
            });
            if (!error) return;
            if (error.code !== 'EADDRINUSE' || Date.now() > deadline) throw error;
            await sleep(200);
        }
    }

    return {
        // Starts answering on the hosted port (resolves once it does).
        async listen() {
            if (!listening) listening = listen();
            return listening;
        },
        // Runs `code` (the body of an async function) in the client's index page; resolves to
        // what it returns, rejects with what it throws.
        async run(code, seconds = 60) {
            const id = nextId++;
            const answer = new Promise((resolve, reject) => {
                const timer = setTimeout(() => {
                    pending.delete(id);
                    reject(new Error(`the page did not run: ${code}`));
                }, seconds * 1000);
                pending.set(id, result => {
                    clearTimeout(timer);
                    pending.delete(id);
                    if (result.ok) resolve(result.value);
                    else reject(new Error(result.error));
                });
            });
            jobs.push({ id, code });
            dispatch();
            return answer;
        },
        // What the page's policy refused so far, as the driver reported it.
        violations: () => violations.slice(),
        async stop() {
            for (const give of waiting.splice(0)) give(null);
            server.closeAllConnections();
            await new Promise(resolve => server.close(resolve));
            lock.release();
        },
    };
}

// ---------- The client ----------

function residentBytes(root) {
    const children = new Map();
    const rss = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const status = fs.readFileSync(`/proc/${name}/status`, 'utf8');
            const parent = Number(/^PPid:\s+(\d+)/m.exec(status)[1]);
            const kib = /^VmRSS:\s+(\d+) kB/m.exec(status);
            rss.set(Number(name), kib ? Number(kib[1]) * 1024 : 0);
            if (!children.has(parent)) children.set(parent, []);
            children.get(parent).push(Number(name));
        } catch (err) {
            // gone meanwhile
        }
    }
    let total = 0;
    const todo = [root];
    while (todo.length) {
        const pid = todo.pop();
        total += rss.get(pid) || 0;
        todo.push(...(children.get(pid) || []));
    }
    return total;
}

// The desktop's default handler for each scheme of `schemes`, in `home`: a stand-in that writes
// each address it is started with, a line each, to `home`/handed-out.
function setUpSchemeHandlers(home, config, data, schemes) {
    const script = path.join(home, 'record-link');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(home, 'handed-out')}'\n`,
        { mode: 0o755 });
    const applications = path.join(data, 'applications');
    fs.mkdirSync(applications, { recursive: true });
    const types = schemes.map(scheme => `x-scheme-handler/${scheme}`);
    fs.writeFileSync(path.join(applications, 'korvante-test-links.desktop'), ['[Desktop Entry]',
        'Type=Application', 'Name=Link recorder', `Exec=${script} %u`, 'NoDisplay=true',
        `MimeType=${types.join(';')};`, ''].join('\n'));
    fs.writeFileSync(path.join(config, 'mimeapps.list'), ['[Default Applications]',
        ...types.map(type => `${type}=korvante-test-links.desktop`), ''].join('\n'));
}

// Starts the client in `display` with a home folder of its own (fresh web storage), whose
// download folder is `home/Downloads` unless `downloads` is false, and where the desktop hands
// addresses of the `schemes` to a stand-in that records them (client.handedOut()).
function startClient(display, { downloads = true, schemes = [] } = {}) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvante-desktop-home-'));
    const config = path.join(home, '.config');
    const data = path.join(home, '.local', 'share');
    fs.mkdirSync(config);
    if (downloads) {
        fs.mkdirSync(path.join(home, 'Downloads'));
        fs.writeFileSync(path.join(config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    }
    if (schemes.length) setUpSchemeHandlers(home, config, data, schemes);
    const env = { ...process.env, DISPLAY: display.display, HOME: home, XDG_CONFIG_HOME: config,
        XDG_DATA_HOME: data, XDG_CACHE_HOME: path.join(home, '.cache'), GDK_BACKEND: 'x11' };
    delete env.WAYLAND_DISPLAY;
    delete env.KORVANTE_HOSTED_APP_URL;
    let log = '';
    const proc = spawn(CLIENT, [], { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.once('error', err => { log += `cannot start ${CLIENT}: ${err.message}\n`; });
    proc.stdout.on('data', d => { log += d; });
    proc.stderr.on('data', d => { log += d; });
    let exitCode = null;
    const ended = new Promise(resolve => proc.once('exit', (code, signal) => {
        exitCode = code === null ? signal : code;
        resolve(exitCode);
    }));
    return {
        proc,
        home,
        downloads: downloads ? path.join(home, 'Downloads') : home,
        // Resident memory of the client and of every process under it (its web and network
        // processes), in bytes.
        residentBytes: () => residentBytes(proc.pid),
        output: () => log,
        // The addresses that the stand-in handler was started with, in order.
        handedOut() {
            const file = path.join(home, 'handed-out');
            return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
        },
        exitCode: () => exitCode,
        ended,
        async mainWindow() {
            return waitFor(() => display.windows(`^${MAIN_TITLE}$`)[0], 'the main window', 120);
        },
        async stop() {
            if (exitCode === null) {
                proc.kill('SIGTERM');
                const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
                await ended;
                clearTimeout(timer);
            }
            fs.rmSync(home, { recursive: true, force: true });
        },
    };
}

// Everything together. Resolves to { display, service, forwarder, client, main, run, clickOn,
// stop() }; `service` starts first unless `serviceDown`, then `startService()` starts it. With
// `windowManager`, a window manager runs in the display before the client starts; `schemes` are
// handed to a stand-in handler (see startClient).
async function start({ serviceDown = false, downloads = true, windowManager = false, schemes = [] } = {}) {
    const stack = [];
    const env = { stack };
    try {
        env.display = await startDisplay();
        stack.push(env.display);
        if (windowManager) stack.push(await startWindowManager(env.display));
        env.service = await h.startServer();
        stack.push(env.service);
        env.forwarder = await startForwarder(h.PORT);
        stack.push(env.forwarder);
        env.startService = () => env.forwarder.listen();
        if (!serviceDown) await env.startService();
        env.client = startClient(env.display, { downloads, schemes });
        stack.push(env.client);
        env.main = await env.client.mainWindow();
    } catch (err) {
        for (const part of stack.reverse()) await part.stop().catch(() => {});
        throw err;
    }
    env.run = (code, seconds) => env.forwarder.run(code, seconds);
    // The centre of the first element that `selector` finds in the main page, scrolled into
    // view, in the main window's pixels.
    env.centreOf = async selector => env.run(`
            const el = document.querySelector(${JSON.stringify(selector)});
            if (!el) throw new Error('nothing matches ' + ${JSON.stringify(selector)});
            el.scrollIntoView({ block: 'center' });
            await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
            const r = el.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    // A real click there.
    env.clickOn = async selector => {
        const at = await env.centreOf(selector);
        env.display.click(env.main, at.x, at.y);
    };
    env.stop = async () => {
        const refused = env.forwarder.violations();
        for (const part of stack.reverse()) await part.stop().catch(() => {});
        assert.deepEqual(refused, [], 'what the page\'s content-security policy refused');
    };
    return env;
}

// Signs `account` in through the page's own form and waits until its dashboard shows
// `productCount` products. The form is filled once the page has loaded: before its script has
// set up the form, a submit would load the page afresh.
async function signIn(env, account, productCount) {
    await waitFor(() => env.run("return document.readyState === 'complete'"), 'the landing page');
    await env.run(`
        document.getElementById('landingLoginBtn').click();
        document.querySelector('.auth-tab[data-tab="login"]').click();
        document.getElementById('loginEmail').value = ${JSON.stringify(account.email)};
        document.getElementById('loginPassword').value = ${JSON.stringify(account.password)};
        document.querySelector('#loginForm button[type="submit"]').click();`);
    await waitFor(() => env.run(`return document.getElementById('dashboardScreen').style.display !== 'none'
        && document.getElementById('totalProducts').textContent === ${JSON.stringify(String(productCount))};`),
    'the dashboard');
}

// A window that a page opened (no dialog) whose name matches `pattern`.
async function otherWindow(env, pattern, what) {
    return waitFor(() => env.display.windows(pattern).find(id => id !== env.main && !env.display.isDialog(id)),
        what);
}

// The print dialog.
async function printDialog(env) {
    return waitFor(() => env.display.windows('^Print$').find(id => env.display.isDialog(id)), 'the print dialog');
}

// Opens the sales history afresh (`rows` sales), then the last row's receipt, and presses its
// Print button; resolves to that receipt's number. Each step waits for the page to have drawn
// what the next click lands on: a click on rows being redrawn, or on a receipt not shown yet,
// goes nowhere.
async function printFromHistory(env, rows) {
    await env.run(`
        document.getElementById('salesBody').replaceChildren();
        document.querySelector('.nav-btn[data-section="sales"]').click();`);
    await waitFor(() => env.run(`return document.querySelectorAll('#salesBody tr').length === ${rows}`),
        'the sales history');
    const receiptNo = await env.run("return document.querySelector('#salesBody tr:last-child td:nth-child(2)').innerText.trim()");
    await env.clickOn('#salesBody tr:last-child button');
    await waitFor(() => env.run(`return document.getElementById('receiptModal').style.display === 'flex'
        && document.getElementById('receiptContent').innerText.includes(${JSON.stringify(receiptNo)})`),
    'the receipt');
    await env.clickOn('#receiptContent .receipt-actions .btn-primary');
    return receiptNo;
}

// Picks Print to File, the print dialog's only printer here, and prints into the file it offers,
// which must be `offered` in the download folder; resolves to that file once the dialog has
// gone and the file is written. With `screenshot`, the dialog is kept under that name first.
async function printToFile(env, dialog, offered, screenshot) {
    const pdf = path.join(env.client.downloads, offered);
    assert.ok(!fs.existsSync(pdf), `${pdf} is not there yet`);
    env.display.click(dialog, 80, 86);
    await sleep(500);
    if (screenshot) await env.display.screenshot(dialog, screenshot);
    env.display.keys(dialog, 'alt+p');
    await waitFor(() => !env.display.windows('^Print$').some(env.display.isDialog), 'the print dialog to close');
    let last = -1;
    await waitFor(() => {
        const size = fs.existsSync(pdf) ? fs.statSync(pdf).size : 0;
        const settled = size > 0 && size === last;
        last = size;
        return settled;
    }, `the printed file ${pdf}`, 120);
    return pdf;
}

module.exports = {
    h, assert, MAIN_TITLE, SCREENSHOT_DIR, sleep, waitFor, start, signIn, otherWindow, printDialog,
    printFromHistory, printToFile,
};
