// Small faults found under attack: prices rounded silently, and the account query of a session
// whose company has gone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import {
  call,
  createSuperadmin,
  login,
  ON_POSTGRES,
  productForm,
  registerCompany,
  startOnFreshDatabase,
} from './helpers.mjs';

let srv;
let api;
let token;

before(async () => {
  srv = await startOnFreshDatabase();
  api = srv.api;
  token = (await registerCompany(api)).token;
});

after(() => srv.close());

test('prices are kept to the kobo: more than two decimal places are refused, not rounded', async () => {
  const refused = ['0.001', '0.005', '1e-400', '19.999', '2.5e-3'];
  for (const price of refused) {
    const r = await call(api, 'POST', '/products', { token, form: productForm({ price }) });
    assert.equal(r.status, 400, `${price}: ${r.text}`);
    assert.match(r.json.message, /^Price can have at most two decimal places$/, price);
  }
  const accepted = [['2.5', 2.5], ['19.99', 19.99], [' 7.50 ', 7.5], ['1e2', 100], ['0.010', 0.01], ['0', 0]];
  for (const [price, stored] of accepted) {
    const r = await call(api, 'POST', '/products', { token, form: productForm({ price }) });
    assert.equal(r.status, 201, `${price}: ${r.text}`);
    assert.equal(r.json.price, stored, price);
  }
  const list = (await call(api, 'GET', '/products', { token })).json;
  assert.deepEqual(list.map((p) => p.price).reverse(), accepted.map(([, stored]) => stored));
});

test("a session whose company has gone is answered 401, as any invalid session", async () => {
  // Removed through the service: its sessions go with it.
  const admin = createSuperadmin(srv.db);
  const adminToken = (await login(api, admin.email, admin.password)).token;
  const gone = await registerCompany(api);
  const companies = (await call(api, 'GET', '/admin/companies', { token: adminToken })).json;
  const id = companies.find((c) => c.slug === gone.body.companySlug)._id;
  assert.equal((await call(api, 'DELETE', `/admin/companies/${id}`, { token: adminToken })).status, 200);
  assert.equal((await call(api, 'GET', '/auth/me', { token: gone.token })).status, 401);

  // The company row removed between the session check and the company read: the state such a
  // race leaves, made with the database shell (which does not enforce foreign keys). PostgreSQL
  // enforces them, so there the state cannot be made.
  if (ON_POSTGRES) return;
  const raced = await registerCompany(api);
  const raceId = (await call(api, 'GET', '/admin/companies', { token: adminToken })).json.find(
    (c) => c.slug === raced.body.companySlug,
  )._id;
  const shell = spawnSync('sqlite3', [srv.db, `DELETE FROM companies WHERE id = '${raceId}'`], { encoding: 'utf8' });
  if (shell.error) return; // no sqlite3 shell here: the first half stands alone
  assert.equal(shell.status, 0, shell.stderr);
  const me = await call(api, 'GET', '/auth/me', { token: raced.token });
  assert.equal(me.status, 401, me.text);
  assert.match(me.json.message, /sign in/);
});
