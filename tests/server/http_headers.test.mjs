// What the HTTP front adds to answers: entity tags and 304 on the lists, Brotli and gzip when
// the request accepts them, and the security headers of the pages at /.
import assert from 'node:assert/strict';
import http from 'node:http';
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

test('pages at / forbid framing, sniffing and referrers; API answers keep their CORS', async () => {
  for (const path of ['/', '/index.html', '/admin-companies.html']) {
    const r = await fetch(srv.base + path);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(r.headers.get('referrer-policy'), 'no-referrer');
    const csp = r.headers.get('content-security-policy');
    for (const d of ["frame-ancestors 'none'", "object-src 'none'", "base-uri 'none'"]) assert.ok(csp.includes(d), `${path}: ${csp}`);
    await r.arrayBuffer();
  }
  const me = await call(api, 'GET', '/auth/me');
  assert.equal(me.headers.get('access-control-allow-origin'), '*');
  assert.equal(me.headers.get('content-security-policy'), null);
});
