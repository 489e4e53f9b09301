// Sales through faults of the database and of the processes, on PostgreSQL with several server
// processes: clients that record every answer and send a cart again, with its key, until it is
// acknowledged. Through a SIGKILL of a server process, an immediate restart of the database and
// the end of every service connection: no acknowledged sale missing, none recorded twice, and
// stock + sold = the stock at the start. And a long lock on the products holds up only what
// needs them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';

import {
  call, createProduct, freshPostgresDatabase, postgresSql, registerCompany, restartPostgres, sellWithKey, startServer, unique,
} from './helpers.mjs';

const PROCESSES = 3;
const START = 100000;
let db;
let servers;
let token;

before(async () => {
  db = freshPostgresDatabase();
  servers = await Promise.all(Array.from({ length: PROCESSES }, () => startServer({ db, args: ['--threads', '16'] })));
  ({ token } = await registerCompany(servers[0].api));
});

after(async () => {
  await Promise.all(servers.map((s) => s.stop()));
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const running = (s) => s.proc.exitCode === null && s.proc.signalCode === null;

// Clients selling carts of `product` until told to stop. Each cart is sent, with its key, to one
// process after the other until it is acknowledged.
function recordingClients(product, clients) {
  const acknowledged = new Map(); // key -> receipt number
  const figures = { sent: 0, carts: 0, resent: 0, failures: {} };
  let stop = false;
  let turn = 0;
  const client = async () => {
    while (!stop) {
      const key = unique('cart-');
      const items = [{ productId: product._id, quantitySold: 1 + (figures.carts % 3) }];
      figures.carts += 1;
      for (let attempt = 0; ; attempt += 1) {
        if (attempt > 400) throw new Error(`cart ${key} was never acknowledged`);
        const alive = servers.filter(running);
        const srv = alive[(turn += 1) % alive.length];
        figures.sent += 1;
        if (attempt > 0) figures.resent += 1;
        let r;
        try {
          r = await sellWithKey(srv.api, token, key, items, { notes: key });
        } catch {
          r = { status: 'connection lost' };
        }
        if (r.status === 201) {
          acknowledged.set(key, r.json.receiptNo);
          break;
        }
        const why = r.status === 'connection lost' ? r.status : `${r.status} ${r.json?.message}`;
        figures.failures[why] = (figures.failures[why] ?? 0) + 1;
        if (r.status === 400 || r.status === 422) throw new Error(`cart ${key} refused: ${why}`);
        await pause(50);
      }
    }
  };
  const all = Array.from({ length: clients }, client);
  return {
    acknowledged,
    figures,
    async until(count) {
      const deadline = Date.now() + 120000;
      while (acknowledged.size < count && Date.now() < deadline) await pause(10);
      assert.ok(acknowledged.size >= count, `${acknowledged.size} of ${count} acknowledged`);
    },
    async stop() {
      stop = true;
      await Promise.all(all);
    },
  };
}

// Checks the database against what the clients were told; the figures for the test's output.
function reconcile(product, clients) {
  const rows = postgresSql(db, `SELECT notes, receipt_no, quantity_sold FROM sales WHERE product_id = '${product._id}'`)
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split('|'));
  const receiptsPerKey = new Map();
  let sold = 0;
  for (const [notes, receipt, qty] of rows) {
    if (!receiptsPerKey.has(notes)) receiptsPerKey.set(notes, new Set());
    receiptsPerKey.get(notes).add(receipt);
    sold += Number(qty);
  }
  const missing = [...clients.acknowledged].filter(([key, receipt]) => !receiptsPerKey.get(key)?.has(receipt));
  const doubled = [...receiptsPerKey].filter(([, receipts]) => receipts.size > 1);
  const stock = Number(postgresSql(db, `SELECT quantity FROM products WHERE id = '${product._id}'`));
  return {
    sent: clients.figures.sent,
    carts: clients.figures.carts,
    acknowledged: clients.acknowledged.size,
    resent: clients.figures.resent,
    missing: missing.length,
    doubled: doubled.length,
    recorded: receiptsPerKey.size,
    stockPlusSold: stock + sold,
    failures: clients.figures.failures,
  };
}

async function throughFault(t, name, fault) {
  const product = await createProduct(servers[0].api, token, { name, quantity: String(START), price: '1' });
  const clients = recordingClients(product, 12);
  await clients.until(150);
  await fault();
  await clients.until(clients.acknowledged.size + 150);
  await clients.stop();
  const figures = reconcile(product, clients);
  figures.commitsLookedUp = servers.reduce((n, s) => n + (s.log().match(/got no answer/g) ?? []).length, 0);
  t.diagnostic(`${name}: ${JSON.stringify(figures)}`);
  assert.equal(figures.missing, 0);
  assert.equal(figures.doubled, 0);
  assert.equal(figures.recorded, figures.acknowledged);
  assert.equal(figures.stockPlusSold, START);
  for (const s of servers) if (running(s)) assert.equal((await call(s.api, 'GET', '/auth/me', { token })).status, 200);
}

test('a SIGKILL of a server process during sales: each sale recorded once', async (t) => {
  await throughFault(t, 'SIGKILL of a server process', async () => {
    servers[1].proc.kill('SIGKILL');
    await servers[1].exited;
  });
  servers[1] = await startServer({ db, args: ['--threads', '16'] });
});

test('an immediate restart of the database during sales: each sale recorded once', async (t) => {
  await throughFault(t, 'pg_ctl restart -m immediate', async () => restartPostgres());
});

test('the end of every service connection during sales: each sale recorded once', async (t) => {
  await throughFault(t, 'pg_terminate_backend of every service connection', async () => {
    const sql = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'korvante-server'";
    const cut = spawn('psql', ['-X', '-q', '-d', db, '-c', sql], { stdio: 'ignore' });
    await new Promise((r) => cut.once('exit', r));
  });
});

test('while another session locks the products, sign-ins and kept lists still answer', async () => {
  const product = await createProduct(servers[0].api, token, { name: 'Locked', quantity: '50', price: '1' });
  const srv = servers[0];
  for (const list of ['/products', '/sales']) assert.equal((await call(srv.api, 'GET', list, { token })).status, 200);
  // A session of its own holds the lock until it is ended below (at most 20 s).
  const locker = spawn('psql', ['-X', '-q', '-d', db, '-c', 'BEGIN; LOCK TABLE products IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(20); COMMIT;'], { stdio: 'ignore' });
  const lockerDone = new Promise((r) => locker.once('exit', r));
  try {
    for (;;) {
      const held = postgresSql(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'products' AND l.mode = 'AccessExclusiveLock' AND l.granted");
      if (held === '1') break;
      await pause(20);
    }
    // Sales wait for the lock, a bounded time each, and are answered that nothing was done.
    const sales = Array.from({ length: 24 }, () => sellWithKey(srv.api, token, unique('cart-'), [{ productId: product._id, quantitySold: 1 }]));
    await pause(100);
    const answers = [];
    for (let i = 0; i < 5; i += 1) {
      for (const path of ['/auth/me', '/products', '/sales']) {
        const started = performance.now();
        const r = await call(srv.api, 'GET', path, { token });
        answers.push({ path, status: r.status, ms: Math.round(performance.now() - started) });
      }
    }
    const stillLocked = locker.exitCode === null;
    for (const a of await Promise.all(sales)) {
      assert.ok(a.status === 201 || (a.status === 503 && /busy/.test(a.json.message)), a.text);
    }
    assert.ok(stillLocked, 'the lock ended before the answers came');
    for (const a of answers) assert.equal(a.status, 200, JSON.stringify(a));
    const ms = answers.map((a) => a.ms);
    console.log(`# during the lock: slowest answer ${Math.max(...ms)} ms of ${ms.length}`);
  } finally {
    postgresSql(db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(20)%' AND pid <> pg_backend_pid()");
    await lockerDone;
  }
  const stock = Number(postgresSql(db, `SELECT quantity FROM products WHERE id = '${product._id}'`));
  const sold = Number(postgresSql(db, `SELECT coalesce(sum(quantity_sold), 0) FROM sales WHERE product_id = '${product._id}'`));
  assert.equal(stock + sold, 50);
});
