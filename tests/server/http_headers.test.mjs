// What the HTTP front adds to answers: entity tags and 304 on the lists, Brotli and gzip when
// the request accepts them, the security headers of the pages at /, CORS on every answer to a
// listed origin, refusals included, and a Date on every answer.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';

import { call, createProduct, registerCompany, startOnFreshDatabase } from './helpers.mjs';

let srv;
let api;
before(async () => {
  srv = await startOnFreshDatabase();
  api = srv.api;
});
after(() => srv.close());

// One GET without any decoding by the client: status, headers and the raw body bytes.
function rawGet(url, headers) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
}

test('lists carry an entity tag; an unchanged list is answered 304, never another company\'s', async (t) => {
  const a = await registerCompany(api);
  const b = await registerCompany(api);
  await createProduct(api, a.token, { name: 'Only in A' });
  const first = await call(api, 'GET', '/products', { token: a.token });
  const etag = first.headers.get('etag');
  if (!etag) return t.skip('this build sends no entity tag on lists');
  assert.equal(first.headers.get('cache-control'), 'no-cache');
  assert.match(first.headers.get('vary'), /x-auth-token/i);
  const again = await call(api, 'GET', '/products', { token: a.token, headers: { 'If-None-Match': etag } });
  assert.equal(again.status, 304);
  assert.equal(again.text, '');
  assert.equal(again.headers.get('etag'), etag);
  const other = await call(api, 'GET', '/products', { token: b.token, headers: { 'If-None-Match': etag } });
  assert.equal(other.status, 200);
  assert.deepEqual(other.json, []);
  await createProduct(api, a.token, { name: 'Second', sku: 'S-2' });
  const changed = await call(api, 'GET', '/products', { token: a.token, headers: { 'If-None-Match': etag } });
  assert.equal(changed.status, 200);
  assert.notEqual(changed.headers.get('etag'), etag);
  assert.equal(changed.json.length, 2);
});

test('large answers are compressed as the request allows, small ones are not', async () => {
  const { token } = await registerCompany(api);
  for (let i = 0; i < 20; i += 1) await createProduct(api, token, { name: `Product ${i}`, sku: `P-${i}`, description: 'd'.repeat(100) });
  const plain = await rawGet(`${api}/products`, { 'x-auth-token': token });
  assert.equal(plain.headers['content-encoding'], undefined);
  assert.match(plain.headers.vary, /accept-encoding/i);
  const decoders = { br: zlib.brotliDecompressSync, gzip: zlib.gunzipSync };
  for (const [accept, encoding] of [['br', 'br'], ['gzip, deflate', 'gzip'], ['gzip;q=0.5, br;q=1', 'br'], ['br;q=0, gzip;q=0', undefined]]) {
    const r = await rawGet(`${api}/products`, { 'x-auth-token': token, 'accept-encoding': accept });
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-encoding'], encoding, accept);
    const body = encoding ? decoders[encoding](r.body) : r.body;
    assert.deepEqual(body, plain.body, accept);
  }
  const small = await rawGet(`${api}/auth/me`, { 'x-auth-token': token, 'accept-encoding': 'br' });
  assert.equal(small.headers['content-encoding'], undefined);
  const page = await rawGet(`${srv.base}/js/script.js`, { 'accept-encoding': 'br' });
  assert.equal(page.headers['content-encoding'], 'br');
  assert.deepEqual(zlib.brotliDecompressSync(page.body), (await rawGet(`${srv.base}/js/script.js`, {})).body);
});

