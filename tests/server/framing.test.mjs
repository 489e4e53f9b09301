// The HTTP front under hostile or sloppy clients, on raw sockets: framing that could smuggle a
// request is refused and the connection closed, limits answer 413/414/431, pipelined requests
// are answered in order, slow and idle clients neither block others nor stay forever, and caps
// on connections answer 503.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { createProduct, PNG_BYTES, registerCompany, startOnFreshDatabase, startServer } from './helpers.mjs';

// Sends `bytes` on a new connection and collects what comes back until the server closes it
// or `ms` pass. `closed` tells which of the two happened.
function exchange(port, bytes, { ms = 3000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed: false });
    }, ms);
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (err) => (err.code === 'ECONNRESET' ? null : reject(err)));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed: true });
    });
    socket.write(bytes);
  });
}

// The status codes of the answers in `text`, read by their framing (Content-Length).
function statuses(text) {
  const out = [];
  let rest = text;
  while (rest.startsWith('HTTP/1.1 ')) {
    const end = rest.indexOf('\r\n\r\n');
    if (end < 0) break;
    const head = rest.slice(0, end);
    const status = Number(head.slice(9, 12));
    const length = /\r\ncontent-length: (\d+)/i.exec(head);
    const bodyless = status < 200 || status === 204 || status === 304;
    out.push(status);
    rest = rest.slice(end + 4 + (length && !bodyless ? Number(length[1]) : 0));
  }
  if (rest.length > 0) out.push(`unframed: ${rest.slice(0, 80)}`);
  return out;
}

// Opens a connection and resolves once it is established.
function connect(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
    socket.on('error', reject);
  });
}

// Resolves with what the server sent by the time it closed `socket` or `ms` passed.
function closedWithin(socket, ms) {
  return new Promise((resolve) => {
    const chunks = [];
    const timer = setTimeout(() => resolve({ closed: false, text: Buffer.concat(chunks).toString('latin1') }), ms);
    socket.on('data', (d) => chunks.push(d));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ closed: true, text: Buffer.concat(chunks).toString('latin1') });
    });
  });
}

const H = 'Host: 127.0.0.1\r\n';
const hidden = `GET /api/admin/stats HTTP/1.1\r\n${H}\r\n`;

