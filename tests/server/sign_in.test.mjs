// Sign-in under guessing and flooding: the throttle per account and per client address, shared
// by processes on one database, and the bounded password-hashing pool; registration probing;
// sign-out and the sessions one account may hold.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { call, login, registerCompany, startOnFreshDatabase, startServer, unique } from './helpers.mjs';

// A back-off far longer than any test runs, so that no wait expires while a loaded machine is
// still hashing the next attempts. How the wait doubles is the throttle's unit test's.
const BACKOFF_SECONDS = 3600;
const LONG_BACKOFF = ['--sign-in-backoff-seconds', String(BACKOFF_SECONDS), '--sign-in-max-backoff-seconds', String(4 * BACKOFF_SECONDS)];

const signIn = (api, email, password) => call(api, 'POST', '/auth/login', { body: { email, password } });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function failTimes(api, email, n) {
  for (let i = 0; i < n; i += 1) {
    const r = await signIn(api, email, 'wrong-password');
    assert.equal(r.status, 401, r.text);
  }
}

// Refused with the back-off's wait, of which at most a few minutes may have passed. `logs`, when
// given, are shown should it not be.
function assertThrottled(r, logs = () => '') {
  assert.equal(r.status, 429, `${r.text}\n${logs()}`);
  const seconds = Number(r.headers.get('retry-after'));
  assert.ok(seconds > BACKOFF_SECONDS - 300 && seconds <= BACKOFF_SECONDS, `Retry-After: ${seconds}`);
  assert.equal(r.json.message, `Too many sign-in attempts. Try again in ${seconds} seconds.`);
}

test('after 5 failures the account waits, right password included; a success clears the count', async () => {
  const srv = await startOnFreshDatabase({ args: LONG_BACKOFF });
  try {
    const { body } = await registerCompany(srv.api);
    await failTimes(srv.api, body.email, 5);
    assertThrottled(await signIn(srv.api, body.email, 'wrong-password'));
    // Refused unread: the right password too, and another spelling of the same address.
    assertThrottled(await signIn(srv.api, body.email.toUpperCase(), body.password));
    const other = (await registerCompany(srv.api)).body;
    await failTimes(srv.api, other.email, 4);
    assert.equal((await signIn(srv.api, other.email, other.password)).status, 200);
    await failTimes(srv.api, other.email, 4);
    assert.equal((await signIn(srv.api, other.email, other.password)).status, 200);
  } finally {
    await srv.close();
  }
});

test('another account from the same address signs in until the address reaches its own limit', async () => {
  const srv = await startOnFreshDatabase({ args: [...LONG_BACKOFF, '--sign-in-address-limit', '8'] });
  try {
    const a = (await registerCompany(srv.api)).body;
    const b = (await registerCompany(srv.api)).body;
    await failTimes(srv.api, a.email, 5);
    assertThrottled(await signIn(srv.api, a.email, a.password));
    assert.equal((await signIn(srv.api, b.email, b.password)).status, 200);
    await failTimes(srv.api, b.email, 2);
    await failTimes(srv.api, 'nobody@unknown.example', 1); // unknown accounts count alike
    // 8 failures from this address: every account waits now, a success does not clear it.
    assertThrottled(await signIn(srv.api, b.email, b.password));
  } finally {
    await srv.close();
  }
});

test('two processes on one database share an account count', async () => {
  const first = await startOnFreshDatabase({ args: LONG_BACKOFF });
  const second = await startServer({ db: first.db, args: LONG_BACKOFF });
  try {
    const { body } = await registerCompany(first.api);
    await failTimes(first.api, body.email, 3);
    await failTimes(second.api, body.email, 2);
    // Each process has seen only part of the failures from this address, the store all five.
    const logs = () => `first process:\n${first.log()}\nsecond process:\n${second.log()}`;
    assertThrottled(await signIn(first.api, body.email, body.password), logs);
    assertThrottled(await signIn(second.api, body.email, body.password), logs);
  } finally {
    await second.stop();
    await first.close();
  }
});

