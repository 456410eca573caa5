// Headless Chromium over TLS, on a folder that the tornel command serves
// with a certificate: the calculator's two page files, a listing and a
// click through it, a Digest-protected file, a CGI script and a file of
// several MiB fetched by the page.
//
// Usage: node tls_pages.mjs BASE_URL USER PASSWORD BIG_SIZE
//   The folder holds products.html and quantity.html (the calculator's),
//   docs/note.txt ("a note"), private/secret.txt ("secret text") protected
//   for USER with PASSWORD, hello.cgi (prints "hello from cgi") and big.bin,
//   BIG_SIZE bytes where byte i is (i * 31 + (i >>> 10)) & 255.
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import { checkRun, launchChromium } from './checks.mjs';

const WHOLE_RUN_MS = 60_000;
const STEP_MS = 15_000;

const [base, user, password, bigSizeText] = process.argv.slice(2);
const bigSize = Number(bigSizeText);

const { check, finish, setBrowser } = checkRun(WHOLE_RUN_MS);

async function visit(page, path) {
  const response = await page.goto(base + path, { waitUntil: 'load', timeout: STEP_MS });
  const security = response ? await response.securityDetails() : null;
  check(response !== null && response.status() === 200, `${path} answers 200`, response ? `status ${response.status()}` : 'no response');
  check(security !== null && /^TLS /.test(security.protocol ?? ''), `${path} came over TLS`,
        JSON.stringify(security));
  return response;
}

async function main() {
  const browser = await launchChromium();
  setBrowser(browser);
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    httpCredentials: { username: user, password },
  });
  const page = await context.newPage();

  await visit(page, '/products.html');
  const title = await page.title();
  check(title.startsWith('Калькулятор калорий'), 'the product page has its title', JSON.stringify(title));
  const items = await page.locator('a[href^="quantity?"]').count();
  check(items > 10, 'the product page lists its items, so its whole body arrived', `${items} item links`);

  await visit(page, '/quantity.html');
  check((await page.title()) === 'Количество: Калькулятор калорий', 'the quantity page has its title',
        JSON.stringify(await page.title()));

  await visit(page, '/docs/');
  const link = page.locator('a', { hasText: 'note.txt' });
  check((await link.count()) === 1, 'the listing links to note.txt');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/docs/note.txt', { waitUntil: 'load', timeout: STEP_MS }),
    link.first().click({ timeout: STEP_MS }),
  ]);
  check((await page.locator('body').innerText()).trim() === 'a note', 'the link of the listing opens the file');

  await visit(page, '/private/secret.txt');
  check((await page.locator('body').innerText()).trim() === 'secret text', 'the protected file after Digest');

  await visit(page, '/hello.cgi');
  check((await page.locator('body').innerText()).includes('hello from cgi'), 'the CGI script output');

  const got = await page.evaluate(async (size) => {
    const r = await fetch('/big.bin');
    const bytes = new Uint8Array(await r.arrayBuffer());
    let firstBad = -1;
    for (let i = 0; i < bytes.length && firstBad < 0; i++) {
      if (bytes[i] !== ((i * 31 + (i >>> 10)) & 255)) firstBad = i;
    }
    return { status: r.status, length: bytes.length, firstBad, size };
  }, bigSize);
  check(got.status === 200 && got.length === bigSize && got.firstBad === -1, 'the page fetched big.bin intact',
        JSON.stringify(got));
}

try {
  await main();
} catch (e) {
  check(false, 'the run went through', String(e && e.stack ? e.stack : e));
}
await finish(0);