describe('framing', () => {
  let srv;
  let port;
  before(async () => {
    srv = await startOnFreshDatabase({ args: ['--max-body-bytes', '65536'] });
    port = Number(new URL(srv.base).port);
  });
  after(() => srv.close());

  // [name, bytes, status]: each refused with one answer and the connection closed, so that
  // nothing after it (here a hidden request) is ever run.
  const attacks = [
    ['Content-Length with Transfer-Encoding', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n${hidden}`, 400],
    ['Transfer-Encoding with Content-Length', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n${hidden}`, 400],
    ['a non-chunked coding with Content-Length', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n{}${hidden}`, 400],
    ['two different Content-Length values', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}${hidden}`, 400],
    ['two equal Content-Length fields', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}${hidden}`, 400],
    ['a Content-Length list', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 2, 2\r\n\r\n{}${hidden}`, 400],
    ...['+2', '2a', '-1', '0x2', '', '99999999999999999999999'].map((v) => [
      `Content-Length ${JSON.stringify(v)}`, `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: ${v}\r\n\r\n{}${hidden}`, 400,
    ]),
    ['Transfer-Encoding: chunked, identity', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n${hidden}`, 400],
    ['Transfer-Encoding: gzip, chunked', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n${hidden}`, 400],
    ['Transfer-Encoding: identity', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: identity\r\n\r\n${hidden}`, 400],
    ['two Transfer-Encoding fields', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n${hidden}`, 400],
    ['white space before the colon', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length : 2\r\n\r\n{}${hidden}`, 400],
    ['a bad chunk size', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n${hidden}`, 400],
    ['chunk lines ending in a bare line feed', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n${hidden}`, 400],
    ['a bare line feed after a chunk', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n0\r\n\r\n${hidden}`, 400],
    ['an absolute-form target', `GET http://127.0.0.1/api/products HTTP/1.1\r\n${H}\r\n${hidden}`, 400],
    ['HTTP/1.1 without Host', `GET /api/products HTTP/1.1\r\n\r\n${hidden}`, 400],
    ['two Host fields', `GET /api/products HTTP/1.1\r\n${H}${H}\r\n${hidden}`, 400],
    ['HTTP/2.0 in the request line', `GET /api/products HTTP/2.0\r\n${H}\r\n${hidden}`, 400],
    ['a bare line feed', `GET /api/products HTTP/1.1\n${H}\n${hidden}`, 400],
    ['a too large body', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 70000\r\n\r\n{}${hidden}`, 413],
    ['a too large chunked body', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n11170\r\n${'x'.repeat(70000)}\r\n0\r\n\r\n${hidden}`, 413],
    ['a too long target', `GET /${'a'.repeat(9000)} HTTP/1.1\r\n${H}\r\n${hidden}`, 414],
    ['too large a head', `GET /api/products HTTP/1.1\r\n${H}X-Big: ${'b'.repeat(20000)}\r\n\r\n${hidden}`, 431],
    ['too many header fields', `GET /api/products HTTP/1.1\r\n${H}${'X-A: b\r\n'.repeat(150)}\r\n${hidden}`, 431],
  ];

  test('framing attacks are refused, the connection closed, and the server still answers', async () => {
    for (const [name, bytes, status] of attacks) {
      const r = await exchange(port, bytes);
      assert.deepEqual(statuses(r.text), [status], `${name}: ${r.text.slice(0, 300)}`);
      assert.ok(r.closed, `${name}: the connection stays open`);
      assert.match(r.text, /\r\n\r\n\{"message":"[^"]+"\}$/, name);
      const ok = await fetch(`${srv.base}/index.html`);
      assert.equal(ok.status, 200, `${name}: no answer after it`);
      await ok.arrayBuffer();
    }
  });

  test('a request hidden in a body is never run', async () => {
    const padding = 'a'.repeat(4096);
    const body = padding + hidden;
    const r = await exchange(port, `POST /api/auth/login HTTP/1.1\r\n${H}Connection: close\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
    assert.deepEqual(statuses(r.text), [400]);
    assert.match(r.text, /not valid JSON/);
  });

  test('pipelined requests are answered in order', async () => {
    const kinds = [
      ['GET /index.html', 200],
      ['GET /api/no-such-thing', 404],
      ['OPTIONS /api/products', 204],
      ['GET /api/products', 401],
    ];
    const sent = Array.from({ length: 50 }, (_, i) => kinds[i % kinds.length]);
    const bytes = sent.map(([line], i) => `${line} HTTP/1.1\r\n${H}${i === sent.length - 1 ? 'Connection: close\r\n' : ''}\r\n`).join('');
    const r = await exchange(port, bytes, { ms: 10000 });
    assert.deepEqual(statuses(r.text), sent.map(([, s]) => s));
  });

  test('a chunked body and Expect: 100-continue are read', async () => {
    const json = '{"email":"nobody@x.example","password":"wrong-pass"}';
    const chunked = `${json.length.toString(16)};ext=1\r\n${json}\r\n0\r\n\r\n`;
    const r = await exchange(port, `POST /api/auth/login HTTP/1.1\r\n${H}Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n${chunked}`);
    assert.deepEqual(statuses(r.text), [401]);
    const socket = await connect(port);
    const answer = closedWithin(socket, 5000);
    socket.write(`POST /api/auth/login HTTP/1.1\r\n${H}Connection: close\r\nExpect: 100-continue\r\nContent-Length: ${json.length}\r\n\r\n`);
    await new Promise((resolve) => setTimeout(resolve, 300));
    socket.write(json);
    const got = await answer;
    assert.deepEqual(statuses(got.text), [100, 401]);
  });

  test('unknown addresses and methods are answered from the head, before any body', async () => {
    // [request line, status, Allow, length field]
    const cases = [
      ['POST /api/no-such-thing', 404],
      ['PUT /index.html', 405, 'GET, HEAD, OPTIONS'],
      ['PATCH /api/products', 405, 'GET, HEAD, POST, PUT, DELETE, OPTIONS'],
      ['BREW /api/products', 405, 'GET, HEAD, POST, PUT, DELETE, OPTIONS'],
      ['PUT /api/auth/login', 405, 'POST, OPTIONS'],
      ['DELETE /api/products', 405, 'GET, HEAD, POST, OPTIONS'],
      ['POST /api/products/abc', 405, 'GET, HEAD, PUT, DELETE, OPTIONS'],
      // A fixed route's path is no segment of another route: no sale is named "batch".
      ['DELETE /api/sales/batch', 405, 'POST, OPTIONS'],
      ['GET /api/sales/batch', 405, 'POST, OPTIONS'],
      ['POST /api/auth/login', 413, undefined, 'Content-Length: 99999999\r\n'],
    ];
    for (const [line, status, allow, length = 'Content-Length: 1000\r\n'] of cases) {
      const socket = await connect(port);
      const answer = closedWithin(socket, 3000);
      socket.write(`${line} HTTP/1.1\r\n${H}${length}\r\n`);
      const got = await answer;
      assert.deepEqual(statuses(got.text), [status], line);
      assert.equal(/\r\nallow: ([^\r]*)/i.exec(got.text)?.[1], allow, line);
      assert.ok(got.closed, `${line}: the unread body leaves the connection open`);
      socket.destroy();
    }
    // Without a body the connection stays for the next request.
    const r = await exchange(port, `GET /api/auth/login HTTP/1.1\r\n${H}\r\nGET /api/auth/me HTTP/1.1\r\n${H}Connection: close\r\n\r\n`);
    assert.deepEqual(statuses(r.text), [405, 401]);
    assert.match(r.text, /\r\nAllow: POST, OPTIONS\r\n/);
  });

  test('each request line names the client as the limits count it; a refusal, why', async () => {
    const proxied = await startOnFreshDatabase({ args: ['--trusted-proxy', '127.0.0.1'] });
    try {
      const forwarded = (address) => `X-Forwarded-For: ${address}\r\n`;
      // [server, request head, the line it logs]
      const cases = [
        [srv, `GET /api/products/direct HTTP/1.1\r\n${H}${forwarded('203.0.113.7')}`, '127.0.0.1 GET /api/products/direct 401 MSms'],
        [proxied, `GET /api/products/proxied HTTP/1.1\r\n${H}${forwarded('198.51.100.1, 203.0.113.7')}`, '203.0.113.7 GET /api/products/proxied 401 MSms'],
        [proxied, `GET /api/products/two-hosts HTTP/1.1\r\n${forwarded('203.0.113.8')}${H}${H}`, '203.0.113.8 GET /api/products/two-hosts 400 MSms refused: More than one Host field'],
        [srv, 'GET /api/products/no-host HTTP/1.1\r\n', '127.0.0.1 GET /api/products/no-host 400 MSms refused: The Host field is missing'],
        [srv, `GET /api/products/no version\r\n${H}`, '127.0.0.1 - - 400 MSms refused: Malformed request: bad version'],
      ];
      for (const [server, head, line] of cases) {
        const got = await exchange(Number(new URL(server.base).port), `${head}Connection: close\r\n\r\n`);
        assert.ok(got.closed, head);
        // The whole line after its time stamp, whatever the time the answer took.
        const escaped = line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace('MSms', '\\d+ms');
        const pattern = new RegExp(`^\\S+ info ${escaped}$`, 'm');
        assert.match(await server.logMatching(pattern), pattern);
      }
    } finally {
      await proxied.close();
    }
  });

  test('Range is ignored: the full answer comes, even for thousands of ranges', async () => {
    const plain = await (await fetch(`${srv.base}/js/script.js`)).text();
    const ranges = `bytes=${Array.from({ length: 2700 }, () => '0-').join(',')}`;
    const r = await fetch(`${srv.base}/js/script.js`, { headers: { Range: ranges } });
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-range'), null);
    assert.equal(await r.text(), plain);
  });
});

describe('slow and idle clients', () => {
  test('with 1,000 idle and 64 slow-header connections open, a request is still answered', async () => {
    const srv = await startOnFreshDatabase({ args: ['--max-connections-per-address', '5000'] });
    const port = Number(new URL(srv.base).port);
    const sockets = [];
    let trickle;
    try {
      for (let i = 0; i < 1000; i += 1) sockets.push(await connect(port));
      const slow = [];
      for (let i = 0; i < 64; i += 1) {
        const s = await connect(port);
        s.write(`GET /api/products HTTP/1.1\r\n${H}`);
        slow.push(s);
      }
      sockets.push(...slow);
      trickle = setInterval(() => slow.forEach((s) => s.write('X-Slow: 1\r\n')), 200);
      const started = Date.now();
      const r = await fetch(`${srv.api}/products`, { signal: AbortSignal.timeout(2000) });
      assert.equal(r.status, 401);
      await r.arrayBuffer();
      assert.ok(Date.now() - started < 2000);
    } finally {
      clearInterval(trickle);
      sockets.forEach((s) => s.destroy());
      await srv.close();
    }
  });

  test('deadlines close a slow head, a slow body and an idle connection', async () => {
    const srv = await startOnFreshDatabase({ args: ['--head-timeout', '1', '--idle-timeout', '1', '--min-body-rate', '1024'] });
    const port = Number(new URL(srv.base).port);
    try {
      const cases = [
        ['nothing sent', ''],
        ['half a head', `GET /api/products HTTP/1.1\r\n${H}`],
        ['a stalled body', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 100000\r\n\r\n{"a":`],
        ['idle after an answer', `GET /api/products HTTP/1.1\r\n${H}\r\n`],
      ];
      for (const [name, bytes] of cases) {
        const socket = await connect(port);
        const closed = closedWithin(socket, 8000);
        if (bytes) socket.write(bytes);
        assert.ok((await closed).closed, `${name}: still open`);
      }
    } finally {
      await srv.close();
    }
  });

  test('clients that take nothing of a large image are dropped at the idle timeout; the memory comes back', async () => {
    // The shop is set up under the usual timeouts: with two seconds, a pause of the test's own
    // thread between two requests could meet a kept-alive connection the server has just closed.
    const setup = await startOnFreshDatabase();
    let srv;
    let path;
    const size = 5 * 1024 * 1024;
    try {
      const { token } = await registerCompany(setup.api);
      const bytes = Buffer.concat([PNG_BYTES, Buffer.alloc(size - PNG_BYTES.length, 7)]);
      path = new URL((await createProduct(setup.api, token, {}, { bytes })).image).pathname;
    } finally {
      await setup.stop();
    }
    try {
      srv = await startServer({ db: setup.db, args: ['--idle-timeout', '2', '--max-connections-per-address', '1000'] });
    } catch (err) {
      await setup.close();
      throw err;
    }
    const port = Number(new URL(srv.base).port);
    const proc = `/proc/${srv.proc.pid}`;
    const rss = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`${proc}/status`, 'utf8'))[1]) / 1024;
    // The server's open sockets: a paused client would not see its connection closed.
    const serverSockets = () => readdirSync(`${proc}/fd`).filter((fd) => {
      try {
        return readlinkSync(`${proc}/fd/${fd}`).startsWith('socket:');
      } catch {
        return false;
      }
    }).length;
    const until = async (done, seconds) => {
      for (const deadline = Date.now() + seconds * 1000; !done() && Date.now() < deadline;) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    const sockets = [];
    try {
      assert.equal((await (await fetch(srv.base + path)).arrayBuffer()).byteLength, size);
      await until(() => serverSockets() <= 1, 30);  // the fetches' kept-alive connections gone
      const idle = serverSockets();
      const before = rss();
      // Each asks for the image, then reads nothing: its receive buffer fills and stays full.
      for (let i = 0; i < 100; i += 1) {
        const s = await connect(port);
        s.pause();
        s.on('error', () => {});
        s.write(`GET ${path} HTTP/1.1\r\n${H}\r\n`);
        sockets.push(s);
      }
      const opened = Date.now();
      await until(() => serverSockets() >= idle + 100, 30);
      await new Promise((resolve) => setTimeout(resolve, 500));
      const held = rss();
      // One copy of the image between them all, not one each (that would be 500 MiB).
      assert.ok(held - before < 64, `${before.toFixed(0)} MiB before, ${held.toFixed(0)} MiB with 100 readers`);
      // Dropped once two seconds pass without progress, not at the answer's size over the
      // minimum rate (85 minutes for this image).
      await until(() => serverSockets() <= idle, 120);
      assert.equal(serverSockets(), idle, `still held after ${Date.now() - opened} ms`);
      // Under AddressSanitizer freed memory waits in its quarantine: not given back at once.
      if (process.env.KORVANTE_TEST_SANITIZED !== '1') {
        let after = rss();
        await until(() => (after = rss()) - before < 16, 60);
        assert.ok(after - before < 16, `${before.toFixed(0)} MiB before, ${after.toFixed(0)} MiB after`);
      }
      assert.equal((await (await fetch(srv.base + path)).arrayBuffer()).byteLength, size);
    } finally {
      sockets.forEach((s) => s.destroy());
      await srv.stop();
      await setup.close();
    }
  });

  test('connections past a cap get 503 and are closed', async () => {
    for (const flags of [['--max-connections-per-address', '3'], ['--max-connections', '3']]) {
      const srv = await startOnFreshDatabase({ args: flags });
      const port = Number(new URL(srv.base).port);
      const sockets = [];
      try {
        // The start-up probe's kept-alive connection may hold one of the three.
        const outcomes = [];
        for (let i = 0; i < 5; i += 1) {
          const s = await connect(port);
          sockets.push(s);
          const r = await closedWithin(s, 300);
          outcomes.push(r.closed ? statuses(r.text)[0] : 'open');
        }
        const first = outcomes.indexOf(503);
        assert.ok(first === 2 || first === 3, `${flags}: ${outcomes}`);
        assert.deepEqual(outcomes.slice(first), Array(5 - first).fill(503), `${flags}: ${outcomes}`);
        sockets.forEach((s) => s.destroy());
        await new Promise((resolve) => setTimeout(resolve, 200));
        const again = await exchange(port, `GET /api/products HTTP/1.1\r\n${H}Connection: close\r\n\r\n`);
        assert.deepEqual(statuses(again.text), [401], `${flags}: not answering after the others closed`);
      } finally {
        sockets.forEach((s) => s.destroy());
        await srv.close();
      }
    }
  });
});
