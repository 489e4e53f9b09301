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
