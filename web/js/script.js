// Core: configuration, the page state read from local storage, the element look-ups shared by
// several screens, formatting helpers, and onSessionEnd: the resets each screen registers for
// the end of a session.
// May call: nothing of the other parts.

// Single-page client of the Korvante service: landing page, sign-in and registration, dashboard,
// products, sales and point of sale, receipts, search, printing and CSV export, admin view.
// The script runs once, top to bottom; the start decision at the end opens the first screen.

// Configuration
const API_BASE = 'https://api.korvante-sales-inventory.example/api';

// Page state, read from local storage
function storedText(key) {
    const value = localStorage.getItem(key);
    return value === null ? '' : value;
}

function storedJson(key) {
    const value = localStorage.getItem(key);
    if (value === null) return null;
    try {
        return JSON.parse(value);
    } catch (e) {
        return null;
    }
}

let authToken = storedText('token') || null;
let userRole = storedText('role') || null;
let currentCompanyName = storedText('companyName');
let currentCashier = storedText('cashierName');
let currentCompany = storedJson('companyInfo');

// Raised by every change of session (setToken, clearTenantData). apiRequest remembers the value
// when a request starts and drops the answer when it has changed since, so that an answer meant
// for one company never reaches the screens or the storage of the session that followed.
let sessionCounter = 0;

// What each screen resets when a session ends (see clearTenantData), in the order registered:
// the screens forget their own data, forms and drawings, and the core names none of them.
const sessionEndResets = [];

function onSessionEnd(reset) {
    sessionEndResets.push(reset);
}

// Element look-ups
const landingScreen = document.getElementById('landingScreen');
const authScreen = document.getElementById('authScreen');
const dashboardScreen = document.getElementById('dashboardScreen');
const landingLoginBtn = document.getElementById('landingLoginBtn');
const landingGetStartedBtn = document.getElementById('landingGetStartedBtn');
const heroCtaBtn = document.getElementById('heroCtaBtn');
const authBackBtn = document.getElementById('authBackBtn');
const loginForm = document.getElementById('loginForm');
const registerForm = document.getElementById('registerForm');
const loginError = document.getElementById('loginError');
const registerError = document.getElementById('registerError');
const logoutBtn = document.getElementById('logoutBtn');
const navCompanyName = document.getElementById('navCompanyName');
const navStatus = document.getElementById('navStatus');
const navBtns = document.querySelectorAll('.nav-btn');
const sectionDashboard = document.getElementById('sectionDashboard');
const sections = {
    dashboard: sectionDashboard,
    add: document.getElementById('sectionAdd'),
    products: document.getElementById('sectionProducts'),
    sales: document.getElementById('sectionSales'),
    search: document.getElementById('sectionSearch'),
    admin: document.getElementById('sectionAdmin'),
};
const dashboardTitle = document.getElementById('dashboardTitle');
const totalProductsEl = document.getElementById('totalProducts');
const totalStockEl = document.getElementById('totalStock');
const totalValueEl = document.getElementById('totalValue');
const lowStockCountEl = document.getElementById('lowStockCount');
const totalSalesCountEl = document.getElementById('totalSalesCount');
const totalRevenueEl = document.getElementById('totalRevenue');
// The six figures with the text each shows while nothing is loaded.
const DASHBOARD_FIGURES = [
    [totalProductsEl, '0'], [totalStockEl, '0'], [totalValueEl, '₦0'],
    [lowStockCountEl, '0'], [totalSalesCountEl, '0'], [totalRevenueEl, '₦0'],
];
const recentProductsBody = document.getElementById('recentProductsBody');
const recentSalesBody = document.getElementById('recentSalesBody');
const editModal = document.getElementById('editModal');
const closeModal = document.getElementById('closeModal');
const saleModal = document.getElementById('saleModal');
const closeSaleModal = document.getElementById('closeSaleModal');
const receiptModal = document.getElementById('receiptModal');
const closeReceiptModal = document.getElementById('closeReceiptModal');
const adminTotal = document.getElementById('adminTotal');
const adminCompaniesBody = document.getElementById('adminCompaniesBody');

// Formatting helpers

// Text as HTML content: "&", "<" and ">" as entities, as the browser's own serialisation writes
// them (a replacement rather than a scratch element: a search builds thousands of rows).
const HTML_ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;' };

function esc(value) {
    const text = value === null || value === undefined ? '' : String(value);
    return text.replace(/[&<>]/g, c => HTML_ENTITIES[c]);
}