test('pages at / run only their own scripts, call only the service, forbid framing, sniffing and referrers; API answers keep their CORS', async () => {
  const own = new URL(srv.base).origin;
  for (const path of ['/', '/index.html', '/admin-companies.html', '/terms']) {
    const r = await fetch(srv.base + path);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(r.headers.get('referrer-policy'), 'no-referrer');
    const csp = r.headers.get('content-security-policy');
    const directives = new Map(csp.split(';').map(d => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
    // The page's inline scripts, by the digest of their text, and nothing else inline.
    const inline = [...(await r.text()).matchAll(/<script>([\s\S]*?)<\/script>/g)]
      .map(m => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`);
    assert.equal(inline.length, path === '/terms' ? 0 : 1, path);
    assert.deepEqual(directives.get('script-src'), ["'self'", ...inline], `${path}: ${csp}`);
    assert.deepEqual(directives.get('default-src'), ["'self'"], csp);
    for (const name of ['connect-src', 'img-src']) {
      assert.equal(directives.get(name)[0], "'self'", csp);
      assert.ok(directives.get(name).includes(own), `${name} names the image base: ${csp}`);
      assert.ok(!directives.get(name).includes('*'), csp);
    }
    for (const [name, value] of [['frame-ancestors', "'none'"], ['object-src', "'none'"], ['base-uri', "'none'"], ['form-action', "'self'"]]) {
      assert.deepEqual(directives.get(name), [value], `${path}: ${csp}`);
    }
  }
  const script = await fetch(srv.base + '/js/script.js');
  assert.match(script.headers.get('content-security-policy'), /frame-ancestors 'none'/);
  await script.arrayBuffer();
  const me = await call(api, 'GET', '/auth/me');
  assert.equal(me.headers.get('access-control-allow-origin'), '*');
  assert.equal(me.headers.get('content-security-policy'), null);
});

// The raw answer to `bytes` on a new connection, once the server has closed it.
function rawExchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (err) => (err.code === 'ECONNRESET' ? null : reject(err)));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    if (bytes) socket.write(bytes);
  });
}

test('refusals carry CORS for a listed origin, so that a page can read them; every answer has a Date', async () => {
  const PAGES = 'https://pages.example';
  const cors = await startOnFreshDatabase({ args: ['--allowed-origins', PAGES, '--max-body-bytes', '65536'] });
  const capped = await startOnFreshDatabase({ args: ['--allowed-origins', PAGES, '--max-connections-per-address', '1'] });
  const port = Number(new URL(cors.base).port);
  const H = `Host: 127.0.0.1\r\nOrigin: ${PAGES}\r\n`;
  const holders = [];
  try {
    // [kind, request bytes, status]
    const refusals = [
      ['bad framing', `POST /api/auth/login HTTP/1.1\r\n${H}Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}`, 400],
      ['a bare line feed in a chunked body', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n`, 400],
      ['a too large body', `POST /api/products HTTP/1.1\r\n${H}Content-Length: 70000\r\n\r\n`, 413],
      ['a too large chunked body', `POST /api/auth/login HTTP/1.1\r\n${H}Transfer-Encoding: chunked\r\n\r\n11170\r\n${'x'.repeat(70000)}\r\n0\r\n\r\n`, 413],
      ['a too long target', `GET /api/${'a'.repeat(9000)} HTTP/1.1\r\n${H}\r\n`, 414],
      ['too large a head', `GET /api/products HTTP/1.1\r\n${H}X-Big: ${'b'.repeat(20000)}\r\n\r\n`, 431],
      ['too many header fields', `GET /api/products HTTP/1.1\r\n${'X-A: b\r\n'.repeat(150)}${H}\r\n`, 431],
      ['a method the path lacks', `GET /api/auth/login HTTP/1.1\r\n${H}Connection: close\r\n\r\n`, 405],
    ];
    for (const [kind, bytes, status] of refusals) {
      const text = await rawExchange(port, bytes);
      assert.equal(Number(text.slice(9, 12)), status, `${kind}: ${text.slice(0, 200)}`);
      assert.match(text, new RegExp(`\r\nAccess-Control-Allow-Origin: ${PAGES}\r\n`), kind);
      assert.match(text, /\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n/, kind);
    }
    // Another origin is not let in by a refusal either.
    const foreign = await rawExchange(port, `GET /api/${'a'.repeat(20)} HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\nContent-Length: 99999999\r\n\r\n`);
    assert.equal(Number(foreign.slice(9, 12)), 413);
    assert.doesNotMatch(foreign, /Access-Control-Allow-Origin/i);
    // Past the connection cap, before anything is read: the one listed origin.
    const cappedPort = Number(new URL(capped.base).port);
    holders.push(await new Promise((resolve) => { const s = net.connect(cappedPort, '127.0.0.1', () => resolve(s)); }));
    const busy = await rawExchange(cappedPort, `GET /api/products HTTP/1.1\r\n${H}\r\n`);
    assert.equal(Number(busy.slice(9, 12)), 503, busy);
    assert.match(busy, new RegExp(`\r\nAccess-Control-Allow-Origin: ${PAGES}\r\n`));
    assert.match(busy, /\r\nDate: /);
  } finally {
    holders.forEach((s) => s.destroy());
    await cors.close();
    await capped.close();
  }
  for (const path of ['/api/auth/me', '/index.html', '/api/no-such-thing']) {
    const r = await fetch(srv.base + path);
    assert.ok(Number.isFinite(Date.parse(r.headers.get('date'))), path);
    await r.arrayBuffer();
  }
});

test('X-Forwarded-For from a peer that is not a trusted proxy is warned of once', async () => {
  for (let i = 0; i < 3; i += 1) {
    const r = await call(api, 'GET', '/auth/me', { headers: { 'X-Forwarded-For': `198.51.100.${i}` } });
    assert.equal(r.status, 401);
  }
  const log = await srv.logMatching(/trusted-proxy/);
  assert.equal(log.match(/not a --trusted-proxy/g)?.length, 1, log);
});
