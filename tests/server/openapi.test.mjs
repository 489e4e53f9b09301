// docs/openapi.yaml against the service: every documented operation is a route the service has
// (every answer the other suites receive is checked against the description by their helper),
// and the check itself refuses what the description does not allow.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { call, startOnFreshDatabase } from './helpers.mjs';
import { API_DOC, answerProblems } from './openapi.mjs';

let srv;
before(async () => {
  srv = await startOnFreshDatabase();
});
after(() => srv.close());

const SAMPLE_ID = '0123456789abcdef0123456789abcdef';

test('every documented operation is a route of the service', async () => {
  for (const [template, item] of Object.entries(API_DOC.paths)) {
    for (const method of Object.keys(item).filter((m) => m !== 'parameters')) {
      const pathName = template.replace(/\{[^}]+\}/g, SAMPLE_ID);
      // Without a session or a body each route refuses, but in its own words, never the
      // "Not found" of an address without a route.
      const r = await call(srv.base, method.toUpperCase(), pathName, { raw: '' });
      assert.ok(!(r.status === 404 && r.json?.message === 'Not found'),
        `${method.toUpperCase()} ${template} has no route in the service (${r.status} ${r.text})`);
    }
  }
});

const JSON_HEADERS = {
  'content-type': 'application/json; charset=utf-8',
  'x-content-type-options': 'nosniff',
  'access-control-allow-origin': '*',
  date: 'Tue, 15 Dec 2026 18:00:00 GMT',
};
const LIST_HEADERS = { ...JSON_HEADERS, etag: `W/"${SAMPLE_ID}-7"`, 'cache-control': 'no-cache', vary: 'x-auth-token' };
const PRODUCT = {
  _id: 'p1', name: 'Soap', sku: 'S-1', category: 'Toiletries', quantity: 3, price: 1.5,
  image: '', createdAt: '2026-01-02T03:04:05.006Z',
};

test('the check refuses answers that the description does not allow', () => {
  const cases = [
    // [what, method, path, status, headers, body, problem expected (none: documented)]
    ['a documented answer', 'GET', '/api/products', 200, LIST_HEADERS, [PRODUCT], null],
    ['a documented refusal', 'POST', '/api/auth/login', 401, JSON_HEADERS, { message: 'Invalid email or password' }, null],
    ['a 304 without a body', 'GET', '/api/sales', 304, LIST_HEADERS, '', null],
    ['an address without a route, answered', 'GET', '/api/nothing/here', 200, JSON_HEADERS, {}, /status 200 is not documented/],
    ['a method a route does not take, answered', 'PATCH', '/api/products', 200, JSON_HEADERS, {}, /status 200 is not documented/],
    ['an undocumented status', 'GET', '/api/auth/me', 418, JSON_HEADERS, { message: 'x' }, /status 418 is not documented/],
    ['a field of the wrong type', 'GET', '/api/products', 200, LIST_HEADERS, [{ ...PRODUCT, quantity: '3' }], /quantity must be integer/],
    ['a field left out', 'GET', '/api/products/p1', 200, JSON_HEADERS, PRODUCT, /required property 'description'/],
    ['a field not documented', 'GET', '/api/products', 200, LIST_HEADERS, [{ ...PRODUCT, cost: 1 }], /unevaluated properties \(cost\)/],
    ['a 304 without its entity tag', 'GET', '/api/products', 304, JSON_HEADERS, '', /header ETag is missing/],
    ['a malformed entity tag', 'GET', '/api/products', 200, { ...LIST_HEADERS, etag: 'W/"1"' }, [], /header ETag must match/],
    ['a 429 without Retry-After', 'POST', '/api/auth/login', 429, JSON_HEADERS, { message: 'Too many sign-in attempts. Try again in 5 seconds.' }, /header Retry-After is missing/],
    ['an answer without nosniff', 'GET', '/api/auth/me', 401, { 'content-type': 'application/json' }, { message: 'x' }, /X-Content-Type-Options is missing/],
    ['an answer without a Date', 'GET', '/api/auth/me', 401, { ...JSON_HEADERS, date: undefined }, { message: 'x' }, /header Date is missing/],
    ['an undocumented content type', 'GET', '/api/auth/me', 401, { ...JSON_HEADERS, 'content-type': 'text/plain' }, 'x', /content type "text\/plain"/],
  ];
  for (const [what, method, path, status, headers, body, expected] of cases) {
    const problems = answerProblems({
      method,
      url: `http://127.0.0.1:1${path}`,
      status,
      headers: new Headers(Object.entries(headers).filter(([, v]) => v !== undefined)),
      text: typeof body === 'string' ? body : JSON.stringify(body),
    });
    if (expected) assert.ok(problems.some((p) => expected.test(p)), `${what}: ${JSON.stringify(problems)}`);
    else assert.deepEqual(problems, [], what);
  }
});
