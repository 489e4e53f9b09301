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
