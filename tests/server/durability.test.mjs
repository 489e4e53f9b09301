// A sale answered 2xx survives the process being killed: SIGKILL during a stream of sales, then
// a restart on the same database.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { call, createProduct, login, registerCompany, sell, startServer, tempDir } from './helpers.mjs';

const START = 100000;
let tmp;

before(() => {
  tmp = tempDir();
});

after(() => tmp.remove());

test('every sale answered before SIGKILL is there after the restart', async () => {
  let srv = await startServer({ db: tmp.db });
  const { token, body } = await registerCompany(srv.api);
  const p = await createProduct(srv.api, token, { quantity: String(START), price: '2' });

  const answered = new Map();
  let stop = false;
  const worker = async () => {
    while (!stop) {
      try {
        const r = await sell(srv.api, token, [{ productId: p._id, quantitySold: 1 + (answered.size % 3) }], { amountPaid: 10 });
        if (r.status === 201) answered.set(r.json.sales[0]._id, r.json.sales[0].quantitySold);
      } catch {
        return; // the connection died with the process
      }
    }
  };
  const workers = Array.from({ length: 6 }, worker);
  while (answered.size < 60) {
    if (srv.proc.exitCode !== null) throw new Error(`server exited during the sales: ${srv.log()}`);
    await new Promise((r) => setTimeout(r, 5));
  }
  srv.proc.kill('SIGKILL');
  const { signal } = await srv.exited;
  stop = true;
  await Promise.all(workers);
  assert.equal(signal, 'SIGKILL');

  srv = await startServer({ db: tmp.db });
  try {
    const again = await login(srv.api, body.email, body.password);
    const sales = (await call(srv.api, 'GET', '/sales', { token: again.token })).json;
    const stored = new Map(sales.map((s) => [s._id, s.quantitySold]));
    for (const [id, qty] of answered) assert.equal(stored.get(id), qty, `answered sale ${id} lost`);
    const sold = sales.reduce((n, s) => n + s.quantitySold, 0);
    const stock = (await call(srv.api, 'GET', `/products/${p._id}`, { token: again.token })).json.quantity;
    assert.equal(stock + sold, START);
    // The old session survives the restart too.
    assert.equal((await call(srv.api, 'GET', '/auth/me', { token })).status, 200);
  } finally {
    await srv.stop();
  }
});
