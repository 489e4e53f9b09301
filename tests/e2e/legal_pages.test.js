// The terms and privacy pages and the logo, as the service serves them from the embedded table:
// their structure and headings, the links into them from the client and back out, and their
// look in wide, narrow and printed form.

'use strict';

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

const PAGES = [
    {
        file: 'terms.html',
        title: 'Terms and Conditions | KORVANTE SYSTEMS',
        h1: 'Terms and Conditions',
        sections: ['Acceptance of Terms', 'Eligibility', 'Account Registration & Security', 'Acceptable Use',
            'Your Data & Intellectual Property', 'Availability & Support', 'Limitation of Liability',
            'Disclaimer of Warranties', 'Termination', 'Governing Law', 'Changes to These Terms', 'Contact Us'],
    },
    {
        file: 'privacy-policy.html',
        title: 'Privacy Policy | KORVANTE SYSTEMS',
        h1: 'Privacy Policy',
        sections: ['Information We Collect', 'How We Use Your Information', 'Data Security',
            'Data Sharing & Disclosure', 'Multi-Tenancy & Data Separation', 'Data Retention', 'Your Rights',
            'Cookies', 'Children\'s Privacy', 'Changes to This Policy', 'Contact Us'],
    },
];

// What a legal page holds, read from its document.
function readStructure(page) {
    return page.evaluate(() => {
        const q = sel => document.querySelector(sel);
        const brand = q('.legal-nav-inner a.nav-brand');
        const logo = brand.querySelector('img');
        return {
            lang: document.documentElement.lang,
            charset: document.characterSet,
            viewport: q('meta[name="viewport"]').content,
            title: document.title,
            head: Array.from(document.head.querySelectorAll('link, style')).map(el =>
                el.tagName === 'STYLE' ? 'style' : `${el.rel} ${el.getAttribute('type') || ''} ${el.getAttribute('href')}`.replace('  ', ' ')),
            scripts: document.scripts.length,
            navLinks: Array.from(document.querySelectorAll('nav.legal-nav .legal-nav-inner a'))
                .map(a => [a.getAttribute('href'), a.textContent.trim()]),
            logo: { height: logo.getAttribute('height'), alt: logo.alt, loaded: logo.complete && logo.naturalWidth > 0,
                radius: getComputedStyle(logo).borderRadius, marginRight: getComputedStyle(logo).marginRight,
                shownHeight: logo.getBoundingClientRect().height },
            h1: q('.legal-container .legal-paper h1').textContent,
            updated: q('.legal-paper > p.legal-updated').textContent,
            h2: Array.from(document.querySelectorAll('.legal-paper h2')).map(e => e.textContent),
            lists: document.querySelectorAll('.legal-paper ul li').length,
            contact: Array.from(document.querySelectorAll('.legal-paper h2:last-of-type ~ .legal-contact-box a'))
                .map(a => a.getAttribute('href').split(':')[0]),
            contactBold: !!q('.legal-contact-box strong'),
            footer: !!q('footer.legal-footer') && q('footer.legal-footer').textContent.trim().length > 0,
        };
    });
}

