// The process around the routes: command line, the first super administrator, stop signals,
// schema versions and settings; the SQLite database's files and the processes sharing it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  ON_POSTGRES, SERVER_BIN, SERVER_ENV, call, createProduct, freePort, login, postgresSql, registerCompany, sell, startServer, tempDir,
} from './helpers.mjs';

let tmp;
before(() => {
  tmp = tempDir();
});
after(() => tmp.remove());

const run = (args, opts = {}) => spawnSync(SERVER_BIN, args, { env: SERVER_ENV, encoding: 'utf8', ...opts });

test('--help lists every setting with its environment variable', () => {
  const r = run(['--help']);
  assert.equal(r.status, 0);
  for (const flag of ['--listen', '--db', '--db-pool', '--allowed-origins', '--public-base', '--max-body-bytes', '--max-image-bytes', '--threads', '--session-hours', '--log-level']) {
    assert.match(r.stdout, new RegExp(flag));
  }
  assert.match(r.stdout, /KORVANTE_DB/);
  assert.equal(run(['--no-such-flag']).status, 2);
});

test('create-superadmin takes the password from stdin or the environment, never a flag', async () => {
  const { db } = tempDir();
  const flag = run(['create-superadmin', '--email', 'a@root.example', '--db', db, '--password', 'secret1']);
  assert.equal(flag.status, 2);
  assert.match(flag.stderr, /never taken from a flag/);
  assert.equal(existsSync(db), false);

  assert.equal(run(['create-superadmin', '--email', 'a@root.example', '--db', db], { input: 'stdin-pass\n' }).status, 0);
  const env = { ...SERVER_ENV, KORVANTE_SUPERADMIN_PASSWORD: 'env-pass' };
  assert.equal(run(['create-superadmin', '--email', 'b@root.example', '--db', db], { env }).status, 0);
  const dup = run(['create-superadmin', '--email', 'A@root.example', '--db', db], { env });
  assert.equal(dup.status, 1);
  assert.equal(run(['create-superadmin', '--email', 'c@root.example', '--db', db], { input: '12345\n' }).status, 1);

  const srv = await startServer({ db });
  try {
    assert.equal((await login(srv.api, 'a@root.example', 'stdin-pass')).role, 'super_admin');
    assert.equal((await login(srv.api, 'b@root.example', 'env-pass')).role, 'super_admin');
    for (const [email, password] of [['admin@korvante.example', 'admin'], ['admin', 'admin123'], ['c@root.example', '12345']]) {
      assert.equal((await call(srv.api, 'POST', '/auth/login', { body: { email, password } })).status, 401);
    }
  } finally {
    await srv.stop();
  }
});

test('SIGTERM and SIGINT stop the server with exit code 0, finishing requests in flight', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const srv = await startServer({ db: tmp.db });
    const { token } = await registerCompany(srv.api);
    const p = await createProduct(srv.api, token, { quantity: '1000' });
    const inflight = Array.from({ length: 16 }, () => sell(srv.api, token, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 1000 }).catch(() => null));
    await new Promise((r) => setTimeout(r, 2));
    srv.proc.kill(signal);
    const answers = await Promise.all(inflight);
    const { code } = await srv.exited;
    assert.equal(code, 0, srv.log());
    for (const a of answers) if (a) assert.equal(typeof a.json, 'object', a.text);

    const again = await startServer({ db: tmp.db });
    try {
      const sold = (await call(again.api, 'GET', '/sales', { token })).json.length;
      const stock = (await call(again.api, 'GET', `/products/${p._id}`, { token })).json.quantity;
      assert.equal(stock + sold, 1000);
      assert.ok(sold >= answers.filter((a) => a?.status === 201).length);
    } finally {
      await again.stop();
    }
  }
});

test('the schema version is recorded; a database of a newer build is refused', async () => {
  const { db } = tempDir();
  const srv = await startServer({ db });
  await srv.stop();
  if (ON_POSTGRES) {
    assert.equal(postgresSql(db, 'SELECT version FROM korvante_schema'), '5');
    postgresSql(db, 'UPDATE korvante_schema SET version = 99');
  } else {
    const version = spawnSync('sqlite3', [db, 'PRAGMA user_version; PRAGMA journal_mode;'], { encoding: 'utf8' });
    if (version.error) return; // sqlite3 shell absent: nothing more to check here
    assert.deepEqual(version.stdout.trim().split('\n'), ['6', 'wal']);
    spawnSync('sqlite3', [db, 'PRAGMA user_version = 99;']);
  }
  const r = run(['--db', db, '--listen', '127.0.0.1:0']);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /newer/);
});

