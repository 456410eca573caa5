// The items example in headless Chromium as a web developer meets it: a
// page of another origin (http://localhost:5173, as a front-end dev server
// serves one) that uses the items API with fetch and CORS, follows its
// events with an EventSource, uploads small files and a 100 MiB one with
// FormData, chats over the WebSocket, and reads the program's refusals
// (400, 404, 405, 413) as answers; the program's own upload page sending a 100 MiB
// file and a small one through its form, in bounded memory, and a tab
// closed in the middle of an upload; pages of origins the program does not
// allow, which the browser refuses to let read anything; and the stop,
// which closes the chat with 1001.
//
// The pages of the other origins are served by Playwright's request
// interception, so nothing listens on their ports. Playwright answers
// CORS preflights itself while any route is set, so each such page's route
// is removed once the page has loaded: from then on every request goes to
// the program, and its own preflight answers are the ones the browser
// follows.
//
// Usage: node items.mjs ITEMS_BINARY [SCREENSHOT_DIR]
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import crypto from 'node:crypto';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import { createReadStream } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkRun, launchChromium } from './checks.mjs';
import { freePort, startListening } from './kalmtr.mjs';

const WHOLE_RUN_MS = 120_000;
const STEP_MS = 20_000;
const UPLOAD_MS = 60_000;
const BIG = 100 * 1024 * 1024;
const ALLOWED = 'http://localhost:5173';
// Origins the program must not answer for: a host that ends like the
// allowed one, a port that begins like it, another loopback address.
const STRANGERS = ['http://evil.localhost:5173', 'http://localhost:51730', 'http://127.0.0.2:5174'];

const { log, check, finish, setBrowser } = checkRun(WHOLE_RUN_MS);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The chat, for whichever page holds it: its socket, what it heard, the
// close code.
const CHAT_SCRIPT = `
window.chat = { said: [], closed: null, opened: false };
function chatOpen(url) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    window.chat.ws = ws;
    ws.onopen = () => { window.chat.opened = true; resolve('open'); };
    ws.onmessage = (e) => {
      window.chat.said.push(e.data);
      const li = document.createElement('li');
      li.textContent = e.data;
      (document.getElementById('chat') || document.body).append(li);
    };
    ws.onclose = (e) => { window.chat.closed = e.code; resolve('closed ' + e.code); };
  });
}
`;

