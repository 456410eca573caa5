// What the browser and client scripts share: their "ok" / "FAIL" lines and
// the closing "N passed, M failed" line that the end-to-end tests read, a
// watchdog that ends a run that hangs, and the launch of headless Chromium.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// The browser: $CHROMIUM when set, else the first chromium on PATH (users'
// browsers need not be Debian's).
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return '/usr/bin/chromium';
}

// Headless, and quiet on the network: without the background-networking
// flags Chromium tries hosts that a closed machine refuses. Chromium will
// not start as root with its sandbox (Playwright turns it off itself too).
export function launchChromium(options = {}) {
  const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: chromiumPath(),
    ...options,
    args: [...(asRoot ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A run of checks. finish(code) closes the browser given to setBrowser (if
// any), prints the count and exits: 0 only when code is 0 and every check
// passed. A run still going after wholeRunMs fails and finishes.
export function checkRun(wholeRunMs) {
  let passed = 0;
  let failed = 0;
  let browser = null;
  const log = (line) => process.stdout.write(`${line}\n`);
  const check = (ok, what, detail = '') => {
    if (ok) {
      passed++;
      log(`ok   - ${what}`);
    } else {
      failed++;
      log(`FAIL - ${what}${detail ? `: ${detail}` : ''}`);
    }
    return ok;
  };
  const finish = async (code = 0) => {
    clearTimeout(watchdog);
    if (browser) await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, 5000))]);
    log(`${passed} passed, ${failed} failed`);
    process.exit(code !== 0 || failed > 0 ? 1 : 0);
  };
  const watchdog = setTimeout(() => {
    check(false, `the run finishes within ${wholeRunMs / 1000} s`);
    finish(1);
  }, wholeRunMs);
  return { log, check, finish, setBrowser: (b) => { browser = b; } };
}
