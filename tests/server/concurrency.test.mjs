// Many clients selling the last units of one product at once never oversell.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { call, createProduct, registerCompany, sell, startOnFreshDatabase } from './helpers.mjs';

const CLIENTS = 32;
let srv;
let api;
let token;

before(async () => {
  srv = await startOnFreshDatabase({ args: ['--threads', String(CLIENTS + 4)] });
  api = srv.api;
  ({ token } = await registerCompany(api));
});

after(() => srv.close());

async function race(start, quantityOf) {
  const p = await createProduct(api, token, { name: `Last units ${start}`, quantity: String(start), price: '5' });
  const answers = await Promise.all(
    Array.from({ length: CLIENTS }, (_, i) => sell(api, token, [{ productId: p._id, quantitySold: quantityOf(i) }], { amountPaid: 10000 })),
  );
  for (const r of answers) {
    assert.ok(r.status === 201 || r.status === 400, r.text);
    if (r.status === 400) assert.match(r.json.message, /stock/i);
  }
  const sold = answers.filter((r) => r.status === 201).reduce((n, r) => n + r.json.sales[0].quantitySold, 0);
  const stock = (await call(api, 'GET', `/products/${p._id}`, { token })).json.quantity;
  const recorded = (await call(api, 'GET', '/sales', { token })).json
    .filter((s) => s.productName === p.name)
    .reduce((n, s) => n + s.quantitySold, 0);
  assert.ok(stock >= 0);
  assert.equal(stock + sold, start);
  assert.equal(recorded, sold);
  return { sold, stock, accepted: answers.filter((r) => r.status === 201).length };
}

test('32 single-unit sales of 20 units: exactly 20 succeed and the stock ends at 0', async () => {
  const { accepted, stock } = await race(20, () => 1);
  assert.equal(accepted, 20);
  assert.equal(stock, 0);
});

test('32 sales of mixed quantities against 37 units never oversell', async () => {
  const { stock } = await race(37, (i) => 1 + (i % 4));
  assert.ok(stock < 4, `stock ${stock} left while a sale of 1 was refused`);
});

test('receipt numbers stay unique under concurrent sales', async () => {
  const p = await createProduct(api, token, { name: 'Plenty', quantity: '1000', price: '1' });
  const answers = await Promise.all(
    Array.from({ length: CLIENTS }, () => sell(api, token, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 1 })),
  );
  const receipts = answers.map((r) => r.json.receiptNo);
  assert.equal(new Set(receipts).size, CLIENTS);
});

test('with one worker, 32 sales at once are all answered, each on its own receipt', async () => {
  // A sale waiting for the log's flush holds no worker: the others are taken meanwhile.
  const one = await startOnFreshDatabase({ args: ['--threads', '1'] });
  try {
    const { token: t } = await registerCompany(one.api);
    const p = await createProduct(one.api, t, { name: 'One worker', quantity: '1000', price: '1' });
    const answers = await Promise.all(
      Array.from({ length: CLIENTS }, () => sell(one.api, t, [{ productId: p._id, quantitySold: 1 }], { amountPaid: 1 })),
    );
    for (const r of answers) assert.equal(r.status, 201, r.text);
    assert.equal(new Set(answers.map((r) => r.json.receiptNo)).size, CLIENTS);
    assert.equal((await call(one.api, 'GET', `/products/${p._id}`, { token: t })).json.quantity, 1000 - CLIENTS);
  } finally {
    await one.close();
  }
});
