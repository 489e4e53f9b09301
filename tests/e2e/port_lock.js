// The lock file through which the browser tests and the desktop tests' stand-in server take
// turns on a fixed loopback port when they run outside ctest (whose RESOURCE_LOCK keeps them
// apart). The file names the holder's pid; a lock whose holder is gone is taken over.

'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function sleep(ms) {
    return new Promise(resolve => setTimeout(resolve, ms));
}

function pidAlive(pid) {
    try {
        process.kill(pid, 0);
        return true;
    } catch (err) {
        return err.code === 'EPERM';
    }
}

// The lock of `port`: take(deadline) resolves once this process holds it (rejects at the
// deadline, a Date.now() value); release() gives it up if this process holds it.
function portLock(port) {
    const file = path.join(os.tmpdir(), `korvante-e2e-port${port}.lock`);
    async function take(deadline) {
        for (;;) {
            try {
                fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
                return;
            } catch (err) {
                if (err.code !== 'EEXIST') throw err;
                let holder;
                try {
                    holder = Number(fs.readFileSync(file, 'utf8')) || 0;
                } catch (readErr) {
                    // Released between the two calls: try again at once.
                    if (readErr.code === 'ENOENT') continue;
                    throw readErr;
                }
                if (holder && !pidAlive(holder)) {
                    fs.rmSync(file, { force: true });
                    continue;
                }
                if (Date.now() > deadline) throw new Error(`port ${port} stayed locked by pid ${holder}`);
                await sleep(200);
            }
        }
    }
    function release() {
        try {
            if (fs.readFileSync(file, 'utf8') === String(process.pid)) fs.rmSync(file, { force: true });
        } catch (err) {
            // Gone already.
        }
    }
    return { file, take, release };
}

module.exports = { portLock };
