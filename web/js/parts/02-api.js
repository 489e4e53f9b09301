// Requests and list reading: requests tied to their session, GETs shared while under way,
// lists revalidated by their tags and merged from changes answers, long lists read in slices.
// May call: core.

// GETs under way, by path, for the current session, each with the count of writes when it
// started: loaders that ask for the same list at the same time (the product list and the
// dashboard after an edit) share one download and one parse, but a load started after a write
// never takes the answer to a GET that started before that write was done. Each caller
// receives the same answer object and only reads it. A new session starts with an empty map,
// so that no caller is ever given an answer fetched with another token.
let pendingGets = new Map();
// Raised when a write (any request but a GET) starts and again when it has been answered.
let writeCount = 0;
// Counts the GETs started: of two answers of one list, the one to the GET started later is
// kept and given to both callers, so that a slow answer never puts an older list back.
let getCount = 0;
// The last answer read of each list, by path, with its entity tag. The next GET of the path
// names that tag, and the service answers 304 when the list is unchanged, or only what changed
// since (status 226), which is merged into the list kept here; an answer with the same tag is
// the same list. Callers only read the answers they are given, so one may serve many.
let answersByTag = new Map();

function startNewSession() {
    sessionCounter++;
    pendingGets = new Map();
    answersByTag = new Map();
}

// Sums in kobo of fields of the lists held, by list and field. A list brought forward by changes
// gets its sums from the list before and the rows that changed, so that a sale costs the
// dashboard its own lines rather than a walk of every line sold before.
const listSums = new WeakMap();

function listSum(list, field) {
    let sums = listSums.get(list);
    if (!sums) listSums.set(list, sums = new Map());
    if (!sums.has(field)) {
        let kobo = 0;
        for (const row of list) kobo += toKobo(row[field]);
        sums.set(field, kobo);
    }
    return sums.get(field);
}

// The list a changes answer makes of the one held: its added rows first, then the held rows
// without the removed ones, each changed row with the fields given replaced. Unchanged rows
// stay the same objects. An answer of added rows only (a sale's) walks none of the held rows.
function mergeListChanges(list, changes) {
    if (!Array.isArray(list) || !changes || !Array.isArray(changes.added)
        || !Array.isArray(changes.changed) || !Array.isArray(changes.removed)) {
        throw new Error('Unexpected answer to a list');
    }
    const entering = changes.added.slice();
    const leaving = [];
    let out;
    if (!changes.removed.length && !changes.changed.length) {
        out = entering.concat(list);
    } else {
        const removed = new Set(changes.removed.map(String));
        const changed = new Map(changes.changed.map(row => [String(row._id), row]));
        out = entering.slice();
        for (const row of list) {
            const id = String(row._id);
            const change = changed.get(id);
            if (removed.has(id) || change) leaving.push(row);
            if (removed.has(id)) continue;
            if (!change) {
                out.push(row);
                continue;
            }
            const merged = { ...row, ...change };
            entering.push(merged);
            out.push(merged);
        }
    }
    const sums = listSums.get(list);
    if (sums) {
        const moved = (rows, field) => rows.reduce((kobo, row) => kobo + toKobo(row[field]), 0);
        listSums.set(out, new Map([...sums].map(([field, kobo]) =>
            [field, kobo + moved(entering, field) - moved(leaving, field)])));
    }
    return out;
}

// A long list is parsed a few rows at a time as it arrives, the page answering input between
// its tasks. The tasks are bounded by time, not by the bytes read: a service on the same machine
// hands over megabytes in one read, which parsed at once held the page for up to a second.
// Rows are flat objects that begin with "_id", as the service writes them, so a row ends
// wherever `},{"_id":` stands outside a string: inside one a quote is always escaped.
const LIST_PIECE_BYTES = 64 << 10;
const LIST_TASK_MS = 8;
const ROWS_START = '[{"_id":';
const ROW_BOUNDARY = '},{"_id":';

function nextTask() {
    if (globalThis.scheduler && typeof scheduler.yield === 'function') return scheduler.yield();
    return new Promise(resolve => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
    });
}

