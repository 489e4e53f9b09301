// The main path of every request of the REST service and its ordinary failures, against one
// server process.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  GIF_BYTES, PNG_BYTES, call, createProduct, createSuperadmin, login, productForm,
  registerCompany, sell, startOnFreshDatabase,
} from './helpers.mjs';

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?Z$/;
let srv;
let api;

before(async () => {
  srv = await startOnFreshDatabase();
  api = srv.api;
});

after(() => srv.close());

function assertFailure(r, status, messagePattern) {
  assert.equal(r.status, status, r.text);
  assert.equal(typeof r.json?.message, 'string', r.text);
  assert.ok(r.json.message.length > 0);
  if (messagePattern) assert.match(r.json.message, messagePattern);
}

describe('authentication', () => {
  test('registration creates the company and signs its first user in', async () => {
    const { token, role, body } = await registerCompany(api);
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(role, 'company_admin');
    const me = await call(api, 'GET', '/auth/me', { token });
    assert.equal(me.status, 200);
    assert.equal(me.json.role, role);
    assert.equal(me.json.username, body.username);
    assert.deepEqual(me.json.company, {
      name: body.companyName,
      address: body.address,
      phone: body.phone,
      companyEmail: body.companyEmail,
    });
  });

  test('sign-in answers a new token and role; wrong credentials are refused alike', async () => {
    const { body } = await registerCompany(api);
    const ok = await login(api, `  ${body.email.toUpperCase()} `, body.password);
    assert.equal(ok.role, 'company_admin');
    assert.equal((await call(api, 'GET', '/auth/me', { token: ok.token })).status, 200);
    const wrong = await call(api, 'POST', '/auth/login', { body: { email: body.email, password: 'nope-nope' } });
    const unknown = await call(api, 'POST', '/auth/login', { body: { email: 'nobody@x.example', password: 'nope-nope' } });
    assertFailure(wrong, 401);
    assertFailure(unknown, 401);
    assert.equal(wrong.json.message, unknown.json.message);
  });

  test('slugs and e-mail addresses are unique, with a clear 409', async () => {
    const { body } = await registerCompany(api, { companySlug: 'Corner  Shop' });
    const me = await call(api, 'GET', '/auth/me', { token: (await login(api, body.email, body.password)).token });
    assert.equal(me.status, 200);
    const slug = await call(api, 'POST', '/auth/register', { body: { ...body, companySlug: 'corner-shop', email: 'other@x.example' } });
    assertFailure(slug, 409, /slug/i);
    const email = await call(api, 'POST', '/auth/register', { body: { ...body, companySlug: 'another-slug', email: body.email.toUpperCase() } });
    assertFailure(email, 409, /email/i);
  });

  test('passwords shorter than 6 characters are refused; 6 pass, blanks count', async () => {
    const short = await call(api, 'POST', '/auth/register', { body: { ...(await fullRegistration()), password: '12345' } });
    assertFailure(short, 400, /at least 6/);
    const blanks = await fullRegistration();
    const ok = await call(api, 'POST', '/auth/register', { body: { ...blanks, password: '  ab  ' } });
    assert.equal(ok.status, 201, ok.text);
    await login(api, blanks.email, '  ab  ');
  });

  test('every company and administration request needs a valid token', async () => {
    const routes = [
      ['GET', '/auth/me'], ['GET', '/products'], ['GET', '/products/x'], ['POST', '/products'],
      ['PUT', '/products/x'], ['DELETE', '/products/x'], ['GET', '/sales'], ['POST', '/sales/batch'],
      ['DELETE', '/sales/x'], ['GET', '/admin/companies'], ['GET', '/admin/stats'],
      ['POST', '/admin/companies'], ['PUT', '/admin/companies/x'], ['DELETE', '/admin/companies/x'],
    ];
    for (const [method, path] of routes) {
      assertFailure(await call(api, method, path, { body: {} }), 401);
      assertFailure(await call(api, method, path, { body: {}, token: 'f'.repeat(64) }), 401);
    }
  });
});