describe('legal pages and logo', () => {
    let env;
    before(async () => { env = await h.start(); });
    after(async () => { if (env) await env.stop(); });

    test('the logo is a PNG of the embedded table', async () => {
        const res = await fetch(h.PAGE_URL + 'img/logo.png');
        assert.equal(res.status, 200);
        assert.match(res.headers.get('content-type'), /^image\/png/);
        const bytes = Buffer.from(await res.arrayBuffer());
        assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        // Square, so that every display height keeps it undistorted.
        assert.equal(bytes.readUInt32BE(16), bytes.readUInt32BE(20));
    });

    for (const spec of PAGES) {
        test(`${spec.file}: structure, headings and links`, async () => {
            const page = await env.newPage();
            const requests = [];
            page.on('request', r => requests.push(new URL(r.url()).pathname));
            await page.goto(h.PAGE_URL + spec.file);
            const got = await readStructure(page);
            assert.deepEqual(got, {
                lang: 'en', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1.0',
                title: spec.title,
                head: ['icon image/png img/logo.png', 'stylesheet css/style.css', 'style'],
                scripts: 0,
                navLinks: [['index.html', 'KORVANTE SYSTEMS'], ['index.html', '← Back to Home']],
                logo: { height: '28', alt: 'KORVANTE', loaded: true, radius: '4px', marginRight: '10px', shownHeight: 28 },
                h1: spec.h1,
                updated: 'Last updated: January 2026',
                h2: spec.sections.map((name, i) => `${i + 1}. ${name}`),
                lists: got.lists,
                contact: ['mailto', 'tel'],
                contactBold: true,
                footer: true,
            });
            assert.ok(got.lists > 5);
            // No request beyond the page's own files; nothing to the service.
            assert.deepEqual([...new Set(requests)].sort(), ['/css/style.css', '/img/logo.png', `/${spec.file}`]);
            assert.equal(await page.evaluate(() => localStorage.length), 0);

            // Both bar links look alike.
            const looks = await page.$$eval('.legal-nav-inner a', as => as.map(a => {
                const cs = getComputedStyle(a);
                return [cs.backgroundColor, cs.padding, cs.borderRadius, cs.color, cs.textDecorationLine, cs.fontSize];
            }));
            assert.deepEqual(looks[0], ['rgba(255, 255, 255, 0.1)', '7px 16px', '8px', 'rgb(255, 255, 255)', 'none', '14px']);
            assert.deepEqual(looks[1], looks[0]);

            // The back link loads the client in the same tab.
            await Promise.all([page.waitForURL(h.PAGE_URL + 'index.html'), page.click('text=Back to Home')]);
            assert.equal(await page.locator('#landingScreen').isVisible(), true);
            assert.deepEqual(page.errors, []);
        });
    }

    test('the client opens each legal page in a new tab', async () => {
        const page = await env.newPage();
        await page.goto(h.PAGE_URL);
        const links = [
            ['.landing-footer a[href="privacy-policy.html"]', 'Privacy Policy | KORVANTE SYSTEMS', null],
            ['.landing-footer a[href="terms.html"]', 'Terms and Conditions | KORVANTE SYSTEMS', null],
            ['label[for="regTerms"] a[href="terms.html"]', 'Terms and Conditions | KORVANTE SYSTEMS', 'register'],
            ['label[for="regTerms"] a[href="privacy-policy.html"]', 'Privacy Policy | KORVANTE SYSTEMS', 'register'],
        ];
        for (const [selector, title, screen] of links) {
            if (screen === 'register' && !(await page.locator('#regTerms').isVisible())) {
                await page.click('#landingLoginBtn');
                await page.click('.auth-tab[data-tab="register"]');
            }
            const [tab] = await Promise.all([env.context.waitForEvent('page'), page.click(selector)]);
            await tab.waitForLoadState();
            assert.equal(await tab.title(), title, selector);
            assert.equal(page.url(), h.PAGE_URL, 'the client stays where it was');
            await tab.close();
        }
    });

    test('narrow and printed look, with screenshots', async () => {
        const page = await env.newPage();
        const probe = () => page.evaluate(() => {
            const paper = getComputedStyle(document.querySelector('.legal-paper'));
            const [brand, back] = Array.from(document.querySelectorAll('.legal-nav-inner a')).map(a => a.getBoundingClientRect());
            return { padding: paper.padding, h1: getComputedStyle(document.querySelector('.legal-paper h1')).fontSize,
                oneRow: Math.abs(brand.top + brand.height / 2 - (back.top + back.height / 2)) < 1 && brand.right < back.left };
        });
        for (const spec of PAGES) {
            await page.setViewportSize({ width: 769, height: 900 });
            await page.goto(h.PAGE_URL + spec.file);
            assert.deepEqual(await probe(), { padding: '40px 44px', h1: '28px', oneRow: true }, spec.file);
            await page.setViewportSize({ width: 768, height: 900 });
            assert.deepEqual(await probe(), { padding: '24px 20px', h1: '23px', oneRow: true }, spec.file);

            const stem = spec.file.replace('.html', '');
            for (const width of [1280, 768]) {
                await page.setViewportSize({ width, height: 900 });
                await page.screenshot({ path: h.screenshotPath(`${stem}-${width}`) });
            }
            // Printed: no bar, the sheet on white.
            await page.emulateMedia({ media: 'print' });
            assert.equal(await page.$eval('nav.legal-nav', n => getComputedStyle(n).display), 'none', spec.file);
            assert.equal(await page.$eval('.legal-paper', n => getComputedStyle(n).backgroundColor), 'rgb(255, 255, 255)');
            await page.emulateMedia({ media: 'screen' });
        }
        assert.deepEqual(page.errors, []);
    });
});
