// Stands in for the hosted front-end on 127.0.0.1: serves the front-end files of web/ with the
// addresses pointing back at itself, adds to the index page a probe that calls a shell command
// through the bridge, and records what the page reports.
//
// Usage: node standin_server.js PORT WEB_DIR REPORT_FILE [LOCAL_SCHEME]
// Every request is appended to REPORT_FILE as one line "GET <path>"; the probe's reports are
// lines "REPORT <key> <value>". The server ends itself after 120 seconds.
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const [port, webDir, reportFile, localScheme = 'korvante'] = process.argv.slice(2);
const origin = `http://127.0.0.1:${port}`;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

const probe = `
<script>
(function () {
  function report(key, value) {
    fetch('/__report?' + new URLSearchParams({ key: key, value: String(value) }));
  }
  report('loaded', location.href);
  report('title', document.title);
  window.__SHELL__.invoke('plugin:window|title').then(
    function (v) { report('invoke', 'granted ' + JSON.stringify(v)); },
    function (e) { report('invoke', 'refused ' + e); });
  window.webkit.messageHandlers.shellInvoke.postMessage(
    { command: 'plugin:window|title', args: '{}', key: 'not-the-key', callback: 0 }).then(
    function (text) { report('wrongkey', JSON.parse(text).error); });
  // The shell's own copy of the front-end, under its local scheme.
  fetch('${localScheme}://localhost/terms?from=probe').then(function (r) {
    return r.text().then(function (text) {
      report('local', r.status + ' ' + r.headers.get('content-type') + ' ' +
        (text.indexOf('<title>') >= 0 ? 'page' : 'no-page'));
    });
  }, function (e) { report('local', 'failed ' + e); });
})();
</script>`;

function record(line) { fs.appendFileSync(reportFile, line + '\n'); }

const server = http.createServer((req, res) => {
  const url = new URL(req.url, origin);
  record(`GET ${url.pathname}`);
  if (url.pathname === '/__report') {
    record(`REPORT ${url.searchParams.get('key')} ${url.searchParams.get('value')}`);
    res.writeHead(204);
    return res.end();
  }
  if (url.pathname.startsWith('/api/')) {
    res.writeHead(401, { 'Content-Type': 'application/json' });
    return res.end('{"message":"no session"}');
  }
  const name = url.pathname === '/' ? '/index.html' : url.pathname;
  const root = path.resolve(webDir);
  const file = path.resolve(root, '.' + path.posix.normalize(name));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
    res.writeHead(404);
    return res.end('not found');
  }
  const type = types[path.extname(file)] || 'application/octet-stream';
  let body = fs.readFileSync(file);
  if (type !== 'image/png') {
    let text = body.toString('utf8')
      .split('https://api.korvante-sales-inventory.example/api').join(`${origin}/api`)
      .split('https://portal.korvante-sales-inventory.example/').join(`${origin}/`);
    if (name === '/index.html') text = text.replace('</body>', probe + '\n</body>');
    body = Buffer.from(text, 'utf8');
  }
  res.writeHead(200, { 'Content-Type': type });
  res.end(body);
});
// Runs outside ctest take turns on the port with the browser tests through their lock file.
const lock = require('../e2e/port_lock').portLock(port);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
process.on('exit', lock.release);
process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));

(async () => {
  // Another test run on the machine may hold the port for a while.
  const deadline = Date.now() + 10 * 60 * 1000;
  await lock.take(deadline);
  // A server started by hand may still hold the port: wait for it to go.
  for (;;) {
    const error = await new Promise(resolve => {
      server.once('error', resolve);
      server.listen(Number(port), '127.0.0.1', () => resolve(null));
    });
    if (!error) break;
    if (error.code !== 'EADDRINUSE' || Date.now() > deadline) throw error;
    await sleep(200);
  }
  record('LISTENING');
  setTimeout(() => process.exit(0), 120000).unref();
})().catch(err => { console.error(err.message); process.exit(1); });
