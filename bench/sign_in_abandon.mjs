// The sign-in row of pinned_bench.sh, against 127.0.0.1:PORT for SECONDS: PATIENT clients sign
// in to the account EMAIL one after the other and wait for each answer, all the time; during
// the first half, GIVERS connections also send a sign-in and close their connection after
// GIVE_UP_MS without waiting for the answer, again and again (each waits PAUSE_MS before its
// next). The patient answers are counted apart while others give up and after the last of them
// has given up: a sign-in abandoned must leave nothing behind that refuses the ones after it.
// The server must trust 127.0.0.1 as a proxy (--trusted-proxy). Prints
//   "PATIENT_ANSWERS OK BUSY OTHER ABANDONED P50_MS P99_MS AFTER_ANSWERS AFTER_OK AFTER_BUSY"
// (OTHER: COUNTxSTATUS,...; the first four while others give up, the last three after).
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
const giversEnd = Date.now() + (seconds * 1000) / 2;
let abandoned = 0;
// When the last giver has closed its last connection; patient sign-ins sent from then on are
// counted as after.
let allGone = Infinity;

function giveUpOnce() {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(abandonedRequest()));
    s.on('error', () => {});
    setTimeout(() => { s.destroy(); abandoned++; resolve(); }, giveUpMs);
  });
}

async function giver() {
  while (Date.now() < giversEnd) {
    await giveUpOnce();
    if (Date.now() < giversEnd) await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
}

const counts = { ok: 0, busy: 0, other: 0 };
const after = { answers: 0, ok: 0, busy: 0 };
const others = {};
const times = [];
async function patientClient() {
  while (Date.now() < end) {
    const sent = Date.now();
    const start = performance.now();
    const res = await fetch(`http://127.0.0.1:${port}/api/auth/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    await res.arrayBuffer();
    if (sent >= allGone) {
      after.answers++;
      if (res.status === 200) after.ok++;
      else if (res.status === 503) after.busy++;
      continue;
    }
    times.push(performance.now() - start);
    if (res.status === 200) counts.ok++;
    else if (res.status === 503) counts.busy++;
    else {
      counts.other++;
      others[res.status] = (others[res.status] ?? 0) + 1;
    }
  }
}

const giving = Promise.all(Array.from({ length: givers }, giver)).then(() => { allGone = Date.now(); });
await Promise.all([giving, ...Array.from({ length: patient }, patientClient)]);
times.sort((a, b) => a - b);
const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1) : '-');
const otherText = Object.entries(others).map(([k, v]) => `${v}x${k}`).join(',') || '0';
console.log(`${times.length} ${counts.ok} ${counts.busy} ${otherText} ${abandoned} ${at(0.5)} ${at(0.99)} ${after.answers} ${after.ok} ${after.busy}`);
