// Walks the calculator the way a person does, in headless Chromium: home
// page, product list, search, one item, its quantity, back to the list, and
// the day's journal and goal that the pages keep in the browser. After every
// step it checks where the browser landed and that the running sum matches
// the arithmetic; it also walks once with JavaScript off, looks at a phone-
// sized window and saves pictures of the three pages.
//
// Usage: node walk.mjs KALMTR_BINARY SITE_DIR [SCREENSHOT_DIR]
//   SITE_DIR holds products.html and quantity.html; they are copied into a
//   fresh temporary folder that becomes the program's working directory.
//   SCREENSHOT_DIR, when given, receives home/products/quantity pictures at
//   desktop and phone sizes.
//
// The last line is "N passed, M failed"; the exit code is 0 only when
// every check passed.

import fs from 'node:fs/promises';
import path from 'node:path';
import { chromiumPath, launchChromium } from './checks.mjs';
import { startKalmtr } from './kalmtr.mjs';

const WHOLE_RUN_MS = 150_000;
const PORT_WAIT_MS = 10_000;
const STEP_MS = 10_000;
const HOME_TITLE = 'Калькулятор калорий';

// The grid on the quantity page: 1..99, then 100..990 in steps of ten.
const GRID = [];
for (let q = 1; q <= 99; q++) GRID.push(q);
for (let q = 100; q <= 990; q += 10) GRID.push(q);

let passed = 0;
let failed = 0;
let server = null;
let browser = null;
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

async function cleanup() {
  if (browser) {
    await Promise.race([browser.close().catch(() => {}), sleep(5000)]);
  }
  if (server) await server.stop();
}

// Reached from the normal end, the watchdog or a signal, possibly more than
// once; the first caller does the work and everyone waits for it.
function finish(code) {
  if (!finishing) finishing = windUp(code);
  return finishing;
}

async function windUp(code) {
  await cleanup();
  if (failed > 0 && server && server.output()) {
    log('kalmtr printed:');
    for (const line of server.output().split(/\r?\n/).slice(-20)) {
      if (line) log(`  | ${line}`);
    }
  }
  log(`${passed} passed, ${failed} failed`);
  process.exit(code !== 0 || failed > 0 ? 1 : 0);
}

// Last resort: a walk that is still running after this long has hung somewhere.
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

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

// The grid link the server writes, followed by what the quantity page adds
// for the journal: the product's name (when it has one) and the choice mark.
const GRID_HREF = /^products\?enersum=([^&]*)&enerval=([^&]*)&quantity=(\d+)(?:&name=([^&]*))?&entry=([^&]+)$/;

// The product links on the list, as the browser sees them after the page's
// own script added the names.
async function itemLinks(page) {
  const found = await page
    .locator('section a[href^="quantity?"]:visible')
    .evaluateAll((els) => els.map((a) => [a.getAttribute('href'), a.firstChild ? a.firstChild.nodeValue : '']));
  return found.map(([href, text]) => {
    const params = new URLSearchParams(href.slice(href.indexOf('?') + 1));
    return {
      href,
      label: (text || '').trim(),
      value: parseInt(params.get('enerval'), 10),
      enersum: params.get('enersum'),
      name: params.get('name'),
    };
  });
}

// The journal as shown: newest first.
async function readJournal(page) {
  return page.locator('#journal li').evaluateAll((lis) => lis.map((li) => ({
    time: li.querySelector('time')?.textContent ?? '',
    name: li.querySelector('.what')?.firstChild?.nodeValue ?? '',
    grams: li.querySelector('.g')?.textContent ?? '',
    kcal: li.querySelector('.k')?.textContent ?? '',
  })));
}

async function differsShown(page) {
  return page.locator('#differs').isVisible();
}

// Every product link on the list carries the sum the page shows.
async function checkLinksCarry(page, sum, what) {
  const items = await page
    .locator('section a[href^="quantity?"]')
    .evaluateAll((els) => els.map((a) => new URLSearchParams(a.getAttribute('href').split('?')[1]).get('enersum')));
  const wrong = items.filter((e) => e !== String(sum));
  check(items.length > 0 && wrong.length === 0, what,
    `${items.length} links, ${wrong.length} carry another sum (first: ${wrong[0]})`);
}

async function noSideways(page, what) {
  const m = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  check(m.scroll <= m.client, what, `page is ${m.scroll} px wide in a ${m.client} px window`);
}

async function shot(page, dir, name) {
  if (!dir) return;
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: false });
  const st = await fs.stat(file).catch(() => null);
  check(st !== null && st.size > 0, `screenshot ${file}`);
}

