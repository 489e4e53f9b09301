// Bad input of every kind is answered 4xx with a message, never 5xx, changes nothing, and
// leaves the server answering.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PNG_BYTES, call, createProduct, productForm, registerCompany, startOnFreshDatabase } from './helpers.mjs';

const MAX_BODY = 65536;
const MAX_IMAGE = 4096;
let srv;
let api;
let token;
let product;

before(async () => {
  srv = await startOnFreshDatabase({ args: ['--max-body-bytes', String(MAX_BODY), '--max-image-bytes', String(MAX_IMAGE)] });
  api = srv.api;
  ({ token } = await registerCompany(api));
  product = await createProduct(api, token, { name: 'Stock', quantity: '5', price: '10' });
});

after(() => srv.close());

const long = 'x'.repeat(5000);
const item = (extra) => ({ items: [{ productId: () => product._id, quantitySold: 1 }], customerName: '', notes: '', amountPaid: 1000, ...extra });
const reg = (extra) => ({
  companyName: 'C', companySlug: `slug-${Math.random().toString(16).slice(2)}`, companyEmail: 'c@c.example', phone: '', industry: '',
  address: '', username: 'u', email: `u${Math.random().toString(16).slice(2)}@c.example`, password: 'secret', ...extra,
});

// [name, method, path, request options (functions are resolved at run time)]
const jsonCases = [
  ['malformed JSON', 'POST', '/auth/login', { raw: '{"email": "a@b.c", ' }],
  ['JSON that is not an object', 'POST', '/auth/login', { raw: '["a@b.c", "secret"]' }],
  ['a JSON string', 'POST', '/auth/register', { raw: '"hello"' }],
  ['an empty body', 'POST', '/sales/batch', { raw: '', auth: true }],
  ['login without password', 'POST', '/auth/login', { body: { email: 'a@b.c' } }],
  ['login with a numeric password', 'POST', '/auth/login', { body: { email: 'a@b.c', password: 123456 } }],
  ['registration without a slug', 'POST', '/auth/register', { body: reg({ companySlug: '   ' }) }],
  ['registration with a malformed e-mail', 'POST', '/auth/register', { body: reg({ email: 'not-an-address' }) }],
  ['registration with a very long name', 'POST', '/auth/register', { body: reg({ companyName: long }) }],
  ['registration with an object as name', 'POST', '/auth/register', { body: reg({ companyName: { a: 1 } }) }],
  ['a sale without items', 'POST', '/sales/batch', { auth: true, body: { customerName: '', notes: '', amountPaid: 1 } }],
  ['a sale with an empty item list', 'POST', '/sales/batch', { auth: true, body: item({ items: [] }) }],
  ['a sale with items not a list', 'POST', '/sales/batch', { auth: true, body: item({ items: { productId: 'x' } }) }],
  ['a sale item that is a number', 'POST', '/sales/batch', { auth: true, body: item({ items: [5] }) }],
  ['a sale item without productId', 'POST', '/sales/batch', { auth: true, body: item({ items: [{ quantitySold: 1 }] }) }],
  ...[0, -1, 1.5, '2', null, 1e300].map((q) => [
    `quantitySold ${JSON.stringify(q)}`, 'POST', '/sales/batch', { auth: true, body: item({ items: [{ productId: () => product._id, quantitySold: q }] }) },
  ]),
  ...[-5, '100', Number.MAX_VALUE, { n: 1 }].map((paid) => [
    `amountPaid ${JSON.stringify(paid)}`, 'POST', '/sales/batch', { auth: true, body: item({ amountPaid: paid }) },
  ]),
  ['an unknown product in a sale', 'POST', '/sales/batch', { auth: true, body: item({ items: [{ productId: 'no-such-id', quantitySold: 1 }] }) }],
  ['a very long customer name', 'POST', '/sales/batch', { auth: true, body: item({ customerName: long }) }],
  ['a numeric customer name', 'POST', '/sales/batch', { auth: true, body: item({ customerName: 42 }) }],
  ['an unknown sale', 'DELETE', '/sales/no-such-sale', { auth: true }],
  ['an unknown product', 'GET', '/products/no-such-product', { auth: true }],
  ['an admin body that is an array', 'POST', '/admin/companies', { auth: true, raw: '[]' }],
  ['a NUL character in a company name', 'POST', '/auth/register', { body: reg({ companyName: 'A\u0000B' }) }],
  ['a NUL character in a customer name', 'POST', '/sales/batch', { auth: true, body: item({ customerName: 'x\u0000' }) }],
  ['a product id that is not text', 'GET', '/products/%ff%00', { auth: true }],
  ['a sale id that is not text', 'DELETE', '/sales/%c0%80', { auth: true }],
];

