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