async function fullRegistration() {
  const stamp = `${Date.now()}${Math.random().toString(16).slice(2, 8)}`;
  return {
    companyName: 'Shop', companySlug: `s${stamp}`, companyEmail: `c${stamp}@x.example`, phone: '',
    industry: '', address: '', username: 'u', email: `u${stamp}@x.example`, password: 'secret',
  };
}

describe('products', () => {
  test('create, list most recent first, read with description, update and delete', async () => {
    const { token } = await registerCompany(api);
    const first = await createProduct(api, token, { name: '  Rice  ', sku: 'R-1', quantity: '5', price: '1200.5' });
    const second = await createProduct(api, token, { name: 'Beans', sku: 'B-1', description: '' });
    assert.equal(first.name, 'Rice');
    assert.equal(first.quantity, 5);
    assert.equal(first.price, 1200.5);
    assert.equal(first.image, '');

    const list = await call(api, 'GET', '/products', { token });
    assert.equal(list.status, 200);
    assert.deepEqual(list.json.map((p) => p._id), [second._id, first._id]);
    for (const key of ['_id', 'name', 'sku', 'category', 'quantity', 'price', 'image']) assert.ok(key in list.json[0]);

    const one = await call(api, 'GET', `/products/${first._id}`, { token });
    assert.equal(one.json.description, 'A bar of soap');

    const upd = await call(api, 'PUT', `/products/${first._id}`, {
      token, form: productForm({ name: 'Rice 5kg', sku: 'R-5', category: 'Grain', quantity: '0', price: '0', description: 'new' }),
    });
    assert.equal(upd.status, 200, upd.text);
    const reread = await call(api, 'GET', `/products/${first._id}`, { token });
    assert.deepEqual(
      [reread.json.name, reread.json.sku, reread.json.category, reread.json.quantity, reread.json.price, reread.json.description],
      ['Rice 5kg', 'R-5', 'Grain', 0, 0, 'new'],
    );

    const del = await call(api, 'DELETE', `/products/${first._id}`, { token });
    assert.equal(del.status, 200);
    assert.equal(typeof del.json.message, 'string');
    assertFailure(await call(api, 'GET', `/products/${first._id}`, { token }), 404);
    assertFailure(await call(api, 'DELETE', `/products/${first._id}`, { token }), 404);
    assertFailure(await call(api, 'PUT', `/products/${first._id}`, { token, form: productForm() }), 404);
  });

  test('images: stored, served without a token with their type, kept by an update without a file', async () => {
    const { token } = await registerCompany(api);
    const p = await createProduct(api, token, {}, { bytes: PNG_BYTES, type: 'text/html', name: 'x.html' });
    assert.match(p.image, new RegExp(`^${srv.base}/api/images/[0-9a-f]{32}$`));
    const img = await fetch(p.image);
    assert.equal(img.status, 200);
    assert.equal(img.headers.get('content-type'), 'image/png');
    assert.equal(img.headers.get('x-content-type-options'), 'nosniff');
    assert.deepEqual(Buffer.from(await img.arrayBuffer()), PNG_BYTES);

    const keep = await call(api, 'PUT', `/products/${p._id}`, { token, form: productForm({ name: 'Renamed' }) });
    assert.equal(keep.json.image, p.image);

    const swap = await call(api, 'PUT', `/products/${p._id}`, { token, form: productForm({}, { bytes: GIF_BYTES, name: 'a.gif' }) });
    assert.notEqual(swap.json.image, p.image);
    assert.equal((await fetch(swap.json.image)).headers.get('content-type'), 'image/gif');
    const old = await fetch(p.image);
    assert.equal(old.status, 404);
    assert.equal(typeof (await old.json()).message, 'string');

    await call(api, 'DELETE', `/products/${p._id}`, { token });
    assert.equal((await fetch(swap.json.image)).status, 404);
  });
});

