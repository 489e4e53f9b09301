// Dashboard: its figures and recent rows, the company's names in the bar. Reloads on "lists
// changed"; announces the products it read ("list read").
// May call: core, api, lists, session.

async function loadDashboard() {
    let products;
    let sales;
    try {
        const productsLoad = apiRequest('GET', '/products');
        // The point of sale's options are made in the idle time while the sales are on their way.
        productsLoad.then(products => listRead('products', products), () => {});
        [products, sales] = await Promise.all([productsLoad, apiRequest('GET', '/sales')]);
    } catch (err) {
        console.error('Dashboard error:', err);
        return;
    }

    const num = v => Number(v) || 0;
    let stock = 0;
    let value = 0;
    let low = 0;
    for (const p of products) {
        const quantity = num(p.quantity);
        stock += quantity;
        value += num(p.price) * quantity;
        if (quantity <= 5) low++;
    }
    setFigure(totalProductsEl, String(products.length));
    setFigure(totalStockEl, String(stock));
    setFigure(totalValueEl, '₦' + value.toLocaleString());
    setFigure(lowStockCountEl, String(low));
    setFigure(totalSalesCountEl, String(sales.length));
    setFigure(totalRevenueEl, '₦' + (listSum(sales, 'totalPrice') / 100).toLocaleString());

    recentProductsBody.innerHTML = products.slice(0, 5).map(p => `<tr>
        <td>${productThumb(p.image)}</td>
        <td>${esc(p.name)}</td>
        <td>${esc(p.sku)}</td>
        <td>${esc(p.category)}</td>
        <td>${esc(p.quantity)}</td>
        <td>₦${fmtN(p.price)}</td>
    </tr>`).join('');
    recentSalesBody.innerHTML = sales.slice(0, 5).map(s => `<tr>
        <td>${esc(s.productName)}</td>
        <td>${esc(s.quantitySold)}</td>
        <td>₦${fmtN(s.unitPrice)}</td>
        <td>₦${fmtN(s.totalPrice)}</td>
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

// A figure wider than its card is set in smaller type, down to FIGURE_MIN_FONT_PX, which keeps
// ₦999,999,999.99 on one line in the narrowest card (about 100px, six cards to a row at 1440px);
// beyond that it wraps, after a group separator ("₦999,999,999," over "999.99"), or anywhere as a
// last resort (style sheet). Either way an amount is read whole, never cut at the card's edge.
const FIGURE_MIN_FONT_PX = 10;

function fitFigure(el, text = el.textContent) {
    // Measured as one plain line: the browser would break at the <wbr> even without wrapping.
    el.textContent = text;
    el.style.fontSize = '';
    el.style.whiteSpace = 'nowrap';
    const room = el.clientWidth;
    let need = el.scrollWidth;
    // room 0: not laid out (hidden section); the observer below fits it when it shows.
    if (room && need > room) {
        let size = Math.floor(parseFloat(getComputedStyle(el).fontSize) * room / need);
        for (; size > FIGURE_MIN_FONT_PX; size--) {
            el.style.fontSize = size + 'px';
            need = el.scrollWidth;
            if (need <= room) break;
        }
        if (size <= FIGURE_MIN_FONT_PX) el.style.fontSize = FIGURE_MIN_FONT_PX + 'px';
    }
    el.style.whiteSpace = '';
    el.innerHTML = esc(text).replace(/,/g, ',<wbr>');
}

function setFigure(el, text) {
    fitFigure(el, text);
}

onSectionOpen('dashboard', () => loadDashboard());
onListsChanged(['products', 'sales'], () => loadDashboard());

// The dashboard as the markup has it, until the next company's load has written its own.
onSessionEnd(() => {
    recentProductsBody.innerHTML = '';
    recentSalesBody.innerHTML = '';
    DASHBOARD_FIGURES.forEach(([el, empty]) => setFigure(el, empty));
    navCompanyName.textContent = '';
    navCompanyName.style.display = 'none';
    navStatus.textContent = '';
    navStatus.className = 'nav-status';
    navStatus.style.display = '';
    dashboardTitle.textContent = 'Dashboard';
});

// The cards change width with the window and when their section is shown.
const figureObserver = new ResizeObserver(entries => {
    entries.forEach(entry => {
        const figure = entry.target.querySelector('.stat-value');
        if (figure) fitFigure(figure);
    });
});
document.querySelectorAll('.stat-info').forEach(el => figureObserver.observe(el));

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