test('a SQLite database that cannot be written is refused at start with one line', { skip: ON_POSTGRES }, async () => {
  const own = tempDir();
  try {
    const srv = await startServer({ db: own.db });
    await srv.stop();
    const folder = path.dirname(own.db);
    // As root, permissions bind only once the server runs as another user.
    const asUser = process.getuid() === 0 ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--'] : [];
    const start = () => {
      const [cmd, ...rest] = [...asUser, SERVER_BIN, '--db', own.db, '--listen', '127.0.0.1:0'];
      return spawnSync(cmd, rest, { env: SERVER_ENV, encoding: 'utf8', timeout: 60000 });
    };
    chmodSync(own.dir, 0o755);
    const cases = [
      { file: 0o444, folder: 0o777, message: /^korvante-server: the database .*korvante\.db is read-only: the service must be able to write it\n$/ },
      { file: 0o666, folder: 0o555, message: /^korvante-server: the folder .*data of the database is not writable: the service keeps its log files there\n$/ },
    ];
    for (const c of cases) {
      chmodSync(own.db, c.file);
      chmodSync(folder, c.folder);
      const r = start();
      assert.equal(r.status, 1, r.stderr);
      assert.match(r.stderr, c.message);
    }
  } finally {
    chmodSync(path.dirname(own.db), 0o755);
    own.remove();
  }
});

test('allowed origins and the public base address come from settings', async () => {
  const { db } = tempDir();
  const srv = await startServer({
    db,
    args: ['--allowed-origins', 'https://portal.example, https://other.example'],
    env: { KORVANTE_PUBLIC_BASE: 'https://api.example/' },
  });
  try {
    const { token } = await registerCompany(srv.api);
    const ok = await call(srv.api, 'GET', '/products', { token, headers: { Origin: 'https://other.example' } });
    assert.equal(ok.headers.get('access-control-allow-origin'), 'https://other.example');
    const no = await call(srv.api, 'GET', '/products', { token, headers: { Origin: 'https://evil.example' } });
    assert.equal(no.headers.get('access-control-allow-origin'), null);
    const form = new FormData();
    for (const [k, v] of Object.entries({ name: 'n', sku: 's', category: 'c', quantity: '1', price: '1', description: '' })) form.append(k, v);
    form.append('image', new Blob([Buffer.from('474946383961010001000000002c00000000010001000002024401003b', 'hex')]), 'a.gif');
    const p = await call(srv.api, 'POST', '/products', { token, form });
    assert.match(p.json.image, /^https:\/\/api\.example\/api\/images\/[0-9a-f]{32}$/);
    const sale = await sell(srv.api, token, [{ productId: p.json._id, quantitySold: 1 }]);
    assert.equal(sale.json.amountPaid, 1);
    assert.equal(sale.json.change, 0);
  } finally {
    await srv.stop();
  }
});

test('a request path cannot write a line of its own, or bytes other than ASCII, into the log', async () => {
  const own = tempDir();
  const srv = await startServer({ db: own.db });
  try {
    const forged = '2026-01-01T00:00:00Z error forged';
    const r = await call(srv.api, 'GET', `/products/x%0a${encodeURIComponent(forged)}%0d%00%1b%7f%ff%5c`);
    assert.equal(r.status, 401);
    await srv.stop();
    const lines = srv.log().split('\n');
    assert.ok(!lines.some((line) => line.startsWith(forged)), srv.log());
    assert.ok(lines.some((line) => line.includes('/api/products/x\\x0a2026-01-01T00:00:00Z error forged\\x0d\\x00\\x1b\\x7f\\xff\\x5c 401')), srv.log());
  } finally {
    await srv.stop();
    own.remove();
  }
});

test('a failed start says why in one line and leaves no file behind', async () => {
  const own = tempDir();
  const unmapped = tempDir();
  try {
    const notDb = path.join(own.dir, 'notsqlite.db');
    writeFileSync(notDb, 'not a database, but long enough to be read as one '.repeat(20));
    // A process that cannot share the counts would leave the others trusting what it changed.
    const countless = path.join(unmapped.dir, 'k.db');
    mkdirSync(`${countless}-changes`);
    const cases = [
      { db: notDb, message: /cannot open the database .*notsqlite\.db: file is not a database/ },
      { db: countless, message: /cannot open the database .*k\.db: cannot open the counts file .*k\.db-changes: Is a directory/ },
      // libpq's message comes with a hint on a line of its own.
      { db: `postgresql://korvante@127.0.0.1:${await freePort()}/korvante`, message: /Connection refused; Is the server running/ },
    ];
    for (const c of cases) {
      const r = run(['--db', c.db, '--listen', '127.0.0.1:0']);
      assert.equal(r.status, 1, r.stderr);
      assert.match(r.stderr, /^korvante-server: [^\n]+\n$/);
      assert.match(r.stderr, c.message);
    }
    assert.deepEqual(readdirSync(own.dir), ['notsqlite.db']);
  } finally {
    own.remove();
    unmapped.remove();
  }
});

