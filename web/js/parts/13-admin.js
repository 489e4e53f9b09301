// Administrators' section: the companies and their count.
// May call: core, api, session, dashboard (setFigure).

async function loadAdmin() {
    try {
        const [companies, stats] = await Promise.all([
            apiRequest('GET', '/admin/companies'),
            apiRequest('GET', '/admin/stats'),
        ]);
        if (!Array.isArray(companies)) throw new Error('Unexpected answer to the companies list');
        setFigure(adminTotal, String((stats && stats.total) || 0));
        adminCompaniesBody.innerHTML = companies.map(c => `<tr>
            <td><strong>${esc(c.name)}</strong><br><small>${esc(c.slug)}</small></td>
            <td>${esc(c.companyEmail)}<br><small>Admin: ${c.admin ? esc(c.admin.email) : '-'}</small></td>
        </tr>`).join('');
    } catch (err) {
        console.error('Admin error:', err);
    }
}

onSectionOpen('admin', () => loadAdmin());

onSessionEnd(() => {
    if (adminCompaniesBody) adminCompaniesBody.innerHTML = '';
    if (adminTotal) setFigure(adminTotal, '0');
});
