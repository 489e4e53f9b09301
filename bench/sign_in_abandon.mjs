// The sign-in row of pinned_bench.sh, against 127.0.0.1:PORT for SECONDS: GIVERS connections
// send a sign-in and close their connection after GIVE_UP_MS without waiting for the answer,
// over and over, while PATIENT clients sign in one after the other and wait for each answer.
// Prints "PATIENT_ANSWERS OK BUSY OTHER ABANDONED P50_MS P99_MS".
//   node sign_in_abandon.mjs PORT EMAIL PASSWORD SECONDS [GIVERS] [PATIENT] [GIVE_UP_MS]
import net from 'node:net';

const [port, email, password, seconds] = [Number(process.argv[2]), process.argv[3], process.argv[4], Number(process.argv[5])];
const givers = Number(process.argv[6] ?? 32);
const patient = Number(process.argv[7] ?? 2);
const giveUpMs = Number(process.argv[8] ?? 50);
const body = JSON.stringify({ email, password });
const head = `POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
const end = Date.now() + seconds * 1000;
let abandoned = 0;

function giveUpOnce() {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(head + body));
    s.on('error', () => {});
    setTimeout(() => { s.destroy(); abandoned++; resolve(); }, giveUpMs);
  });
}

async function giver() {
  while (Date.now() < end) await giveUpOnce();
}

const counts = { ok: 0, busy: 0, other: 0 };
const times = [];
async function patientClient() {
  while (Date.now() < end) {
    const start = performance.now();
    const res = await fetch(`http://127.0.0.1:${port}/api/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    await res.arrayBuffer();
    times.push(performance.now() - start);
    if (res.status === 200) counts.ok++;
    else if (res.status === 503) counts.busy++;
    else counts.other++;
  }
}

await Promise.all([...Array.from({ length: givers }, giver), ...Array.from({ length: patient }, patientClient)]);
times.sort((a, b) => a - b);
const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1) : '-');
console.log(`${times.length} ${counts.ok} ${counts.busy} ${counts.other} ${abandoned} ${at(0.5)} ${at(0.99)}`);
