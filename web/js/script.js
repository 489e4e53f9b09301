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
let lastReceiptData = null;
let posCart = [];
let posProducts = [];

// Raised by every change of session (setToken, clearTenantData). apiRequest remembers the value
// when a request starts and drops the answer when it has changed since, so that an answer meant
// for one company never reaches the screens or the storage of the session that followed.
let sessionCounter = 0;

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

// Text as HTML content: the browser's own serialisation escapes "&", "<" and ">".
function esc(value) {
    const el = document.createElement('div');
    el.textContent = value === null || value === undefined ? '' : String(value);
    return el.innerHTML;
}

// Text as an attribute value: esc plus both quote marks.
function escAttr(value) {
    return esc(value).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function fmtDate(value) {
    const d = new Date(value);
    return d.toLocaleDateString() + ' ' + d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function fmtN(value) {
    const n = Number(value);
    return (n ? n : 0).toLocaleString();
}

function productThumb(image) {
    if (image) {
        return `<img src="${escAttr(image)}" class="product-thumb" alt="" loading="lazy" decoding="async" onerror="this.style.display='none'">`;
    }
    return '<span class="product-thumb-placeholder">📷</span>';
}

// Request helper and session

async function apiRequest(method, path, body, isFormData) {
    const session = sessionCounter;
    const headers = {};
    if (!isFormData) headers['Content-Type'] = 'application/json';
    if (authToken) headers['x-auth-token'] = authToken;
    const options = { method, headers };
    if (body) options.body = body;

    // When the session changes while the request runs, its answer (or failure) belongs to nobody
    // on screen any more: the promise then never settles, so the caller's continuation never runs.
    const dropped = () => new Promise(() => {});
    let res;
    let data;
    try {
        res = await fetch(API_BASE + path, options);
        data = await res.json();
    } catch (err) {
        if (session !== sessionCounter) return dropped();
        throw err;
    }
    if (session !== sessionCounter) return dropped();
    if (!res.ok) {
        throw new Error((data && data.message) || 'Request failed');
    }
    return data;
}

function setToken(token, role) {
    sessionCounter++;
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

function clearTenantData() {
    sessionCounter++;
    cachedProducts = [];
    cachedSales = [];
    posProducts = [];
    posCart = [];
    lastReceiptData = null;

    currentCompanyName = '';
    currentCashier = '';
    currentCompany = null;
    ['companyName', 'cashierName', 'companyInfo'].forEach(key => localStorage.removeItem(key));

    ['allProductsBody', 'salesBody', 'recentProductsBody', 'recentSalesBody', 'searchResultsBody'].forEach(id => {
        const el = document.getElementById(id);
        if (el) el.innerHTML = '';
    });
    if (adminCompaniesBody) adminCompaniesBody.innerHTML = '';
    if (adminTotal) adminTotal.textContent = '0';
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
    loadDashboard();
}

landingLoginBtn.addEventListener('click', showAuth);
landingGetStartedBtn.addEventListener('click', showAuth);
heroCtaBtn.addEventListener('click', showAuth);
authBackBtn.addEventListener('click', showLanding);

const SECTION_LOADERS = {
    dashboard: () => loadDashboard(),
    products: () => loadAllProducts(),
    sales: () => loadSales(),
    admin: () => loadAdmin(),
};

navBtns.forEach(btn => {
    btn.addEventListener('click', () => {
        Object.values(sections).forEach(s => s.classList.remove('active'));
        navBtns.forEach(b => b.classList.remove('active'));
        const key = btn.dataset.section;
        sections[key].classList.add('active');
        btn.classList.add('active');
        if (SECTION_LOADERS[key]) SECTION_LOADERS[key]();
    });
});

// Generic closing of the modals: the close mark, or a click on the backdrop itself.
closeModal.addEventListener('click', () => { editModal.style.display = 'none'; });
closeSaleModal.addEventListener('click', () => { saleModal.style.display = 'none'; });
closeReceiptModal.addEventListener('click', () => closeReceipt());
[editModal, saleModal, receiptModal].forEach(modal => {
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

logoutBtn.addEventListener('click', () => {
    setToken(null);
    clearTenantData();
    showLanding();
});

// Dashboard

async function loadDashboard() {
    let products;
    let sales;
    try {
        [products, sales] = await Promise.all([apiRequest('GET', '/products'), apiRequest('GET', '/sales')]);
    } catch (err) {
        console.error('Dashboard error:', err);
        return;
    }

    const num = v => Number(v) || 0;
    totalProductsEl.textContent = String(products.length);
    totalStockEl.textContent = String(products.reduce((sum, p) => sum + num(p.quantity), 0));
    totalValueEl.textContent = '₦' + products.reduce((sum, p) => sum + num(p.price) * num(p.quantity), 0).toLocaleString();
    lowStockCountEl.textContent = String(products.filter(p => num(p.quantity) <= 5).length);
    totalSalesCountEl.textContent = String(sales.length);
    totalRevenueEl.textContent = '₦' + sales.reduce((sum, s) => sum + num(s.totalPrice), 0).toLocaleString();

    recentProductsBody.innerHTML = products.slice(0, 5).map(p => `<tr>
        <td>${productThumb(p.image)}</td>
        <td>${esc(p.name)}</td>
        <td>${esc(p.sku)}</td>
        <td>${esc(p.category)}</td>
        <td>${esc(p.quantity)}</td>
        <td>₦${esc(num(p.price).toLocaleString())}</td>
    </tr>`).join('');
    recentSalesBody.innerHTML = sales.slice(0, 5).map(s => `<tr>
        <td>${esc(s.productName)}</td>
        <td>${esc(s.quantitySold)}</td>
        <td>₦${esc(num(s.unitPrice).toLocaleString())}</td>
        <td>₦${esc(num(s.totalPrice).toLocaleString())}</td>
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

// Products: add, edit and delete
// (products work goes here)

// Product list, pagination and search
// PAGE_SIZE, the two pages and the two cached lists are declared here, with the product list;
// clearTenantData and the sales history use them too.
const PAGE_SIZE = 10;
let productPage = 1;
let salesPage = 1;
let cachedProducts = [];
let cachedSales = [];
// (products work goes here)

// Sales history and receipts
// (sales work goes here)

// Point of sale
// (point of sale work goes here)

// Table printing and CSV export
// (printing and CSV work goes here)

// Administrators' section
// (admin work goes here)

// Start decision
if (isAuthenticated()) {
    showDashboard();
} else {
    showLanding();
}
