// Starts real korvante-server processes on free loopback ports with temporary databases, and
// talks to them the way the pages do (JSON with x-auth-token, multipart for products).
// KORVANTE_TEST_STORE=postgres runs them on PostgreSQL: a throw-away cluster for this test
// process (tests/pg_cluster.sh) with a fresh database wherever SQLite would get a fresh file.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { checkAnswer } from './openapi.mjs';

export const SERVER_BIN = process.env.KORVANTE_SERVER_BIN;
if (!SERVER_BIN) throw new Error('KORVANTE_SERVER_BIN must name the korvante-server binary');

// Every run of the suite hashes many passwords: the cheapest Argon2id limits keep it quick.
export const SERVER_ENV = { ...process.env, KORVANTE_PASSWORD_HASH_COST: 'min' };

export const ON_POSTGRES = process.env.KORVANTE_TEST_STORE === 'postgres';
const CLUSTER_SCRIPT = fileURLToPath(new URL('../pg_cluster.sh', import.meta.url));

function clusterCommand(...args) {
  const r = spawnSync('bash', [CLUSTER_SCRIPT, ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`pg_cluster.sh ${args[0]} failed: ${r.stderr}`);
  return r.stdout.trim();
}

let clusterDir;
let databases = 0;

// The URI of a new empty database on this process's cluster, started at the first call.
export function freshPostgresDatabase() {
  if (!clusterDir) {
    clusterDir = clusterCommand('start', '--owner', String(process.pid), '-c', 'fsync=off', '-c', 'max_connections=300').split('\n')[0];
    process.once('exit', () => clusterCommand('stop', clusterDir));
  }
  databases += 1;
  return clusterCommand('createdb', clusterDir, `t${process.pid}_${databases}`);
}

// Restarts this process's cluster at once, as after a crash of the database server; resolves
// once it is up again. The test's own requests go on meanwhile.
export function restartPostgres() {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', [CLUSTER_SCRIPT, 'restart', clusterDir], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`pg_cluster.sh restart failed: ${err}`))));
  });
}

// Runs SQL on a PostgreSQL database; the rows as text, fields separated by "|".
export function postgresSql(uri, sql) {
  return clusterCommand('sql', uri, sql);
}

