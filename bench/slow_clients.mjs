// Holds IDLE connections that send nothing and SLOW connections that send a request head one
// header line per second and never finish it, for SECONDS, against 127.0.0.1:PORT. Prints
// "ready OPEN REFUSED" once every connection has been tried, then exits when the time is up.
import net from 'node:net';

const [port, idle, slow, seconds] = process.argv.slice(2).map(Number);
const sockets = [];
let refused = 0;

function open() {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    const timer = setTimeout(() => {
      refused += 1;
      s.destroy();
      resolve(null);
    }, 3000);
    s.once('connect', () => {
      clearTimeout(timer);
      sockets.push(s);
      resolve(s);
    });
    s.on('error', () => {
      clearTimeout(timer);
      refused += 1;
      resolve(null);
    });
  });
}

// Opened 100 at a time, so that a server that stops accepting costs seconds, not minutes.
async function openMany(n) {
  const out = [];
  for (let i = 0; i < n; i += 100) {
    out.push(...(await Promise.all(Array.from({ length: Math.min(100, n - i) }, open))));
  }
  return out.filter(Boolean);
}

await openMany(idle);
const slowSockets = await openMany(slow);
for (const s of slowSockets) s.write(`GET /api/products HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
const trickle = setInterval(() => {
  for (const s of slowSockets) if (!s.destroyed) s.write('X-Slow: 1\r\n');
}, 1000);
console.log(`ready ${sockets.length} ${refused}`);
setTimeout(() => {
  clearInterval(trickle);
  for (const s of sockets) s.destroy();
  process.exit(0);
}, seconds * 1000);
