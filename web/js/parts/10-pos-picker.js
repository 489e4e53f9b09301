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
