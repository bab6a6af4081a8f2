// The served API document as tools read it: a standard Swagger 2.0 validator must accept
// it, and the answer of every GET route it describes (lists, and the detail of the first
// row of each list) must validate against the route's response schema.
//
//   node check_doc.js <base URL> <console token> <mini-program token> [key=value | -path]...
//
// key=value: a query value sent to every mini-program route (/api/v1/apps/) whose
// parameters include that key (its lists show one area); -path: a documented route that no
// handler serves. Every list must hold a record, so that the details are checked too.
// Prints each problem and exits 1 when there is any.
'use strict';

const SwaggerParser = require('@apidevtools/swagger-parser');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');

const [base, consoleToken, appToken, ...extra] = process.argv.slice(2);
const queryValues = Object.fromEntries(extra.filter((a) => a.includes('=')).map((a) => a.split(/=(.*)/s).slice(0, 2)));
const unserved = new Set(extra.filter((a) => a.startsWith('-')).map((a) => a.slice(1)));
const problems = [];

// "x-nullable: true" (Swagger 2.0 has no null type) in JSON-schema form.
function nullable(schema) {
  if (Array.isArray(schema)) return schema.map(nullable);
  if (!schema || typeof schema !== 'object') return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) out[k] = k === 'properties' ? mapValues(v) : nullable(v);
  if (out['x-nullable'] === true) {
    delete out['x-nullable'];
    if (typeof out.type === 'string') out.type = [out.type, 'null'];
    else if (out.$ref) return { anyOf: [{ $ref: out.$ref }, { type: 'null' }] };
  }
  return out;
}
function mapValues(o) {
  const out = {};
  for (const [k, v] of Object.entries(o)) out[k] = nullable(v);
  return out;
}

async function get(path, token) {
  const res = await fetch(base + path, { headers: token ? { Authorization: 'Bearer ' + token } : {} });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, text, json };
}

async function main() {
  const got = await get('/swagger/doc.json');
  if (got.status !== 200 || !got.json) throw new Error('GET /swagger/doc.json: ' + got.status + ' ' + got.text);
  const doc = got.json;
  try {
    await SwaggerParser.validate(structuredClone(doc));
  } catch (e) {
    problems.push('the document is not valid Swagger 2.0: ' + e.message);
  }

  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  const definitions = mapValues(doc.definitions || {});
  const validators = new Map();
  function validator(path) {
    if (!validators.has(path)) {
      const schema = nullable(doc.paths[path].get.responses['200'].schema);
      validators.set(path, ajv.compile({ ...schema, definitions }));
    }
    return validators.get(path);
  }

  let checked = 0;
  const skipped = [];
  async function check(route, target) {
    const token = route.startsWith('/api/v1/apps/') ? appToken : consoleToken;
    const a = await get(target, token);
    if (a.status !== 200 || !a.json) {
      problems.push(`GET ${target}: ${a.status} ${a.text.slice(0, 300)}`);
      return undefined;
    }
    const validate = validator(route);
    if (!validate(a.json)) {
      const errs = validate.errors.map((e) => `${e.instancePath || '/'} ${e.message}`).join('; ');
      problems.push(`GET ${target} does not match the document (${route}): ${errs}\n  answer: ${a.text.slice(0, 400)}`);
    }
    checked++;
    return a.json;
  }

  for (const [path, ops] of Object.entries(doc.paths)) {
    const op = ops.get;
    if (!op) continue;
    const json = (op.produces || ['application/json']).includes('application/json');
    const required = (op.parameters || []).some((p) => p.in !== 'path' && p.required);
    if (unserved.has(path)) continue;
    if (!json || required || path.includes('{')) {
      if (!doc.paths[path.replace(/\/\{[^}/]+\}$/, '')]?.get || !path.endsWith('}')) skipped.push(path);
      continue;
    }
    const query = (op.parameters || [])
      .filter((p) => path.startsWith('/api/v1/apps/') && p.in === 'query' && p.name in queryValues)
      .map((p) => `${p.name}=${encodeURIComponent(queryValues[p.name])}`)
      .join('&');
    const answer = await check(path, query ? `${path}?${query}` : path);
    if (!answer || !Array.isArray(answer.data)) continue;
    const detail = Object.keys(doc.paths).find((p) => p.startsWith(path + '/{') && p.endsWith('}') &&
                                                     !p.slice(path.length + 1).includes('/') && doc.paths[p].get);
    if (!detail) continue;
    if (answer.data.length === 0) {
      problems.push(`GET ${path} holds no record: its detail ${detail} is not checked`);
      continue;
    }
    const id = answer.data[0].id;
    await check(detail, detail.replace(/\{[^}]+\}$/, encodeURIComponent(String(id))));
  }
  console.log(`${checked} answers checked; not called (other parameters or not JSON): ${skipped.join(' ')}`);
}

main()
  .catch((e) => problems.push(String(e && e.stack ? e.stack : e)))
  .finally(() => {
    for (const p of problems) console.error('PROBLEM: ' + p);
    process.exitCode = problems.length ? 1 : 0;
  });
