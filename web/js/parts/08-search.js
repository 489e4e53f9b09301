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