test('with the hashing pool and its queue full, sign-ins past them get 503 and cheap requests are answered', async () => {
  // Real hashing cost, one hash at a time and one waiting.
  const srv = await startOnFreshDatabase({
    args: ['--hash-threads', '1', '--hash-queue', '1'],
    env: { KORVANTE_PASSWORD_HASH_COST: 'interactive' },
  });
  try {
    const { token } = await registerCompany(srv.api);
    const order = [];
    const attempts = Array.from({ length: 6 }, (_, i) =>
      signIn(srv.api, `guess${i}@unknown.example`, 'wrong-password').then((r) => {
        order.push(r.status);
        return r;
      }),
    );
    await sleep(50);
    const cheap = await call(srv.api, 'GET', '/products', { token });
    order.push('cheap');
    assert.equal(cheap.status, 200, cheap.text);
    const results = await Promise.all(attempts);
    const busy = results.filter((r) => r.status === 503);
    assert.ok(busy.length >= 3, `statuses: ${order}`);
    for (const r of busy) assert.match(r.json.message, /busy/);
    assert.ok(results.every((r) => r.status === 503 || r.status === 401), `statuses: ${order}`);
    // Refused at once, and the cheap request answered, while the admitted hashes ran.
    assert.equal(order.at(-1), 401, `statuses: ${order}`);
    assert.ok(order.indexOf('cheap') < order.length - 1, `statuses: ${order}`);
  } finally {
    await srv.close();
  }
});

test('registrations refused as taken are throttled per address; other addresses register on', async () => {
  const srv = await startOnFreshDatabase({
    args: [...LONG_BACKOFF, '--register-limit', '3', '--trusted-proxy', '127.0.0.1'],
  });
  try {
    const { body } = await registerCompany(srv.api);
    const from = (address, overrides) =>
      call(srv.api, 'POST', '/auth/register', {
        body: { ...body, companySlug: unique('s'), email: `${unique('u')}@x.example`, ...overrides },
        headers: { 'X-Forwarded-For': address },
      });
    // Probes of a known address, then of a known slug, from one client; the third in parallel
    // with more, which must not pass the limit before they are counted.
    for (const overrides of [{ email: body.email }, { companySlug: body.companySlug }]) {
      assert.equal((await from('192.0.2.1', overrides)).status, 409);
    }
    const burst = await Promise.all(Array.from({ length: 6 }, () => from('192.0.2.1', { email: body.email })));
    assert.equal(burst.filter((r) => r.status === 409).length, 1, burst.map((r) => r.status).join());
    // Refused now whatever it asks, with the sign-in back-off's wait.
    const refused = await from('192.0.2.1', {});
    assert.equal(refused.status, 429, refused.text);
    const seconds = Number(refused.headers.get('retry-after'));
    assert.ok(seconds > BACKOFF_SECONDS - 300 && seconds <= BACKOFF_SECONDS, `Retry-After: ${seconds}`);
    assert.equal(refused.json.message, `Too many registration attempts. Try again in ${seconds} seconds.`);
    assert.equal((await from('192.0.2.2', {})).status, 201, 'another address is not held');
  } finally {
    await srv.close();
  }
});

test('sign-out ends its own session only; unknown tokens are answered alike', async () => {
  const srv = await startOnFreshDatabase();
  try {
    const { body, token } = await registerCompany(srv.api);
    const other = (await login(srv.api, body.email, body.password)).token;
    const out = await call(srv.api, 'POST', '/auth/logout', { token });
    assert.equal(out.status, 200, out.text);
    assert.equal(typeof out.json.message, 'string');
    assert.equal((await call(srv.api, 'GET', '/auth/me', { token })).status, 401);
    assert.equal((await call(srv.api, 'GET', '/auth/me', { token: other })).status, 200);
    for (const t of [token, 'never-issued', undefined, 'x'.repeat(300)]) {
      const again = await call(srv.api, 'POST', '/auth/logout', { token: t });
      assert.equal(again.status, 200, `${t?.slice(0, 20)}: ${again.text}`);
      assert.deepEqual(again.json, out.json);
    }
  } finally {
    await srv.close();
  }
});

test('an account keeps its newest sessions up to the cap; the oldest end first', async () => {
  const srv = await startOnFreshDatabase({ args: ['--max-sessions-per-user', '3'] });
  try {
    const { body, token } = await registerCompany(srv.api);
    const tokens = [token];
    for (let i = 0; i < 4; i += 1) {
      await sleep(5); // each session ends at its own millisecond
      tokens.push((await login(srv.api, body.email, body.password)).token);
    }
    const live = [];
    for (const t of tokens) live.push((await call(srv.api, 'GET', '/auth/me', { token: t })).status);
    assert.deepEqual(live, [401, 401, 200, 200, 200]);
  } finally {
    await srv.close();
  }
});
