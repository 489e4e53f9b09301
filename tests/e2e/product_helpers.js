// Helpers of the product and search browser tests (the helpers all browser tests share are in
// harness.js).

'use strict';

const zlib = require('node:zlib');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(buf) {
    let c = 0xffffffff;
    for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
}

// A real PNG of one colour, so that the service's check of the bytes passes and the browser can
// draw it: { name, mimeType, buffer } as playwright's setInputFiles takes it.
function pngFile(name, [r, g, b], size = 8) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(size, 0);
    header.writeUInt32BE(size, 4);
    header[8] = 8; // bit depth
    header[9] = 2; // RGB
    const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(size).fill([r, g, b]).flat())]);
    const pixels = zlib.deflateSync(Buffer.concat(Array(size).fill(row)));
    const buffer = Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        pngChunk('IHDR', header), pngChunk('IDAT', pixels), pngChunk('IEND', Buffer.alloc(0)),
    ]);
    return { name, mimeType: 'image/png', buffer };
}

// The same file in the form harness.seedProduct uploads.
function seedImage(file) {
    return { name: file.name, type: file.mimeType, bytes: file.buffer };
}

// Records the page's requests to the service's product endpoints in page.apiCalls as
// { method, path } and, for multipart bodies, the names of the parts in the order the page
// appended them (read back with sentParts; the browser does not expose bodies that hold files).
function recordProductRequests(page) {
    page.apiCalls = [];
    page.on('request', req => {
        const url = new URL(req.url());
        if (!url.pathname.startsWith('/api/products') || req.method() === 'OPTIONS') return;
        page.apiCalls.push({ method: req.method(), path: url.pathname });
    });
    return page.addInitScript(() => {
        window.__sentForms = [];
        const fetch = window.fetch;
        window.fetch = function (url, options = {}) {
            if (options.body instanceof FormData) {
                window.__sentForms.push({ method: options.method, url: String(url), parts: Array.from(options.body.keys()) });
            }
            return fetch.apply(this, arguments);
        };
    });
}

// The multipart bodies sent so far: [{ method, url, parts }].
async function sentForms(page) {
    return page.evaluate(() => window.__sentForms);
}

// Resolves once check() holds, polling; rejects after the time-out.
async function until(check, timeout = 5000) {
    const deadline = Date.now() + timeout;
    while (!check()) {
        if (Date.now() > deadline) throw new Error('condition not met in time');
        await new Promise(resolve => setTimeout(resolve, 25));
    }
}

// The colour a message paragraph is drawn in.
async function colourOf(page, selector) {
    return page.$eval(selector, el => getComputedStyle(el).color);
}

const RED = 'rgb(231, 76, 60)';
const GREEN = 'rgb(39, 174, 96)';

module.exports = {
    pngFile, seedImage, recordProductRequests, sentForms, until, colourOf, RED, GREEN,
};