// The page a front-end of another origin would be: the API's address in
// its query, and small functions that the test calls as its buttons would.
const APP_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Items front-end</title><link rel="icon" href="data:,"></head>
<body>
<h1>Items</h1>
<ul id="items"></ul>
<p>Events: <span id="events">none</span></p>
<ul id="chat"></ul>
<input type="file" id="pick" multiple>
<script>
const api = new URLSearchParams(location.search).get('api');
// One request; what a page can read of the answer, or the error fetch threw.
async function call(method, url, body, type) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.body = body;
    if (type) init.headers['Content-Type'] = type;
  }
  try {
    const r = await fetch(url.startsWith('http') ? url : api + url, init);
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch {}
    return { status: r.status, location: r.headers.get('Location'), type: r.headers.get('Content-Type'), text, json };
  } catch (e) {
    return { error: e.name + ': ' + e.message };
  }
}
async function refresh() {
  const got = await call('GET', '/items');
  document.getElementById('items').replaceChildren(...(got.json || []).map((it) => {
    const li = document.createElement('li');
    li.textContent = it.name + ' × ' + it.qty;
    return li;
  }));
  return got;
}
// Files as FormData: [[name, text], ...] and one field that is not a file.
function upload(files) {
  const form = new FormData();
  form.append('comment', 'not a file');
  for (const [name, text] of files) form.append('file', new Blob([text], { type: 'text/plain' }), name);
  return call('POST', '/upload', form);
}
// The files picked in the input, sent as FormData.
function uploadPicked() {
  const form = new FormData();
  for (const f of document.getElementById('pick').files) form.append('file', f);
  return call('POST', '/upload', form);
}
// The first n events of /events, or what went wrong within ms.
function events(n, ms) {
  return new Promise((resolve) => {
    const got = [];
    const es = new EventSource(api + '/events');
    const done = (error) => { es.close(); resolve({ got, error }); };
    const timer = setTimeout(() => done('timed out'), ms);
    es.onmessage = (e) => {
      got.push(e.data);
      document.getElementById('events').textContent = e.data;
      if (got.length === n) { clearTimeout(timer); done(null); }
    };
    es.onerror = () => { if (es.readyState === EventSource.CLOSED) { clearTimeout(timer); done('closed'); } };
  });
}
</script>
<script>${CHAT_SCRIPT}</script>
</body></html>`;

// A page of `origin` (served by interception, then left to the network).
async function pageAt(context, origin, query = '') {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const mine = (url) => url.origin === origin;
  await page.route(mine, (route) => route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: APP_PAGE }));
  await page.goto(`${origin}/${query}`, { waitUntil: 'load' });
  await page.unroute(mine);
  return page;
}

// What the network saw of a page: each request's method, URL, whether it
// was a preflight, and its answer's status and header lines.
async function watchNetwork(context, page) {
  const seen = new Map();
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (e) => {
    seen.set(e.requestId, { method: e.request.method, url: e.request.url, preflight: e.initiator?.type === 'preflight', status: null, headers: {} });
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = seen.get(e.requestId);
    if (!r) return;
    r.status = e.response.status;
    for (const [k, v] of Object.entries(e.response.headers)) r.headers[k.toLowerCase()] = v;
  });
  await cdp.send('Network.enable');
  return seen;
}

// The program on a free port in a fresh folder; resolves once it takes
// connections (or gives up after waitMs).
async function startItems(binary, waitMs = 10_000) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'items-browser-'));
  const port = await freePort();
  const { child, up, alive, output } = await startListening(binary, [String(port), dir], { cwd: dir, port, waitMs });
  // SIGTERM; resolves to the exit code, or to a text if it had to be killed.
  const stop = async () => {
    if (!alive()) return `already ended (${child.exitCode}, ${child.signalCode})`;
    const exited = once(child, 'exit');
    child.kill('SIGTERM');
    const how = await Promise.race([exited.then(() => child.exitCode ?? `signal ${child.signalCode}`), sleep(5000).then(() => null)]);
    if (how !== null) return how;
    child.kill('SIGKILL');
    await exited;
    return 'killed: still running 5 s after SIGTERM';
  };
  const remove = () => fs.rm(dir, { recursive: true, force: true }).catch(() => {});
  return { pid: child.pid, base: `http://127.0.0.1:${port}`, port, dir, up, alive, output, stop, remove };
}

// The program's peak resident memory so far, in KiB.
async function peakKiB(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
  const m = /^VmHWM:\s+(\d+) kB/m.exec(status);
  return m ? Number(m[1]) : NaN;
}

