// Opens protected pages in headless Chromium with HTTP credentials, for the
// Digest authentication tests (digest_test.cc).
//
// Usage: node digest_browser.mjs USER PASSWORD URL...
//   Prints "STATUS <code> <url>" and the page text for each URL, in one
//   browser context, so later pages may reuse what the first one learned.
//   Exits 0 when the browser ran, whatever the statuses; 1 otherwise.
import { launchChromium } from '../browser/checks.mjs';

const WHOLE_RUN_MS = 40_000;
const PAGE_MS = 10_000;

const [user, password, ...urls] = process.argv.slice(2);
let browser = null;
const timer = setTimeout(async () => {
  process.stdout.write('TIMEOUT\n');
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}, WHOLE_RUN_MS);

try {
  browser = await launchChromium();
  const context = await browser.newContext({ httpCredentials: { username: user, password } });
  const page = await context.newPage();
  for (const url of urls) {
    const response = await page.goto(url, { timeout: PAGE_MS });
    const text = await page.evaluate(() => document.body ? document.body.innerText : '');
    process.stdout.write(`STATUS ${response ? response.status() : 0} ${url}\n${text}\n`);
  }
  await browser.close();
  clearTimeout(timer);
} catch (err) {
  process.stdout.write(`ERROR ${err.message}\n`);
  if (browser) await browser.close().catch(() => {});
  clearTimeout(timer);
  process.exit(1);
}