// Search, choose the product whose name is `label`, check the quantity page,
// click `grams`, and check the sum and the journal's newest entry.
async function addProduct(page, state, search, label, grams) {
  const step = `${label}, ${grams} g`;
  log(`walk: search "${search}", choose ${step}`);
  await page.locator('#q').fill(search);
  const items = await itemLinks(page);
  const item = items.find((it) => it.label === label);
  if (!check(item !== undefined, `${step}: the search "${search}" shows "${label}"`,
    `shown: ${items.map((it) => it.label).slice(0, 8).join(' | ')}`)) {
    throw new Error(`no item ${label}`);
  }
  check(item.name === label && item.enersum === String(state.sum),
    `${step}: the item link carries the name and enersum=${state.sum}`, item.href);

  await clickAndWait(page, `section a[href=${JSON.stringify(item.href)}]`, '/quantity');
  const qp = urlOf(page).searchParams;
  check(qp.get('name') === label && qp.get('enerval') === String(item.value),
    `${step}: the quantity page's address carries the name and the value`, page.url());
  const chosen = ((await page.locator('.chosen').textContent()) ?? '').replace(/\s+/g, ' ').trim();
  check(chosen === `Выбранный продукт: ${label}, ${item.value} ккал на 100 г`,
    `${step}: the quantity page names the product`, JSON.stringify(chosen));

  // The grid: the server's 189 links, each carried on with name and mark.
  const es = qp.get('enersum');
  const ev = qp.get('enerval');
  const grid = await page
    .locator('#grid a')
    .evaluateAll((els) => els.map((a) => [a.getAttribute('href'), a.textContent.trim()]));
  const shown = [];
  const marks = new Set();
  for (const [href, text] of grid) {
    const m = GRID_HREF.exec(href);
    if (m && m[1] === es && m[2] === ev && m[3] === text && decodeURIComponent(m[4] ?? '') === label) {
      shown.push(Number(m[3]));
      marks.add(m[5]);
    }
  }
  const firstDiff = GRID.findIndex((q, i) => shown[i] !== q);
  check(shown.length === GRID.length && firstDiff === -1 && marks.size === GRID.length,
    `${step}: the grid has the ${GRID.length} links 1..99, 100..990 with enersum=${es}, enerval=${ev}, the name and a mark each`,
    `${shown.length} matching links, ${marks.size} distinct marks; first difference at ${firstDiff}`);

  await clickAndWait(page, `#grid a:text-is("${grams}")`, '/products');
  const expected = nextSum(state.sum, item.value, grams);
  const added = expected - state.sum;
  await checkSum(page, expected, `${step}: sum ${state.sum} + ${item.value} * ${grams} / 100 = ${expected}`);
  const journal = await readJournal(page);
  const top = journal[0] ?? {};
  check(journal.length === state.entries + 1 && top.name === label && top.grams === `${grams} г` &&
    top.kcal === `${added} ккал` && /^\d\d:\d\d$/.test(top.time),
    `${step}: the journal's newest entry is the product with time, grams and ${added} kcal`,
    JSON.stringify(journal.slice(0, 2)));
  check(!(await differsShown(page)), `${step}: journal and address agree`);
  state.sum = expected;
  state.entries += 1;
  return added;
}

