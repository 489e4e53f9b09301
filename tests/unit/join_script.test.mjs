// The page's script as committed is its parts joined in order, and the rule the parts keep (none
// names a top-level binding of a later one) is checked for real, not only for the parts at hand.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { joinParts, laterReferences, readParts } from '../../tools/join_script.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('web/js/script.js is the parts joined in order, and no part names a later one', () => {
    const parts = readParts();
    assert.ok(parts.length > 1);
    assert.deepEqual(parts.map(p => p.name), parts.map(p => p.name).sort());
    assert.ok(fs.readFileSync(path.join(root, 'web/js/script.js'), 'utf8') === joinParts(parts),
        'web/js/script.js is not the parts joined: run node tools/join_script.mjs');
    assert.deepEqual(laterReferences(parts), []);
});

test('a name of a later part is found in code only', () => {
    const later = { name: '02-later.js', text: 'function loadLater() {}\nconst LATER = 1;\n' };
    const cases = [
        ['a call', 'function early() { loadLater(); }\n', ['01-early.js names loadLater of 02-later.js']],
        ['a value in a template', 'const t = `n: ${LATER}`;\n', ['01-early.js names LATER of 02-later.js']],
        ['at load time', 'document.title = String(LATER);\n', ['01-early.js names LATER of 02-later.js']],
        ['a comment', '// loadLater() runs later\n/* LATER */\n', []],
        ['strings and template text', "const s = 'loadLater' + \"LATER\" + `loadLater`;\n", []],
        ['a property', 'const o = {}; o.loadLater = 1;\n', []],
        ['its own declaration', 'function loadLater() {}\nloadLater();\n', []],
    ];
    for (const [what, text, faults] of cases) {
        assert.deepEqual(laterReferences([{ name: '01-early.js', text }, later]), faults, what);
    }
    // A later part may name an earlier one.
    assert.deepEqual(laterReferences([later, { name: '03-last.js', text: 'loadLater();\n' }]), []);
});
