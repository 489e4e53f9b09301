// Fills a running korvante-server for pinned_bench.sh: COMPANIES companies of PRODUCTS products
// each, plus three products with stock enough for every sale of the run. Prints one line a
// company: "TOKEN STOCK1 STOCK2 STOCK3 EMAIL PASSWORD PRODUCT_ID" (PRODUCT_ID: one of its
// products, by which a list answer is told apart from another company's).
//   node pinned_setup.mjs API COMPANIES PRODUCTS
import { client, form } from './api_client.mjs';

const [api, companies, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];

const call = client(api);

async function fill(n) {
  const email = `bench-${n}-${Date.now()}@bench.example`;
  const password = 'bench-pass';
  const reg = await call('POST', '/auth/register', {
    body: {
      companyName: `Bench Stores ${n}`, companySlug: `bench-${n}-${Date.now()}`, companyEmail: 'bench@bench.example',
      phone: '0800', industry: 'Retail', address: '1 Bench Road', username: 'bench', email, password,
    },
  });
  let next = 0;
  let any = '';
  async function worker() {
    while (next < count) {
      const i = next++;
      const p = await call('POST', '/products', {
        token: reg.token,
        form: form({ name: `Product ${i}`, sku: `SKU-${i}`, category: `Category ${i % 20}`, quantity: String(100 + i),
          price: (i * 1.25 + 10).toFixed(2), description: `Description of product ${i}` }),
      });
      any = p._id;
    }
  }
  await Promise.all(Array.from({ length: companies > 1 ? 2 : 8 }, worker));
  const stock = [];
  for (let k = 1; k <= 3; k++) {
    const p = await call('POST', '/products', {
      token: reg.token,
      form: form({ name: `Bench stock ${k}`, sku: `BENCH-${k}`, category: 'Bench', quantity: '1000000000000', price: '1.15', description: '' }),
    });
    stock.push(p._id);
  }
  return `${reg.token} ${stock.join(' ')} ${email} ${password} ${any || stock[0]}`;
}

let made = 0;
const lines = [];
async function companyWorker() {
  while (made < companies) {
    const n = made++;
    lines[n] = await fill(n);
  }
}
await Promise.all(Array.from({ length: Math.min(4, companies) }, companyWorker));
console.log(lines.join('\n'));
