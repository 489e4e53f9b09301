// Product and sale lists answered from what was kept: an entity tag per company and version,
// 304 while nothing changed, a fresh answer after every change (in this process or another on
// the same database), and never one company's answer to another.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, rmSync } from 'node:fs';
import { after, before, test } from 'node:test';

import {
  ON_POSTGRES, PNG_BYTES, call, createProduct, productForm, registerCompany, sell, startOnFreshDatabase,
  startServer,
} from './helpers.mjs';

let srv;
let api;

before(async () => {
  srv = await startOnFreshDatabase();
  api = srv.api;
});

after(() => srv.close());

const get = (path, token, etag) =>
  call(api, 'GET', path, { token, headers: etag ? { 'If-None-Match': `"${etag}"` } : {} });

function tagOf(r) {
  assert.equal(r.status, 200, r.text);
  const etag = r.headers.get('etag');
  assert.match(etag ?? '', /^"[^"]+"$/);
  assert.equal(r.headers.get('cache-control'), 'no-cache');
  assert.match(r.headers.get('vary') ?? '', /x-auth-token/i);
  assert.equal(r.headers.get('access-control-expose-headers'), 'ETag');  // pages may read it
  return etag.slice(1, -1);
}

test('an unchanged list answers 304; every change gives a new tag and the new rows', async () => {
  const { token } = await registerCompany(api);
  const soap = await createProduct(api, token, { name: 'Soap', quantity: '5' });
  const seen = new Set();
  const expectChange = async (what, check) => {
    for (const path of ['/products', '/sales']) {
      const r = await get(path, token);
      const tag = tagOf(r);
      assert.ok(!seen.has(`${path} ${tag}`), `${what}: ${path} kept its tag`);
      seen.add(`${path} ${tag}`);
      const again = await get(path, token, tag);
      assert.equal(again.status, 304, `${what}: ${path}`);
      assert.equal(again.text, '');
      assert.equal(again.headers.get('etag'), `"${tag}"`);
      if (path === '/products') check(r.json);
    }
  };
  await expectChange('first', (list) => assert.equal(list[0].quantity, 5));
  assert.equal((await sell(api, token, [{ productId: soap._id, quantitySold: 2 }])).status, 201);
  await expectChange('a sale', (list) => assert.equal(list[0].quantity, 3));
  const put = await call(api, 'PUT', `/products/${soap._id}`, { token, form: productForm({ name: 'Soap', quantity: '3', price: '2.5' }) });
  assert.equal(put.status, 200, put.text);
  await expectChange('an edit', (list) => assert.equal(list[0].price, 2.5));
  const img = await call(api, 'PUT', `/products/${soap._id}`, { token, form: productForm({ name: 'Soap', quantity: '3' }, { bytes: PNG_BYTES }) });
  await expectChange('a new image', (list) => assert.equal(list[0].image, img.json.image));
  const sale = (await get('/sales', token)).json[0];
  assert.equal((await call(api, 'DELETE', `/sales/${sale._id}`, { token })).status, 200);
  await expectChange('a sale deleted', (list) => assert.equal(list[0].quantity, 5));
  await createProduct(api, token, { name: 'Oil' });
  await expectChange('a new product', (list) => assert.deepEqual(list.map((p) => p.name), ['Oil', 'Soap']));
  assert.equal((await call(api, 'DELETE', `/products/${soap._id}`, { token })).status, 200);
  await expectChange('a product deleted', (list) => assert.deepEqual(list.map((p) => p.name), ['Oil']));
});

test("company B never receives A's kept answer or a 304 on A's tag", async () => {
  const a = await registerCompany(api);
  const b = await registerCompany(api);
  // The same history, so that both lists are at the same version.
  await createProduct(api, a.token, { name: 'A-only' });
  await createProduct(api, b.token, { name: 'B-only' });
  const fromA = await get('/products', a.token);
  const tagA = tagOf(fromA);
  const fromB = await get('/products', b.token, tagA);
  assert.equal(fromB.status, 200);
  assert.notEqual(tagOf(fromB), tagA);
  assert.deepEqual(fromB.json.map((p) => p.name), ['B-only']);
  assert.deepEqual((await get('/products', a.token)).json.map((p) => p.name), ['A-only']);
});

