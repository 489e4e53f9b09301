// The sign-in row of pinned_bench.sh, against 127.0.0.1:PORT for SECONDS: GIVERS connections
// send a sign-in and close their connection after GIVE_UP_MS without waiting for the answer,
// again and again, while PATIENT clients sign in to the account EMAIL one after the other and
// wait for each answer. The server must trust 127.0.0.1 as a proxy (--trusted-proxy).
// Prints "PATIENT_ANSWERS OK BUSY OTHER ABANDONED P50_MS P99_MS" (OTHER: COUNTxSTATUS,...).
// Each giver waits PAUSE_MS before its next sign-in.
//   node sign_in_abandon.mjs PORT EMAIL PASSWORD SECONDS [GIVERS] [PATIENT] [GIVE_UP_MS] [PAUSE_MS]
import net from 'node:net';

const [port, email, password, seconds] = [Number(process.argv[2]), process.argv[3], process.argv[4], Number(process.argv[5])];
const givers = Number(process.argv[6] ?? 16);
const patient = Number(process.argv[7] ?? 2);
const giveUpMs = Number(process.argv[8] ?? 100);
const pauseMs = Number(process.argv[9] ?? 900);
const body = JSON.stringify({ email, password });
let given = 0;
// Each abandoned sign-in names another account and comes from another address (the server
// trusts 127.0.0.1 as its proxy), as many people giving up would: no throttle holds them back.
function abandonedRequest() {
  given++;
  const b = JSON.stringify({ email: `gone-${given}@bench.example`, password: 'not-the-password' });
  const from = `10.${(given >> 16) & 255}.${(given >> 8) & 255}.${given & 255}`;
  return `POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
    `X-Forwarded-For: ${from}\r\nContent-Length: ${Buffer.byteLength(b)}\r\n\r\n${b}`;
}
const end = Date.now() + seconds * 1000;
let abandoned = 0;

function giveUpOnce() {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(abandonedRequest()));
    s.on('error', () => {});
    setTimeout(() => { s.destroy(); abandoned++; resolve(); }, giveUpMs);
  });
}

async function giver() {
  while (Date.now() < end) {
    await giveUpOnce();
    await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
}

const counts = { ok: 0, busy: 0, other: 0 };
const others = {};
const times = [];
async function patientClient() {
  while (Date.now() < end) {
    const start = performance.now();
    const res = await fetch(`http://127.0.0.1:${port}/api/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    await res.arrayBuffer();
    times.push(performance.now() - start);
    if (res.status === 200) counts.ok++;
    else if (res.status === 503) counts.busy++;
    else {
      counts.other++;
      others[res.status] = (others[res.status] ?? 0) + 1;
    }
  }
}

await Promise.all([...Array.from({ length: givers }, giver), ...Array.from({ length: patient }, patientClient)]);
times.sort((a, b) => a - b);
const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1) : '-');
const otherText = Object.entries(others).map(([k, v]) => `${v}x${k}`).join(',') || '0';
console.log(`${times.length} ${counts.ok} ${counts.busy} ${otherText} ${abandoned} ${at(0.5)} ${at(0.99)}`);
