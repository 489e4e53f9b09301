// Sales with an Idempotency-Key: the same cart sent again is recorded once and answered as the
// first time, whatever the moment it comes; another cart under the key is refused; each company
// has keys of its own; the pages may send the header.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { spawnSync } from 'node:child_process';

import { ON_POSTGRES, call, createProduct, postgresSql, registerCompany, sell, sellWithKey, startOnFreshDatabase, startServer, unique } from './helpers.mjs';

let srv;
before(async () => {
  srv = await startOnFreshDatabase();
});
after(() => srv.close());

async function shop(quantity = 100) {
  const { token } = await registerCompany(srv.api);
  const product = await createProduct(srv.api, token, { quantity: String(quantity), price: '5' });
  return { token, product };
}

const stock = async ({ token, product }) => (await call(srv.api, 'GET', `/products/${product._id}`, { token })).json.quantity;
const sales = async ({ token }) => (await call(srv.api, 'GET', '/sales', { token })).json;

test('the same cart under the same key is recorded once and answered as the first time', async () => {
  const s = await shop();
  const key = unique('cart-');
  const items = [{ productId: s.product._id, quantitySold: 3 }];
  const first = await sellWithKey(srv.api, s.token, key, items, { amountPaid: 20 });
  assert.equal(first.status, 201, first.text);
  for (const header of [key, `"${key}"`]) {
    const again = await sellWithKey(srv.api, s.token, header, items, { amountPaid: 20 });
    assert.equal(again.status, 201);
    assert.equal(again.text, first.text);
  }
  assert.equal(await stock(s), 97);
  assert.equal((await sales(s)).length, 1);

  // Another cart under the key is refused and changes nothing.
  const other = await sellWithKey(srv.api, s.token, key, [{ productId: s.product._id, quantitySold: 4 }], { amountPaid: 20 });
  assert.equal(other.status, 422, other.text);
  assert.match(other.json.message, /Idempotency-Key was already used for another sale/);
  assert.equal(await stock(s), 97);

  // Without a key every request is a sale of its own, as before.
  for (let i = 0; i < 2; i += 1) assert.equal((await sell(srv.api, s.token, items)).status, 201);
  assert.equal(await stock(s), 91);
});

test('after a restart the key gets the first answer, and an answer kept as sent by an earlier build is sent as kept', async (t) => {
  const own = await startOnFreshDatabase();
  let again;
  t.after(async () => {
    await again?.stop();
    await own.close();
  });
  const { token } = await registerCompany(own.api);
  const product = await createProduct(own.api, token, { quantity: '10', price: '2.5' });
  const items = [{ productId: product._id, quantitySold: 2 }];
  const key = unique('cart-');
  const extra = { amountPaid: 20, customerName: 'Ada "A" Obi', notes: 'line one\nline two: é' };
  const first = await sellWithKey(own.api, token, key, items, extra);
  assert.equal(first.status, 201, first.text);
  await own.stop();

  again = await startServer({ db: own.db });
  const replay = await sellWithKey(again.api, token, key, items, extra);
  assert.equal(replay.status, 201, replay.text);
  assert.equal(replay.text, first.text);

  const sent = JSON.stringify({ ...first.json, change: 99 }); // told apart from a rebuilt one
  const sql = `UPDATE sale_keys SET answer = '${sent.replaceAll("'", "''")}' WHERE key = '${key}'`;
  if (ON_POSTGRES) postgresSql(own.db, sql);
  else if (spawnSync('sqlite3', [own.db, sql]).error) return; // no sqlite3 shell here
  const kept = await sellWithKey(again.api, token, key, items, extra);
  assert.equal(kept.status, 201);
  assert.equal(kept.text, sent);
  assert.equal((await call(again.api, 'GET', `/products/${product._id}`, { token })).json.quantity, 8);
});

test('repeats sent while the first is running record the sale once', async () => {
  const s = await shop();
  const key = unique('cart-');
  const items = [{ productId: s.product._id, quantitySold: 1 }];
  const answers = await Promise.all(Array.from({ length: 12 }, () => sellWithKey(srv.api, s.token, key, items)));
  const done = answers.filter((a) => a.status === 201);
  for (const a of answers) assert.ok(a.status === 201 || a.status === 409, a.text);
  assert.ok(done.length >= 1);
  assert.equal(new Set(done.map((a) => a.text)).size, 1);
  assert.equal(await stock(s), 99);
  assert.equal((await sales(s)).length, 1);
});

test('two companies with the same key each record their own sale', async () => {
  const [a, b] = [await shop(), await shop()];
  const key = unique('cart-');
  const ra = await sellWithKey(srv.api, a.token, key, [{ productId: a.product._id, quantitySold: 2 }]);
  const rb = await sellWithKey(srv.api, b.token, key, [{ productId: b.product._id, quantitySold: 2 }]);
  assert.equal(ra.status, 201);
  assert.equal(rb.status, 201, rb.text);
  assert.notEqual(ra.json.sales[0]._id, rb.json.sales[0]._id);
  assert.deepEqual([await stock(a), await stock(b)], [98, 98]);
});

test('a refused sale keeps no key, and a malformed or empty key is refused', async () => {
  const s = await shop(1);
  const key = unique('cart-');
  const items = [{ productId: s.product._id, quantitySold: 2 }];
  assert.equal((await sellWithKey(srv.api, s.token, key, items)).status, 400);
  await call(srv.api, 'PUT', `/products/${s.product._id}`, {
    token: s.token,
    form: (() => {
      const f = new FormData();
      for (const [k, v] of Object.entries({ name: 'Bar Soap', sku: 'SOAP-1', category: 'T', quantity: '5', price: '5' })) f.append(k, v);
      return f;
    })(),
  });
  assert.equal((await sellWithKey(srv.api, s.token, key, items)).status, 201);
  for (const bad of ['x'.repeat(256), 'tab\there', '""', '']) {
    const r = await sellWithKey(srv.api, s.token, bad, items);
    assert.equal(r.status, 400, bad);
    assert.match(r.json.message, /Idempotency-Key must be 1 to 255 visible ASCII characters/);
  }
  assert.equal(await stock(s), 3);
});

test('the preflight allows the Idempotency-Key header', async () => {
  const r = await fetch(`${srv.api}/sales/batch`, {
    method: 'OPTIONS',
    headers: { Origin: 'https://till.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'idempotency-key' },
  });
  assert.equal(r.status, 204);
  assert.match(r.headers.get('access-control-allow-headers'), /(^|, )Idempotency-Key(,|$)/i);
});