// Text as an attribute value: esc plus both quote marks.
function escAttr(value) {
    return esc(value).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// A time stamp as a Date, or null when it is missing or no time at all.
function validDate(value) {
    if (value === null || value === undefined || value === '') return null;
    const d = new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
}

// A missing or unreadable time stamp is an empty text, never "Invalid Date".
function fmtDate(value) {
    const d = validDate(value);
    if (!d) return '';
    return d.toLocaleDateString() + ' ' + d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// The local date and time of a time stamp, or an empty text.
function localDateTime(value) {
    const d = validDate(value);
    return d ? d.toLocaleString() : '';
}

// An amount in the browser's number format. The formatter is made once: toLocaleString() builds a
// new one on every call, which cost more than the rest of a table row together.
const NUMBER_FORMAT = new Intl.NumberFormat();

function fmtN(value) {
    const n = Number(value);
    return NUMBER_FORMAT.format(n ? n : 0);
}

// An image address from the service goes into `src` only when it is an http(s) address or one
// relative to the page; any other scheme (javascript:, data:, file: ...) is not loaded. Tabs and
// line breaks are dropped and outer controls trimmed first, as the browser's URL parser does.
function safeImageSrc(address) {
    if (address === null || address === undefined) return '';
    const text = String(address);
    const probe = text.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
    if (!probe) return '';
    if (/^[a-z][a-z0-9+.-]*:/i.test(probe) && !/^https?:/i.test(probe)) return '';
    return text;
}

function productThumb(image) {
    const src = safeImageSrc(image);
    if (src) {
        return `<img src="${escAttr(src)}" class="product-thumb" alt="" loading="lazy" decoding="async">`;
    }
    return '<span class="product-thumb-placeholder">📷</span>';
}

// A text of a record, the empty text for a missing field.
function fieldText(value) {
    return value === null || value === undefined ? '' : String(value);
}

// Amounts are compared in whole kobo, as the service compares them, so that binary fractions
// (1.15 × 7 = 8.049999…) do not refuse an exact payment.
function toKobo(amount) {
    return Math.round((Number(amount) || 0) * 100);
}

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

// Held lists and pagination: the paged tables their screens register, the list each holds
// and its page, the pager; the signals "lists changed" (onListsChanged) and "list read"
// (onListRead), through which screens reach each other.
// May call: core, api.

// The paged tables (products, sales) by the key their pager's buttons carry: each registered by
// its screen with the list's path, its table body and pager, how a row is drawn and how the
// list is drawn (render, looked up when called), and holding the list drawn last and its page,
// which stays when the section is left. Other screens read the lists held here.
const PAGE_SIZE = 10;
const pagedLists = {};

// A paged table reloads when its list changed.
function registerPagedList(key, { path, label, body, pagerId, row, render }) {
    pagedLists[key] = { path, label, body, pagerId, row, render, held: [], page: 1 };
    onListsChanged([key], () => loadPagedList(key));
}

async function loadPagedList(key) {
    const list = pagedLists[key];
    try {
        const items = await apiRequest('GET', list.path);
        if (!Array.isArray(items)) throw new Error(`Unexpected answer to the ${key} list`);
        list.render(items);
    } catch (err) {
        console.error(`${list.label} error:`, err);
    }
}

// A list shorter than its page lowers the page to the last one.
function renderPagedList(key, items) {
    const list = pagedLists[key];
    list.held = items;
    const totalPages = Math.max(1, Math.ceil(items.length / PAGE_SIZE));
    if (list.page > totalPages) list.page = totalPages;
    const start = (list.page - 1) * PAGE_SIZE;
    list.body.innerHTML = items.slice(start, start + PAGE_SIZE)
        .map((item, i) => list.row(item, start + i + 1)).join('');
    renderPagination(list.pagerId, list.page, totalPages, key);
}

onSessionEnd(() => {
    for (const list of Object.values(pagedLists)) {
        list.held = [];
        list.body.innerHTML = '';
        const pager = document.getElementById(list.pagerId);
        if (pager) pager.innerHTML = '';
    }
});

// A window of at most five numbered buttons around the current page, kept within the pages.
function pageWindow(page, totalPages) {
    let start = Math.max(1, page - 2);
    const end = Math.min(totalPages, start + 4);
    start = Math.max(1, end - 4);
    return { start, end };
}

// The buttons carry their target in data attributes, which the page's click handler reads back.
function renderPagination(containerId, page, totalPages, onChange) {
    const box = document.getElementById(containerId);
    if (!box) return;
    if (totalPages <= 1) {
        box.innerHTML = '';
        return;
    }
    const button = (target, label, { active = false, disabled = false } = {}) =>
        `<button class="pagination-btn${active ? ' active' : ''}"${disabled ? ' disabled' : ''}`
        + ` data-action="go-to-page" data-container="${escAttr(containerId)}" data-page="${target}"`
        + ` data-list="${escAttr(onChange)}">${label}</button>`;
    const { start, end } = pageWindow(page, totalPages);
    let html = `<span class="pagination-info">Page ${page} of ${totalPages}</span>`;
    html += button(page - 1, '&laquo; Prev', { disabled: page === 1 });
    for (let n = start; n <= end; n++) html += button(n, String(n), { active: n === page });
    html += button(page + 1, 'Next &raquo;', { disabled: page === totalPages });
    box.innerHTML = html;
}

function paginationGo(containerId, page, key) {
    if (page < 1 || !Object.hasOwn(pagedLists, key)) return;
    const list = pagedLists[key];
    list.page = page;
    list.render(list.held);
}

// A write changed the named lists ('products', 'sales'): every screen that shows one of them
// reloads it, and none calls another's loader. Resolves once every reload has ended.
const listChangeReloads = [];

function onListsChanged(names, reload) {
    listChangeReloads.push({ names, reload });
}

function listsChanged(...names) {
    return Promise.all(listChangeReloads.filter(entry => names.some(name => entry.names.includes(name)))
        .map(entry => entry.reload()));
}

// A screen has read a whole list for itself (the dashboard the products): others prepare from it
// (the point of sale its picker's options) without asking for it again.
const listReadUses = [];

function onListRead(name, use) {
    listReadUses.push({ name, use });
}

function listRead(name, list) {
    for (const entry of listReadUses) {
        if (entry.name === name) entry.use(list);
    }
}

// Long lists drawn in slices: drawChildren and its helpers, for the search and the picker.
// May call: core.

// A list of thousands of nodes (the picker's options, the search's rows) is put in place by the
// fewest changes: the nodes no longer wanted go at once, the missing ones are made (or taken
// from their cache) and inserted in order, a slice at a time; between two slices the page draws
// a frame and answers input. A slice ends after its script time (`ms`) or its number of nodes
// (`count`). The browser's own work after a change grows with the whole list (a table's layout,
// a select's options), not with the change, so the slices are few and long rather than many.
// A later drawing into the same parent (or for the same owner), or a new session, stops an
// earlier one where it stands.
const drawingsByParent = new WeakMap();

// The one Range the page removes runs of nodes with. The browser keeps every Range made until it
// is collected and updates each on every removal anywhere in the document: with a few hundred
// made and not yet collected, taking thousands of options out of the picker costs several
// times as much.
const removalRange = document.createRange();

// Removes the children of `parent` after `first` (all of them when `first` is null) in one go,
// much faster than one by one.
function removeChildrenAfter(parent, first) {
    removalRange.selectNodeContents(parent);
    if (first) removalRange.setStartAfter(first);
    removalRange.deleteContents();
}

// Removes the nodes from `from` to the last child of its parent.
function removeFrom(from) {
    removalRange.setStartBefore(from);
    removalRange.setEndAfter(from.parentNode.lastChild);
    removalRange.deleteContents();
}

// items: the records to show, in order; nodeOf(item): its node, made or taken from a cache;
// cachedNodeOf(item): its node when one was made already, else undefined; prepare(items), when
// given: makes the nodes of the next slice's items at once; first: a node that stays first (the
// picker's placeholder) or null; firstSlice and slices: { ms, count } of the first slice, drawn
// at once, and of each further one, or for slices a function of the last slice ({ rows: the
// parent's children now, added: the nodes it put in, ms: its task and the frame that drew it })
// that returns those limits; afterSlice, when given, runs after each slice; next(fn) runs fn
// when the next slice is due (after the next frame, unless given); owner: what a later drawing
// must name to stop this one (the parent by default). Resolves to true once every item's node
// is in place, to false when the drawing was stopped.
function drawChildren(parent, items, { nodeOf, cachedNodeOf, prepare = null, first = null, firstSlice, slices, afterSlice = null,
    next = afterNextPaint, owner = parent }) {
    const current = startDrawing(owner);

    const kept = new Set();
    for (const item of items) {
        const node = cachedNodeOf(item);
        if (node && node.parentNode === parent) kept.add(node);
    }
    const start = first ? first.nextSibling : parent.firstChild;
    if (kept.size === 0) {
        removeChildrenAfter(parent, first);
    } else {
        for (let node = start, next; node; node = next) {
            next = node.nextSibling;
            if (!kept.has(node)) node.remove();
        }
    }

    let i = 0;
    let cursor = first ? first.nextSibling : parent.firstChild;
    // Inserts until the items are all in place (true) or the slice is over (false).
    const insert = ({ ms = Infinity, count = Infinity }) => {
        const end = performance.now() + ms;
        const last = Math.min(items.length, i + count);
        if (prepare) prepare(items.slice(i, last));
        while (i < items.length) {
            const node = nodeOf(items[i]);
            if (node === cursor) {
                cursor = cursor.nextSibling;
                i++;
                continue;
            }
            const run = document.createDocumentFragment();
            let timeUp = false;
            for (let n = nodeOf(items[i]); n !== cursor; n = nodeOf(items[i])) {
                run.appendChild(n);
                i++;
                if (i === items.length || i >= last || ((i & 31) === 0 && performance.now() > end)) {
                    timeUp = i < items.length;
                    break;
                }
            }
            parent.insertBefore(run, cursor);
            if (timeUp) return false;
            if (i >= last && i < items.length) return false;
        }
        return true;
    };
    const slice = limits => {
        const before = parent.childElementCount;
        const done = insert(limits);
        return { done, added: parent.childElementCount - before };
    };
    return drawSlices(slice, { firstSlice, slices, afterSlice, next, current, rows: () => parent.childElementCount });
}

// Starts a drawing for `owner`, stopping any earlier one; returns whether it is still the
// current one (no later drawing for the owner, no new session).
function startDrawing(owner) {
    const drawing = (drawingsByParent.get(owner) || 0) + 1;
    drawingsByParent.set(owner, drawing);
    const session = sessionCounter;
    return () => drawingsByParent.get(owner) === drawing && session === sessionCounter;
}

// Draws by slice(limits), which returns { done, added: the nodes it put in }: the first slice at
// once, each further one when `next` calls back, while current() holds (see drawChildren for
// firstSlice, slices, afterSlice and next; rows() counts the nodes drawn, for `slices`). Resolves
// to true once a slice says it is done, to false when the drawing was stopped.
function drawSlices(slice, { firstSlice, slices, afterSlice, next, current, rows }) {
    // What the last slice cost: its own task, then the frame that drew it (from the frame's
    // start, so that the wait for the frame is left out).
    let last = null;
    const sliced = limits => {
        const started = performance.now();
        const { done, added } = slice(limits);
        if (afterSlice) afterSlice();
        last = { added, taskMs: performance.now() - started };
        return done;
    };
    const nextLimits = frameStart => typeof slices !== 'function' ? slices
        : slices({ rows: rows(), added: last.added, ms: last.taskMs + performance.now() - frameStart });
    return new Promise(resolve => {
        if (sliced(firstSlice)) {
            resolve(true);
            return;
        }
        const more = frameStart => {
            if (!current()) resolve(false);
            else if (sliced(nextLimits(frameStart))) resolve(true);
            else next(more);
        };
        next(more);
    });
}

// Runs fn once the next frame has been drawn, with the time that frame began.
function afterNextPaint(fn) {
    requestAnimationFrame(() => {
        const frameStart = performance.now();
        setTimeout(() => fn(frameStart), 0);
    });
}

// Session: the token, the end of a session (clearTenantData runs the resets the screens
// registered), the screens and navigation (onSectionOpen: what opening a section loads, as
// its screen registered it), sign-in, registration and sign-out.
// May call: core, api.

function setToken(token, role) {
    startNewSession();
    if (token) {
        authToken = token;
        userRole = role || null;
        localStorage.setItem('token', token);
        if (role) localStorage.setItem('role', role);
    } else {
        authToken = null;
        userRole = null;
        ['token', 'role', 'companyName', 'cashierName', 'companyInfo'].forEach(key => localStorage.removeItem(key));
        currentCompanyName = '';
        currentCashier = '';
        currentCompany = null;
    }
}

function isAuthenticated() {
    return !!authToken;
}

// Everything the page shows or holds of the company signed in last goes, so that a shared till
// never shows one company's data, figures, names or half-typed forms to the next.
function clearTenantData() {
    startNewSession();
    currentCompanyName = '';
    currentCashier = '';
    currentCompany = null;
    ['companyName', 'cashierName', 'companyInfo'].forEach(key => localStorage.removeItem(key));
    sessionEndResets.forEach(reset => reset());
}

// Screens and navigation

function showLanding() {
    landingScreen.style.display = 'block';
    authScreen.style.display = 'none';
    dashboardScreen.style.display = 'none';
}

function showAuth() {
    authScreen.style.display = 'flex';
    landingScreen.style.display = 'none';
    dashboardScreen.style.display = 'none';
}

function showDashboard() {
    landingScreen.style.display = 'none';
    authScreen.style.display = 'none';
    dashboardScreen.style.display = 'block';

    const adminBtn = document.querySelector('.nav-btn[data-section="admin"]');
    if (adminBtn) adminBtn.style.display = userRole === 'super_admin' ? '' : 'none';

    Object.values(sections).forEach(s => s.classList.remove('active'));
    navBtns.forEach(b => b.classList.remove('active'));
    sectionDashboard.classList.add('active');
    document.querySelector('.nav-btn[data-section="dashboard"]').classList.add('active');

    clearTenantData();
    sectionLoaders.get('dashboard')();
}

landingLoginBtn.addEventListener('click', showAuth);
landingGetStartedBtn.addEventListener('click', showAuth);
heroCtaBtn.addEventListener('click', showAuth);
authBackBtn.addEventListener('click', showLanding);

// What opening a section loads, registered by its screen.
const sectionLoaders = new Map();

function onSectionOpen(key, load) {
    sectionLoaders.set(key, load);
}

navBtns.forEach(btn => {
    btn.addEventListener('click', () => {
        Object.values(sections).forEach(s => s.classList.remove('active'));
        navBtns.forEach(b => b.classList.remove('active'));
        const key = btn.dataset.section;
        sections[key].classList.add('active');
        btn.classList.add('active');
        if (sectionLoaders.has(key)) sectionLoaders.get(key)();
    });
});

// Generic closing of the modals: the close mark, or a click on the backdrop itself.
// (The point of sale's dialog and the receipt close by their own screens.)
closeModal.addEventListener('click', () => { editModal.style.display = 'none'; });
[editModal, receiptModal].forEach(modal => {
    window.addEventListener('click', e => {
        if (e.target === modal) modal.style.display = 'none';
    });
});

// Sign-in, registration and sign-out

document.querySelectorAll('.auth-tab').forEach(tab => {
    tab.addEventListener('click', () => {
        document.querySelectorAll('.auth-tab').forEach(t => t.classList.remove('active'));
        tab.classList.add('active');
        loginForm.classList.toggle('active', tab.dataset.tab === 'login');
        registerForm.classList.toggle('active', tab.dataset.tab === 'register');
        loginError.textContent = '';
        registerError.textContent = '';
    });
});

document.querySelectorAll('.password-toggle').forEach(btn => {
    btn.addEventListener('click', () => {
        const field = document.getElementById(btn.dataset.target);
        if (!field) return;
        if (field.type === 'password') {
            field.type = 'text';
            btn.textContent = '🙈';
            btn.title = 'Hide password';
        } else {
            field.type = 'password';
            btn.textContent = '👁️';
            btn.title = 'Show password';
        }
        field.focus();
    });
});

loginForm.addEventListener('submit', async e => {
    e.preventDefault();
    loginError.textContent = '';
    const email = document.getElementById('loginEmail').value.trim();
    const password = document.getElementById('loginPassword').value;
    try {
        const data = await apiRequest('POST', '/auth/login', JSON.stringify({ email, password }));
        setToken(data.token, data.role);
        loginForm.reset();
        showDashboard();
    } catch (err) {
        loginError.textContent = err.message;
    }
});

registerForm.addEventListener('submit', async e => {
    e.preventDefault();
    registerError.textContent = '';
    const value = id => document.getElementById(id).value.trim();
    const companyName = value('regCompanyName');
    const companySlug = value('regCompanySlug').toLowerCase().replace(/\s+/g, '-');
    const companyEmail = value('regCompanyEmail');
    const phone = value('regPhone');
    const industry = value('regIndustry');
    const address = value('regAddress');
    const username = value('regUsername');
    const email = value('registerEmail');
    const password = document.getElementById('registerPassword').value;
    const agreed = document.getElementById('regTerms').checked;

    if (!agreed) {
        registerError.textContent = 'You must agree to the Terms of Service';
        return;
    }
    if (password.length < 6) {
        registerError.textContent = 'Password must be at least 6 characters';
        return;
    }
    try {
        const data = await apiRequest('POST', '/auth/register', JSON.stringify({
            companyName, companySlug, companyEmail, phone, industry, address, username, email, password,
        }));
        registerForm.reset();
        setToken(data.token, data.role);
        showDashboard();
    } catch (err) {
        registerError.textContent = err.message;
    }
});

// Ends the session on the service as well. Not awaited: the page signs out at once, whatever
// the answer or none.
function revokeSession(token) {
    if (!token) return;
    fetch(API_BASE + '/auth/logout', { method: 'POST', headers: { 'x-auth-token': token }, keepalive: true })
        .catch(() => {});
}

logoutBtn.addEventListener('click', () => {
    revokeSession(authToken);
    setToken(null);
    clearTenantData();
    showLanding();
});

// Dashboard: its figures and recent rows, the company's names in the bar. Reloads on "lists
// changed"; announces the products it read ("list read").
// May call: core, api, lists, session.

async function loadDashboard() {
    let products;
    let sales;
    try {
        const productsLoad = apiRequest('GET', '/products');
        // The point of sale's options are made in the idle time while the sales are on their way.
        productsLoad.then(products => listRead('products', products), () => {});
        [products, sales] = await Promise.all([productsLoad, apiRequest('GET', '/sales')]);
    } catch (err) {
        console.error('Dashboard error:', err);
        return;
    }

    const num = v => Number(v) || 0;
    let stock = 0;
    let value = 0;
    let low = 0;
    for (const p of products) {
        const quantity = num(p.quantity);
        stock += quantity;
        value += num(p.price) * quantity;
        if (quantity <= 5) low++;
    }
    setFigure(totalProductsEl, String(products.length));
    setFigure(totalStockEl, String(stock));
    setFigure(totalValueEl, '₦' + value.toLocaleString());
    setFigure(lowStockCountEl, String(low));
    setFigure(totalSalesCountEl, String(sales.length));
    setFigure(totalRevenueEl, '₦' + (listSum(sales, 'totalPrice') / 100).toLocaleString());

    recentProductsBody.innerHTML = products.slice(0, 5).map(p => `<tr>
        <td>${productThumb(p.image)}</td>
        <td>${esc(p.name)}</td>
        <td>${esc(p.sku)}</td>
        <td>${esc(p.category)}</td>
        <td>${esc(p.quantity)}</td>
        <td>₦${fmtN(p.price)}</td>
    </tr>`).join('');
    recentSalesBody.innerHTML = sales.slice(0, 5).map(s => `<tr>
        <td>${esc(s.productName)}</td>
        <td>${esc(s.quantitySold)}</td>
        <td>₦${fmtN(s.unitPrice)}</td>
        <td>₦${fmtN(s.totalPrice)}</td>
        <td>${s.customerName ? esc(s.customerName) : '-'}</td>
        <td>${esc(fmtDate(s.createdAt))}</td>
    </tr>`).join('');

    if (userRole !== 'super_admin') {
        navStatus.style.display = 'none';
        try {
            const me = await apiRequest('GET', '/auth/me');
            if (me.company) {
                currentCompany = me.company;
                localStorage.setItem('companyInfo', JSON.stringify(me.company));
                if (me.company.name) {
                    currentCompanyName = me.company.name;
                    localStorage.setItem('companyName', currentCompanyName);
                }
            }
            if (me.username) {
                currentCashier = me.username;
                localStorage.setItem('cashierName', currentCashier);
            }
        } catch (e) {
            // The names already held stay; the lists above are what matters here.
        }
    } else {
        navStatus.textContent = 'Admin';
        navStatus.className = 'nav-status active';
        navStatus.style.display = '';
    }
    setCompanyDisplay();
}

// A figure wider than its card is set in smaller type, down to FIGURE_MIN_FONT_PX, which keeps
// ₦999,999,999.99 on one line in the narrowest card (about 100px, six cards to a row at 1440px);
// beyond that it wraps, after a group separator ("₦999,999,999," over "999.99"), or anywhere as a
// last resort (style sheet). Either way an amount is read whole, never cut at the card's edge.
const FIGURE_MIN_FONT_PX = 10;

function fitFigure(el, text = el.textContent) {
    // Measured as one plain line: the browser would break at the <wbr> even without wrapping.
    el.textContent = text;
    el.style.fontSize = '';
    el.style.whiteSpace = 'nowrap';
    const room = el.clientWidth;
    let need = el.scrollWidth;
    // room 0: not laid out (hidden section); the observer below fits it when it shows.
    if (room && need > room) {
        let size = Math.floor(parseFloat(getComputedStyle(el).fontSize) * room / need);
        for (; size > FIGURE_MIN_FONT_PX; size--) {
            el.style.fontSize = size + 'px';
            need = el.scrollWidth;
            if (need <= room) break;
        }
        if (size <= FIGURE_MIN_FONT_PX) el.style.fontSize = FIGURE_MIN_FONT_PX + 'px';
    }
    el.style.whiteSpace = '';
    el.innerHTML = esc(text).replace(/,/g, ',<wbr>');
}

function setFigure(el, text) {
    fitFigure(el, text);
}

onSectionOpen('dashboard', () => loadDashboard());
onListsChanged(['products', 'sales'], () => loadDashboard());

// The dashboard as the markup has it, until the next company's load has written its own.
onSessionEnd(() => {
    recentProductsBody.innerHTML = '';
    recentSalesBody.innerHTML = '';
    DASHBOARD_FIGURES.forEach(([el, empty]) => setFigure(el, empty));
    navCompanyName.textContent = '';
    navCompanyName.style.display = 'none';
    navStatus.textContent = '';
    navStatus.className = 'nav-status';
    navStatus.style.display = '';
    dashboardTitle.textContent = 'Dashboard';
});

// The cards change width with the window and when their section is shown.
const figureObserver = new ResizeObserver(entries => {
    entries.forEach(entry => {
        const figure = entry.target.querySelector('.stat-value');
        if (figure) fitFigure(figure);
    });
});
document.querySelectorAll('.stat-info').forEach(el => figureObserver.observe(el));

function setCompanyDisplay() {
    if (userRole !== 'super_admin' && currentCompanyName) {
        navCompanyName.textContent = '🏢 ' + currentCompanyName;
        navCompanyName.style.display = '';
        dashboardTitle.textContent = `Dashboard — ${currentCompanyName}`;
    } else {
        navCompanyName.style.display = 'none';
        dashboardTitle.textContent = 'Dashboard';
    }
}

// Products: add, edit and delete, and the paged product list. Signals "lists changed".
// May call: core, api, lists, session.

const addProductForm = document.getElementById('addProductForm');
const addProductMessage = document.getElementById('addProductMessage');
const addImage = document.getElementById('addImage');
const editProductForm = document.getElementById('editProductForm');
const editProductMessage = document.getElementById('editProductMessage');
const editImage = document.getElementById('editImage');
const editImagePreview = document.getElementById('editImagePreview');
const editId = document.getElementById('editId');

const PRODUCT_TEXT_PARTS = ['name', 'sku', 'category', 'quantity', 'price', 'description'];

function productPath(id) {
    return `/products/${encodeURIComponent(id)}`;
}

function showFormMessage(el, text, ok) {
    el.style.color = ok ? '#27ae60' : '#e74c3c';
    el.textContent = text;
}

// The form's fields as the service takes them: texts trimmed, the number fields as typed.
function readProductFields(prefix, fileInput) {
    const value = name => document.getElementById(prefix + name).value;
    return {
        name: value('Name').trim(),
        sku: value('Sku').trim(),
        category: value('Category').trim(),
        quantity: value('Quantity'),
        price: value('Price'),
        description: value('Description').trim(),
        image: fileInput.files[0] || null,
    };
}

// The parts go in the service's order; `image` only when a file was chosen, so that an update
// without one keeps the stored image.
function productFormData(fields) {
    const fd = new FormData();
    PRODUCT_TEXT_PARTS.forEach(name => fd.append(name, fields[name]));
    if (fields.image) fd.append('image', fields.image);
    return fd;
}

addProductForm.addEventListener('submit', async e => {
    e.preventDefault();
    addProductMessage.textContent = '';
    const fields = readProductFields('add', addImage);
    if (!fields.name || !fields.sku || !fields.category || fields.quantity === '' || fields.price === '') {
        showFormMessage(addProductMessage, 'Please fill in all required fields', false);
        return;
    }
    try {
        await apiRequest('POST', '/products', productFormData(fields), true);
        showFormMessage(addProductMessage, 'Product saved successfully!', true);
        addProductForm.reset();
        setTimeout(() => { addProductMessage.textContent = ''; }, 3000);
    } catch (err) {
        showFormMessage(addProductMessage, err.message, false);
    }
});

async function editProduct(id) {
    editProductMessage.textContent = '';
    editImagePreview.innerHTML = '';
    editImage.value = '';
    let p;
    try {
        p = await apiRequest('GET', productPath(id));
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    }
    const text = v => (v === null || v === undefined ? '' : String(v));
    editId.value = text(p._id);
    document.getElementById('editName').value = text(p.name);
    document.getElementById('editSku').value = text(p.sku);
    document.getElementById('editCategory').value = text(p.category);
    document.getElementById('editQuantity').value = text(p.quantity);
    document.getElementById('editPrice').value = text(p.price);
    document.getElementById('editDescription').value = text(p.description);
    const src = safeImageSrc(p.image);
    if (src) editImagePreview.innerHTML = `<img src="${escAttr(src)}" alt="">`;
    editModal.style.display = 'flex';
}

editProductForm.addEventListener('submit', async e => {
    e.preventDefault();
    editProductMessage.textContent = '';
    const id = editId.value;
    const fields = readProductFields('edit', editImage);
    try {
        await apiRequest('PUT', productPath(id), productFormData(fields), true);
    } catch (err) {
        showFormMessage(editProductMessage, err.message, false);
        return;
    }
    showFormMessage(editProductMessage, 'Updated!', true);
    const session = sessionCounter;
    setTimeout(() => {
        editModal.style.display = 'none';
        // After a sign-out or a new sign-in the lists belong to another session already.
        if (session !== sessionCounter) return;
        listsChanged('products');
    }, 1000);
});

async function deleteProduct(id) {
    if (!confirm('Delete this product?')) return;
    try {
        await apiRequest('DELETE', productPath(id));
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    }
    listsChanged('products');
}

onSessionEnd(() => {
    editModal.style.display = 'none';
    editImagePreview.innerHTML = '';
    addProductForm.reset();
    editProductForm.reset();
    editId.value = '';
    [addProductMessage, editProductMessage].forEach(el => { el.textContent = ''; });
});
const allProductsBody = document.getElementById('allProductsBody');

// The texts of a product row between its image and its buttons: name, SKU, category, quantity,
// price; and the same as markup.
const PRODUCT_TEXTS = [
    p => fieldText(p.name),
    p => fieldText(p.sku),
    p => fieldText(p.category),
    p => fieldText(p.quantity ?? 0),
    p => `₦${fmtN(p.price)}`,
];
const PRODUCT_TEXT_CELLS = PRODUCT_TEXTS.map(text => p => esc(text(p)));

// One row of the product list (with its running number) or of the search results (without).
// The id reaches the row's handlers through a data attribute: no record value is ever part of
// the handlers' script text. No blanks between the tags: thousands of search rows would otherwise
// carry as many text nodes again to parse, lay out and remove.
function productRow(p, number) {
    return '<tr>' + (number === undefined ? '' : `<td>${number}</td>`)
        + `<td>${productThumb(p.image)}</td>`
        + PRODUCT_TEXT_CELLS.map(cell => `<td>${cell(p)}</td>`).join('')
        + `<td>${productActions(action => ` data-action="${action}" data-id="${escAttr(p._id)}"`)}</td></tr>`;
}

// A row's Edit and Delete buttons, with the attributes attrs(action) gives each.
function productActions(attrs) {
    return '<div class="actions">'
        + `<button class="btn btn-edit"${attrs('edit-product')}>Edit</button>`
        + `<button class="btn btn-danger"${attrs('delete-product')}>Delete</button>`
        + '</div>';
}

function loadAllProducts() {
    return loadPagedList('products');
}

function renderAllProducts(products) {
    renderPagedList('products', products);
}

registerPagedList('products', {
    path: '/products', label: 'Products', body: allProductsBody, pagerId: 'productsPagination', row: productRow,
    render: products => renderAllProducts(products),
});
onSectionOpen('products', () => loadAllProducts());

// Search: the product search and its results, drawn in slices into parked tables.
// May call: core, api, slices, products (its rows).

const searchInput = document.getElementById('searchInput');
const searchBtn = document.getElementById('searchBtn');
// The body of the results table shown; a search that replaces most rows draws into another
// table and shows that one instead (see drawSearchRows).
let searchResultsBody = document.getElementById('searchResultsBody');
const searchMessage = document.getElementById('searchMessage');

// A record that lacks one of the searched fields has the empty text there.
function lowerText(value) {
    return value === null || value === undefined ? '' : String(value).toLowerCase();
}

function productMatches(p, term) {
    return lowerText(p.name).includes(term) || lowerText(p.sku).includes(term)
        || lowerText(p.category).includes(term);
}

async function performSearch() {
    const term = searchInput.value.trim().toLowerCase();
    searchMessage.textContent = '';
    if (!term) {
        searchMessage.textContent = 'Please enter a search term';
        return;
    }
    let found;
    try {
        const products = await apiRequest('GET', '/products');
        if (!Array.isArray(products)) throw new Error('Unexpected answer to the products list');
        found = products.filter(p => productMatches(p, term));
    } catch (err) {
        searchMessage.textContent = 'Error searching';
        return;
    }
    if (found.length === 0) searchMessage.textContent = 'No products found';
    drawSearchRows(found);
}

// Every match gets its row, but the browser takes far longer to lay out a table row than to build
// it, so a long result is drawn in slices (drawChildren): the first rows at once, the rest while
// the page keeps answering. Each product's row is kept, by id, with the markup it was made from,
// and used again by the next search while the product is unchanged: a search repeated over an
// unchanged list changes no row at all, and one that overlaps the last keeps the rows they share.
// A new search and the clearing of the tenant data stop a drawing under way.
let searchRows = { session: -1, byId: new Map() };

// What a product's row is made from.
function searchRowKey(p) {
    return `${p.name}\u0000${p.sku}\u0000${p.category}\u0000${p.quantity}\u0000${p.price}\u0000${p.image}`;
}

function cachedSearchRow(p) {
    if (searchRows.session !== sessionCounter) searchRows = { session: sessionCounter, byId: new Map() };
    const entry = searchRows.byId.get(fieldText(p._id));
    return entry && entry.key === searchRowKey(p) ? entry.row : undefined;
}

// The rows of the products that have none yet, made from one piece of markup.
function prepareSearchRows(products) {
    const missing = products.filter(p => !cachedSearchRow(p));
    if (!missing.length) return;
    const scratch = document.createElement('tbody');
    scratch.innerHTML = missing.map(p => productRow(p)).join('');
    missing.forEach((p, k) => {
        searchRows.byId.set(fieldText(p._id), { key: searchRowKey(p), row: scratch.children[k] });
    });
}

function searchRowOf(p) {
    if (!cachedSearchRow(p)) prepareSearchRows([p]);
    return cachedSearchRow(p);
}

// Taking thousands of rows out of the shown table costs the browser a long task (their boxes are
// torn down at once: about 80 ms for 4,000 rows), and so does every change of a long table (it
// lays the whole table out again). A search that would remove more than a few hundred rows
// therefore draws into a table of its own that is parked (kept with its boxes but neither laid
// out nor drawn, and out of the accessibility tree): its first rows are put in, then it takes the
// place of the shown one, which is parked in turn and emptied a slice at a time.
const SEARCH_ROWS_REMOVED_IN_PLACE = 200;
// A slice of rows to drop from a parked table: milliseconds of script.
const SEARCH_DROP_MS = 8;
const searchSection = document.getElementById('sectionSearch');
const parkedSearchTables = [];
let searchDropScheduled = false;

function parkSearchTable(box) {
    box.classList.add('parked');
    box.setAttribute('aria-hidden', 'true');
    if (!parkedSearchTables.includes(box)) parkedSearchTables.push(box);
    dropParkedSearchRows();
}

// An empty parked table: one emptied already, or a new one made like the shown one.
function emptyParkedSearchTable() {
    const empty = parkedSearchTables.find(box => !box.querySelector('tbody').firstChild);
    if (empty) return empty;
    const shown = searchResultsBody.closest('.table-responsive');
    const box = shown.cloneNode(false);
    const table = shown.querySelector('table').cloneNode(false);
    table.appendChild(shown.querySelector('thead').cloneNode(true));
    table.appendChild(document.createElement('tbody'));
    box.appendChild(table);
    box.classList.add('parked');
    box.setAttribute('aria-hidden', 'true');
    shown.after(box);
    parkedSearchTables.push(box);
    return box;
}

function showSearchTable(box) {
    const shown = searchResultsBody.closest('.table-responsive');
    const body = box.querySelector('tbody');
    searchResultsBody.removeAttribute('id');
    body.id = 'searchResultsBody';
    const rowHeight = searchResultsBody.style.getPropertyValue('--search-row-height');
    if (rowHeight) setSearchStyle(body, '--search-row-height', rowHeight);
    searchResultsBody = body;
    parkedSearchTables.splice(parkedSearchTables.indexOf(box), 1);
    box.classList.remove('parked');
    box.removeAttribute('aria-hidden');
    parkSearchTable(shown);
    observeSearchColumns();
}

// Drops the rows of the parked tables, a few milliseconds a task, the last rows first; a table
// once empty is taken out of the page, but for one kept for the next search.
function dropParkedSearchRows() {
    if (searchDropScheduled) return;
    searchDropScheduled = true;
    setTimeout(() => {
        searchDropScheduled = false;
        const end = performance.now() + SEARCH_DROP_MS;
        for (const box of [...parkedSearchTables]) {
            const body = box.querySelector('tbody');
            while (body.lastChild && performance.now() < end) {
                removeFrom(body.children[Math.max(0, body.children.length - 100)]);
            }
            if (body.lastChild) {
                dropParkedSearchRows();
                return;
            }
        }
        const empty = parkedSearchTables.filter(box => !box.querySelector('tbody').firstChild);
        for (const box of empty.slice(1)) {
            parkedSearchTables.splice(parkedSearchTables.indexOf(box), 1);
            box.remove();
        }
    }, 0);
}

// After the first screen each slice holds as many rows as the last one's cost says fit in
// SEARCH_FRAME_MS, at most SEARCH_SLICE_ROWS: its task and the frame that drew it, over the rows
// it added. A row out of view costs its parse, its insertion and its own style; the rows in view
// are drawn whatever the slice, which makes small slices look dearer a row and keeps the estimate
// on the safe side. Each slice is laid out in its own task, before the frame that paints it, so
// that the page answers input between the two.
const SEARCH_FRAME_MS = 50;
const SEARCH_SLICE_ROWS = 1000;

function nextSearchSlice({ added, ms }) {
    const fit = (SEARCH_FRAME_MS * Math.max(1, added)) / Math.max(1, ms);
    return { count: Math.max(20, Math.min(SEARCH_SLICE_ROWS, Math.round(fit))), ms: SEARCH_FRAME_MS };
}

// The rows of the results table are laid out each on its own (see the style sheet): a change of
// a long result then costs the browser the rows in view, where a table laid every row out again
// (about 100 ms a slice once 3,000 rows were in). The columns are those of the table's head, whose
// collapsed row (no height, not drawn, not read out) holds what sets a column's width in a table:
// the result's widest text and widest word of each column, a thumbnail and a row's buttons. The
// head's widths are copied to the rows' grid whenever one of its cells changes size (a new result,
// another window width), before the frame is drawn.
// Texts are measured only among the longest by characters, a few a column: measuring all of 4,000
// rows' texts and words took 85 to 570 ms.
const SEARCH_WIDTH_CANDIDATES = 8;
let searchTextContext = null;

// The `count` longest texts offered (by characters, no two the same), longest first.
function longestTexts(count) {
    const kept = [];
    return {
        kept,
        wants: length => kept.length < count || length > kept[count - 1].length,
        offer(text) {
            if (!this.wants(text.length) || kept.includes(text)) return;
            let k = kept.length;
            while (k > 0 && kept[k - 1].length < text.length) k--;
            kept.splice(k, 0, text);
            if (kept.length > count) kept.pop();
        },
    };
}

// The pieces of a text between the places a line may break: blanks, and after a hyphen.
function offerWords(longest, text) {
    let start = 0;
    for (let i = 0; i <= text.length; i++) {
        const c = i < text.length ? text.charCodeAt(i) : 32;
        const blank = c === 32 || c === 9 || c === 10 || c === 12 || c === 13;
        if (!blank && c !== 45) continue;
        const end = blank ? i : i + 1;
        if (end > start && longest.wants(end - start)) longest.offer(text.slice(start, end));
        start = i + 1;
    }
}

function setSearchColumnWidths(body, products) {
    const head = body.parentNode.tHead;
    let row = head.querySelector('.search-widths');
    if (!products.length) {
        if (row) row.remove();
        return;
    }
    if (!row) {
        row = head.insertRow();
        row.className = 'search-widths';
        row.setAttribute('aria-hidden', 'true');
        row.insertCell();
    }
    const texts = PRODUCT_TEXTS.map(() => longestTexts(SEARCH_WIDTH_CANDIDATES));
    const words = PRODUCT_TEXTS.map(() => longestTexts(SEARCH_WIDTH_CANDIDATES));
    for (const p of products) {
        PRODUCT_TEXTS.forEach((textOf, k) => {
            const text = textOf(p);
            texts[k].offer(text);
            offerWords(words[k], text);
        });
    }
    const style = getComputedStyle(row.cells[0]);
    searchTextContext ||= document.createElement('canvas').getContext('2d');
    searchTextContext.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const widest = ({ kept }) => kept.reduce((best, text) => {
        const width = searchTextContext.measureText(text).width;
        return width > best.width ? { text, width } : best;
    }, { text: '', width: -1 }).text;
    const markup = `<td>${productThumb('')}</td>`
        + texts.map((t, k) => `<td>${esc(widest(t))}<br>${esc(widest(words[k]))}</td>`).join('')
        + `<td>${productActions(() => ' tabindex="-1"')}</td>`;
    if (row.dataset.markup === markup) return;
    row.dataset.markup = markup;
    row.innerHTML = markup;
}

// Set on the body, whose rows alone use them: the rest of the section keeps its styles.
function setSearchStyle(body, name, value) {
    if (body.style.getPropertyValue(name) !== value) body.style.setProperty(name, value);
}

function fitSearchColumns(body) {
    setSearchStyle(body, '--search-columns', Array.from(body.parentNode.tHead.rows[0].cells,
        cell => `${cell.getBoundingClientRect().width}px`).join(' '));
}

// The rows' heights are read at the next frame, once laid out in the new columns: read here,
// they would make the browser lay the rows out again at once.
const searchColumns = new ResizeObserver(() => {
    fitSearchColumns(searchResultsBody);
    requestAnimationFrame(fitSearchRowHeight);
});

// The height a row never drawn is taken to have: that of the lowest of the first rows that are
// drawn (a row of one line, as a rule), once the layout is done.
function fitSearchRowHeight() {
    const rows = searchResultsBody.rows;
    let lowest = Infinity;
    for (let k = 0; k < Math.min(rows.length, 20); k++) {
        if (rows[k].cells[0].checkVisibility({ contentVisibilityAuto: true })) {
            lowest = Math.min(lowest, rows[k].getBoundingClientRect().height);
        }
    }
    if (lowest > 0 && lowest < Infinity) setSearchStyle(searchResultsBody, '--search-row-height', `${lowest}px`);
}

// Follows the widths of the shown table's head.
function observeSearchColumns() {
    searchColumns.disconnect();
    for (const cell of searchResultsBody.parentNode.tHead.rows[0].cells) searchColumns.observe(cell);
}
observeSearchColumns();

// The first rows fill the window at once.
function drawSearchRows(products) {
    let kept = 0;
    for (const p of products) {
        const row = cachedSearchRow(p);
        if (row && row.parentNode === searchResultsBody) kept++;
    }
    const swap = searchResultsBody.rows.length - kept > SEARCH_ROWS_REMOVED_IN_PLACE;
    const box = swap ? emptyParkedSearchTable() : null;
    const body = swap ? box.querySelector('tbody') : searchResultsBody;
    setSearchColumnWidths(body, products);
    // The columns are read once the rows no longer wanted are gone and before the first new ones
    // are in, so that the browser lays those out once, in their columns, for the first frame.
    let fitted = false;
    const drawing = drawChildren(body, products, {
        nodeOf: searchRowOf,
        cachedNodeOf: cachedSearchRow,
        prepare: items => {
            if (!fitted) fitSearchColumns(body);
            fitted = true;
            prepareSearchRows(items);
        },
        firstSlice: { count: Math.max(20, Math.ceil(window.innerHeight / 30)) },
        slices: nextSearchSlice,
        afterSlice: () => {
            searchSection.offsetHeight;
            if (body === searchResultsBody) fitSearchRowHeight();
        },
        owner: searchSection,
    });
    if (swap) showSearchTable(box);
    return drawing;
}

onSessionEnd(() => {
    document.getElementById('searchResultsBody').innerHTML = '';
    // The search's tables hold their last result's longest texts in a row of their head.
    document.querySelectorAll('#sectionSearch .search-widths').forEach(row => row.remove());
    searchInput.value = '';
    searchMessage.textContent = '';
});

searchBtn.addEventListener('click', performSearch);
searchInput.addEventListener('keyup', e => {
    if (e.key === 'Enter') performSearch();
});

// Sales history and receipts: the paged sales list, the receipt dialog and the print window.
// Signals "lists changed".
// May call: core, api, lists, session.

const salesBody = document.getElementById('salesBody');
const receiptContent = document.getElementById('receiptContent');

const RECEIPT_FOOTER = 'Powered by KORVANTE SALES AND PRODUCT INVENTORY SYSTEMS | RC: 5160283';
const RECEIPT_DIVIDER = '<div class="th-divider">--------------------------------</div>';
const RECEIPT_POLICY = 'RETURN POLICY: Returns accepted within 24Hrs with original receipt. Items must be unopened and in resalable condition. Perishable goods are not returnable.';

function receiptNumber(value) {
    return value ? String(value) : 'REC-000000';
}

// A line sold without a receipt number stands on a receipt of its own, named by its id.
function saleReceiptNo(sale) {
    return sale.receiptNo ? String(sale.receiptNo) : receiptNumber(sale._id);
}

// The last receipt the point of sale recorded, while its session lasts.
let lastReceiptData = null;

function saleRow(s, number) {
    return `<tr>
        <td>${number}</td>
        <td>${esc(saleReceiptNo(s))}</td>
        <td>${esc(s.productName)}</td>
        <td>${esc(s.productSku)}</td>
        <td>${esc(s.quantitySold)}</td>
        <td>₦${fmtN(s.unitPrice)}</td>
        <td>₦${fmtN(s.totalPrice)}</td>
        <td>${s.customerName ? esc(s.customerName) : '-'}</td>
        <td>${esc(fmtDate(s.createdAt))}</td>
        <td><div class="actions">
            <button class="btn btn-edit" data-action="view-receipt" data-id="${escAttr(s._id)}">Receipt</button>
            <button class="btn btn-danger" data-action="delete-sale" data-id="${escAttr(s._id)}">Delete</button>
        </div></td>
    </tr>`;
}

function loadSales() {
    return loadPagedList('sales');
}

function renderAllSales(sales) {
    renderPagedList('sales', sales);
}

registerPagedList('sales', {
    path: '/sales', label: 'Sales', body: salesBody, pagerId: 'salesPagination', row: saleRow,
    render: sales => renderAllSales(sales),
});
onSectionOpen('sales', () => loadSales());

// Ids reach the row buttons as data-attribute text, so compare them as text.
function saleById(id) {
    return pagedLists.sales.held.find(s => String(s._id) === String(id));
}

function getReceiptGroup(sale) {
    if (sale.receiptNo) {
        const group = pagedLists.sales.held.filter(s => s.receiptNo === sale.receiptNo);
        if (group.length > 1) return group;
    }
    return [sale];
}

// How many characters of the receipt's 12px monospace type an amount column holds: 64px less its
// 6px of space on the left, at 7.2px a character. An item line whose amounts do not fit puts them
// on a line of their own under the name (th-wide), so that the name is never squeezed; a line with
// the amount alone (totals, cash, change) lets it spread over the three columns first.
const RECEIPT_COLUMN_CHARS = 8;
const RECEIPT_AMOUNT_ROOM_CHARS = 25;

function receiptLineClass(amounts, extraClass) {
    const shown = amounts.map(fieldText).filter(a => a !== '');
    const wide = shown.length > 1
        ? shown.some(a => a.length > RECEIPT_COLUMN_CHARS)
        : shown.some(a => a.length > RECEIPT_AMOUNT_ROOM_CHARS);
    return [extraClass, wide ? 'th-wide' : ''].filter(Boolean).join(' ');
}

function thermalCols(name, qty, price, total, extraClass) {
    return `<div class="th-cols${extraClass ? ' ' + extraClass : ''}"><span class="th-name">${name}</span>`
        + `<span class="th-qty">${qty}</span><span class="th-price">${price}</span><span class="th-total">${total}</span></div>`;
}

function thermalRow(label, value) {
    return `<div class="th-row"><span>${label}</span><span>${value}</span></div>`;
}

function thermalBody(group) {
    const head = group[0];
    const company = currentCompany || {};
    const storeName = currentCompanyName || company.name || 'My Company';
    const receiptNo = saleReceiptNo(head);
    const grandTotal = group.reduce((sum, s) => sum + (Number(s.totalPrice) || 0), 0);
    // Cash and change are known only for the sale just completed at the point of sale.
    const last = lastReceiptData && lastReceiptData.receiptNo === receiptNo ? lastReceiptData : null;

    const lines = [];
    lines.push('<div class="th-header">');
    lines.push(`<div class="th-store">${esc(storeName)}</div>`);
    if (company.address) lines.push(`<div class="th-address">${esc(company.address)}</div>`);
    if (company.phone) lines.push(`<div class="th-line">${esc(company.phone)}</div>`);
    if (company.companyEmail) lines.push(`<div class="th-line">${esc(company.companyEmail)}</div>`);
    lines.push(`<div class="th-line">${esc(RECEIPT_FOOTER)}</div>`);
    lines.push('</div>');
    lines.push(RECEIPT_DIVIDER);
    lines.push('<div class="th-center th-bold">SALE RECEIPT</div>');
    lines.push(RECEIPT_DIVIDER);
    lines.push(thermalRow('Receipt No', esc(receiptNo)));
    lines.push(thermalRow('Date', esc(fmtDate(head.createdAt))));
    lines.push(thermalRow('Cashier', currentCashier ? esc(currentCashier) : '-'));
    lines.push(thermalRow('Customer', head.customerName ? esc(head.customerName) : 'Walk-in Customer'));
    lines.push(RECEIPT_DIVIDER);
    lines.push(thermalCols('ITEM', 'QTY', 'PRICE', 'AMOUNT', 'th-head'));
    lines.push(RECEIPT_DIVIDER);
    group.forEach(s => {
        const [unit, amount] = [fmtN(s.unitPrice), fmtN(s.totalPrice)];
        lines.push(thermalCols(esc(s.productName), esc(s.quantitySold), unit, amount,
            receiptLineClass([s.quantitySold, unit, amount])));
        lines.push(thermalCols(esc(s.productSku), '', '', '', 'th-sku'));
    });
    lines.push(RECEIPT_DIVIDER);
    const totalLine = (label, amount, extraClass) =>
        thermalCols(label, '', '', amount, receiptLineClass([amount], extraClass));
    lines.push(totalLine('Subtotal', fmtN(grandTotal)));
    lines.push(totalLine('TOTAL', fmtN(grandTotal), 'th-bold'));
    if (last) {
        lines.push(totalLine('Cash', fmtN(Number(last.amountPaid))));
        lines.push(totalLine('Change', fmtN(Number(last.change))));
    }
    if (head.notes) lines.push(thermalRow('Note', esc(head.notes)));
    lines.push(RECEIPT_DIVIDER);
    lines.push('<div class="th-center th-thanks">THANK YOU, PLEASE CALL AGAIN!</div>');
    lines.push(`<p class="th-policy">${RECEIPT_POLICY}</p>`);
    return `<div class="thermal">${lines.join('')}</div>`;
}

function buildReceiptHTML(sale) {
    return thermalBody(getReceiptGroup(sale)) + `<div class="receipt-actions">
        <button class="btn btn-primary" data-action="print-receipt" data-id="${escAttr(sale._id)}">🖨️ Print Receipt</button>
        <button class="btn btn-outline" data-action="close-receipt">Close</button>
    </div>`;
}

// The print window's receipt, for 80 mm roll paper: roll printers print about 72 mm of it,
// centred, so the receipt is 71 mm wide with no side padding, the last half millimetre on each
// side left to the glyphs' edges and their anti-aliasing. Long values wrap inside their row
// rather than run off the paper; the item name keeps the room the amount columns leave it and is
// cut short beyond that.
const RECEIPT_PRINT_STYLE = `
@page { size: 80mm 297mm; margin: 0; }
* { box-sizing: border-box; }
body { font-family: 'Courier New', Courier, monospace; margin: 0; padding: 4mm 0; background: #fff; color: #000; }
.thermal { width: 71mm; margin: 0 auto; font-size: 12px; line-height: 1.45; overflow-wrap: anywhere; }
.th-header { text-align: center; }
.th-store { font-size: 15px; font-weight: 700; letter-spacing: 1px; }
.th-address { font-size: 11px; font-weight: 600; }
.th-line { font-size: 11px; }
.th-center { text-align: center; }
.th-bold { font-weight: 700; }
.th-divider { letter-spacing: 1px; font-size: 12px; white-space: pre; overflow: hidden; }
.th-row { display: flex; justify-content: space-between; font-size: 12px; }
.th-row > span:first-child { flex: 0 0 auto; padding-right: 8px; }
.th-row > span:last-child { min-width: 0; text-align: right; }
.th-cols { display: flex; flex-wrap: wrap; justify-content: flex-end; font-size: 12px; }
.th-cols .th-name { flex: 1 1 0; min-width: calc(100% - 192px); overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.th-cols.th-wide .th-name { flex-basis: 100%; }
.th-cols .th-qty, .th-cols .th-price, .th-cols .th-total { flex: 0 0 auto; min-width: 64px; max-width: 100%; padding-left: 6px; text-align: right; }
.th-cols > span:empty { min-width: 0; padding-left: 0; }
.th-sku { font-size: 10px; color: #555; margin-bottom: 4px; }
.th-thanks { font-size: 12px; margin-top: 8px; }
.th-policy { font-size: 9px; margin: 8px 0 0; text-align: justify; }
`;

// The desktop client lays a page out for paper at 15/16 of its screen size and scales it back
// up onto the paper; text of each size takes the whole pixels of its own size there, so a line
// may be narrower or wider than on screen and wrap elsewhere. Browsers print at the screen's size.
const PRINT_LAYOUT_ZOOM = window.__SHELL__ ? 0.9375 : 1;

// Once laid out, the page takes the receipt's own length, so that the printer feeds and cuts
// after the last line (the style's 297 mm stand only where this does not run). The length is
// measured at the scale the receipt prints at, with a millimetre to spare for rounding.
function printReceiptWindow(win) {
    const doc = win.document;
    doc.documentElement.style.zoom = String(PRINT_LAYOUT_ZOOM);
    const mm = Math.ceil(doc.body.getBoundingClientRect().height * 25.4 / 96) + 1;
    doc.documentElement.style.zoom = '';
    doc.getElementById('receiptPage').textContent = '@page { size: 80mm ' + mm + 'mm; margin: 0; }';
    win.print();
}

function receiptPrintWindowHTML(group) {
    return `<!DOCTYPE html><html><head><meta charset="UTF-8">`
        + `<title>Receipt ${esc(saleReceiptNo(group[0]))}</title><style>${RECEIPT_PRINT_STYLE}</style>`
        + `<style id="receiptPage"></style></head>`
        + `<body>${thermalBody(group)}</body></html>`;
}

// Writes a printout into a new window and runs `whenLoaded(win)` once it has loaded; false when
// the web view refused to open one. The printout carries no script of its own: it shares this
// page's content-security policy, which allows none inline, so this page does the work.
function writePrintWindow(features, html, whenLoaded) {
    const win = window.open('', '_blank', features);
    if (!win) {
        alert('The print window could not be opened. Allow pop-up windows for this page and try again.');
        return false;
    }
    win.document.write(html);
    // Set after the write, which starts a new document and drops the handlers set before it.
    win.onload = () => whenLoaded(win);
    win.document.close();
    return true;
}

function viewReceipt(id) {
    const sale = saleById(id);
    if (!sale) {
        alert('Sale not found');
        return;
    }
    showReceiptDialog(buildReceiptHTML(sale));
}

// The dialog scrolls within itself when the receipt is taller than the window: it opens at its
// top, close mark in view, and holds the focus, so that the scrolling keys scroll the receipt.
function showReceiptDialog(html) {
    receiptContent.innerHTML = html;
    receiptModal.style.display = 'flex';
    const box = receiptModal.querySelector('.modal-content');
    box.scrollTop = 0;
    box.focus({ preventScroll: true });
}

function printReceipt(id) {
    const sale = saleById(id);
    if (!sale) {
        alert('Sale not found');
        return;
    }
    writePrintWindow('width=420,height=700', receiptPrintWindowHTML(getReceiptGroup(sale)), printReceiptWindow);
}

async function deleteSale(id) {
    if (!confirm('Delete this sale? Inventory restored.')) return;
    try {
        await apiRequest('DELETE', `/sales/${encodeURIComponent(id)}`);
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    }
    listsChanged('sales');
}

function closeReceipt() {
    receiptModal.style.display = 'none';
}

closeReceiptModal.addEventListener('click', () => closeReceipt());

onSessionEnd(() => {
    lastReceiptData = null;
    receiptContent.innerHTML = '';
    receiptModal.style.display = 'none';
});

// Point of sale, the picker: the two selects, their options made and kept, drawn in groups and
// slices, narrowed and widened in place, filled while the page is idle.
// May call: core, api (whether requests are under way), slices.

const posSearch = document.getElementById('posSearch');
// The picker is two selects in one place, one shown at a time, the other parked with its
// options and their styles (see renderPosPicker).
const posSelects = Array.from(document.querySelectorAll('#saleModal .pos-product-select'));
// The select shown, which carries the picker's id.
let posProductSelect = posSelects[0];
// The products list whose options are being made or were made last while the page was idle.
let posPrepared = null;

// The products list the dialog was opened with, which the picker offers.
let posProducts = [];

// The session in which a sale is being sent, or null. A sale whose session has ended since
// (sign-out, new sign-in) no longer holds the button: its answer is dropped by apiRequest.
let posSendingSession = null;

function posSending() {
    return posSendingSession !== null && posSendingSession === sessionCounter;
}

// Openings waiting for their products: the parked selects are not filled meanwhile, so that the
// answer is drawn as soon as it comes, not after a piece of filling that began in the wait.
let posOpenings = 0;

function saleModalShown() {
    return !saleModal.classList.contains('parked');
}

function parkSaleModal() {
    saleModal.classList.add('parked');
    syncPosSelectAccess();
}

function showPosSelect(select) {
    endPosStyling(select);
    if (select === posProductSelect) return;
    posProductSelect.removeAttribute('id');
    posProductSelect.parentNode.classList.add('parked');
    select.id = 'posProductSelect';
    select.parentNode.classList.remove('parked');
    posProductSelect = select;
    syncPosSelectAccess();
}

// Only the shown select of the open dialog can be reached: the others stand off screen (see
// .modal.parked in the style sheet), out of the tab order and of the accessibility tree.
function syncPosSelectAccess() {
    for (const select of posSelects) {
        if (saleModalShown() && select === posProductSelect) {
            select.removeAttribute('tabindex');
            select.removeAttribute('aria-hidden');
        } else {
            if (select.tabIndex !== -1) select.tabIndex = -1;
            if (select.getAttribute('aria-hidden') !== 'true') select.setAttribute('aria-hidden', 'true');
        }
    }
}

// The picker's option of each product, by id, made once and kept while its text stays the same
// (a sale changes the stock of a few products only): with thousands of products, making the
// options and the select's work on every change of its children are what an opening and a
// keystroke cost, so the select is changed only where the offer changed. A new session starts
// with none.
let posOptions = { session: -1, byId: new Map() };

function posOptionEntry(p) {
    if (posOptions.session !== sessionCounter) posOptions = { session: sessionCounter, byId: new Map() };
    const id = fieldText(p._id);
    let entry = posOptions.byId.get(id);
    if (!entry) {
        entry = { options: new Map(), shown: new Map(), name: null, sku: null, lowerName: '', lowerSku: '' };
        posOptions.byId.set(id, entry);
    }
    if (entry.name !== p.name || entry.sku !== p.sku) {
        entry.name = p.name;
        entry.sku = p.sku;
        entry.lowerName = fieldText(p.name).toLowerCase();
        entry.lowerSku = fieldText(p.sku).toLowerCase();
    }
    return entry;
}

// The product's option in `select` (each of the two selects has its own). Its text is set as
// text, never as markup; `shown` keeps the fields it was made from, so that an unchanged one
// costs no new text.
function posOptionOf(p, select) {
    const entry = posOptionEntry(p);
    let option = entry.options.get(select);
    if (!option) {
        option = document.createElement('option');
        option.value = fieldText(p._id);
        entry.options.set(select, option);
    }
    const shown = entry.shown.get(select);
    if (!shown || shown.name !== p.name || shown.sku !== p.sku || shown.quantity !== p.quantity) {
        const text = `${fieldText(p.name)} (${fieldText(p.sku)}) — Stock: ${fieldText(p.quantity)}`;
        // A new text in the option's own text node: replacing the node (the text setter) makes
        // the option's inner slot signal a change, an event for each option.
        const node = option.firstChild;
        if (node && node.nodeType === Node.TEXT_NODE && !node.nextSibling) {
            if (node.data !== text) node.data = text;
        } else {
            option.text = text;
        }
        entry.shown.set(select, { name: p.name, sku: p.sku, quantity: p.quantity });
    }
    return option;
}

function posCachedOptionOf(p, select) {
    const entry = posOptions.session === sessionCounter ? posOptions.byId.get(fieldText(p._id)) : undefined;
    return entry ? entry.options.get(select) : undefined;
}

function posPlaceholder(select) {
    let first = select.firstElementChild;
    if (!first || first.value !== '') {
        first = new Option('-- Select Product --', '');
        select.insertBefore(first, select.firstChild);
    }
    return first;
}

// What each select holds once its drawing has ended: the products list it was drawn from and
// the filter, so that drawing the same again (an opening whose list is unchanged) is skipped.
const posDrawn = new Map();
// The drawing under way in each select, in the same form.
const posDrawing = new Map();

const inStock = p => Number(p.quantity) > 0;

// The products of `source` that the picker offers for `filter`: in stock and, unless the filter is
// empty, with the filter in their name or SKU; in loaded order.
function posOffers(p, filter) {
    return inStock(p) && (!filter || posEntryMatches(posOptionEntry(p), filter));
}

// Whether a product's name or SKU (its entry's, lower-cased) holds the filter.
const posEntryMatches = (entry, filter) => entry.lowerName.includes(filter) || entry.lowerSku.includes(filter);

// The boxes the options of `select` stand in: its groups, or the select itself.
const posBoxes = select => (POS_GROUPS ? [...select.children].filter(node => node.nodeName === 'DIV') : [select]);

function posOffered(source, filter) {
    return source.filter(p => posOffers(p, filter));
}

// Newer browsers count the options inside a <div> of a select among the select's own. There the
// options stand in groups, one <div> for each POS_GROUP_SIZE products of the list (by their
// place in it, which a sale does not change), so that a change of the options makes the browser
// walk the groups and not every option: a select assigns each of its children to its inner
// slot anew after any change of them, and restyles every child between the first and the last
// one changed.
const POS_GROUPS = (() => {
    const select = document.createElement('select');
    const group = document.createElement('div');
    group.appendChild(new Option('', 'x'));
    select.appendChild(group);
    return select.options.length === 1;
})();
const POS_GROUP_SIZE = 256;

// The products of `source` offered for `filter`, in groups of their places in it.
function posOfferedGroups(source, filter) {
    const groups = Array.from({ length: Math.ceil(source.length / POS_GROUP_SIZE) }, () => []);
    source.forEach((p, i) => {
        if (posOffers(p, filter)) groups[Math.floor(i / POS_GROUP_SIZE)].push(p);
    });
    return groups;
}

// Whether `option` stands in `select`, directly or in one of its groups.
function posOptionIn(option, select) {
    const parent = option.parentNode;
    return parent === select || (parent !== null && parent.parentNode === select);
}

// The number of products `select` offers (its options but the placeholder).
const posOptionCount = select => select.options.length - 1;

// Brings the groups of `select` to `groups` (arrays of products), one group after the other: a
// slice ends once its limits are reached at the end of a group (see drawChildren, whose
// arguments these are). A later drawing into the same select stops this one.
function drawPosGroups(select, groups, { nodeOf, cachedNodeOf, firstSlice, slices, afterSlice, next = afterNextPaint }) {
    const current = startDrawing(select);

    // The placeholder, then one <div> a group; any other child goes (an option drawn before the
    // groups, a group no longer needed).
    const placeholder = posPlaceholder(select);
    const boxes = [];
    for (let node = placeholder.nextSibling, after; node; node = after) {
        after = node.nextSibling;
        if (node.nodeName === 'DIV' && boxes.length < groups.length) boxes.push(node);
        else node.remove();
    }
    while (boxes.length < groups.length) boxes.push(select.appendChild(document.createElement('div')));

    let g = 0;
    const slice = ({ ms = Infinity, count = Infinity }) => {
        const end = performance.now() + ms;
        let added = 0;
        // At least one group a slice, however short the slice.
        if (g < groups.length) do {
            const box = boxes[g];
            const before = box.childElementCount;
            drawChildren(box, groups[g], { nodeOf, cachedNodeOf, firstSlice: {}, slices: {} });
            added += Math.max(0, box.childElementCount - before);
            g++;
        } while (g < groups.length && added < count && performance.now() <= end);
        return { done: g === groups.length, added };
    };
    return drawSlices(slice, { firstSlice, slices, afterSlice, next, current, rows: () => posOptionCount(select) });
}

const posHolds = (select, source, filter) => {
    const drawn = posDrawn.get(select);
    return !!drawn && drawn.source === source && drawn.filter === filter && drawn.session === sessionCounter;
};

// Puts the `offered` products of `source` (for `filter`) into `select`, in order (see
// drawChildren); resolves once all are in place or the drawing was stopped.
function drawPosOptions(select, source, filter, offered, { firstSlice, slices = firstSlice, afterSlice = null, next = undefined }) {
    if (posHolds(select, source, filter)) return Promise.resolve(true);
    const drawn = posDrawn.get(select);
    posDrawn.delete(select);
    const session = sessionCounter;
    const sameList = drawn && drawn.source === source && drawn.session === session;
    const atOnce = firstSlice.ms === undefined && firstSlice.count === undefined;
    let drawing;
    if (sameList && filter.includes(drawn.filter)) {
        drawing = narrowPosOptions(select, source, filter);
    } else if (sameList && drawn.filter.includes(filter) && atOnce) {
        widenPosOptions(select, source, filter);
        drawing = Promise.resolve(true);
    } else {
        const nodes = { nodeOf: p => posOptionOf(p, select), cachedNodeOf: p => posCachedOptionOf(p, select) };
        drawing = POS_GROUPS
            ? drawPosGroups(select, posOfferedGroups(source, filter), { ...nodes, firstSlice, slices, afterSlice, next })
            : drawChildren(select, offered, { ...nodes, first: posPlaceholder(select), firstSlice, slices, afterSlice, next });
    }
    const mark = { source, filter, session };
    posDrawing.set(select, mark);
    return drawing.then(complete => {
        if (complete && posDrawing.get(select) === mark) posDrawn.set(select, mark);
        return complete;
    });
}

// Brings `select`, drawn in full from `source` for a filter that `filter` contains, to `filter`:
// its options all stay where they stand but those no longer offered, which are taken out. On a
// cashier's keystroke that is most of the work, so the products are walked once and nothing else
// is looked up; a group (or a select without groups) of which nothing stays is emptied by one
// range. A long narrowing (the first key of a name, which takes out most of a large catalogue)
// goes on in the next frame after POS_NARROW_SLICE_MS, so that no task holds the page much
// longer: meanwhile the picker offers every match and some other products still. Resolves to
// true once done, to false when stopped by a later drawing.
const POS_NARROW_SLICE_MS = 75;

function narrowPosOptions(select, source, filter) {
    const current = startDrawing(select);
    const boxes = posBoxes(select);
    const size = POS_GROUPS ? POS_GROUP_SIZE : source.length;
    const narrowBox = g => {
        const box = boxes[g];
        const gone = [];
        let kept = 0;
        for (let i = g * size, end = Math.min(source.length, i + size); i < end; i++) {
            const p = source[i];
            if (!inStock(p)) continue;
            const entry = posOptionEntry(p);
            const option = entry.options.get(select);
            if (!option || !posOptionIn(option, select)) continue;
            if (posEntryMatches(entry, filter)) kept++;
            else gone.push(option);
        }
        if (gone.length === 0) return;
        if (kept > 0) {
            gone.forEach(option => option.remove());
            return;
        }
        removeChildrenAfter(box, box === select ? posPlaceholder(select) : null);
    };
    let g = 0;
    const slice = ({ ms }) => {
        const end = performance.now() + ms;
        if (g < boxes.length) do narrowBox(g++); while (g < boxes.length && performance.now() <= end);
        return { done: g === boxes.length, added: 0 };
    };
    const limits = { ms: POS_NARROW_SLICE_MS };
    return drawSlices(slice, { firstSlice: limits, slices: limits, afterSlice: null, next: afterNextPaint, current, rows: () => 0 });
}

// The same for a wider filter, contained in the one `select` was drawn for: its options all stay
// where they stand, and the newly offered ones are put in among them, at once.
function widenPosOptions(select, source, filter) {
    startDrawing(select);
    const boxes = posBoxes(select);
    let box = null;
    let cursor = null;
    for (let i = 0; i < source.length; i++) {
        if (i % POS_GROUP_SIZE === 0 && (POS_GROUPS || i === 0)) {
            box = boxes[POS_GROUPS ? i / POS_GROUP_SIZE : 0];
            cursor = box === select ? posPlaceholder(select).nextElementSibling : box.firstElementChild;
        }
        const p = source[i];
        if (!inStock(p)) continue;
        const entry = posOptionEntry(p);
        if (filter && !posEntryMatches(entry, filter)) continue;
        if (cursor !== null && entry.options.get(select) === cursor) {
            cursor = cursor.nextElementSibling;
            continue;
        }
        box.insertBefore(posOptionOf(p, select), cursor);
    }
}

// What bringing `select` to the `offered` options costs, in removals: an option put in costs the
// browser its style (about five times a removal, which costs none), and every change of a select's
// options a walk of all of them, whatever its size.
const POS_INSERT_COST = 5;

// How many of the offered products have their option in `select` already.
function posPresent(select, source, filter, offered) {
    const drawn = posDrawn.get(select);
    if (drawn && drawn.source === source && drawn.session === sessionCounter) {
        // Drawn from the same list: a narrower filter finds all its options there, a wider one
        // all the options there among its own.
        if (filter.includes(drawn.filter)) return offered.length;
        if (drawn.filter.includes(filter)) return posOptionCount(select);
    }
    let present = 0;
    for (const p of offered) {
        const option = posCachedOptionOf(p, select);
        if (option && posOptionIn(option, select)) present++;
    }
    return present;
}

function posChangeCost(select, source, filter, offered, present) {
    if (posHolds(select, source, filter)) return 0;
    return (offered.length - present) * POS_INSERT_COST + (posOptionCount(select) - present) + 1;
}

// Whether `filter` narrows further the filter the shown select was drawn for: the keystroke then
// only takes options out of it (see narrowPosOptions).
function posNarrowsShown(products, filter) {
    const drawn = posDrawn.get(posProductSelect);
    return !!drawn && drawn.source === products && drawn.session === sessionCounter && !!drawn.filter && filter.includes(drawn.filter);
}

function posChoice(products, filter, offered) {
    const other = posSelects.find(s => s !== posProductSelect);
    // Either one holding the filter's options already is shown as it is, the shown one first:
    // changing places makes the browser walk every option of the page.
    if (posHolds(posProductSelect, products, filter)) return { select: posProductSelect, present: offered.length };
    if (!filter && posHolds(other, products, '')) return { select: other, present: offered.length };
    const [shown, spare] = [posProductSelect, other].map(s => {
        const present = posPresent(s, products, filter, offered);
        return { select: s, present, cost: posChangeCost(s, products, filter, offered, present) };
    });
    // A full spare is kept for the filter's clearing unless far cheaper.
    return spare.cost * (posHolds(other, products, '') ? 2 : 1) < shown.cost ? spare : shown;
}

// A larger one a slice a frame: the browser's work on a slice grows with the options put in.
const POS_DRAWN_SLICE = { ms: 40, count: 2000 };

// One that takes many out and puts few in, by time alone (see narrowPosOptions).
const POS_REMOVING_SLICE = { ms: POS_NARROW_SLICE_MS };

// A change that puts in more options than this is drawn in slices (the page answers between
// them); a smaller one, every keystroke's, at once: the select's walk of its options after
// each change would otherwise be paid once a frame.
const POS_AT_ONCE_INSERTS = 4000;

// The picker is either of the two selects: the shown one, changed where it stands, unless the
// other needs far fewer changes (it holds every product in stock, and the filter has been
// cleared or widened a long way); the one not shown is then brought back to every product in
// stock while parked and idle. So a first keystroke only takes options out of a select that
// holds them all, and clearing the filter shows the other one. Resolves once every offered
// product is an option.
function renderPosPicker() {
    const filter = posSearch.value.toLowerCase().trim();
    const products = posProducts;
    let select = posProductSelect;
    let drawn;
    if (posNarrowsShown(products, filter)) {
        // Most keystrokes: the narrowing walks the products itself.
        drawn = drawPosOptions(select, products, filter, null, { firstSlice: {} });
    } else {
        const offered = posOffered(products, filter);
        const choice = posChoice(products, filter, offered);
        select = choice.select;
        const inserts = offered.length - choice.present;
        const removals = posOptionCount(select) - choice.present;
        const slice = inserts > POS_AT_ONCE_INSERTS ? POS_DRAWN_SLICE : removals > POS_AT_ONCE_INSERTS ? POS_REMOVING_SLICE : {};
        drawn = drawPosOptions(select, products, filter, offered, { firstSlice: slice });
    }
    showPosSelect(select);
    select.selectedIndex = 0;
    drawn.then(complete => {
        if (complete && posProducts === products && posProductSelect === select) {
            fillParkedPosSelect(posSelects.find(s => s !== select), products);
        }
    });
    return drawn;
}

// Making an option costs far more than putting it in the picker, so the options of a product
// list that has just been loaded are made while the page is idle, in short pieces, ready for the
// next opening of the point of sale. Once a select's options are made, the select is brought up
// to the list while parked, a slice at a time, each slice styled in its own task that is never
// drawn: the opening and the first keystroke then only show what is ready. Each piece keeps to
// the time the idle period leaves, so that a press or a key is never kept waiting behind one.

// Options put into a parked select in one idle period: as many as its time left allows at what
// an option cost in the last slice (its insertion, its style, its share of the select's walk of
// all its options, which every change costs); the first slice, with no cost known yet, a few.
const POS_PARKED_FIRST = 200;
const POS_PARKED_MAX = 2000;
// While the dialog is open a click may come at any time.
const POS_PARKED_MAX_OPEN = 1000;
// An idle period shorter than this is passed over: where the options stand directly in the
// select, its walk of all of them after a change would outlast it. In groups that walk is short,
// and while no request is under way the idle time between the frames of a press's transitions,
// a few milliseconds a frame, fills the picker too: otherwise each press holds the filling up until
// its transitions end. While a sale or a list is on its way, its drawing comes first.
const POS_IDLE_MIN_MS = 15;
const POS_IDLE_MIN_QUIET_MS = POS_GROUPS ? 6 : POS_IDLE_MIN_MS;
const posIdleMinMs = () => (pendingGets.size === 0 && !posSending() ? POS_IDLE_MIN_QUIET_MS : POS_IDLE_MIN_MS);
// Of each idle period, what is left to the browser.
const POS_IDLE_MARGIN_MS = 3;

// While the dialog is open a key may come at any moment, and waits for the piece under way.
const POS_OPEN_PIECE_MS = 10;

// Runs fn(msLeft) in the next idle period long enough (see POS_IDLE_MIN_MS).
function whenPosIdle(fn) {
    const wait = deadline => {
        const left = deadline.timeRemaining() - POS_IDLE_MARGIN_MS;
        if (posOpenings > 0 || left < posIdleMinMs()) requestIdleCallback(wait);
        else fn(saleModalShown() ? Math.min(left, POS_OPEN_PIECE_MS) : left);
    };
    requestIdleCallback(wait);
}

// Styles what changed in a parked select within this task, so that it is never drawn: the shown
// one of the closed dialog stands in the rendering already; the one parked beside it has its box
// unparked, off screen, until the filling ends (parking a box again walks every option of the
// page, which cost a piece as much again as its own work).
function styleParkedPosSelect(select) {
    const box = select.parentNode;
    if (box.classList.contains('parked')) box.classList.add('styling');
    select.getBoundingClientRect();
}

// Parks a select left unparked by its filling (see styleParkedPosSelect) again.
function endPosStyling(select) {
    select.parentNode.classList.remove('styling');
}

// Fills a parked select with every product in stock of `products` while the page is idle: one of
// the closed dialog's, or the one not shown in the open one (the shown one keeps what it was
// opened with). Its missing options are made first, in short pieces, then put in. Resolves to
// true once it holds them all, to false when stopped (by a later filling or drawing).
function fillParkedPosSelect(select, products) {
    if (typeof requestIdleCallback !== 'function') return Promise.resolve(false);
    const session = sessionCounter;
    const job = {};
    posFilling.set(select, job);
    const live = () => posFilling.get(select) === job && session === sessionCounter
        && !(saleModalShown() && select === posProductSelect);
    // The time left of the idle period under way, and what an option cost in the last slice.
    let left = 0;
    let perOption = 0;
    const limits = last => {
        if (last && last.added > 0) perOption = last.ms / last.added;
        const most = saleModalShown() ? POS_PARKED_MAX_OPEN : POS_PARKED_MAX;
        const count = perOption ? Math.floor(left / perOption) : POS_PARKED_FIRST;
        // The script's share of an option's cost is under half: the rest is the style after it.
        return { ms: left / 2, count: Math.max(1, Math.min(most, count)) };
    };
    const next = fn => whenPosIdle(ms => {
        left = ms;
        fn(performance.now());
    });
    return new Promise(resolve => {
        let i = 0;
        const make = ms => {
            if (!live()) {
                resolve(false);
                return;
            }
            const end = performance.now() + ms;
            while (i < products.length && performance.now() < end) {
                for (const stop = Math.min(products.length, i + 32); i < stop; i++) {
                    const p = products[i];
                    // Options made already are left as they are: one may stand in an open
                    // picker, whose texts show the stock loaded when it opened.
                    if (inStock(p) && !posCachedOptionOf(p, select)) posOptionOf(p, select);
                }
            }
            whenPosIdle(i < products.length ? make : fill);
        };
        // In an idle period of its own: its first slice follows at once.
        const fill = ms => {
            if (!live()) {
                resolve(false);
                return;
            }
            left = ms;
            drawPosOptions(select, products, '', posOffered(products, ''), {
                firstSlice: limits(null),
                slices: limits,
                afterSlice: () => styleParkedPosSelect(select),
                next,
            }).then(complete => {
                // A later filling of the same select styles it on.
                if (posFilling.get(select) === job) {
                    endPosStyling(select);
                    // In this idle task rather than in the next frame.
                    select.parentNode.getBoundingClientRect();
                }
                resolve(complete);
            });
        };
        if (posHolds(select, products, '')) resolve(true);
        else whenPosIdle(make);
    });
}

// The filling under way of each select.
const posFilling = new Map();

// Brings `select`, drawn in full from an earlier list, to `products` where the two lists hold the
// same products in the same order and each is offered as before: a sale's new list, in which only
// the sold products' stock changed. Their options get the new texts and the select counts as drawn
// from the new list, so that the next opening shows it as it is. False where the lists differ
// otherwise (a product added, removed, sold out or back in stock, renamed under a filter).
function posRebase(select, products) {
    const drawn = posDrawn.get(select);
    if (!drawn || drawn.session !== sessionCounter) return false;
    const old = drawn.source;
    if (old === products) return true;
    if (old.length !== products.length) return false;
    const changed = [];
    for (let i = 0; i < products.length; i++) {
        const p = products[i];
        const q = old[i];
        if (p === q) continue;
        if (fieldText(p._id) !== fieldText(q._id) || inStock(p) !== inStock(q)) return false;
        // A list read whole again is all new records: only those whose texts differ cost more.
        if (p.name === q.name && p.sku === q.sku && p.quantity === q.quantity) continue;
        if (drawn.filter && (p.name !== q.name || p.sku !== q.sku)) return false;
        changed.push(p);
    }
    for (const p of changed) if (posOffers(p, drawn.filter)) posOptionOf(p, select);
    posDrawn.set(select, { ...drawn, source: products });
    return true;
}

// The parked selects (both while the dialog is closed) rebased on `products` where they can be.
function posRebaseParked(products) {
    for (const select of posSelects) {
        if (!(saleModalShown() && select === posProductSelect)) posRebase(select, products);
    }
}

// Both selects filled, the one that holds more options first: after a sale it needs the fewest
// changes, and the next opening shows it.
function preparePosOptions(products) {
    // The same list again (an unchanged list is kept as it was read) goes on where it stands.
    if (!Array.isArray(products) || products === posPrepared) return;
    posRebaseParked(products);
    const [first, second] = [posProductSelect, posSelects.find(s => s !== posProductSelect)]
        .sort((a, b) => posOptionCount(b) - posOptionCount(a));
    posPrepared = products;
    fillParkedPosSelect(first, products).then(() => {
        if (posPrepared === products) fillParkedPosSelect(second, products);
    });
}

// Point of sale: the dialog, the cart, the payment and the sale sent once. Signals "lists
// changed"; prepares the picker on "list read".
// May call: core, api, lists, sales (receipts, print window), pos-picker.

const openSaleModalBtn = document.getElementById('openSaleModalBtn');
const posQty = document.getElementById('posQty');
const posAddBtn = document.getElementById('posAddBtn');
const posCartBody = document.getElementById('posCartBody');
const posSubtotal = document.getElementById('posSubtotal');
const posTotal = document.getElementById('posTotal');
const posCash = document.getElementById('posCash');
const posChange = document.getElementById('posChange');
const saleCustomer = document.getElementById('saleCustomer');
const saleNotes = document.getElementById('saleNotes');
const posCompleteBtn = document.getElementById('posCompleteBtn');
const saleMessage = document.getElementById('saleMessage');
// The cart: a line for each product, with its price and quantity.
let posCart = [];

const POS_COMPLETE_LABEL = '✓ Complete Sale & Print Receipt';

// The Idempotency-Key of the cart being completed, and the request it was made for: a cart sent
// again after a failure goes with the same key, so that the service records it once; a changed
// cart gets a new one.
let posSaleKey = null;
let posSaleKeyBody = null;

function posKeyFor(body) {
    if (posSaleKeyBody !== body) {
        const bytes = crypto.getRandomValues(new Uint8Array(16));
        posSaleKey = Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
        posSaleKeyBody = body;
    }
    return posSaleKey;
}

function posCartTotalKobo() {
    return posCart.reduce((sum, line) => sum + toKobo(line.price) * line.qty, 0);
}

function posCashReceived() {
    const cash = parseFloat(posCash.value);
    return Number.isFinite(cash) ? cash : 0;
}

function showSaleMessage(text) {
    saleMessage.style.color = '#e74c3c';
    saleMessage.textContent = text;
}

function posStockOf(productId) {
    const p = posProducts.find(x => String(x._id) === String(productId));
    return p ? Number(p.quantity) || 0 : 0;
}

async function openSaleModal() {
    saleMessage.textContent = '';
    posCart = [];
    posSearch.value = '';
    posCash.value = '';
    saleCustomer.value = '';
    saleNotes.value = '';
    posQty.value = '1';
    if (!posSending()) posCompleteBtn.textContent = POS_COMPLETE_LABEL;

    let products;
    posOpenings++;
    try {
        products = await apiRequest('GET', '/products');
    } catch (err) {
        alert('Error: ' + err.message);
        return;
    } finally {
        posOpenings--;
    }
    posProducts = Array.isArray(products) ? products : [];
    posRebaseParked(posProducts);
    renderPosPicker();
    renderPosCart();
    saleModal.classList.remove('parked');
    syncPosSelectAccess();
    // At once, not after a delay: a later focus would take the caret from a field the cashier
    // has gone to meanwhile, and the keys typed there would land in the filter.
    posSearch.focus();
}

function posAddToCart() {
    const productId = posProductSelect.value;
    let qty = parseInt(posQty.value, 10);
    if (!(qty >= 1)) qty = 1;
    if (!productId) {
        showSaleMessage('Select a product');
        return;
    }
    const p = posProducts.find(x => String(x._id) === productId);
    if (!p) return;
    const line = posCart.find(l => String(l.productId) === productId);
    const inCart = line ? line.qty : 0;
    if (inCart + qty > (Number(p.quantity) || 0)) {
        showSaleMessage(`Only ${p.quantity} left in stock`);
        return;
    }
    if (line) {
        line.qty += qty;
    } else {
        posCart.push({ productId: p._id, name: p.name, sku: p.sku, price: Number(p.price) || 0, qty });
    }
    saleMessage.textContent = '';
    renderPosCart();
}

function posRemoveItem(productId) {
    posCart = posCart.filter(l => String(l.productId) !== String(productId));
    renderPosCart();
}

function posSetQty(productId, value) {
    const line = posCart.find(l => String(l.productId) === String(productId));
    if (!line) return;
    const qty = Math.trunc(Number(value));
    if (!(qty >= 1)) {
        posRemoveItem(productId);
        return;
    }
    line.qty = Math.min(qty, posStockOf(productId));
    if (line.qty < 1) {
        posRemoveItem(productId);
        return;
    }
    renderPosCart();
}

function renderPosCart() {
    // A quantity box still focused would fire its change event while the rows are being replaced.
    if (posCartBody.contains(document.activeElement)) document.activeElement.blur();
    if (posCart.length === 0) {
        posCartBody.innerHTML = '<tr><td colspan="7" class="pos-empty">No items yet. Search &amp; add products.</td></tr>';
    } else {
        posCartBody.innerHTML = posCart.map((line, i) => `<tr>
            <td>${i + 1}</td>
            <td>${esc(line.name)}</td>
            <td>${esc(line.sku)}</td>
            <td><input type="number" class="pos-qty-input" min="1" value="${line.qty}" aria-label="Quantity of ${escAttr(line.name)}" data-action="set-cart-qty" data-id="${escAttr(line.productId)}"></td>
            <td>₦${fmtN(line.price)}</td>
            <td>₦${fmtN(toKobo(line.price) * line.qty / 100)}</td>
            <td><button class="btn btn-danger btn-sm" aria-label="Remove ${escAttr(line.name)}" data-action="remove-cart-line" data-id="${escAttr(line.productId)}">✕</button></td>
        </tr>`).join('');
    }
    const total = '₦' + fmtN(posCartTotalKobo() / 100);
    posSubtotal.textContent = total;
    posTotal.textContent = total;
    posCompleteBtn.disabled = posSending() || posCart.length === 0;
    updatePosChange();
}

function updatePosChange() {
    const cashKobo = toKobo(posCashReceived());
    const totalKobo = posCartTotalKobo();
    posChange.textContent = cashKobo > 0 && cashKobo >= totalKobo ? '₦' + fmtN((cashKobo - totalKobo) / 100) : '—';
}

async function completePosSale() {
    saleMessage.textContent = '';
    if (posCart.length === 0) {
        showSaleMessage('Cart is empty');
        return;
    }
    const customerName = saleCustomer.value.trim();
    const notes = saleNotes.value.trim();
    const totalKobo = posCartTotalKobo();
    // The amount is sent as the whole kobo compared here, so that the service checks the same value.
    const cashKobo = toKobo(posCashReceived());
    if (cashKobo > 0 && cashKobo < totalKobo) {
        showSaleMessage('Amount paid is less than the total');
        return;
    }

    const session = sessionCounter;
    posSendingSession = session;
    posCompleteBtn.disabled = true;
    posCompleteBtn.textContent = 'Processing...';
    const body = JSON.stringify({
        items: posCart.map(line => ({ productId: line.productId, quantitySold: line.qty })),
        customerName,
        notes,
        amountPaid: (cashKobo > 0 ? cashKobo : totalKobo) / 100,
    });
    try {
        const result = await apiRequest('POST', '/sales/batch', body, false, { 'Idempotency-Key': posKeyFor(body) });
        posSaleKeyBody = null;
        posCart = [];
        posCash.value = '';
        saleCustomer.value = '';
        saleNotes.value = '';
        renderPosCart();
        parkSaleModal();
        await listsChanged('sales');
        if (session !== sessionCounter) return;
        showThermalReceipt(result);
    } catch (err) {
        showSaleMessage(err.message);
    } finally {
        if (session === sessionCounter) {
            posSendingSession = null;
            posCompleteBtn.textContent = POS_COMPLETE_LABEL;
            posCompleteBtn.disabled = posCart.length === 0;
        }
    }
}

function showThermalReceipt(result) {
    lastReceiptData = result;
    const sales = result && Array.isArray(result.sales) ? result.sales : [];
    if (sales.length === 0) {
        // The sale is recorded and listed; there is just nothing to build a receipt from.
        alert(`Sale recorded${result && result.receiptNo ? ': ' + result.receiptNo : ''}.`);
        return;
    }
    showReceiptDialog(thermalBody(sales) + `<div class="receipt-actions">
        <button class="btn btn-primary" data-action="print-last-receipt">🖨️ Print Receipt</button>
        <button class="btn btn-outline" data-action="close-receipt">Close</button>
    </div>`);
}

function printThermalReceipt() {
    if (!lastReceiptData || !Array.isArray(lastReceiptData.sales) || lastReceiptData.sales.length === 0) {
        alert('No receipt to print');
        return;
    }
    writePrintWindow('width=420,height=800', receiptPrintWindowHTML(lastReceiptData.sales), printReceiptWindow);
}

openSaleModalBtn.addEventListener('click', openSaleModal);
posSearch.addEventListener('input', renderPosPicker);
posAddBtn.addEventListener('click', posAddToCart);
posQty.addEventListener('keydown', e => {
    if (e.key === 'Enter') {
        e.preventDefault();
        posAddToCart();
    }
});
posCash.addEventListener('input', updatePosChange);
posCompleteBtn.addEventListener('click', completePosSale);
closeSaleModal.addEventListener('click', () => parkSaleModal());
window.addEventListener('click', e => {
    if (e.target === saleModal) parkSaleModal();
});

onListRead('products', products => preparePosOptions(products));

onSessionEnd(() => {
    posProducts = [];
    posCart = [];
    posCartBody.innerHTML = '';
    parkSaleModal();
    [posSearch, posCash, saleCustomer, saleNotes].forEach(field => { field.value = ''; });
    posQty.value = '1';
    for (const select of posSelects) {
        select.innerHTML = '<option value="">-- Select Product --</option>';
        endPosStyling(select);
    }
    posPrepared = null;
    showPosSelect(posSelects[0]);
    [posSubtotal, posTotal, posChange].forEach(el => { el.textContent = '₦0'; });
    saleMessage.textContent = '';
});

// Table printing and CSV export of the paged tables.
// May call: core, lists, sales (receipt numbers, print window).

// A4 with 12 mm margins. Cell values wrap between words, and thumbnails stay small. When the
// words alone make the table wider than the paper, the columns that hold the over-long words
// break them anywhere; the others keep theirs whole. On paper the body keeps 1px at each side
// for the outer halves of the collapsed borders.
const PRINT_TABLE_STYLE = `
@page { size: A4 portrait; margin: 12mm; }
* { box-sizing: border-box; }
body { font-family: Arial, sans-serif; padding: 20px; }
table { width: 100%; border-collapse: collapse; font-size: 12px; }
th, td { border: 1px solid #ccc; padding: 6px 8px; text-align: left; overflow-wrap: break-word; }
th.squeeze, td.squeeze { overflow-wrap: anywhere; }
th { background: #f0f0f0; font-weight: 600; }
tr { break-inside: avoid; }
img { max-width: 40px; max-height: 40px; }
h2 { margin-bottom: 2px; }
.company { font-size: 12px; color: #555; margin-bottom: 16px; }
@media print { body { margin: 0; padding: 0 1px; } }
`;

// 186 mm is the width of A4 within its margins, in CSS pixels.
function printTableWindow(win) {
    const room = 186 * 96 / 25.4;
    const table = win.document.querySelector('table');
    table.style.width = 'min-content';
    if (table.offsetWidth > room) {
        const cells = Array.from(table.querySelectorAll('th, td')).filter(cell => cell.offsetWidth > room / 4);
        cells.forEach(cell => cell.classList.add('squeeze'));
    }
    table.style.width = '';
    win.print();
    win.close();
}

// The paged tables end in an Actions column, which has no place on paper.
const TABLES_WITH_ACTIONS = ['productsTable', 'salesTable'];

function printTable(tableId) {
    const table = document.getElementById(tableId);
    if (!table) return;
    const copy = table.cloneNode(true);
    if (TABLES_WITH_ACTIONS.includes(tableId)) {
        copy.querySelectorAll('tr').forEach(row => {
            if (row.lastElementChild) row.lastElementChild.remove();
        });
    }
    const title = tableId === 'productsTable' || tableId === 'recentProductsTable' ? 'Products' : 'Sales History';
    const company = currentCompanyName ? `<div class="company">${esc(currentCompanyName)}</div>` : '';
    writePrintWindow('width=900,height=700', `<!DOCTYPE html><html><head><meta charset="UTF-8"><title>Print</title>`
        + `<style>${PRINT_TABLE_STYLE}</style></head><body><h2>${title}</h2>${company}${copy.outerHTML}`
        + `<p style="margin-top:20px;color:#888;font-size:11px;">Generated on ${esc(new Date().toLocaleString())}</p>`
        + '</body></html>', printTableWindow);
}

// One CSV field: quoted as RFC 4180 asks (inner quotes doubled). A text that a spreadsheet
// would run as a formula gets a leading apostrophe; plain numbers, negative ones too, stay numbers.
function csvCell(value) {
    let text = value === null || value === undefined ? '' : String(value);
    // (A lone "-", the tables' mark for an empty cell, is no formula either.)
    if (/^[=+\-@\t\r]/.test(text) && text !== '-' && !/^-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text)) {
        text = "'" + text;
    }
    return '"' + text.replace(/"/g, '""') + '"';
}

function csvRows(tableId) {
    const products = pagedLists.products.held;
    const sales = pagedLists.sales.held;
    if (tableId === 'productsTable' && products.length) {
        return [['#', 'Name', 'SKU', 'Category', 'Quantity', 'Price']].concat(products.map((p, i) => [
            i + 1, p.name, p.sku, p.category, p.quantity, p.price,
        ]));
    }
    if (tableId === 'salesTable' && sales.length) {
        return [['#', 'Receipt No', 'Product', 'SKU', 'Qty Sold', 'Unit Price', 'Total', 'Customer', 'Date']].concat(
            sales.map((s, i) => [
                i + 1, saleReceiptNo(s), s.productName, s.productSku, s.quantitySold,
                Number(s.unitPrice) || 0, Number(s.totalPrice) || 0,
                s.customerName || '', localDateTime(s.createdAt),
            ]));
    }
    const table = document.getElementById(tableId);
    if (!table) return null;
    return Array.from(table.rows).map(row => Array.from(row.cells).map(cell =>
        cell.innerText.trim().replace(/₦/g, '').replace(/\r\n|\r|\n/g, ' ')));
}

function downloadCSV(tableId, stem) {
    const rows = csvRows(tableId);
    if (!rows) return;
    const text = rows.map(row => row.map(csvCell).join(',')).join('\n');
    const blob = new Blob(['\uFEFF' + text], { type: 'text/csv;charset=utf-8;' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = `${stem}-${new Date().toISOString().slice(0, 10)}.csv`;
    link.click();
    URL.revokeObjectURL(url);
}

// Administrators' section: the companies and their count.
// May call: core, api, session, dashboard (setFigure).

async function loadAdmin() {
    try {
        const [companies, stats] = await Promise.all([
            apiRequest('GET', '/admin/companies'),
            apiRequest('GET', '/admin/stats'),
        ]);
        if (!Array.isArray(companies)) throw new Error('Unexpected answer to the companies list');
        setFigure(adminTotal, String((stats && stats.total) || 0));
        adminCompaniesBody.innerHTML = companies.map(c => `<tr>
            <td><strong>${esc(c.name)}</strong><br><small>${esc(c.slug)}</small></td>
            <td>${esc(c.companyEmail)}<br><small>Admin: ${c.admin ? esc(c.admin.email) : '-'}</small></td>
        </tr>`).join('');
    } catch (err) {
        console.error('Admin error:', err);
    }
}

onSectionOpen('admin', () => loadAdmin());

onSessionEnd(() => {
    if (adminCompaniesBody) adminCompaniesBody.innerHTML = '';
    if (adminTotal) setFigure(adminTotal, '0');
});

// Actions and start: one listener per event type for the controls that lists and receipts
// build, and the start decision that opens the first screen.
// May call: every part before it.

// The controls that lists and receipts build carry a data-action; the page's policy runs no
// inline handler, so one listener per event type serves them all, however many rows there are.
const CLICK_ACTIONS = {
    'edit-product': el => editProduct(el.dataset.id),
    'delete-product': el => deleteProduct(el.dataset.id),
    'go-to-page': el => paginationGo(el.dataset.container, Number(el.dataset.page), el.dataset.list),
    'view-receipt': el => viewReceipt(el.dataset.id),
    'delete-sale': el => deleteSale(el.dataset.id),
    'print-receipt': el => printReceipt(el.dataset.id),
    'print-last-receipt': () => printThermalReceipt(),
    'close-receipt': () => closeReceipt(),
    'remove-cart-line': el => posRemoveItem(el.dataset.id),
    'print-table': el => printTable(el.dataset.table),
    'download-csv': el => downloadCSV(el.dataset.table, el.dataset.stem),
};
const CHANGE_ACTIONS = {
    'set-cart-qty': el => posSetQty(el.dataset.id, parseInt(el.value, 10)),
};

function actionListener(actions) {
    return e => {
        const el = e.target.closest ? e.target.closest('[data-action]') : null;
        const run = el && Object.hasOwn(actions, el.dataset.action) ? actions[el.dataset.action] : null;
        if (run) run(el);
    };
}
document.addEventListener('click', actionListener(CLICK_ACTIONS));
document.addEventListener('change', actionListener(CHANGE_ACTIONS));
// A thumbnail whose image does not load is hidden (error events do not bubble: caught on the way down).
document.addEventListener('error', e => {
    if (e.target instanceof HTMLImageElement && e.target.classList.contains('product-thumb')) {
        e.target.style.display = 'none';
    }
}, true);

// Start decision
if (isAuthenticated()) {
    showDashboard();
} else {
    showLanding();
}
