// A flush of SQLite's log, or of the database file while the log is copied back into it, that
// fails (the disk's write-back error, made by tests/server/sync_fault.c loaded into the server):
// the sales it was to confirm are told they may not be saved, no later sale is acknowledged, the
// process ends with exit code 1, and after a restart the database is sound and holds every
// acknowledged sale; sent again with their keys, the unconfirmed ones are recorded once. And the
// log flushed is SQLite's own, even through a symbolic link with a stray file beside it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { call, createProduct, registerCompany, sellWithKey, startServer, tempDir, unique } from './helpers.mjs';

const SHIM = process.env.KORVANTE_SYNC_FAULT;
if (!SHIM) throw new Error('KORVANTE_SYNC_FAULT must name the sync_fault library');
const START = 100000;

// Starts the server with the flush number `at` of the file ending in `suffix` failing.
function faultyServer(db, suffix, at) {
  return startServer({
    db,
    env: {
      LD_PRELOAD: SHIM,
      KORVANTE_FAULT_SYNC_PATH: suffix,
      KORVANTE_FAULT_SYNC_AT: String(at),
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:verify_asan_link_order=0`,
    },
  });
}

// A company with one product on a new database at `db`.
async function prepare(db) {
  const srv = await startServer({ db });
  const company = await registerCompany(srv.api);
  const product = await createProduct(srv.api, company.token, { quantity: String(START), price: '2' });
  await srv.stop();
  return { token: company.token, product };
}

// Sales from `workers` clients until the server has gone (or 5,000 were answered, which fails
// the test); every answer with its times.
async function sellUntilGone(srv, token, product, workers) {
  const answers = [];
  const worker = async () => {
    while (answers.length < 5000) {
      const key = unique('k');
      const items = [{ productId: product._id, quantitySold: 1 + (answers.length % 3) }];
      const sent = performance.now();
      try {
        const r = await sellWithKey(srv.api, token, key, items, { notes: key });
        answers.push({ key, items, sent, received: performance.now(), status: r.status, json: r.json });
      } catch {
        return; // the process has ended
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
  return answers;
}

const MAY_BE_SAVED = /may have been recorded/;
const REFUSED = /cannot confirm writes/;

const FAULTS = [
  // The log's flush after a group's commit: that group's sales are the unconfirmed ones.
  { file: 'the log', suffix: '-wal', at: 25, critical: /log .*-wal could not be flushed.*Input\/output error/, toldUnconfirmed: true },
  // The database file's, in the third copy of the log into it.
  {
    file: 'the database file',
    suffix: '',
    at: 3,
    critical: /database .*korvante\.db could not be flushed to disk while the log was copied back.*Input\/output error/,
  },
];

for (const fault of FAULTS) {
  test(`a failed flush of ${fault.file} stops writes, and no acknowledged sale is lost or doubled`, async (t) => {
    const tmp = tempDir();
    t.after(() => tmp.remove());
    const { token, product } = await prepare(tmp.db);
    const srv = await faultyServer(tmp.db, `${realpathSync(tmp.db)}${fault.suffix}`, fault.at);
    // The shim's line comes once the flush has failed.
    let faultSeen = Infinity;
    srv.proc.stderr.on('data', (d) => {
      if (faultSeen === Infinity && /sync_fault: flush/.test(d)) faultSeen = performance.now();
    });
    const answers = await sellUntilGone(srv, token, product, 12);
    // A server that survived the fault is stopped, which fails the test.
    const { code } = answers.length >= 5000 ? await srv.stop() : await srv.exited;
    assert.equal(code, 1, srv.log());
    assert.match(srv.log(), new RegExp(`sync_fault: flush ${fault.at} .* fails with EIO`));
    assert.match(srv.log(), new RegExp(`critical storage: .*${fault.critical.source}`));
    assert.equal(srv.log().match(/critical /g).length, 1, srv.log());

    const acknowledged = answers.filter((a) => a.status === 201);
    const failed = answers.filter((a) => a.status !== 201);
    assert.ok(acknowledged.length >= 10, `${acknowledged.length} acknowledged`);
    for (const a of failed) {
      assert.equal(a.status, 503, JSON.stringify(a.json));
      assert.ok(MAY_BE_SAVED.test(a.json.message) || REFUSED.test(a.json.message), a.json.message);
    }
    // Past a commit's flush, its sales wait for it; past a copy of the log, the process may be
    // gone before another sale comes.
    if (fault.toldUnconfirmed) assert.ok(failed.some((a) => MAY_BE_SAVED.test(a.json.message)), 'the unconfirmed sales were told so');
    // Nothing sent once the failure was known was acknowledged.
    assert.ok(faultSeen < Infinity);
    const failureKnown = Math.min(faultSeen, ...failed.map((a) => a.received));
    const acknowledgedAfter = acknowledged.filter((a) => a.sent > failureKnown);
    t.diagnostic(`${fault.file}: ${answers.length} sales sent, ${acknowledged.length} acknowledged, ${failed.length} answered 503, ${answers.filter((a) => a.sent > failureKnown).length} sent after the fault, ${acknowledgedAfter.length} acknowledged after the fault, exit code ${code}`);
    assert.deepEqual(acknowledgedAfter, []);

    const integrity = spawnSync('sqlite3', [tmp.db, 'PRAGMA integrity_check;'], { encoding: 'utf8' });
    assert.equal(integrity.stdout.trim(), 'ok', integrity.stderr);
    const again = await startServer({ db: tmp.db });
    try {
      const stored = (await call(again.api, 'GET', '/sales', { token })).json;
      const ids = new Set(stored.map((s) => s._id));
      for (const a of acknowledged) for (const s of a.json.sales) assert.ok(ids.has(s._id), `acknowledged sale ${s._id} lost`);
      // The cashier completes each unconfirmed sale again, with its key.
      const uncertain = failed.filter((a) => MAY_BE_SAVED.test(a.json.message));
      for (const a of uncertain) {
        const r = await sellWithKey(again.api, token, a.key, a.items, { notes: a.key });
        assert.equal(r.status, 201, r.text);
      }
      const after = (await call(again.api, 'GET', '/sales', { token })).json;
      const perKey = new Map();
      for (const s of after) perKey.set(s.notes, (perKey.get(s.notes) ?? 0) + 1);
      for (const [key, n] of perKey) assert.equal(n, 1, `sale ${key} recorded ${n} times`);
      for (const a of acknowledged) assert.equal(perKey.get(a.key), 1);
      const sold = after.reduce((n, s) => n + s.quantitySold, 0);
      const stock = (await call(again.api, 'GET', `/products/${product._id}`, { token })).json.quantity;
      assert.equal(stock + sold, START);
      assert.equal((await sellWithKey(again.api, token, unique('k'), [{ productId: product._id, quantitySold: 1 }])).status, 201);
    } finally {
      await again.stop();
    }
  });
}

test('the log flushed is the one SQLite writes, through a symbolic link with a stray file beside it', async () => {
  const own = tempDir();
  try {
    const real = path.join(own.dir, 'real', 'k.db');
    mkdirSync(path.dirname(real), { recursive: true });
    const { token, product } = await prepare(real);
    const link = path.join(own.dir, 'link.db');
    symlinkSync(real, link);
    writeFileSync(`${link}-wal`, 'left over from something else');
    // The third flush of the real log fails: seen only when that file is the one flushed.
    const srv = await faultyServer(link, `${realpathSync(real)}-wal`, 3);
    const answers = await sellUntilGone(srv, token, product, 4);
    assert.equal((await srv.exited).code, 1, srv.log());
    assert.match(srv.log(), /critical storage: .*k\.db-wal could not be flushed/);
    assert.ok(answers.some((a) => a.status === 503 && MAY_BE_SAVED.test(a.json.message)));
    assert.equal(readFileSync(`${link}-wal`, 'utf8'), 'left over from something else');

    const again = await startServer({ db: link });
    try {
      const ids = new Set((await call(again.api, 'GET', '/sales', { token })).json.map((s) => s._id));
      for (const a of answers.filter((x) => x.status === 201)) assert.ok(ids.has(a.json.sales[0]._id));
    } finally {
      await again.stop();
    }
  } finally {
    own.remove();
  }
});