// A place for a fresh database: `db` is a SQLite path inside `dir`, or on PostgreSQL a new
// database's URI.
export function tempDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'korvante-server-test-'));
  const db = ON_POSTGRES ? freshPostgresDatabase() : path.join(dir, 'data', 'korvante.db');
  return { dir, db, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts the server on `db` and waits until it answers. `args` are extra flags.
export async function startServer({ db, args = [], env = {} } = {}) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const proc = spawn(SERVER_BIN, ['--listen', `127.0.0.1:${port}`, '--db', db, ...args], {
    env: { ...SERVER_ENV, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  // 'close' comes once the process has ended and its output has all been read, so that the log
  // holds every line it wrote.
  const exited = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 20000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`server exited early (${proc.exitCode}): ${log}`);
    try {
      const r = await fetch(`${base}/api/health-probe`);
      await r.arrayBuffer();
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`server did not start: ${log}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return {
    base,
    api: `${base}/api`,
    proc,
    exited,
    log: () => log,
    // Resolves to the log once `pattern` is in it: a line written just before an answer may
    // still be on its way through the pipe when the answer is read.
    async logMatching(pattern, seconds = 5) {
      const deadline = Date.now() + seconds * 1000;
      while (!pattern.test(log) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      return log;
    },
    async stop(signal = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
      return exited;
    },
  };
}

// Starts the server on a fresh temporary database (the usual set-up of a test file). The answer
// is startServer's plus `db`, and close() stops the server and removes the database.
export async function startOnFreshDatabase(options = {}) {
  const tmp = tempDir();
  let srv;
  try {
    srv = await startServer({ ...options, db: tmp.db });
  } catch (err) {
    tmp.remove();
    throw err;
  }
  return {
    ...srv,
    db: tmp.db,
    async close() {
      await srv.stop();
      tmp.remove();
    },
  };
}

// One request as the client's request helper sends it. `form` is a FormData (multipart);
// otherwise `body` is serialised as JSON unless `raw` is given as the exact body text. Every
// answer is checked against docs/openapi.yaml.
export async function call(api, method, pathName, { token, body, form, raw, headers = {} } = {}) {
  const h = { ...headers };
  let payload;
  if (form) {
    payload = form;
  } else {
    if (!('Content-Type' in h)) h['Content-Type'] = 'application/json';
    if (raw !== undefined) payload = raw;
    else if (body !== undefined) payload = JSON.stringify(body);
  }
  if (token) h['x-auth-token'] = token;
  // No body rather than an empty one: the service reads nothing either way, and Node 18's fetch
  // refuses an empty body on DELETE and OPTIONS.
  if (method === 'GET' || method === 'HEAD' || payload === '') payload = undefined;
  const url = api + pathName;
  const res = await fetch(url, { method, headers: h, body: payload });
  const text = await res.text();
  checkAnswer({ method, url, status: res.status, headers: res.headers, text });
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

let counter = 0;
export function unique(prefix) {
  counter += 1;
  return `${prefix}${process.pid}x${counter}`;
}

// Registers a new company with its first user; returns its token and the values sent.
export async function registerCompany(api, overrides = {}) {
  const id = unique('co');
  const body = {
    companyName: `Company ${id}`,
    companySlug: id,
    companyEmail: `office@${id}.example`,
    phone: '0800 000 0000',
    industry: 'Retail',
    address: '1 Market Road',
    username: `user ${id}`,
    email: `user@${id}.example`,
    password: 'secret-pass',
    ...overrides,
  };
  const r = await call(api, 'POST', '/auth/register', { body });
  if (r.status !== 201) throw new Error(`registration failed: ${r.status} ${r.text}`);
  return { token: r.json.token, role: r.json.role, body };
}

export const PNG_BYTES = Buffer.from(
  '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a7c4a5a50000000049454e44ae426082',
  'hex',
);
export const GIF_BYTES = Buffer.from('474946383961010001000000002c00000000010001000002024401003b', 'hex');

export function productForm(fields = {}, image) {
  const form = new FormData();
  const values = {
    name: 'Bar Soap',
    sku: 'SOAP-1',
    category: 'Toiletries',
    quantity: '10',
    price: '150',
    description: 'A bar of soap',
    ...fields,
  };
  for (const [k, v] of Object.entries(values)) if (v !== undefined) form.append(k, v);
  if (image) form.append('image', new Blob([image.bytes], { type: image.type ?? 'image/png' }), image.name ?? 'p.png');
  return form;
}

export async function createProduct(api, token, fields = {}, image) {
  const r = await call(api, 'POST', '/products', { token, form: productForm(fields, image) });
  if (r.status !== 201) throw new Error(`product creation failed: ${r.status} ${r.text}`);
  return r.json;
}

export async function sell(api, token, items, extra = {}, headers = {}) {
  return call(api, 'POST', '/sales/batch', {
    token,
    body: { items, customerName: '', notes: '', ...extra },
    headers,
  });
}

// A sale sent with an Idempotency-Key.
export async function sellWithKey(api, token, key, items, extra = {}) {
  return sell(api, token, items, extra, { 'Idempotency-Key': key });
}

// Adds a service administrator with the command-line tool; returns its e-mail and password.
export function createSuperadmin(db, { email = `root-${unique('a')}@service.example`, password = 'admin-pass' } = {}) {
  const r = spawnSync(SERVER_BIN, ['create-superadmin', '--email', email, '--db', db], {
    env: { ...SERVER_ENV, KORVANTE_SUPERADMIN_PASSWORD: password },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`create-superadmin failed: ${r.stderr}`);
  return { email, password };
}

export async function login(api, email, password) {
  const r = await call(api, 'POST', '/auth/login', { body: { email, password } });
  if (r.status !== 200) throw new Error(`login failed: ${r.status} ${r.text}`);
  return r.json;
}
