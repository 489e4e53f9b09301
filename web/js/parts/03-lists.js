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
