// Tenant isolation: company B's session never reads, changes or sells company A's records, and
// A's data is untouched by B's attempts.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { PNG_BYTES, call, createProduct, productForm, registerCompany, sell, startOnFreshDatabase } from './helpers.mjs';

let srv;
let api;
let a;
let b;

before(async () => {
  srv = await startOnFreshDatabase();
  api = srv.api;
  a = await registerCompany(api);
  b = await registerCompany(api);
  a.product = await createProduct(api, a.token, { name: 'A-only', quantity: '5' }, { bytes: PNG_BYTES });
  a.sale = (await sell(api, a.token, [{ productId: a.product._id, quantitySold: 2 }], { amountPaid: 300 })).json;
  b.product = await createProduct(api, b.token, { name: 'B-only', quantity: '5' });
});

after(() => srv.close());

test("another company's ids answer 404 on every company request", async () => {
  const saleId = a.sale.sales[0]._id;
  const cases = [
    ['GET', `/products/${a.product._id}`, {}],
    ['PUT', `/products/${a.product._id}`, { form: productForm({ name: 'hijacked', quantity: '999' }) }],
    ['DELETE', `/products/${a.product._id}`, {}],
    ['DELETE', `/sales/${saleId}`, {}],
  ];
  for (const [method, path, extra] of cases) {
    const r = await call(api, method, path, { token: b.token, ...extra });
    assert.equal(r.status, 404, `${method} ${path}: ${r.text}`);
    assert.equal(typeof r.json.message, 'string');
  }
  const steal = await sell(api, b.token, [{ productId: a.product._id, quantitySold: 1 }], { amountPaid: 1000 });
  assert.equal(steal.status, 400);
  assert.match(steal.json.message, new RegExp(a.product._id));
  const mixed = await sell(api, b.token, [{ productId: b.product._id, quantitySold: 1 }, { productId: a.product._id, quantitySold: 1 }], { amountPaid: 1000 });
  assert.equal(mixed.status, 400);
  assert.equal((await call(api, 'GET', `/products/${b.product._id}`, { token: b.token })).json.quantity, 5);
});

test("no list shows another company's rows", async () => {
  const bProducts = (await call(api, 'GET', '/products', { token: b.token })).json;
  assert.deepEqual(bProducts.map((p) => p.name), ['B-only']);
  assert.deepEqual((await call(api, 'GET', '/sales', { token: b.token })).json, []);
  const aSales = (await call(api, 'GET', '/sales', { token: a.token })).json;
  assert.deepEqual(aSales.map((s) => s._id), a.sale.sales.map((s) => s._id));
});

test("A's records are unchanged after B's attempts", async () => {
  const p = (await call(api, 'GET', `/products/${a.product._id}`, { token: a.token })).json;
  assert.equal(p.name, 'A-only');
  assert.equal(p.quantity, 3);
  assert.equal((await fetch(p.image)).status, 200);
  assert.equal((await call(api, 'GET', '/sales', { token: a.token })).json.length, 1);
});

test('receipt numbers are per company and never collide within one', async () => {
  const first = (await sell(api, b.token, [{ productId: b.product._id, quantitySold: 1 }], { amountPaid: 150 })).json;
  const second = (await sell(api, b.token, [{ productId: b.product._id, quantitySold: 1 }], { amountPaid: 150 })).json;
  assert.notEqual(first.receiptNo, second.receiptNo);
  const aReceipts = (await call(api, 'GET', '/sales', { token: a.token })).json.map((s) => s.receiptNo);
  assert.deepEqual(aReceipts, [a.sale.receiptNo]);
});
