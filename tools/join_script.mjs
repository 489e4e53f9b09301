#!/usr/bin/env node
// The page's one classic script, web/js/script.js, is the parts in web/js/parts/ joined in the
// order of their names, a blank line between two. It is committed as joined, so that a static
// host of web/ serves it and the asset table hashes what is served.
//
//   node tools/join_script.mjs           writes web/js/script.js from the parts
//   node tools/join_script.mjs --check   fails when the committed copy is not the parts joined,
//                                        or when a part names a top-level binding of a later one
//
// A part reaches the parts after it only through the registries that it or an earlier part
// offers (onSessionEnd, onSectionOpen, onListsChanged, onListRead), never by name, at load time
// or later: so each part can be read knowing only the parts before it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const partsDir = path.join(root, 'web/js/parts');
const scriptPath = path.join(root, 'web/js/script.js');

export function readParts(dir = partsDir) {
    return fs.readdirSync(dir).filter(name => /^\d+-[\w-]+\.js$/.test(name)).sort()
        .map(name => ({ name, text: fs.readFileSync(path.join(dir, name), 'utf8') }));
}

export function joinParts(parts) {
    return parts.map(part => part.text).join('\n');
}

// The text with comments, quoted strings and the literal text of templates blanked out, so
// that only code remains (a template's ${...} stays code).
function codeOnly(text) {
    let out = '';
    let i = 0;
    const templates = []; // brace depth at each open ${ of a template
    let depth = 0;
    let inTemplate = false;
    while (i < text.length) {
        const c = text[i];
        if (inTemplate) {
            if (c === '\\') { i += 2; continue; }
            if (c === '`') { inTemplate = false; i++; continue; }
            if (c === '$' && text[i + 1] === '{') { templates.push(depth); depth++; inTemplate = false; i += 2; out += ' '; continue; }
            out += c === '\n' ? '\n' : ' ';
            i++;
            continue;
        }
        if (c === '/' && text[i + 1] === '/') {
            while (i < text.length && text[i] !== '\n') i++;
            continue;
        }
        if (c === '/' && text[i + 1] === '*') {
            const end = text.indexOf('*/', i + 2);
            i = end < 0 ? text.length : end + 2;
            continue;
        }
        if (c === "'" || c === '"') {
            i++;
            while (i < text.length && text[i] !== c && text[i] !== '\n') i += text[i] === '\\' ? 2 : 1;
            i++;
            out += ' ';
            continue;
        }
        if (c === '`') { inTemplate = true; i++; continue; }
        if (c === '{') depth++;
        if (c === '}') {
            depth--;
            if (templates.length && templates[templates.length - 1] === depth) {
                templates.pop();
                inTemplate = true;
                i++;
                continue;
            }
        }
        out += c;
        i++;
    }
    return out;
}

// The names a part declares at its top level (a line that starts with the declaration).
function topLevelNames(text) {
    const found = new Set();
    for (const m of text.matchAll(/^(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)) found.add(m[1]);
    return found;
}

// "part names X of later part" for every name a part uses that a later part declares.
export function laterReferences(parts) {
    const declared = parts.map(part => topLevelNames(part.text));
    const faults = [];
    parts.forEach((part, i) => {
        const used = new Set();
        for (const m of codeOnly(part.text).matchAll(/(?<![\w$.])[A-Za-z_$][\w$]*/g)) used.add(m[0]);
        for (let j = i + 1; j < parts.length; j++) {
            for (const name of declared[j]) {
                if (used.has(name) && !declared[i].has(name)) faults.push(`${part.name} names ${name} of ${parts[j].name}`);
            }
        }
    });
    return faults;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const parts = readParts();
    const joined = joinParts(parts);
    if (process.argv[2] === '--check') {
        const faults = laterReferences(parts);
        const current = fs.readFileSync(scriptPath, 'utf8') === joined;
        if (!current) faults.unshift('web/js/script.js is not the parts joined: run node tools/join_script.mjs');
        for (const fault of faults) console.error(fault);
        process.exit(faults.length ? 1 : 0);
    }
    fs.writeFileSync(scriptPath, joined);
}
