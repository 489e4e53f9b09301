// Several korvante-server processes on one PostgreSQL database, as behind a load balancer:
// sessions and writes made on one are good on the others, buyers spread over all of them never
// oversell, a killed process loses no sale it acknowledged, and lost database connections are
// replaced without a failed request.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { call, createProduct, freshPostgresDatabase, postgresSql, registerCompany, sell, startServer } from './helpers.mjs';

const PROCESSES = 3;
let db;
let servers;
let token;

before(async () => {
  db = freshPostgresDatabase();
  // Started together on the empty database: one of them creates the schema, the others wait.
  // A company's sales take turns for as long as a statement may run: made long here, so that 200
  // buyers at once get their turns on a loaded machine too.
  const args = ['--threads', '32', '--db-statement-timeout-ms', '60000'];
  servers = await Promise.all(Array.from({ length: PROCESSES }, () => startServer({ db: db, args })));
  ({ token } = await registerCompany(servers[0].api));
});

after(async () => {
  await Promise.all(servers.map((s) => s.stop()));
});

test('a session and the writes made on one process are good on every other', async () => {
  for (const s of servers) assert.equal((await call(s.api, 'GET', '/auth/me', { token })).status, 200);
  const p = await createProduct(servers[1].api, token, { name: 'Shared', quantity: '5' });
  assert.equal((await call(servers[2].api, 'GET', `/products/${p._id}`, { token })).json.quantity, 5);
  // Lists read on every process before and after a change elsewhere follow the change.
  for (const s of servers) await call(s.api, 'GET', '/products', { token });
  assert.equal((await sell(servers[0].api, token, [{ productId: p._id, quantitySold: 2 }])).status, 201);
  for (const s of servers) {
    const listed = (await call(s.api, 'GET', '/products', { token })).json.find((x) => x._id === p._id);
    assert.equal(listed.quantity, 3, s.base);
    const sales = (await call(s.api, 'GET', '/sales', { token })).json;
    assert.equal(sales.filter((x) => x.productName === 'Shared').length, 1, s.base);
  }
  // The database password never reaches a log.
  const password = new URL(db).password;
  assert.ok(password.length > 0);
  for (const s of servers) assert.ok(!s.log().includes(password), s.log());
});

test('200 buyers of the last 10 units spread over every process never oversell', async () => {
  const p = await createProduct(servers[0].api, token, { name: 'Last ten', quantity: '10', price: '3' });
  const answers = await Promise.all(
    Array.from({ length: 200 }, (_, i) => sell(servers[i % PROCESSES].api, token, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 3 })),
  );
  for (const r of answers) assert.ok(r.status === 201 || (r.status === 400 && /stock/i.test(r.json.message)), r.text);
  const accepted = answers.filter((r) => r.status === 201);
  assert.equal(accepted.length, 10);
  assert.equal(new Set(accepted.map((r) => r.json.receiptNo)).size, 10);
  const stock = (await call(servers[1].api, 'GET', `/products/${p._id}`, { token })).json.quantity;
  const sold = (await call(servers[2].api, 'GET', '/sales', { token })).json
    .filter((s) => s.productName === 'Last ten')
    .reduce((n, s) => n + s.quantitySold, 0);
  assert.equal(stock, 0);
  assert.equal(stock + sold, 10);
});

test('a SIGKILL of one process during a stream of sales loses no sale it acknowledged', async () => {
  const START = 100000;
  const p = await createProduct(servers[0].api, token, { name: 'Stream', quantity: String(START), price: '1' });
  const victim = servers[1];
  const answered = new Map();
  let fromVictim = 0;
  let stop = false;
  const worker = async (s) => {
    while (!stop) {
      try {
        const r = await sell(s.api, token, [{ productId: p._id, quantitySold: 1 + (answered.size % 3) }], { amountPaid: 10 });
        if (r.status === 201) {
          answered.set(r.json.sales[0]._id, r.json.sales[0].quantitySold);
          if (s === victim) fromVictim += 1;
        }
      } catch {
        if (s === victim) return; // the connection died with the process
        throw new Error(`a surviving process failed: ${s.log()}`);
      }
    }
  };
  const workers = servers.flatMap((s) => [worker(s), worker(s)]);
  const deadline = Date.now() + 60000;
  while (fromVictim < 40 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
  victim.proc.kill('SIGKILL');
  assert.equal((await victim.exited).signal, 'SIGKILL');
  const after = answered.size;
  while (answered.size < after + 40 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
  stop = true;
  await Promise.all(workers);
  assert.ok(fromVictim >= 40);

  const sales = (await call(servers[2].api, 'GET', '/sales', { token })).json.filter((s) => s.productName === 'Stream');
  const stored = new Map(sales.map((s) => [s._id, s.quantitySold]));
  for (const [id, qty] of answered) assert.equal(stored.get(id), qty, `answered sale ${id} lost`);
  const sold = sales.reduce((n, s) => n + s.quantitySold, 0);
  const stock = (await call(servers[0].api, 'GET', `/products/${p._id}`, { token })).json.quantity;
  assert.equal(stock + sold, START);

  servers[1] = await startServer({ db: db });
  assert.equal((await call(servers[1].api, 'GET', '/auth/me', { token })).status, 200);
});

test('lost database connections are replaced: reads and sales run again on a new one, none fails', async () => {
  const own = await startServer({ db: db, args: ['--db-pool', '4'] });
  try {
    const p = await createProduct(own.api, token, { name: 'After the loss', quantity: '5' });
    // Every pooled connection open and idle, then all of them cut.
    await Promise.all(Array.from({ length: 8 }, () => call(own.api, 'GET', '/auth/me', { token })));
    postgresSql(db, 'SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()');
    for (let i = 0; i < 10; i += 1) {
      const me = await call(own.api, 'GET', '/auth/me', { token });
      assert.equal(me.status, 200, me.text);
    }
    postgresSql(db, 'SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()');
    const sale = await sell(own.api, token, [{ productId: p._id, quantitySold: 1 }]);
    assert.equal(sale.status, 201, sale.text);
    assert.equal((await call(own.api, 'GET', `/products/${p._id}`, { token })).json.quantity, 4);
    assert.equal(own.proc.exitCode, null);
  } finally {
    await own.stop();
  }
});
