// Walks the calculator the way a person does, in headless Chromium:
// home page -> product list -> one item -> one quantity -> product list,
// twice, checking after every step where the browser landed and, on every
// product list, that the running sum matches the arithmetic.
//
// Usage: node walk.mjs KALMTR_BINARY SITE_DIR
//   SITE_DIR holds products.html and quantity.html; they are copied into a
//   fresh temporary folder that becomes the program's working directory.
//   SCREENSHOT=path saves a picture of the last product list.
//
// The last line is "N passed, M failed"; the exit code is 0 only when
// every check passed.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const WHOLE_RUN_MS = 60_000;
const PORT_WAIT_MS = 10_000;
const STEP_MS = 10_000;
const HOME_TITLE = 'Калькулятор калорий';

// The grid on the quantity page: 1..99, then 100..990 in steps of ten.
const GRID = [];
for (let q = 1; q <= 99; q++) GRID.push(q);
for (let q = 100; q <= 990; q += 10) GRID.push(q);

// Quantities tried per round, best first. The first round stays in the
// small block, the second goes to the large one; for each round the walk
// picks an item whose value times the quantity is not a multiple of 100,
// so that the truncating division shows in the sum.
const ROUND_QUANTITIES = [
  [37, 13, 7, 99, 3, 1],
  [150, 270, 330, 990, 110, 100],
];

let passed = 0;
let failed = 0;
let child = null;
let childOutput = '';
let browser = null;
let workDir = null;
let finishing = null;

function log(line) {
  process.stdout.write(`${line}\n`);
}

