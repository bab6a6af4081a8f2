// Loads the API viewer in headless Chromium over the DevTools protocol (a pipe, no
// extra packages) and checks that it rendered every tag and every operation of the
// document it was pointed at.
//
//   node swagger_ui.js <chromium> <base url> <user-data-dir> <seconds>
// Prints what is missing and exits 1, or prints a summary and exits 0.
'use strict';
const { spawn } = require('child_process');

const [chromium, base, profile, seconds] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  console.error('FAIL: ' + msg);
  process.exitCode = 1;
}

async function main() {
  const doc = await (await fetch(base + '/swagger/doc.json')).json();
  const wantTags = new Set();
  const wantOps = new Set();
  for (const [path, ops] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(ops)) {
      wantOps.add(method.toUpperCase() + ' ' + path);
      for (const t of op.tags || []) wantTags.add(t);
    }
  }

  const browser = spawn(
    chromium,
    ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
     '--disable-background-networking', '--disable-component-update', '--disable-sync',
     '--user-data-dir=' + profile, '--remote-debugging-pipe', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  // Stopped from outside (the test's clean-up): the browser goes with us.
  process.on('SIGTERM', () => {
    browser.kill('SIGTERM');
    process.exit(1);
  });
  const timer = setTimeout(() => {
    fail('no answer within ' + seconds + 's');
    browser.kill('SIGKILL');
    process.exit(1);
  }, Math.max(0, deadline - Date.now()) + 5000);

  // The pipe carries NUL-terminated JSON messages: commands on fd 3, answers on fd 4.
  const out = browser.stdio[3];
  const pending = new Map();
  let nextId = 1;
  let buf = '';
  browser.stdio[4].on('data', (chunk) => {
    buf += chunk.toString('utf8');
    let i;
    while ((i = buf.indexOf('\0')) >= 0) {
      const msg = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      const p = msg.id && pending.get(msg.id);
      if (p) {
        pending.delete(msg.id);
        msg.error ? p.reject(new Error(JSON.stringify(msg.error))) : p.resolve(msg.result);
      }
    }
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      out.write(JSON.stringify({ id, method, params, sessionId }) + '\0');
    });

  try {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = (m, p) => send(m, p, sessionId);
    await page('Page.enable');
    await page('Emulation.setDeviceMetricsOverride', { width: 1280, height: 2400, deviceScaleFactor: 1, mobile: false });
    await page('Page.navigate', { url: base + '/swagger/index.html' });
    const evaluate = async (expr) =>
      (await page('Runtime.evaluate', { expression: expr, returnByValue: true })).result.value;

    // What the viewer shows: page title, info block, tags, and each operation's method and path.
    const probe = `JSON.stringify({
      title: document.title,
      info: (document.querySelector('.info .title') || {}).textContent || '',
      description: (document.querySelector('.info .description') || {}).textContent || '',
      tags: [...document.querySelectorAll('.opblock-tag[data-tag]')].map(e => e.getAttribute('data-tag')),
      ops: [...document.querySelectorAll('.opblock')].map(b => {
        const m = b.querySelector('.opblock-summary-method'), p = b.querySelector('.opblock-summary-path');
        return (m ? m.textContent : '') + ' ' + (p ? p.getAttribute('data-path') : '');
      }),
    })`;
    // The viewer keeps only the operations near the view in the page: scroll through
    // it, top to bottom (again, while something is missing), and gather what it showed.
    let seen = { tags: [], ops: [] };
    const tags = new Set();
    const ops = new Set();
    let missingTags = [...wantTags];
    let missingOps = [...wantOps];
    while (Date.now() < deadline) {
      seen = JSON.parse(await evaluate(probe));
      seen.tags.forEach((t) => tags.add(t));
      seen.ops.forEach((o) => ops.add(o));
      missingTags = [...wantTags].filter((t) => !tags.has(t));
      missingOps = [...wantOps].filter((o) => !ops.has(o));
      if (!missingTags.length && !missingOps.length) break;
      await evaluate(`(() => {
        const atEnd = window.scrollY + window.innerHeight >= document.body.scrollHeight - 2;
        window.scrollTo(0, atEnd ? 0 : window.scrollY + 800);
      })()`);
      await sleep(200);
    }
    if (seen.title !== 'Swagger UI') fail('page title ' + JSON.stringify(seen.title));
    if (!/^\s*quendo/.test(seen.info)) fail('info title ' + JSON.stringify(seen.info));
    if (!seen.description.includes('岱徕小程序')) fail('description ' + JSON.stringify(seen.description));
    if (missingTags.length) fail('tags not shown: ' + missingTags.join(', '));
    if (missingOps.length) fail(missingOps.length + ' operations not shown: ' + missingOps.join(', '));

    // One operation opened and run from the viewer: the open captcha route answers 200.
    if (!process.exitCode) {
      await evaluate('window.scrollTo(0, 0)');
      let status = '';
      while (Date.now() < deadline && !status) {
        status = await evaluate(`(() => {
          const b = [...document.querySelectorAll('.opblock')].find(b =>
            (b.querySelector('.opblock-summary-path') || {getAttribute() {}}).getAttribute('data-path') ===
            '/api/v1/captcha/id');
          if (!b) return '';
          if (!b.classList.contains('is-open')) { (b.querySelector('.opblock-summary-control') || b.querySelector('.opblock-summary')).click(); return ''; }
          const exec = b.querySelector('.execute');
          const tryOut = b.querySelector('.try-out__btn');
          if (!exec) { if (tryOut) tryOut.click(); return ''; }
          if (!b.querySelector('.live-responses-table')) { exec.click(); return ''; }
          const code = b.querySelector('.live-responses-table tbody .response-col_status');
          return code ? code.textContent.trim() : '';
        })()`);
        if (!status) await sleep(250);
      }
      if (status !== '200') fail('running GET /api/v1/captcha/id from the viewer gave ' + JSON.stringify(status));
    }
    if (!process.exitCode) {
      console.log(`viewer shows ${wantTags.size} tags and ${wantOps.size} operations; ` +
                  'GET /api/v1/captcha/id run from it answered 200');
    }
  } catch (e) {
    fail(e.stack || String(e));
  } finally {
    clearTimeout(timer);
    try { await Promise.race([send('Browser.close'), sleep(3000)]); } catch (e) { /* closing anyway */ }
    browser.kill('SIGKILL');
  }
}

main();
