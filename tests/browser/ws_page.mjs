// Headless Chromium on the ws_echo example's page: the page's two sockets
// open, ticks arrive, and a text and a 1 MiB binary message come back
// whole through /echo.
//
// Usage: node ws_page.mjs BASE_URL   (http://127.0.0.1:PORT or https://...;
// the certificate is not checked)
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const WHOLE_RUN_MS = 90_000;
const STEP_MS = 30_000;
const base = process.argv[2];

let passed = 0;
let failed = 0;
let browser = null;

function log(line) {
  process.stdout.write(`${line}\n`);
}

function check(ok, what, detail = '') {
  if (ok) {
    passed++;
    log(`ok   - ${what}`);
  } else {
    failed++;
    log(`FAIL - ${what}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

async function finish(code) {
  if (browser) await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
  log(`${passed} passed, ${failed} failed`);
  process.exit(code !== 0 || failed > 0 ? 1 : 0);
}

const watchdog = setTimeout(() => {
  check(false, `the run finishes within ${WHOLE_RUN_MS / 1000} s`);
  finish(1);
}, WHOLE_RUN_MS);

async function main() {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const response = await page.goto(base + '/', { waitUntil: 'load', timeout: STEP_MS });
  check(response !== null && response.status() === 200, 'the page answers 200');

  const text = 'Hello from Chromium ✓';
  const back = await page.evaluate((t) => window.echoMessage(t), text);
  check(back === text, 'a text message comes back', JSON.stringify(back));

  const same = await page.evaluate(async () => {
    const size = 1024 * 1024;
    const sent = new Uint8Array(size);
    for (let i = 0; i < size; i++) sent[i] = (i * 31 + (i >>> 10)) & 255;
    const got = new Uint8Array(await window.echoMessage(sent.buffer));
    if (got.length !== size) return `length ${got.length}`;
    for (let i = 0; i < size; i++) if (got[i] !== sent[i]) return `byte ${i}`;
    return 'same';
  });
  check(same === 'same', 'a 1 MiB binary message comes back whole', same);

  // Waits for the tick to count to 2: no time is asserted, only that it comes.
  await page.waitForFunction(() => Number(document.getElementById('ticks').textContent) >= 2, null,
                             { timeout: STEP_MS });
  check(true, 'ticks arrive and count up');

  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('log').textContent.includes('ticks: closed 1000'), null,
                             { timeout: STEP_MS });
  check(true, 'the stop button has the server close /ticks with 1000');
  const logText = await page.locator('#log').textContent();
  check(logText.includes('echo: open') && !logText.includes('echo: closed'), 'the echo socket stayed open', logText);
  clearTimeout(watchdog);
  await finish(0);
}

main().catch((err) => {
  check(false, 'the run', String(err && err.stack ? err.stack : err));
  finish(1);
});