test('a change made through another process on the database is seen at once', async () => {
  const other = await startServer({ db: srv.db });
  try {
    const { token } = await registerCompany(api);
    const soap = await createProduct(api, token, { name: 'Soap', quantity: '5' });
    const tag = tagOf(await get('/products', token));
    assert.equal((await sell(other.api, token, [{ productId: soap._id, quantitySold: 1 }])).status, 201);
    const r = await get('/products', token, tag);
    assert.equal(r.status, 200);
    assert.equal(r.json[0].quantity, 4);
  } finally {
    await other.stop();
  }
});

test('the list kept through many sales at once reads as the list built anew', async () => {
  const fresh = await startServer({ db: srv.db, args: ['--list-cache-bytes', '0'] });
  try {
    const { token } = await registerCompany(api);
    const made = [];
    for (const [name, quantity] of [['Salt', '10'], ['Rice', '100'], ['Tea', '3']]) {
      made.push(await createProduct(api, token, { name, quantity }));
    }
    const [salt, rice, tea] = made;
    const same = async (what) => {
      const kept = await get('/products', token);
      const anew = await call(fresh.api, 'GET', '/products', { token });
      assert.equal(kept.status, 200, kept.text);
      assert.equal(kept.text, anew.text, what);
    };
    await same('before the sales');
    // Figures that lose a digit, a product on two lines, and sales refused for want of stock:
    // salt goes by two a sale (five of eight sell), tea by one (three of eight).
    const sales = [];
    for (let i = 0; i < 24; i++) {
      const items = i % 3 === 0
        ? [{ productId: salt._id, quantitySold: 1 }, { productId: rice._id, quantitySold: 2 }, { productId: salt._id, quantitySold: 1 }]
        : [{ productId: i % 3 === 1 ? rice._id : tea._id, quantitySold: 1 }];
      sales.push(sell(api, token, items));
    }
    const statuses = (await Promise.all(sales)).map((r) => r.status);
    assert.ok(statuses.includes(400) && statuses.includes(201), statuses.join(' '));
    await same('after the sales');
    const list = (await get('/products', token)).json;
    assert.deepEqual(list.map((p) => [p.name, p.quantity]), [['Tea', 0], ['Rice', 100 - 10 - 8], ['Salt', 0]]);
  } finally {
    await fresh.stop();
  }
});

test('a database that lost its last write never answers 304 on a tag given before the loss', {
  skip: ON_POSTGRES && 'the loss is made by putting back a copy of the SQLite file',
}, async () => {
  // One public address for all three processes: it is part of the tag.
  const args = ['--public-base', 'https://shop.example'];
  const first = await startOnFreshDatabase({ args });
  let srv;
  try {
    const { token } = await registerCompany(first.api);
    const soap = await createProduct(first.api, token, { name: 'Soap', quantity: '5' });
    await first.stop();
    // The file as a crash of the machine may leave it: without the sale that follows, which a
    // page could read a moment before it was on disk.
    const files = ['', '-wal'].map((end) => first.db + end).filter((f) => existsSync(f));
    for (const f of files) copyFileSync(f, `${f}.kept`);
    srv = await startServer({ db: first.db, args });
    assert.equal((await sell(srv.api, token, [{ productId: soap._id, quantitySold: 1 }])).status, 201);
    const tag = tagOf(await call(srv.api, 'GET', '/products', { token }));
    await srv.stop();
    for (const end of ['-wal', '-shm']) rmSync(first.db + end, { force: true });
    for (const f of files) copyFileSync(`${f}.kept`, f);

    // Another sale takes the lost one's version, with another stock figure.
    srv = await startServer({ db: first.db, args });
    assert.equal((await sell(srv.api, token, [{ productId: soap._id, quantitySold: 2 }])).status, 201);
    const r = await call(srv.api, 'GET', '/products', { token, headers: { 'If-None-Match': `"${tag}"` } });
    assert.equal(r.status, 200);
    assert.equal(r.json[0].quantity, 3);
  } finally {
    await srv?.stop();
    await first.close();
  }
});
