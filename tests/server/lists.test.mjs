// Product and sale lists answered from what was kept: an entity tag per company and version,
// 304 while nothing changed, a fresh answer after every change (in this process or another on
// the same database), and never one company's answer to another.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, rmSync } from 'node:fs';
import { after, before, test } from 'node:test';

import {
  ON_POSTGRES, PNG_BYTES, call, createProduct, postgresSql, productForm, registerCompany, sell,
  startOnFreshDatabase, startServer,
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

// The tag of a list answer, without its weak mark and quotes.
function tagOf(r, status = 200) {
  assert.equal(r.status, status, r.text);
  const etag = r.headers.get('etag');
  assert.match(etag ?? '', /^W\/"[^"]+"$/);
  assert.equal(r.headers.get('cache-control'), status === 226 ? 'no-store' : 'no-cache');
  assert.match(r.headers.get('vary') ?? '', /x-auth-token/i);
  // Pages may read the tags.
  assert.equal(r.headers.get('access-control-expose-headers'), 'ETag, Delta-Base, IM');
  return etag.slice(3, -1);
}

// A list request that takes the changes since the tag held.
const changesSince = (path, token, tag, apiBase = api) =>
  call(apiBase, 'GET', path, { token, headers: { 'If-None-Match': `W/"${tag}"`, 'A-IM': 'list-changes' } });

// The list that a changes answer makes of the one held, as the pages merge it.
function merged(held, changes) {
  const removed = new Set(changes.removed);
  const changed = new Map(changes.changed.map((row) => [row._id, row]));
  return [...changes.added, ...held.filter((row) => !removed.has(row._id))
    .map((row) => (changed.has(row._id) ? { ...row, ...changed.get(row._id) } : row))];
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
      assert.equal(again.headers.get('etag'), `W/"${tag}"`);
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

test('a caller that holds a list is sent what sales changed since, and the list it makes is the list built anew', async () => {
  const fresh = await startServer({ db: srv.db, args: ['--list-cache-bytes', '0'] });
  try {
    const { token } = await registerCompany(api);
    const other = await registerCompany(api);
    const salt = await createProduct(api, token, { name: 'Salt', quantity: '10' });
    const rice = await createProduct(api, token, { name: 'Rice', quantity: '5' });
    await sell(api, token, [{ productId: rice._id, quantitySold: 1 }]);
    const held = {};
    for (const path of ['/products', '/sales']) {
      const r = await get(path, token);
      held[path] = { tag: tagOf(r), list: r.json };
    }
    // Two sales, one of two lines, with a customer name and notes that need escaping.
    for (const [items, extra] of [
      [[{ productId: salt._id, quantitySold: 2 }, { productId: rice._id, quantitySold: 1 }], { customerName: 'Ada "Q" <Lovelace>' }],
      [[{ productId: salt._id, quantitySold: 1 }], { notes: 'line\nbreak ✓' }],
    ]) {
      const r = await sell(api, token, items, extra);
      assert.equal(r.status, 201, r.text);
    }
    for (const path of ['/products', '/sales']) {
      const anew = await call(fresh.api, 'GET', path, { token });
      const r = await changesSince(path, token, held[path].tag);
      const tag = tagOf(r, 226);
      assert.equal(tag, tagOf(await get(path, token)), path);
      assert.equal(r.headers.get('im'), 'list-changes');
      assert.equal(r.headers.get('delta-base'), `W/"${held[path].tag}"`);
      assert.deepEqual(Object.keys(r.json), ['added', 'changed', 'removed']);
      assert.deepEqual(merged(held[path].list, r.json), anew.json, path);
      if (path === '/products') {
        assert.deepEqual(r.json.added, []);
        assert.deepEqual(r.json.changed.map((c) => [c._id, c.quantity]).sort(),
          [[rice._id, 3], [salt._id, 7]].sort());
      } else {
        assert.equal(r.json.added.length, 3);
        assert.deepEqual(r.json.changed, []);
      }
      // Held as it is now: unchanged; a request without A-IM gets the whole list as ever.
      assert.equal((await changesSince(path, token, tag)).status, 304);
      const plain = await get(path, token, held[path].tag);
      assert.equal(plain.status, 200);
      assert.equal(plain.text, anew.text);
      held[path] = { tag, list: anew.json };
    }

    // Whenever the changes cannot be told, the answer is the whole list.
    const salesTag = held['/sales'].tag;
    const version = Number(salesTag.split('-').pop());
    const notOurs = tagOf(await get('/sales', other.token));
    const cases = [
      ['a tag of another company', notOurs],
      ['a made-up tag', `${'0'.repeat(32)}-${version - 1}`],
      ['a tag from the future', `${salesTag.split('-')[0]}-${version + 5}`],
      ['no tag of ours', 'abc'],
    ];
    for (const [what, tag] of cases) {
      const r = await changesSince('/sales', token, tag);
      assert.equal(r.status, 200, what);
      assert.deepEqual(r.json, held['/sales'].list, what);
    }
    // A write the lists are not told of (an edit, a sale removed) gives the whole list.
    const put = await call(api, 'PUT', `/products/${salt._id}`, { token, form: productForm({ name: 'Salt', quantity: '7', price: '3' }) });
    assert.equal(put.status, 200, put.text);
    const afterEdit = await changesSince('/products', token, held['/products'].tag);
    assert.equal(afterEdit.status, 200);
    assert.equal(afterEdit.json.find((p) => p._id === salt._id).price, 3);
    assert.equal((await call(api, 'DELETE', `/sales/${held['/sales'].list[0]._id}`, { token })).status, 200);
    const afterDelete = await changesSince('/sales', token, salesTag);
    assert.equal(afterDelete.status, 200);
    assert.deepEqual(afterDelete.json, held['/sales'].list.slice(1));
  } finally {
    await fresh.stop();
  }
});

test('one weak tag serves every content coding of a list, each revalidated by any', async () => {
  const { token } = await registerCompany(api);
  for (let i = 0; i < 12; i++) await createProduct(api, token, { name: `Cup ${i}`, quantity: '3' });
  const codings = ['br', 'gzip', 'identity'];
  const tags = [];
  for (const coding of codings) {
    const r = await call(api, 'GET', '/products', { token, headers: { 'Accept-Encoding': coding } });
    assert.equal(r.headers.get('content-encoding') ?? 'identity', coding);
    tags.push(tagOf(r));
  }
  assert.equal(new Set(tags).size, 1);
  for (const coding of codings) {
    const r = await call(api, 'GET', '/products', { token, headers: { 'Accept-Encoding': coding, 'If-None-Match': `W/"${tags[0]}"` } });
    assert.equal(r.status, 304, coding);
  }
});

test("the sales list's order is its index's, so that reading it sorts nothing", async () => {
  const order = "FROM sales WHERE company_id = 'c' ORDER BY receipt_seq DESC, seq ASC";
  if (ON_POSTGRES) {
    // However few the rows, the planner must have a plan without a sort to choose.
    const plan = postgresSql(srv.db, `SET enable_sort = off; SET enable_seqscan = off; EXPLAIN SELECT id ${order}`);
    assert.doesNotMatch(plan, /Sort/, plan);
    return;
  }
  const sqlite = (sql) => {
    const r = spawnSync('sqlite3', ['-readonly', srv.db, sql], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout;
  };
  const plan = sqlite(`EXPLAIN QUERY PLAN SELECT id ${order}`);
  assert.match(plan, /USING INDEX/, plan);
  assert.doesNotMatch(plan, /TEMP B-TREE/, plan);
  assert.match(sqlite("EXPLAIN QUERY PLAN SELECT id FROM products WHERE image_id = 'i'"), /USING INDEX products_image/);
});