async function walk(binary, siteDir, shotDir) {
  if (shotDir) await fs.mkdir(shotDir, { recursive: true });
  log(`walk: starting ${binary}`);
  server = await startKalmtr(binary, siteDir, ['products.html', 'quantity.html'], PORT_WAIT_MS);
  const { base } = server;
  if (!check(server.up, `kalmtr accepts connections within ${PORT_WAIT_MS / 1000} s`, server.output().trim())) return;

  log(`walk: launching ${chromiumPath()} headless`);
  browser = await launchChromium({ headless: true, timeout: 20_000 });
  const context = await browser.newContext({ viewport: DESKTOP });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);

  // Home page.
  log(`walk: open ${base}/`);
  await page.goto(`${base}/`, { waitUntil: 'load' });
  check(urlOf(page).href === `${base}/`, 'home page URL', page.url());
  const title = await page.title();
  check(title.includes(HOME_TITLE), `home page title contains "${HOME_TITLE}"`, JSON.stringify(title));
  const startLinks = await page.locator('a[href="/products"]').count();
  if (!check(startLinks > 0, 'home page links to /products', 'no <a href="/products">')) return;

  // First product list: nothing counted yet, an empty journal, the default goal.
  log('walk: click the link to /products');
  await clickAndWait(page, 'a[href="/products"]', '/products');
  check(urlOf(page).href === `${base}/products`, 'product list URL after the home link', page.url());
  await checkSum(page, 0, 'product list starts at sum 0');
  check(await page.locator('#day').isVisible() && (await readJournal(page)).length === 0 &&
    await page.locator('#jempty').isVisible(), 'the journal is shown, empty');
  check(await page.locator('#goal').inputValue() === '2000', 'the goal is 2000 kcal by default');

  const state = { sum: 0, entries: 0 };
  const buckwheat = await addProduct(page, state, 'гречневая', 'Гречневая крупа (ядрица), сухая', 150);
  check(buckwheat === 519, 'buckwheat 346 kcal/100 g, 150 g adds 519 kcal', String(buckwheat));
  const buckwheatUrl = page.url();
  await checkLinksCarry(page, state.sum, `every product link carries enersum=${state.sum}`);

  log('walk: reload the page the addition landed on');
  await page.reload({ waitUntil: 'load' });
  await checkSum(page, state.sum, 'after a reload the sum is unchanged');
  check((await readJournal(page)).length === 1, 'a reload does not write the addition twice');

  await addProduct(page, state, 'молоко 3,25', 'Молоко 3,25%', 200);
  check(state.sum === 641, 'buckwheat and milk: 519 + 122 = 641', String(state.sum));

  // The Back button to the list before the milk: that address's sum counts,
  // and the journal, which holds the milk, says that they disagree.
  log('walk: Back twice, then Forward twice');
  await page.goBack({ waitUntil: 'load' });
  await page.goBack({ waitUntil: 'load' });
  await checkSum(page, 519, 'Back to the list before the milk shows its sum, 519');
  check(await differsShown(page) && (await readJournal(page)).length === 2,
    'there the journal keeps both entries and says that the address differs');
  await page.goForward({ waitUntil: 'load' });
  await page.goForward({ waitUntil: 'load' });
  await checkSum(page, 641, 'Forward again: 641');
  check(!(await differsShown(page)) && (await readJournal(page)).length === 2,
    'and the journal agrees without writing the milk twice');
  // A value and quantity whose product is not a multiple of 100: the
  // journal holds what the server added, truncated.
  await addProduct(page, state, 'хлеб ржаной', 'Хлеб ржаной', 37);
  const names = (await readJournal(page)).map((e) => e.name);
  check(JSON.stringify(names) === JSON.stringify(['Хлеб ржаной', 'Молоко 3,25%', 'Гречневая крупа (ядрица), сухая']),
    'the journal lists the entries newest first', JSON.stringify(names));
  check(((await page.locator('#jtotal').textContent()) ?? '').includes(`${state.sum} ккал`),
    `the journal's total is ${state.sum} kcal`);

  // Take back the first entry: the sum drops by exactly its kcal.
  log('walk: take back the buckwheat entry');
  await Promise.all([
    page.waitForURL((u) => u.searchParams.get('enersum') === String(state.sum - buckwheat), { waitUntil: 'load' }),
    page.locator('#journal li').last().locator('button').click(),
  ]);
  state.sum -= buckwheat;
  state.entries -= 1;
  await checkSum(page, state.sum, `after taking back 519 kcal the sum is ${state.sum}`);
  await checkLinksCarry(page, state.sum, `every product link carries enersum=${state.sum}`);
  let journal = await readJournal(page);
  check(journal.length === 2 && !journal.some((e) => e.name.startsWith('Гречневая')),
    'the buckwheat entry is gone, the others stay', JSON.stringify(journal.map((e) => e.name)));
  check(!(await differsShown(page)), 'journal and address agree after taking back');

  log('walk: reload');
  await page.reload({ waitUntil: 'load' });
  journal = await readJournal(page);
  check(journal.length === 2 && journal[0].name === 'Хлеб ржаной', 'the journal is kept over a reload',
    JSON.stringify(journal.map((e) => e.name)));
  const key = await page.evaluate(() => {
    const d = new Date();
    const two = (n) => String(n).padStart(2, '0');
    const k = `kalmtr.journal.${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
    return localStorage.getItem(k) !== null ? k : null;
  });
  check(key !== null, 'the journal is stored under the local date');

  // The page the taken-back addition once landed on (a bookmark, say) does
  // not bring the entry back; its sum still holds the 519 kcal, so the
  // journal says that the two disagree.
  log('walk: open the address the buckwheat addition landed on');
  await page.goto(buckwheatUrl, { waitUntil: 'load' });
  journal = await readJournal(page);
  check(journal.length === 2 && await differsShown(page),
    'a taken-back entry stays out of the journal when its address is opened again',
    JSON.stringify(journal.map((e) => e.name)));
  await page.goto(`${base}/products?enersum=${state.sum}`, { waitUntil: 'load' });

  // The goal bar against the default goal, then a goal of the person's own.
  const meterShare = async () => page.evaluate(() =>
    document.getElementById('fill').getBoundingClientRect().width /
    document.getElementById('meter').getBoundingClientRect().width);
  let left = (await page.locator('#left').textContent()) ?? '';
  check(left === `${state.sum} из 2000 ккал, осталось ${2000 - state.sum} ккал`, 'the goal line shows what is left', left);
  let share = await meterShare();
  check(Math.abs(share - state.sum / 2000) < 0.01, `the bar is filled to ${state.sum}/2000`, share.toFixed(3));
  log('walk: set the goal to 100 kcal');
  await page.locator('#goal').fill('100');
  left = (await page.locator('#left').textContent()) ?? '';
  check(left === `${state.sum} из 100 ккал, сверх цели ${state.sum - 100} ккал`, 'over the goal, the line says by how much', left);
  check((await page.locator('#meter').getAttribute('class')) === 'meter over' && Math.abs((await meterShare()) - 1) < 0.01,
    'over the goal the bar is full and marked');
  await page.locator('#goal').fill('1800');
  await page.reload({ waitUntil: 'load' });
  check(await page.locator('#goal').inputValue() === '1800', 'the goal is kept over a reload');
  left = (await page.locator('#left').textContent()) ?? '';
  check(left === `${state.sum} из 1800 ккал, осталось ${1800 - state.sum} ккал`, 'the goal line uses the kept goal', left);

  // An address whose sum the journal does not know: the address counts.
  log('walk: open an old bookmark with another sum');
  await page.goto(`${base}/products?enersum=1000`, { waitUntil: 'load' });
  await checkSum(page, 1000, 'an address that disagrees with the journal keeps its own sum');
  await checkLinksCarry(page, 1000, 'and the product links carry it');
  const differs = (await page.locator('#differs').textContent()) ?? '';
  check(await differsShown(page) && differs.includes('1000 ккал') && differs.includes(`${state.sum} ккал`),
    'the journal says that the address and the journal disagree', differs);
  await clickAndWait(page, '#differs a', '/products');
  await checkSum(page, state.sum, 'the journal\'s link goes on from the journal\'s sum');
  check(!(await differsShown(page)), 'then they agree again');

  // A name from outside with quotes and angle brackets is text, never markup.
  const odd = 'Пирог "Бабушкин" <b>жирный</b> <img src=x onerror="window.__injected=1"> & \'ещё\'';
  log('walk: a product name with quotes and angle brackets');
  await page.goto(`${base}/quantity?enersum=${state.sum}&enerval=100&name=${encodeURIComponent(odd)}`, { waitUntil: 'load' });
  check(((await page.locator('#name').textContent()) ?? '') === `${odd}, `, 'the quantity page shows the odd name as text');
  const injected = await page.evaluate(() => ({
    imgs: document.images.length,
    bold: document.querySelectorAll('.chosen b').length,
    ran: window.__injected !== undefined,
  }));
  check(injected.imgs === 0 && injected.bold === 1 && !injected.ran, 'none of it became markup on the quantity page',
    JSON.stringify(injected));
  await clickAndWait(page, '#grid a:text-is("10")', '/products');
  state.sum += 10;
  state.entries += 1;
  await checkSum(page, state.sum, 'the odd product adds 100 * 10 / 100 = 10');
  journal = await readJournal(page);
  const after = await page.evaluate(() => ({ imgs: document.images.length, ran: window.__injected !== undefined }));
  check(journal[0]?.name === odd && after.imgs === 0 && !after.ran, 'the journal shows the odd name as text',
    JSON.stringify(journal[0]));

  // A quantity typed into the form is written down like a clicked one.
  log('walk: type 45 g of rye bread into the form');
  await page.locator('section a[href*="enerval=259&"]').first().click();
  await page.waitForURL((u) => u.pathname === '/quantity', { waitUntil: 'load' });
  await page.locator('#own').fill('45');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' }),
    page.locator('form.own button').click(),
  ]);
  state.sum += 116;
  await checkSum(page, state.sum, 'the form adds 259 * 45 / 100 = 116');
  journal = await readJournal(page);
  check(journal.length === 4 && journal[0].name === 'Хлеб ржаной' && journal[0].grams === '45 г' &&
    journal[0].kcal === '116 ккал' && !(await differsShown(page)), 'the journal holds the typed quantity',
    JSON.stringify(journal[0]));

  // Pictures, then the same pages in a phone-sized window.
  const quantityUrl = `${base}/quantity?enersum=${state.sum}&enerval=259&name=${encodeURIComponent('Хлеб ржаной')}`;
  const pages = [['home', `${base}/`], ['products', `${base}/products?enersum=${state.sum}`], ['quantity', quantityUrl]];
  for (const [name, url] of pages) {
    await page.goto(url, { waitUntil: 'load' });
    await shot(page, shotDir, `${name}-desktop`);
  }
  log(`walk: phone-sized window ${PHONE.width}x${PHONE.height}`);
  await page.setViewportSize(PHONE);
  for (const [name, url] of pages) {
    await page.goto(url, { waitUntil: 'load' });
    await noSideways(page, `${name} page: no sideways scrolling ${PHONE.width} px wide`);
    await shot(page, shotDir, `${name}-phone`);
  }
  await page.setViewportSize(DESKTOP);

  // A new window on the home page's link goes on with the day's journal.
  log('walk: the home page link with a journal of the day');
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await Promise.all([
    page.waitForURL((u) => u.searchParams.get('enersum') === String(state.sum), { waitUntil: 'load' }),
    page.locator('a[href="/products"]').first().click(),
  ]);
  await checkSum(page, state.sum, 'an address without a sum goes on from the journal');

  // Starting over empties the journal.
  log('walk: Начать заново');
  await clickAndWait(page, 'a.reset', '/products');
  await checkSum(page, 0, 'starting over resets the sum');
  check((await readJournal(page)).length === 0 && !(await differsShown(page)), 'starting over empties the journal');

  // Tomorrow the journal starts empty; today's stays where it is.
  await addProduct(page, { sum: 0, entries: 0 }, 'молоко 3,25', 'Молоко 3,25%', 100);
  const tomorrow = await page.evaluate(() => {
    const d = new Date();
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 9, 0).getTime();
  });
  await page.clock.setFixedTime(tomorrow);
  await page.reload({ waitUntil: 'load' });
  check((await readJournal(page)).length === 0 && await differsShown(page),
    'the next day the journal is empty and says the address\'s 61 kcal are not in it');

  // Without JavaScript the pages work as plain links and the sum.
  log('walk: JavaScript off');
  const plain = await browser.newContext({ viewport: DESKTOP, javaScriptEnabled: false });
  const bare = await plain.newPage();
  bare.setDefaultTimeout(STEP_MS);
  await bare.goto(`${base}/products`, { waitUntil: 'load' });
  await checkSum(bare, 0, 'without JavaScript the list starts at 0');
  check(!(await bare.locator('#day').isVisible()), 'without JavaScript the journal stays hidden');
  const link = bare.locator('section a[href="quantity?enersum=0&enerval=346"]');
  check(await link.count() === 1, 'without JavaScript the item links are as written in the file');
  await clickAndWait(bare, 'section a[href="quantity?enersum=0&enerval=346"]', '/quantity');
  const plainGrid = await bare.locator('#grid a').first().getAttribute('href');
  check(plainGrid === 'products?enersum=0&enerval=346&quantity=1', 'without JavaScript the grid links are the server\'s', plainGrid);
  await clickAndWait(bare, '#grid a:text-is("150")', '/products');
  await checkSum(bare, 519, 'without JavaScript 150 g of buckwheat adds 519');
  await clickAndWait(bare, 'section a[href="quantity?enersum=519&enerval=61"]', '/quantity');
  await bare.locator('#own').fill('25');
  await Promise.all([
    bare.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' }),
    bare.locator('form.own button').click(),
  ]);
  await checkSum(bare, 534, 'without JavaScript the own-quantity form adds 61 * 25 / 100 = 15');
  await plain.close();
}

async function main() {
  const [binary, siteDir, shotDir] = process.argv.slice(2);
  if (!binary || !siteDir) {
    log('usage: node walk.mjs KALMTR_BINARY SITE_DIR [SCREENSHOT_DIR]');
    process.exit(2);
  }
  let code = 0;
  try {
    await walk(path.resolve(binary), path.resolve(siteDir), shotDir ? path.resolve(shotDir) : null);
  } catch (err) {
    check(false, 'the walk ran to its end', (err && err.message ? err.message : String(err)).split('\n')[0]);
    code = 1;
  }
  clearTimeout(watchdog);
  await finish(code);
}

main();
