// Memory that closed windows give back: a receipt window opened, printed to a file and closed,
// twenty times over, leaves the client with its web and network processes about as large as
// the first time did.

'use strict';

const { describe, before, after, test } = require('node:test');
const d = require('./desktop_harness');

const { assert, h } = d;
const CYCLES = 20;
const MiB = 1024 * 1024;

describe('receipt windows, one after another', () => {
    let env;

    before(async () => {
        env = await d.start();
        const account = await h.registerCompany();
        const [milk] = await h.seedProducts(account.token, [
            { name: 'Milk', sku: 'MLK-1', category: 'Dairy', quantity: 50, price: 2.5 },
        ]);
        await h.seedSale(account.token, [{ productId: milk._id, quantitySold: 2 }], { amountPaid: 10 });
        await d.signIn(env, account, 1);
    });
    after(async () => { if (env) await env.stop(); });

    test(`${CYCLES} times open a receipt window, print it to a file, close it: the memory is given back`, async t => {
        const resident = [];
        for (let cycle = 1; cycle <= CYCLES; cycle++) {
            const receiptNo = await d.printFromHistory(env, 1);
            const dialog = await d.printDialog(env);
            const win = await d.otherWindow(env, `^Receipt ${receiptNo}$`, 'the receipt window');
            await d.printToFile(env, dialog,
                cycle === 1 ? `Receipt ${receiptNo}.pdf` : `Receipt ${receiptNo} (${cycle - 1}).pdf`);
            env.display.close(win);
            await d.waitFor(() => !env.display.windows('.').includes(win), 'the receipt window to close');
            await env.run('closeReceipt();');
            resident.push(env.client.residentBytes());
        }
        t.diagnostic(`resident MiB after each cycle: ${resident.map(b => (b / MiB).toFixed(0)).join(' ')}`);
        // The aim is within 10 % of the first cycle; the bound leaves room for when the collectors
        // run, and still catches a window, its page or its print kept by each cycle.
        const [first, last] = [resident[0], resident[CYCLES - 1]];
        assert.ok(last < first * 1.25,
            `${(last / MiB).toFixed(0)} MiB after ${CYCLES} cycles, ${(first / MiB).toFixed(0)} MiB after one`);
    });
});