function check(ok, what, detail = '') {
  // Once the walk is being wound up (time-out, signal), whatever the
  // interrupted steps still report is a consequence, not a finding.
  if (finishing) return ok;
  if (ok) {
    passed++;
    log(`ok   - ${what}`);
  } else {
    failed++;
    log(`FAIL - ${what}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The sum in 32-bit signed integers, as the products page computes it:
// the product first, then the division truncating toward zero.
function nextSum(sum, value, quantity) {
  return (sum + Math.trunc(Math.imul(value, quantity) / 100)) | 0;
}

async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

function childAlive() {
  return child !== null && child.exitCode === null && child.signalCode === null;
}

async function waitForPort(port, limitMs) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (!childAlive()) return false;
    const ok = await new Promise((resolve) => {
      const sock = net.connect({ host: '127.0.0.1', port });
      const done = (result) => {
        sock.destroy();
        resolve(result);
      };
      sock.setTimeout(500, () => done(false));
      sock.once('connect', () => done(true));
      sock.once('error', () => done(false));
    });
    if (ok) return true;
    await sleep(100);
  }
  return false;
}

async function cleanup() {
  if (browser) {
    await Promise.race([browser.close().catch(() => {}), sleep(5000)]);
  }
  if (childAlive()) {
    child.kill('SIGTERM');
    await Promise.race([once(child, 'exit'), sleep(2000)]);
    if (childAlive()) child.kill('SIGKILL');
  }
  if (workDir) await fs.rm(workDir, { recursive: true, force: true }).catch(() => {});
}

// Reached from the normal end, the watchdog or a signal, possibly more than
// once; the first caller does the work and everyone waits for it.
function finish(code) {
  if (!finishing) finishing = windUp(code);
  return finishing;
}

async function windUp(code) {
  await cleanup();
  if (failed > 0 && childOutput) {
    log('kalmtr printed:');
    for (const line of childOutput.split(/\r?\n/).slice(-20)) {
      if (line) log(`  | ${line}`);
    }
  }
  log(`${passed} passed, ${failed} failed`);
  process.exit(code !== 0 || failed > 0 ? 1 : 0);
}

// Last resort: a walk that is still running after a minute has hung somewhere.
const watchdog = setTimeout(() => {
  check(false, `the walk finishes within ${WHOLE_RUN_MS / 1000} s`);
  finish(1);
}, WHOLE_RUN_MS);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    check(false, `the walk was interrupted by ${sig}`);
    finish(1);
  });
}
process.on('exit', () => {
  if (childAlive()) child.kill('SIGKILL');
});

function urlOf(page) {
  return new URL(page.url());
}

async function clickAndWait(page, selector, pathname) {
  await Promise.all([
    page.waitForURL((u) => u.pathname === pathname, { waitUntil: 'load', timeout: STEP_MS }),
    page.locator(selector).first().click({ timeout: STEP_MS }),
  ]);
}

async function readSum(page) {
  const el = page.locator('#sum');
  const n = await el.count();
  if (n === 0) return { error: 'the page has no element with id="sum"' };
  const text = (await el.first().textContent()) ?? '';
  const m = /-?\d+/.exec(text);
  if (!m) return { error: `no integer in #sum text ${JSON.stringify(text)}` };
  return { value: Number(m[0]), text };
}

async function checkSum(page, expected, what) {
  const got = await readSum(page);
  if (got.error) return check(false, what, got.error);
  return check(got.value === expected, what, `page shows ${JSON.stringify(got.text.trim())}, expected ${expected}`);
}

async function itemLinks(page) {
  const hrefs = await page
    .locator('a[href^="quantity?"]:visible')
    .evaluateAll((els) => els.map((a) => a.getAttribute('href')));
  const items = [];
  for (const href of hrefs) {
    const params = new URLSearchParams(href.slice(href.indexOf('?') + 1));
    const v = params.get('enerval');
    if (v !== null && /^\s*-?\d+/.test(v)) {
      items.push({ href, value: parseInt(v, 10), enersum: params.get('enersum') });
    }
  }
  return items;
}

function choose(items, used, quantities) {
  const fresh = items.filter((it) => !used.has(it.href));
  const pool = fresh.length > 0 ? fresh : items;
  for (const q of quantities) {
    for (const it of pool) {
      if (Math.imul(it.value, q) % 100 !== 0) return { item: it, quantity: q };
    }
  }
  return { item: pool[0], quantity: quantities[0] };
}

async function walk(binary, siteDir) {
  workDir = await fs.mkdtemp(path.join(os.tmpdir(), 'kalmtr-walk-'));
  for (const name of ['products.html', 'quantity.html']) {
    await fs.copyFile(path.join(siteDir, name), path.join(workDir, name));
  }
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  log(`walk: starting ${binary} ${port} in ${workDir}`);

  // BROWSER=true: the program's own browser launch runs `true URL` and
  // opens nothing; the walk brings its own browser.
  child = spawn(binary, [String(port)], {
    cwd: workDir,
    env: { ...process.env, BROWSER: 'true' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => { childOutput += d.toString('latin1'); });
  child.stderr.on('data', (d) => { childOutput += d.toString('latin1'); });
  child.on('error', (err) => { childOutput += `spawn failed: ${err.message}\n`; });

  const up = await waitForPort(port, PORT_WAIT_MS);
  if (!check(up, `kalmtr accepts connections on port ${port} within ${PORT_WAIT_MS / 1000} s`,
    childAlive() ? 'port never opened' : `process ended (exit ${child.exitCode}, signal ${child.signalCode})`)) {
    return;
  }

  log(`walk: launching ${CHROMIUM} headless`);
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 20_000,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(STEP_MS);

  // Home page.
  log(`walk: open ${base}/`);
  await page.goto(`${base}/`, { waitUntil: 'load' });
  check(urlOf(page).href === `${base}/`, 'home page URL', page.url());
  const title = await page.title();
  check(title.includes(HOME_TITLE), `home page title contains "${HOME_TITLE}"`, JSON.stringify(title));
  const startLinks = await page.locator('a[href="/products"]').count();
  if (!check(startLinks > 0, 'home page links to /products', 'no <a href="/products">')) return;

  // First product list: nothing counted yet.
  log('walk: click the link to /products');
  await clickAndWait(page, 'a[href="/products"]', '/products');
  check(urlOf(page).href === `${base}/products`, 'product list URL after the home link', page.url());
  let sum = 0;
  await checkSum(page, sum, 'product list starts at sum 0');

  const used = new Set();
  for (let round = 0; round < ROUND_QUANTITIES.length; round++) {
    const r = round + 1;
    const items = await itemLinks(page);
    if (!check(items.length >= 2, `round ${r}: product list offers items linking to quantity`,
      `found ${items.length} links with href="quantity?...enerval=N"`)) return;
    const { item, quantity } = choose(items, used, ROUND_QUANTITIES[round]);
    used.add(item.href);
    check(item.enersum !== null && parseInt(item.enersum, 10) === sum,
      `round ${r}: item link carries enersum=${sum}`, item.href);

    // Item -> quantity grid.
    log(`walk: round ${r}: click item ${item.href} (enerval ${item.value})`);
    const beforeItem = page.url();
    await clickAndWait(page, `a[href=${JSON.stringify(item.href)}]`, '/quantity');
    const wantQuantityUrl = new URL(item.href, beforeItem).href;
    check(page.url() === wantQuantityUrl, `round ${r}: quantity page URL`,
      `at ${page.url()}, expected ${wantQuantityUrl}`);

    const qparams = urlOf(page).searchParams;
    const es = qparams.get('enersum');
    const ev = qparams.get('enerval');
    const grid = await page
      .locator('a[href^="products?"]')
      .evaluateAll((els) => els.map((a) => [a.getAttribute('href'), a.textContent.trim()]));
    const shown = [];
    for (const [href, text] of grid) {
      const m = /^products\?enersum=([^&]*)&enerval=([^&]*)&quantity=(\d+)$/.exec(href);
      if (m && m[1] === es && m[2] === ev && m[3] === text) shown.push(Number(m[3]));
    }
    const firstDiff = GRID.findIndex((q, i) => shown[i] !== q);
    check(shown.length === GRID.length && firstDiff === -1,
      `round ${r}: quantity grid has the ${GRID.length} links 1..99, 100..990 carrying enersum=${es}, enerval=${ev}`,
      `found ${shown.length} grid links; first difference at position ${firstDiff}: ${shown[firstDiff]} where ${GRID[firstDiff]} was expected`);

    // Quantity -> product list with the new sum.
    const qhref = `products?enersum=${es}&enerval=${ev}&quantity=${quantity}`;
    log(`walk: round ${r}: click quantity ${quantity} (${qhref})`);
    const beforeQuantity = page.url();
    await clickAndWait(page, `a[href=${JSON.stringify(qhref)}]`, '/products');
    const wantProductsUrl = new URL(qhref, beforeQuantity).href;
    check(page.url() === wantProductsUrl, `round ${r}: product list URL after the quantity`,
      `at ${page.url()}, expected ${wantProductsUrl}`);

    const expected = nextSum(sum, item.value, quantity);
    await checkSum(page, expected,
      `round ${r}: sum ${sum} + ${item.value} * ${quantity} / 100 = ${expected}`);
    sum = expected;
  }

  if (process.env.SCREENSHOT) {
    await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });
    const st = await fs.stat(process.env.SCREENSHOT).catch(() => null);
    check(st !== null && st.size > 0, `screenshot of the last product list saved to ${process.env.SCREENSHOT}`);
  }
}

async function main() {
  const [binary, siteDir] = process.argv.slice(2);
  if (!binary || !siteDir) {
    log('usage: node walk.mjs KALMTR_BINARY SITE_DIR');
    process.exit(2);
  }
  let code = 0;
  try {
    await walk(path.resolve(binary), path.resolve(siteDir));
  } catch (err) {
    check(false, 'the walk ran to its end', (err && err.message ? err.message : String(err)).split('\n')[0]);
    code = 1;
  }
  clearTimeout(watchdog);
  await finish(code);
}

main();