test('the folder and files made for a SQLite database are its owner\'s alone; one open to others is warned of', { skip: ON_POSTGRES }, async () => {
  const own = tempDir();
  const umask = process.umask();
  try {
    for (const mask of [0o022, 0o000]) {
      process.umask(mask);
      const folder = path.join(own.dir, `made-${mask}`);
      const db = path.join(folder, 'data', 'k.db');
      const srv = await startServer({ db });
      try {
        const { token } = await registerCompany(srv.api); // the log and shared memory exist by now
        assert.equal((await call(srv.api, 'GET', '/auth/me', { token })).status, 200);
        const mode = (file) => (statSync(file).mode & 0o777).toString(8);
        assert.deepEqual(
          [folder, path.dirname(db), db, `${db}-wal`, `${db}-shm`, `${db}-changes`].map(mode),
          ['700', '700', '600', '600', '600', '600'],
          `umask ${mask.toString(8)}`,
        );
      } finally {
        await srv.stop();
      }
      assert.doesNotMatch(srv.log(), /other users/);
      chmodSync(db, 0o640);
      rmSync(`${db}-changes`); // made again with the database's own permissions
      const again = await startServer({ db });
      await again.stop();
      assert.equal((statSync(`${db}-changes`).mode & 0o777).toString(8), '640');
      const warnings = again.log().split('\n').filter((line) => /can be read by other users/.test(line));
      assert.equal(warnings.length, 1, again.log());
      assert.match(warnings[0], /^\S+ warn storage: the database .*k\.db can be read by other users \(mode 0640\)/);
    }
  } finally {
    process.umask(umask);
    own.remove();
  }
});

// Polls until `refused` holds for the answer of `ask`, for as long as a loaded machine may need.
async function eventually(ask, refused) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const answer = await ask();
    if (refused(answer)) return answer;
    assert.ok(Date.now() < deadline, `still ${JSON.stringify(answer)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('two processes on one SQLite database, one through a symbolic link, see each other\'s sign-outs and sales', { skip: ON_POSTGRES }, async () => {
  const own = tempDir();
  const real = path.join(own.dir, 'real', 'k.db');
  const link = path.join(own.dir, 'link.db');
  mkdirSync(path.dirname(real));
  const a = await startServer({ db: real });
  symlinkSync(real, link);
  const b = await startServer({ db: link });
  try {
    const { token } = await registerCompany(a.api);
    const p = await createProduct(a.api, token, { quantity: '10' });
    // Both have the session and the list in memory.
    for (const s of [a, b]) {
      assert.equal((await call(s.api, 'GET', '/auth/me', { token })).status, 200);
      assert.equal((await call(s.api, 'GET', '/products', { token })).json[0].quantity, 10);
    }
    assert.equal((await sell(a.api, token, [{ productId: p._id, quantitySold: 7 }])).status, 201);
    assert.equal((await call(b.api, 'GET', '/products', { token })).json[0].quantity, 3);
    assert.equal((await call(b.api, 'GET', `/products/${p._id}`, { token })).json.quantity, 3);

    assert.equal((await call(a.api, 'POST', '/auth/logout', { token })).status, 200);
    await eventually(() => call(b.api, 'GET', '/auth/me', { token }).then((r) => r.status), (status) => status === 401);
    for (const [method, route] of [['GET', '/products'], ['GET', '/sales']]) {
      assert.equal((await call(b.api, method, route, { token })).status, 401, route);
    }
    assert.equal((await sell(b.api, token, [{ productId: p._id, quantitySold: 1 }])).status, 401);
    assert.ok(!existsSync(`${link}-changes`));
  } finally {
    await b.stop();
    await a.stop();
    own.remove();
  }
});

test('a counts file removed under a running SQLite server stops it rather than let it miss a sign-out', { skip: ON_POSTGRES }, async () => {
  const own = tempDir();
  const a = await startServer({ db: own.db });
  let b;
  try {
    const { token } = await registerCompany(a.api);
    assert.equal((await call(a.api, 'GET', '/auth/me', { token })).status, 200);
    rmSync(`${own.db}-changes`);
    b = await startServer({ db: own.db }); // maps a new file
    assert.equal((await call(b.api, 'POST', '/auth/logout', { token })).status, 200);
    // Refused, or the process has gone.
    await eventually(
      () => call(a.api, 'GET', '/auth/me', { token }).then((r) => r.status, () => 'gone'),
      (status) => status === 401 || status === 'gone',
    );
    assert.equal((await a.exited).code, 1, a.log());
    assert.match(a.log(), /critical storage: the counts file .*-changes .*removed or replaced/);
  } finally {
    await b?.stop();
    await a.stop();
    own.remove();
  }
});
