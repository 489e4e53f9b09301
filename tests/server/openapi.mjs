// Checks the service's real answers against its description in docs/openapi.yaml: the route by
// path template and method, the status, the headers the description names and the body's
// schema. An answer the description does not allow throws, so a changed service with an
// unchanged description fails the tests.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { parse } from 'yaml';

const DOC_FILE = fileURLToPath(new URL('../../docs/openapi.yaml', import.meta.url));
export const API_DOC = parse(readFileSync(DOC_FILE, 'utf8'));

// The description's schemas, under one id, with their references rewritten to it: ajv then
// checks them strictly (an unknown keyword is an error) without knowing the rest of the file.
const SCHEMAS_ID = 'korvante-api';
function rewriteRefs(value) {
  if (Array.isArray(value)) return value.map(rewriteRefs);
  if (value === null || typeof value !== 'object') return value;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (k === '$ref' && typeof v === 'string' && v.startsWith('#/components/schemas/')) {
      out[k] = `${SCHEMAS_ID}#/$defs/${v.slice('#/components/schemas/'.length)}`;
    } else {
      out[k] = rewriteRefs(v);
    }
  }
  return out;
}

const ajv = new Ajv2020({ allErrors: true, strict: true });
addFormats(ajv);
ajv.addSchema({ $id: SCHEMAS_ID, $defs: rewriteRefs(API_DOC.components.schemas) });

const compiled = new WeakMap();
function validator(schema) {
  let v = compiled.get(schema);
  if (!v) {
    v = ajv.compile(rewriteRefs(schema));
    compiled.set(schema, v);
  }
  return v;
}

// Follows a reference to another part of the description (a response, a header).
function deref(node) {
  let seen = 0;
  while (node && typeof node.$ref === 'string') {
    if (!node.$ref.startsWith('#/') || ++seen > 10) throw new Error(`unresolvable reference ${node.$ref}`);
    node = node.$ref
      .slice(2)
      .split('/')
      .map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'))
      .reduce((at, key) => at?.[key], API_DOC);
    if (node === undefined) throw new Error('reference to nothing in docs/openapi.yaml');
  }
  return node;
}

const escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const ROUTES = Object.entries(API_DOC.paths).map(([template, item]) => ({
  template,
  item,
  pattern: new RegExp(`^${template.split(/\{[^}]+\}/).map(escapeRegExp).join('[^/]+')}$`),
}));
// A fixed path wins over a template that also matches it (/api/sales/batch, /api/sales/{id}).
ROUTES.sort((a, b) => a.template.includes('{') - b.template.includes('{'));

// The documented operation for a method and path, when there is one.
export function findOperation(method, pathName) {
  const route = ROUTES.find((r) => r.pattern.test(pathName));
  if (!route) return undefined;
  const m = method.toLowerCase();
  const op = route.item[m] ?? (m === 'head' ? route.item.get : undefined);
  return op && { template: route.template, op };
}

function problemsOf(validate, value, what) {
  if (validate(value)) return [];
  return validate.errors.map((e) => `${what}${e.instancePath} ${e.message}${e.params?.allowedValues ? ` ${JSON.stringify(e.params.allowedValues)}` : ''}${e.params?.additionalProperty ? ` (${e.params.additionalProperty})` : e.params?.unevaluatedProperty ? ` (${e.params.unevaluatedProperty})` : ''}`);
}

// The ways an answer strays from the description (none when it is documented). `headers` is a
// fetch Headers object; `text` the body as received.
export function answerProblems({ method, url, status, headers, text }) {
  const pathName = new URL(url).pathname;
  const onApi = pathName === '/api' || pathName.startsWith('/api/');
  const key = String(status);
  let responses;
  let where;
  if (method === 'OPTIONS') {
    responses = API_DOC['x-preflight'];
    where = 'a preflight';
  } else {
    const found = findOperation(method, pathName);
    responses = found ? found.op.responses : API_DOC['x-unrouted'];
    where = found ? `${method} ${found.template}` : `${method} ${pathName} (no documented route)`;
  }
  // A status the HTTP front may answer by itself need not carry what the routes add.
  const fromFront = key in API_DOC['x-http-front'];
  const described = responses[key] ?? API_DOC['x-http-front'][key];
  if (!described) return [`${where}: status ${status} is not documented`];
  const response = deref(described);
  const problems = [];

  const everyAnswer = onApi ? API_DOC['x-api-headers'] : {};
  const headerSpecs = { ...everyAnswer, ...(response.headers ?? {}) };
  for (const [name, spec] of Object.entries(headerSpecs)) {
    const header = deref(spec);
    const value = headers.get(name);
    if (value === null) {
      const optional = fromFront && name in everyAnswer && !(response.headers && name in response.headers);
      if (header.required && !optional) problems.push(`header ${name} is missing`);
      continue;
    }
    if (header.schema) problems.push(...problemsOf(validator(header.schema), value, `header ${name}`));
  }

  const bodyless = method === 'HEAD' || status === 204 || status === 304;
  if (!response.content) {
    if (text !== '') problems.push('a body where none is documented');
  } else if (!bodyless) {
    const type = (headers.get('content-type') ?? '').split(';')[0].trim().toLowerCase();
    const media = response.content[type];
    if (!media) {
      problems.push(`content type "${type}" is not documented (${Object.keys(response.content).join(', ')})`);
    } else if (type === 'application/json' && media.schema) {
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        problems.push('the body is not JSON');
      }
      if (body !== undefined) problems.push(...problemsOf(validator(media.schema), body, 'body'));
    }
  }
  return problems.map((p) => `${where} → ${status}: ${p}`);
}

// Throws when the answer is not what the description allows.
export function checkAnswer(answer) {
  const problems = answerProblems(answer);
  if (problems.length > 0) {
    throw new Error(`answer not as docs/openapi.yaml describes it:\n  ${problems.join('\n  ')}`);
  }
}
