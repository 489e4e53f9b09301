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
