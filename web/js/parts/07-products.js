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
