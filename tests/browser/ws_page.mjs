// Headless Chromium on the ws_echo example's page: the page's two sockets
// open, ticks arrive, and a text and a 1 MiB binary message come back
// whole through /echo.
//
// Usage: node ws_page.mjs BASE_URL   (http://127.0.0.1:PORT or https://...;
// the certificate is not checked)
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import { checkRun, launchChromium } from './checks.mjs';

const WHOLE_RUN_MS = 90_000;
const STEP_MS = 30_000;
const base = process.argv[2];

const { check, finish, setBrowser } = checkRun(WHOLE_RUN_MS);

async function main() {
  const browser = await launchChromium();
  setBrowser(browser);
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
    await finish(0);
}

main().catch((err) => {
  check(false, 'the run', String(err && err.stack ? err.stack : err));
  finish(1);
});