describe('sales', () => {
  async function shop() {
    const { token } = await registerCompany(api);
    const soap = await createProduct(api, token, { name: 'Soap', sku: 'S', quantity: '10', price: '1.15' });
    const oil = await createProduct(api, token, { name: 'Oil', sku: 'O', quantity: '3', price: '2500' });
    return { token, soap, oil };
  }
  const stock = async (token, id) => (await call(api, 'GET', `/products/${id}`, { token })).json.quantity;

  test('a batch lowers the stock and records one line per item under one receipt', async () => {
    const { token, soap, oil } = await shop();
    const r = await sell(api, token, [{ productId: soap._id, quantitySold: 7 }, { productId: oil._id, quantitySold: 2 }],
      { customerName: ' Ada ', notes: 'paid cash', amountPaid: 6000 });
    assert.equal(r.status, 201, r.text);
    assert.match(r.json.receiptNo, /^REC-\d{6,}$/);
    assert.equal(r.json.amountPaid, 6000);
    assert.equal(r.json.change, 991.95);
    assert.equal(r.json.sales.length, 2);
    const [l1, l2] = r.json.sales;
    assert.deepEqual(
      [l1.receiptNo, l1.productName, l1.productSku, l1.quantitySold, l1.unitPrice, l1.totalPrice, l1.customerName, l1.notes],
      [r.json.receiptNo, 'Soap', 'S', 7, 1.15, 8.05, 'Ada', 'paid cash'],
    );
    assert.equal(l2.totalPrice, 5000);
    assert.match(l1.createdAt, ISO_UTC);
    assert.equal(await stock(token, soap._id), 3);
    assert.equal(await stock(token, oil._id), 1);

    const list = await call(api, 'GET', '/sales', { token });
    assert.deepEqual(list.json, r.json.sales);

    const next = await sell(api, token, [{ productId: soap._id, quantitySold: 1 }], { amountPaid: 1.15 });
    assert.notEqual(next.json.receiptNo, r.json.receiptNo);
    const after = await call(api, 'GET', '/sales', { token });
    assert.deepEqual(after.json.map((s) => s.receiptNo), [next.json.receiptNo, r.json.receiptNo, r.json.receiptNo]);
  });

  test('a total computed in floating point and paid exactly is accepted to the kobo', async () => {
    const { token, soap } = await shop();
    const r = await sell(api, token, [{ productId: soap._id, quantitySold: 7 }], { amountPaid: 1.15 * 7 });
    assert.equal(r.status, 201, r.text);
    assert.equal(r.json.change, 0);
    for (const exact of [{ amountPaid: 0 }, {}]) {
      const r2 = await sell(api, token, [{ productId: soap._id, quantitySold: 1 }], exact);
      assert.equal(r2.status, 201, r2.text);
      assert.deepEqual([r2.json.amountPaid, r2.json.change], [1.15, 0]);
    }
    const under = await sell(api, token, [{ productId: soap._id, quantitySold: 1 }], { amountPaid: 1.14 });
    assertFailure(under, 400, /Amount paid is less than the total/);
    assert.equal(await stock(token, soap._id), 1);
  });

  test('a line over stock or an unknown product refuses the whole sale, naming it', async () => {
    const { token, soap, oil } = await shop();
    const over = await sell(api, token, [{ productId: soap._id, quantitySold: 2 }, { productId: oil._id, quantitySold: 4 }], { amountPaid: 100000 });
    assertFailure(over, 400, /Oil/);
    const twice = await sell(api, token, [{ productId: oil._id, quantitySold: 2 }, { productId: oil._id, quantitySold: 2 }], { amountPaid: 100000 });
    assertFailure(twice, 400, /Oil/);
    const unknown = await sell(api, token, [{ productId: soap._id, quantitySold: 1 }, { productId: 'abcdef012345abcdef012345', quantitySold: 1 }], { amountPaid: 100 });
    assertFailure(unknown, 400, /abcdef012345abcdef012345/);
    assert.equal(await stock(token, soap._id), 10);
    assert.equal(await stock(token, oil._id), 3);
    assert.deepEqual((await call(api, 'GET', '/sales', { token })).json, []);
  });

  test('deleting a sale gives its stock back, also after the product is gone', async () => {
    const { token, soap, oil } = await shop();
    const r = await sell(api, token, [{ productId: soap._id, quantitySold: 4 }, { productId: oil._id, quantitySold: 1 }], { amountPaid: 3000 });
    const [soapLine, oilLine] = r.json.sales;
    const del = await call(api, 'DELETE', `/sales/${soapLine._id}`, { token });
    assert.equal(del.status, 200);
    assert.equal(typeof del.json.message, 'string');
    assert.equal(await stock(token, soap._id), 10);
    assertFailure(await call(api, 'DELETE', `/sales/${soapLine._id}`, { token }), 404);
    await call(api, 'DELETE', `/products/${oil._id}`, { token });
    assert.equal((await call(api, 'DELETE', `/sales/${oilLine._id}`, { token })).status, 200);
    assert.deepEqual((await call(api, 'GET', '/sales', { token })).json, []);
  });
});