const formCases = [
  ['a product without a name', { name: '   ' }],
  ['a product without a price', { price: undefined }],
  ['a negative quantity', { quantity: '-1' }],
  ['a fractional quantity', { quantity: '2.5' }],
  ['a non-numeric quantity', { quantity: 'ten' }],
  ['a huge quantity', { quantity: '99999999999999999999' }],
  ['a negative price', { price: '-0.01' }],
  ['a non-numeric price', { price: 'abc' }],
  ['an infinite price', { price: 'Infinity' }],
  ['a price past any range', { price: '1e400' }],
  ['a hexadecimal price', { price: '0x10' }],
  ['a very long SKU', { sku: long }],
  ['a NUL character in a name', { name: 'So\u0000ap' }],
];

function resolve(value) {
  if (typeof value === 'function') return value();
  if (Array.isArray(value)) return value.map(resolve);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolve(v)]));
  return value;
}

async function assertRefused(r, name) {
  assert.ok(r.status >= 400 && r.status < 500, `${name}: ${r.status} ${r.text}`);
  assert.equal(typeof r.json?.message, 'string', `${name}: ${r.text}`);
  assert.ok(r.json.message.length > 0);
  const alive = await call(api, 'GET', '/auth/me', { token });
  assert.equal(alive.status, 200, `server stopped answering after ${name}`);
}

test('bad JSON requests answer 4xx with a message', async () => {
  for (const [name, method, path, opts] of jsonCases) {
    const { auth, ...rest } = opts;
    const r = await call(api, method, path, { ...resolve(rest), token: auth ? token : undefined });
    await assertRefused(r, name);
  }
});

test('bad product forms answer 4xx with a message, on create and update', async () => {
  for (const [name, fields] of formCases) {
    await assertRefused(await call(api, 'POST', '/products', { token, form: productForm(fields) }), name);
    await assertRefused(await call(api, 'PUT', `/products/${product._id}`, { token, form: productForm(fields) }), `${name} (update)`);
  }
  await assertRefused(await call(api, 'POST', '/products', { token, body: { name: 'x' } }), 'a product sent as JSON');
  await assertRefused(
    await call(api, 'POST', '/products', { token, raw: '--zz\r\nbroken', headers: { 'Content-Type': 'multipart/form-data; boundary=zz' } }),
    'a malformed multipart body',
  );
  // Bytes that are not UTF-8 text in an otherwise good form: an overlong NUL, a surrogate, a code
  // point past U+10FFFF.
  const part = (name, value) => [Buffer.from(`--zz\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n`), value, Buffer.from('\r\n')];
  for (const bytes of ['c080', 'eda080', 'f4908080']) {
    const good = { sku: 'S', category: 'C', quantity: '1', price: '1', description: '' };
    const raw = Buffer.concat([
      ...part('name', Buffer.from(bytes, 'hex')),
      ...Object.entries(good).flatMap(([k, v]) => part(k, Buffer.from(v))),
      Buffer.from('--zz--\r\n'),
    ]);
    const headers = { 'Content-Type': 'multipart/form-data; boundary=zz' };
    await assertRefused(await call(api, 'POST', '/products', { token, raw, headers }), `the name bytes ${bytes}`);
  }
});

test('images are checked by their bytes and their size', async () => {
  const html = Buffer.from('<html><script>alert(1)</script></html>');
  await assertRefused(await call(api, 'POST', '/products', { token, form: productForm({}, { bytes: html, type: 'image/png' }) }), 'markup sent as a PNG');
  const big = Buffer.concat([PNG_BYTES, Buffer.alloc(MAX_IMAGE)]);
  await assertRefused(await call(api, 'POST', '/products', { token, form: productForm({}, { bytes: big }) }), 'an oversized image');
  await assertRefused(await call(api, 'PUT', `/products/${product._id}`, { token, form: productForm({}, { bytes: Buffer.from('GIF8') }) }), 'a truncated image');
});

test('an oversized body is refused', async () => {
  const r = await call(api, 'POST', '/auth/login', { body: { email: 'a@b.c', password: 'p'.repeat(MAX_BODY * 2) } });
  assert.equal(r.status, 413, r.text);
  await assertRefused(r, 'an oversized body');
});

test('nothing was changed by the refused requests', async () => {
  const p = (await call(api, 'GET', `/products/${product._id}`, { token })).json;
  assert.deepEqual([p.name, p.quantity, p.price, p.image], ['Stock', 5, 10, '']);
  assert.deepEqual((await call(api, 'GET', '/sales', { token })).json, []);
  assert.deepEqual((await call(api, 'GET', '/products', { token })).json.map((x) => x._id), [product._id]);
  assert.doesNotMatch(srv.log(), / 5\d\d \d+ms/);
});
