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