describe('administration', () => {
  let admin;
  before(async () => {
    const creds = createSuperadmin(srv.db);
    admin = await login(api, creds.email, creds.password);
  });

  test('the super administrator has no company: empty lists, refused writes', async () => {
    assert.equal(admin.role, 'super_admin');
    const me = await call(api, 'GET', '/auth/me', { token: admin.token });
    assert.equal(me.json.role, 'super_admin');
    assert.equal(me.json.company ?? null, null);
    assert.deepEqual((await call(api, 'GET', '/products', { token: admin.token })).json, []);
    assert.deepEqual((await call(api, 'GET', '/sales', { token: admin.token })).json, []);
    assertFailure(await call(api, 'POST', '/products', { token: admin.token, form: productForm() }), 403);
    assertFailure(await sell(api, admin.token, [{ productId: 'x', quantitySold: 1 }]), 403);
  });

  test('companies: list with their administrator, stats, create, update, delete with everything', async () => {
    const email = `boss-${Date.now()}@new.example`;
    const created = await call(api, 'POST', '/admin/companies', {
      token: admin.token,
      body: { name: 'New Co', slug: ' New  Co ', companyEmail: 'info@new.example', phone: '1', industry: 'i', address: 'a', adminEmail: email, adminPassword: 'boss-pass' },
    });
    assert.equal(created.status, 201, created.text);
    assert.equal(created.json.slug, 'new-co');
    const bare = await call(api, 'POST', '/admin/companies', {
      token: admin.token,
      body: { name: 'Bare', slug: `bare-${Date.now()}`, companyEmail: 'b@bare.example', phone: '', industry: '', address: '', adminEmail: '', adminPassword: '' },
    });
    assert.equal(bare.status, 201, bare.text);

    const list = await call(api, 'GET', '/admin/companies', { token: admin.token });
    const row = list.json.find((c) => c._id === created.json._id);
    assert.deepEqual(row, {
      _id: created.json._id, name: 'New Co', slug: 'new-co', companyEmail: 'info@new.example', phone: '1', industry: 'i', address: 'a', admin: { email },
    });
    assert.equal(list.json.find((c) => c._id === bare.json._id).admin, undefined);
    const stats = await call(api, 'GET', '/admin/stats', { token: admin.token });
    assert.equal(stats.json.total, list.json.length);

    const boss = await login(api, email, 'boss-pass');
    assert.equal((await call(api, 'GET', '/auth/me', { token: boss.token })).json.company.name, 'New Co');
    const p = await createProduct(api, boss.token, {}, { bytes: PNG_BYTES });
    await sell(api, boss.token, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 150 });

    const upd = await call(api, 'PUT', `/admin/companies/${created.json._id}`, {
      token: admin.token,
      body: { name: 'Renamed Co', slug: 'renamed-co', companyEmail: 'x@new.example', phone: '2', industry: 'j', address: 'b' },
    });
    assert.equal(upd.status, 200, upd.text);
    assert.equal((await call(api, 'GET', '/auth/me', { token: boss.token })).json.company.name, 'Renamed Co');
    const clash = await call(api, 'PUT', `/admin/companies/${bare.json._id}`, {
      token: admin.token, body: { name: 'Bare', slug: 'renamed-co', companyEmail: 'b@bare.example' },
    });
    assertFailure(clash, 409, /slug/i);

    const del = await call(api, 'DELETE', `/admin/companies/${created.json._id}`, { token: admin.token });
    assert.equal(del.status, 200);
    assert.equal(typeof del.json.message, 'string');
    assertFailure(await call(api, 'GET', '/products', { token: boss.token }), 401);
    assertFailure(await call(api, 'POST', '/auth/login', { body: { email, password: 'boss-pass' } }), 401);
    assert.equal((await fetch(p.image)).status, 404);
    assertFailure(await call(api, 'DELETE', `/admin/companies/${created.json._id}`, { token: admin.token }), 404);
    assertFailure(await call(api, 'PUT', `/admin/companies/${created.json._id}`, { token: admin.token, body: { name: 'a', slug: 'b', companyEmail: 'c@d.e' } }), 404);
  });

  test('an administrator account needs a valid e-mail and a password of 6 characters', async () => {
    const body = { name: 'X', slug: `x-${Date.now()}`, companyEmail: 'x@x.example', phone: '', industry: '', address: '' };
    assertFailure(await call(api, 'POST', '/admin/companies', { token: admin.token, body: { ...body, adminEmail: 'a@x.example', adminPassword: '12345' } }), 400, /6/);
    assertFailure(await call(api, 'POST', '/admin/companies', { token: admin.token, body: { ...body, adminEmail: '', adminPassword: 'secret' } }), 400);
    assertFailure(await call(api, 'POST', '/admin/companies', { token: admin.token, body: { ...body, adminEmail: 'no-at-sign', adminPassword: 'secret' } }), 400);
    const list = await call(api, 'GET', '/admin/companies', { token: admin.token });
    assert.equal(list.json.some((c) => c.slug === body.slug), false);
  });

  test('administration is refused to a company user', async () => {
    const { token } = await registerCompany(api);
    for (const [method, path] of [['GET', '/admin/companies'], ['GET', '/admin/stats'], ['POST', '/admin/companies'], ['PUT', '/admin/companies/x'], ['DELETE', '/admin/companies/x']]) {
      assertFailure(await call(api, method, path, { token, body: { name: 'a', slug: 'b', companyEmail: 'c@d.e' } }), 403);
    }
  });
});