async function readJson(res) {
    if (!res.body) return res.json();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    let rows = null; // once the answer reads as a list of rows: those parsed so far
    let whole = false; // anything else is parsed in one piece at its end
    let taskStart = performance.now();
    // Decodes a piece of the bytes read and parses the rows it completes.
    const take = piece => {
        text += decoder.decode(piece, { stream: true });
        if (whole) return;
        if (rows === null) {
            if (text.length < ROWS_START.length) return;
            if (!text.startsWith(ROWS_START)) {
                whole = true;
                return;
            }
            rows = [];
            text = text.slice(1);
        }
        const cut = text.lastIndexOf(ROW_BOUNDARY);
        if (cut <= 0) return;
        for (const row of JSON.parse('[' + text.slice(0, cut + 1) + ']')) rows.push(row);
        text = text.slice(cut + 2);
    };
    for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (let at = 0; at < value.length; at += LIST_PIECE_BYTES) {
            take(value.subarray(at, at + LIST_PIECE_BYTES));
            if (performance.now() - taskStart < LIST_TASK_MS) continue;
            await nextTask();
            taskStart = performance.now();
        }
    }
    text += decoder.decode();
    if (rows === null) return JSON.parse(text);
    for (const row of JSON.parse('[' + text)) rows.push(row);
    return rows;
}

// One exchange with the service: the status and the parsed body, whatever the status. `seq`
// orders the GETs of a path.
async function exchange(path, options, seq) {
    const known = answersByTag;
    const isGet = options.method === 'GET';
    const held = isGet ? known.get(path) : undefined;
    // Keeps a list read, unless the answer to a later GET is kept already: that one is given.
    const keep = (tag, data) => {
        const newest = known.get(path);
        if (newest && newest.seq > seq) return { ok: true, data: newest.data };
        known.set(path, { tag, data, seq });
        return { ok: true, data };
    };
    if (held) {
        // The browser's cache is left out: the service tells this page's list from the tag.
        options.headers['If-None-Match'] = held.tag;
        options.headers['A-IM'] = 'list-changes';
        options.cache = 'no-store';
    }
    const res = await fetch(API_BASE + path, options);
    if (held && res.status === 304) {
        if (res.body) res.body.cancel().catch(() => {});
        return keep(held.tag, held.data);
    }
    const tag = isGet && res.ok ? res.headers.get('ETag') : null;
    if (held && res.status === 226) {
        if (res.headers.get('Delta-Base') !== held.tag || !tag) throw new Error('Unexpected answer to a list');
        return keep(tag, mergeListChanges(held.data, await res.json()));
    }
    const last = tag ? known.get(path) : undefined;
    if (last && last.tag === tag) {
        if (res.body) res.body.cancel().catch(() => {});
        return keep(tag, last.data);
    }
    const data = await readJson(res);
    if (tag) return keep(tag, data);
    return { ok: res.ok, data };
}

// The request goes with the browser's default cache mode, unless the page holds the list: a
// list the service marks with an entity tag is revalidated (If-None-Match) and, when
// unchanged, read from the cache.
async function apiRequest(method, path, body, isFormData, extraHeaders) {
    const session = sessionCounter;
    const headers = { ...extraHeaders };
    if (!isFormData) headers['Content-Type'] = 'application/json';
    if (authToken) headers['x-auth-token'] = authToken;
    const options = { method, headers };
    if (body) options.body = body;

    const isGet = method === 'GET';
    const shared = isGet ? pendingGets.get(path) : undefined;
    let answer = shared && shared.writes === writeCount ? shared.answer : undefined;
    if (!answer) {
        if (!isGet) writeCount++;
        answer = exchange(path, options, ++getCount);
        if (isGet) {
            const pending = pendingGets;
            const entry = { answer, writes: writeCount };
            pending.set(path, entry);
            const settled = () => {
                if (pending.get(path) === entry) pending.delete(path);
            };
            answer.then(settled, settled);
        } else {
            const written = () => { writeCount++; };
            answer.then(written, written);
        }
    }

    // When the session changes while the request runs, its answer (or failure) belongs to nobody
    // on screen any more: the promise then never settles, so the caller's continuation never runs.
    const dropped = () => new Promise(() => {});
    let result;
    try {
        result = await answer;
    } catch (err) {
        if (session !== sessionCounter) return dropped();
        throw err;
    }
    if (session !== sessionCounter) return dropped();
    if (!result.ok) {
        throw new Error((result.data && result.data.message) || 'Request failed');
    }
    return result.data;
}
