// Fills a running korvante-server for the load run: one company, PRODUCTS products, and one
// product with a stock large enough for every sale of the run. Prints "TOKEN PRODUCT_ID" and,
// when SALE_SCRIPT is given, writes there the wrk script of a sale of one unit of that product.
//   node server_setup.mjs API [PRODUCTS] [SALE_SCRIPT]
import { writeFileSync } from 'node:fs';

import { client, form } from './api_client.mjs';

const [api, count, saleScript] = [process.argv[2], Number(process.argv[3] ?? 1000), process.argv[4]];

const call = client(api);

const reg = await call('POST', '/auth/register', {
  body: {
    companyName: 'Bench Stores', companySlug: `bench-${Date.now()}`, companyEmail: 'bench@bench.example', phone: '0800',
    industry: 'Retail', address: '1 Bench Road', username: 'bench', email: `bench-${Date.now()}@bench.example`, password: 'bench-pass',
  },
});
let next = 0;
async function worker() {
  while (next < count - 1) {
    const i = next++;
    await call('POST', '/products', {
      token: reg.token,
      form: form({ name: `Product ${i}`, sku: `SKU-${i}`, category: `Category ${i % 20}`, quantity: String(100 + i), price: (i * 1.25 + 10).toFixed(2), description: `Description of product ${i}` }),
    });
  }
}
await Promise.all(Array.from({ length: 8 }, worker));
const stock = await call('POST', '/products', {
  token: reg.token,
  form: form({ name: 'Bench stock', sku: 'BENCH', category: 'Bench', quantity: '1000000000000', price: '1.15', description: '' }),
});
if (saleScript) {
  const body = JSON.stringify({ items: [{ productId: stock._id, quantitySold: 1 }], customerName: '', notes: '', amountPaid: 1.15 });
  writeFileSync(
    saleScript,
    `wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.headers["x-auth-token"] = "${reg.token}"\nwrk.body = '${body}'\n`,
  );
}
console.log(`${reg.token} ${stock._id}`);