describe('HTTP framing', () => {
  test('preflight allows the methods and the two headers; answers carry the origin header', async () => {
    const pre = await fetch(`${api}/sales/batch`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://portal.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-auth-token' },
    });
    assert.ok(pre.status >= 200 && pre.status < 300);
    assert.equal(pre.headers.get('access-control-allow-origin'), '*');
    const methods = pre.headers.get('access-control-allow-methods');
    for (const m of ['GET', 'POST', 'PUT', 'DELETE']) assert.match(methods, new RegExp(m));
    assert.match(pre.headers.get('access-control-allow-headers').toLowerCase(), /x-auth-token/);
    assert.match(pre.headers.get('access-control-allow-headers').toLowerCase(), /content-type/);
    const err = await call(api, 'GET', '/products', { headers: { Origin: 'https://portal.example' } });
    assert.equal(err.headers.get('access-control-allow-origin'), '*');
  });

  test('the front-end is served at / and unknown API paths answer JSON 404', async () => {
    const root = await fetch(`${srv.base}/`);
    assert.equal(root.status, 200);
    assert.match(root.headers.get('content-type'), /text\/html/);
    const deep = await fetch(`${srv.base}/no/such/page`);
    assert.equal(deep.status, 200);
    assert.equal(await deep.text(), await (await fetch(`${srv.base}/index.html`)).text());
    for (const method of ['GET', 'POST', 'PUT', 'DELETE']) {
      assertFailure(await call(api, method, '/no-such-thing'), 404);
    }
  });

  test('the log has one line per request and never a token or a password', async () => {
    const { token, body } = await registerCompany(api, { password: 'very-secret-word' });
    await call(api, 'GET', '/products?token=query-secret', { token });
    const log = await srv.logMatching(/ info 127\.0\.0\.1 GET \/api\/products 200 \d+ms\n/);
    assert.match(log, / info 127\.0\.0\.1 GET \/api\/products 200 \d+ms\n/);
    assert.match(log, / info 127\.0\.0\.1 POST \/api\/auth\/register 201 \d+ms\n/);
    for (const secret of [token, body.password, 'query-secret']) assert.equal(log.includes(secret), false);
  });
});