async function sha256(file) {
  const hash = crypto.createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

// A file of `size` random bytes written 1 MiB at a time; its hash.
async function writeRandomFile(file, size) {
  const handle = await fs.open(file, 'w');
  const hash = crypto.createHash('sha256');
  try {
    for (let left = size; left > 0;) {
      const chunk = crypto.randomBytes(Math.min(left, 1024 * 1024));
      hash.update(chunk);
      await handle.write(chunk);
      left -= chunk.length;
    }
  } finally {
    await handle.close();
  }
  return hash.digest('hex');
}

const show = (got) => JSON.stringify(got);
const isError = (got, status) => got.status === status && /^application\/json/.test(got.type ?? '') &&
  got.json !== null && typeof got.json.error === 'string';

// ---- The API from the other origin ----

async function api(context, server) {
  log('items: the API from a page of another origin');
  const page = await pageAt(context, ALLOWED, `?api=${encodeURIComponent(server.base)}`);
  const seen = await watchNetwork(context, page);
  const call = (...args) => page.evaluate(([m, u, b, t]) => call(m, u, b, t), args);
  const json = 'application/json';

  let got = await page.evaluate(() => refresh());
  check(got.status === 200 && got.text.trim() === '[]' && /^application\/json/.test(got.type ?? ''),
    'GET /items: an empty JSON array the page can read', show(got));

  got = await call('POST', '/items', JSON.stringify({ name: 'Ведро, 10 л', qty: 3 }), json);
  check(got.status === 201 && got.location === '/items/1' && show(got.json) === show({ id: 1, name: 'Ведро, 10 л', qty: 3 }),
    'POST /items as JSON: 201, the Location header readable, the item with id 1', show(got));
  const pre = [...seen.values()].filter((r) => r.preflight && r.url === `${server.base}/items`);
  check(pre.length >= 1 && pre.every((r) => r.method === 'OPTIONS' && r.status === 204 &&
    r.headers['access-control-allow-origin'] === ALLOWED && /\bPOST\b/.test(r.headers['access-control-allow-methods'] ?? '') &&
    /content-type/i.test(r.headers['access-control-allow-headers'] ?? '')),
    'the POST went after the program\'s own preflight: OPTIONS /items answered 204 for the origin, POST and Content-Type allowed',
    show(pre));

  got = await call('GET', got.location ?? '/items/1');
  check(got.status === 200 && show(got.json) === show({ id: 1, name: 'Ведро, 10 л', qty: 3 }), 'GET at the Location: the item', show(got));
  got = await call('PUT', '/items/1', JSON.stringify({ qty: 5, name: 'Ведро, 12 л' }), json);
  check(got.status === 200 && show(got.json) === show({ id: 1, name: 'Ведро, 12 л', qty: 5 }),
    'PUT /items/1 (keys in another order): 200 and the item replaced', show(got));

  // The same server by the name localhost.
  const other = `http://localhost:${server.port}`;
  got = await call('POST', `${other}/items`, JSON.stringify({ name: 'Tape "duct"', qty: 1 }), json);
  check(got.status === 201 && got.location === '/items/2' && got.json?.id === 2,
    `POST to ${other}/items: 201, Location /items/2`, show(got));
  got = await call('GET', `${other}/items`);
  check(got.status === 200 && show(got.json) === show([{ id: 1, name: 'Ведро, 12 л', qty: 5 }, { id: 2, name: 'Tape "duct"', qty: 1 }]),
    `GET ${other}/items: both, in the order they were made`, show(got));
  await page.evaluate(() => refresh());
  const listed = await page.locator('#items li').allTextContents();
  check(show(listed) === show(['Ведро, 12 л × 5', 'Tape "duct" × 1']), 'the page lists them', show(listed));

  got = await call('DELETE', '/items/1');
  check(got.status === 204 && got.text === '', 'DELETE /items/1: 204 with no body', show(got));
  got = await call('GET', '/items/1');
  check(isError(got, 404), 'GET /items/1 after it: 404 as JSON', show(got));

  // Refusals, the program's and the library's, are answers the page can read.
  const refusals = [
    ['GET', '/items/999', undefined, undefined, 404],
    ['GET', '/items/abc', undefined, undefined, 404],
    ['GET', '/nothing/here', undefined, undefined, 404],
    ['PUT', '/items/999', JSON.stringify({ name: 'x', qty: 1 }), json, 404],
    ['DELETE', '/items', undefined, undefined, 405],
    ['POST', '/items', '{"name": "x"}', json, 400],
    ['POST', '/items', '{"name": "x", "qty": 1', json, 400],
    ['POST', '/items', '{"name": "x", "qty": 1.5}', json, 400],
    ['POST', '/items', '{"name": "x", "qty": 1, "extra": true}', json, 400],
    ['POST', '/upload', 'not multipart', 'text/plain', 400],
  ];
  for (const [method, url, body, type, status] of refusals) {
    got = await call(method, url, body, type);
    check(isError(got, status), `${method} ${url}${body ? ` ${body}` : ''}: ${status} with a JSON error the page reads`, show(got));
  }
  // Past the server's bound for a body (16 MiB): the library's 413, read
  // as well.
  got = await page.evaluate(() => call('POST', '/items', JSON.stringify({ name: 'x'.repeat(17 << 20), qty: 1 }), 'application/json'));
  check(isError(got, 413), 'POST /items of 17 MiB: 413 with a JSON error the page reads', show(got));
  // The preflight's list is what the browser goes by: a method not on it
  // never reaches the program.
  got = await call('PATCH', '/items/2', JSON.stringify({ qty: 2 }), json);
  check(got.error?.startsWith('TypeError'), 'PATCH, which the preflight does not list, is refused by the browser', show(got));
  got = await call('GET', '/items/2');
  check(got.status === 200 && got.json?.qty === 1, 'and item 2 is as it was', show(got));

  // The large report comes compressed, as the browser asks.
  got = await page.evaluate(async () => {
    const r = await fetch(api + '/report');
    const list = await r.json();
    return { status: r.status, length: Array.isArray(list) ? list.length : null };
  });
  const report = [...seen.values()].find((r) => r.url === `${server.base}/report` && !r.preflight);
  const encoding = report?.headers['content-encoding'];
  check(got.status === 200 && got.length === 20000 && ['gzip', 'br', 'deflate', 'zstd'].includes(encoding) &&
    /accept-encoding/i.test(report?.headers.vary ?? ''),
    `GET /report: 20,000 objects, sent ${encoding ?? 'uncompressed'}, with Vary: Accept-Encoding`,
    show({ got, headers: report?.headers }));

  // Server-Sent Events across origins (compressed or not, as it comes).
  const ev = await page.evaluate((ms) => events(3, ms), STEP_MS);
  const numbers = ev.got.map(Number);
  const stream = [...seen.values()].find((r) => r.url === `${server.base}/events`);
  check(ev.error === null && numbers.every((n, i) => Number.isInteger(n) && n >= 1 && (i === 0 || n > numbers[i - 1])),
    `an EventSource on /events (${stream?.headers['content-encoding'] ?? 'uncompressed'}) gets 3 events with increasing numbers`,
    show(ev));

  // A small upload by FormData: a field that is ignored, a name with a
  // path, and the same names again.
  const files = [['notes.txt', 'first line\nвторая строка\n'], ['../../escape.txt', 'out?']];
  got = await page.evaluate((f) => upload(f), files);
  check(got.status === 201 && show(got.json) === show(['notes.txt', 'escape.txt']),
    'POST /upload by FormData: 201 and the saved names', show(got));
  got = await page.evaluate((f) => upload(f), files);
  check(got.status === 201 && show(got.json) === show(['notes-1.txt', 'escape-1.txt']),
    'the same again: new names, nothing overwritten', show(got));
  const saved = [];
  for (const name of ['notes.txt', 'escape.txt', 'notes-1.txt', 'escape-1.txt']) {
    saved.push(await fs.readFile(path.join(server.dir, 'uploads', name), 'utf8').catch(() => null));
  }
  const text = files.map(([, t]) => t);
  check(show(saved) === show([...text, ...text]), 'the files hold what was sent', show(saved));
  const escaped = await fs.stat(path.join(server.dir, 'escape.txt')).catch(() => null);
  check(escaped === null, 'nothing was written outside the uploads folder');
  return page;
}

// ---- Origins that are not allowed ----

async function strangers(context, server) {
  log('items: pages of other origins');
  for (const origin of STRANGERS) {
    const page = await pageAt(context, origin, `?api=${encodeURIComponent(server.base)}`);
    const got = await page.evaluate(async () => [
      await call('GET', '/items'),
      await call('GET', '/items/999'),
      await call('POST', '/items', JSON.stringify({ name: 'sneaky', qty: 1 }), 'application/json'),
    ]);
    check(got.every((g) => g.error?.startsWith('TypeError')), `from ${origin} fetch fails with a CORS error`, show(got));
    const ws = await page.evaluate((url) => Promise.race([chatOpen(url), new Promise((r) => setTimeout(() => r('timed out'), 10_000))]),
      `ws://127.0.0.1:${server.port}/chat`);
    check(ws.startsWith('closed') && !(await page.evaluate(() => window.chat.opened)), `from ${origin} the chat does not open`, ws);
    await page.close();
  }
  const list = await fetch(`${server.base}/items`).then((r) => r.json()).catch((e) => String(e));
  check(Array.isArray(list) && !list.some((it) => it.name === 'sneaky'), 'the refused POSTs made no item', show(list));
}

// ---- The form upload of a large file ----

async function bigUpload(context, server, shotDir, appPage) {
  log('items: a 100 MiB file through the upload page');
  const name = 'отпуск 2026.bin';
  const file = path.join(server.dir, name);
  const hash = await writeRandomFile(file, BIG);
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const res = await page.goto(`${server.base}/upload`, { waitUntil: 'load' });
  check(res?.status() === 200 && /^text\/html/.test(res.headers()['content-type'] ?? ''), 'GET /upload: an HTML page', String(res?.status()));
  const form = await page.evaluate(() => {
    const f = document.querySelector('form');
    const input = f?.querySelector('input[type=file]');
    return f && { method: f.method, enctype: f.enctype, action: f.action, name: input?.name, multiple: input?.multiple,
                  submit: f.querySelectorAll('button, input[type=submit]').length };
  });
  check(form?.method === 'post' && form.enctype === 'multipart/form-data' && form.action === `${server.base}/upload` &&
    form.name === 'file' && form.multiple === true && form.submit >= 1,
    'it holds a multipart form to /upload with a file input "file" that takes several files, and a button', show(form));
  if (shotDir) await page.screenshot({ path: path.join(shotDir, 'items-upload.png'), fullPage: true });

  // Picked with it, a small file whose name the FormData upload took.
  const small = path.join(server.dir, 'notes.txt');
  await fs.writeFile(small, 'picked in the form\n');
  await page.locator('form input[type=file]').setInputFiles([file, small]);
  const peakBefore = await peakKiB(server.pid);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${server.base}/upload` && r.request().method() === 'POST', { timeout: UPLOAD_MS }),
    page.locator('form').locator('button, input[type=submit]').first().click(),
  ]);
  const body = await answer.text().catch((e) => `unread: ${e}`);
  const names = [name, 'notes-2.txt'];
  check(answer.status() === 201 && body.replace(/\s+$/, '') === JSON.stringify(names),
    `the form sends the 100 MiB file and the small one: 201 and ${JSON.stringify(names)}`, `${answer.status()} ${body}`);
  // Saved as it arrives: the upload leaves the peak where it was, give or
  // take a megabyte.
  const grown = (await peakKiB(server.pid)) - peakBefore;
  check(grown <= 1024, 'the program\'s peak resident memory grew by at most 1 MiB over the upload', `${grown} KiB`);
  const savedPath = path.join(server.dir, 'uploads', name);
  const st = await fs.stat(savedPath).catch(() => null);
  const same = st !== null && st.size === BIG && (await sha256(savedPath)) === hash;
  const second = await fs.readFile(path.join(server.dir, 'uploads', 'notes-2.txt'), 'utf8').catch(() => null);
  check(same && second === 'picked in the form\n', 'uploads/ holds both, byte for byte',
    `${st ? `${st.size} bytes` : 'no such file'}, ${JSON.stringify(second)}`);
  if (shotDir) await page.screenshot({ path: path.join(shotDir, 'items-uploaded.png'), fullPage: true });

  // The same file picked on the front-end's page and sent by fetch with
  // FormData: a cross-origin upload, read as an answer.
  await appPage.locator('#pick').setInputFiles(file);
  const peakCross = await peakKiB(server.pid);
  const cross = await appPage.evaluate(() => uploadPicked());
  const crossName = 'отпуск 2026-1.bin';
  check(cross.status === 201 && show(cross.json) === show([crossName]),
    `from ${ALLOWED}, the 100 MiB file by fetch and FormData: 201 and ${JSON.stringify([crossName])}`, show(cross));
  const grownCross = (await peakKiB(server.pid)) - peakCross;
  const crossPath = path.join(server.dir, 'uploads', crossName);
  const crossStat = await fs.stat(crossPath).catch(() => null);
  check(crossStat !== null && crossStat.size === BIG && (await sha256(crossPath)) === hash && grownCross <= 1024,
    'saved byte for byte, the peak resident memory again within 1 MiB', `${crossStat ? crossStat.size : 'no file'}, ${grownCross} KiB`);
  await leaveMidUpload(context, server, file);
  await fs.rm(file, { force: true });
  await fs.rm(small, { force: true });
  return page;
}

// The same file sent again, and the tab closed while it is on its way (the
// upload held to 4 MiB/s, so that it is): the part already written goes,
// and the program serves on.
async function leaveMidUpload(context, server, file) {
  const uploads = path.join(server.dir, 'uploads');
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  await page.goto(`${server.base}/upload`, { waitUntil: 'load' });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 });
  await page.locator('form input[type=file]').setInputFiles(file);
  const before = new Set(await fs.readdir(uploads));
  page.locator('form button, form input[type=submit]').first().click().catch(() => {});
  let partial = null;
  for (const deadline = Date.now() + STEP_MS; partial === null && Date.now() < deadline; await sleep(20)) {
    for (const name of await fs.readdir(uploads)) {
      const st = before.has(name) ? null : await fs.stat(path.join(uploads, name)).catch(() => null);
      if (st && st.size >= 1024 * 1024) partial = { name, size: st.size };
    }
  }
  await page.close();
  let left = partial === null ? [] : [partial.name];
  for (const deadline = Date.now() + STEP_MS; left.length > 0 && Date.now() < deadline; await sleep(50)) {
    left = (await fs.readdir(uploads)).filter((name) => !before.has(name));
  }
  check(partial !== null && partial.size < BIG && left.length === 0,
    'a tab closed mid-upload leaves no part of its file in uploads/', show({ partial, left }));
  const res = await fetch(`${server.base}/items`).catch((e) => ({ status: String(e) }));
  check(res.status === 200, 'and the program serves on', String(res.status));
}

// ---- The chat between two pages ----

async function chat(appPage, samePage, server) {
  log('items: the chat');
  const url = `ws://127.0.0.1:${server.port}/chat`;
  // The upload page has no chat of its own; the test's script stands in.
  await samePage.goto(`${server.base}/upload`, { waitUntil: 'load' });
  await samePage.addScriptTag({ content: CHAT_SCRIPT });
  const opened = await Promise.all([appPage, samePage].map((p) => p.evaluate(
    (u) => Promise.race([chatOpen(u), new Promise((r) => setTimeout(() => r('timed out'), 10_000))]), url)));
  check(show(opened) === show(['open', 'open']), `the page from ${ALLOWED} and the program's own page open ${url}`, show(opened));
  const lines = [['from the front-end: привет ✓', appPage], ['from the upload page', samePage]];
  for (const [text, from] of lines) await from.evaluate((t) => window.chat.ws.send(t), text);
  const both = lines.map(([t]) => t);
  const heard = await Promise.all([appPage, samePage].map((p) => p.waitForFunction(
    (n) => window.chat.said.length >= n, both.length, { timeout: STEP_MS }).then(() => p.evaluate(() => window.chat.said), () => null)));
  check(heard.every((h) => h !== null && h.length === 2 && both.every((t) => h.includes(t))),
    'each message reaches both pages, the sender too', show(heard));
  const shown = await appPage.locator('#chat li').allTextContents();
  check(both.every((t) => shown.includes(t)), 'the front-end shows them', show(shown));
}

async function main() {
  const [binary, shotDir] = process.argv.slice(2);
  if (!binary) {
    log('usage: node items.mjs ITEMS_BINARY [SCREENSHOT_DIR]');
    await finish(2);
  }
  if (shotDir) await fs.mkdir(shotDir, { recursive: true });
  const server = await startItems(path.resolve(binary));
  try {
    if (!check(server.up, 'items accepts connections', server.output())) return;
    const browser = await launchChromium({ headless: true, timeout: 20_000 });
    setBrowser(browser);
    // A front-end on localhost reaching the API on loopback is what the
    // browser's local network prompt would be answered yes for.
    const context = await browser.newContext({ permissions: ['local-network-access'] });
    const appPage = await api(context, server);
    await strangers(context, server);
    const uploadPage = await bigUpload(context, server, shotDir, appPage);
    await chat(appPage, uploadPage, server);

    log('items: the stop');
    const code = await server.stop();
    check(code === 0, 'SIGTERM: the program exits 0', String(code) + server.output());
    const closed = await Promise.all([appPage, uploadPage].map((p) => p.waitForFunction(() => window.chat.closed !== null, null,
      { timeout: STEP_MS }).then(() => p.evaluate(() => window.chat.closed), () => null)));
    check(closed.every((c) => c === 1001), 'both chat pages see the close with 1001', show(closed));
  } catch (e) {
    check(false, 'the run went through', String(e && e.stack ? e.stack : e));
  } finally {
    await server.stop();
    await server.remove();
  }
}

await main();
await finish(0);
