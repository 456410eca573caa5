// The calculator's history in headless Chromium, as a person keeping a
// journal for some days meets it: a week of additions made through the
// quantity page on faked dates (in Berlin, over the night summer time
// starts), the chart of those days against the goal, a day opened from its
// bar, the journal to a CSV file, the browser cleared and the file read
// back, files that are refused, a browser that refuses to store, records
// written in the shape the product list has always written, the quantity
// page on a touch screen, the pages without JavaScript, and pictures at
// phone and desktop sizes, light and dark.
//
// Usage: node history.mjs KALMTR_BINARY SITE_DIR [SCREENSHOT_DIR]
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import fs from 'node:fs/promises';
import path from 'node:path';
import { checkRun, launchChromium } from './checks.mjs';
import { startKalmtr } from './kalmtr.mjs';

const WHOLE_RUN_MS = 200_000;
const STEP_MS = 10_000;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
const ZONE = 'Europe/Berlin';
const PREFIX = 'kalmtr.journal.';
const HEADER = 'Дата,Время,Продукт,Граммы,ккал';
const BOM = '\uFEFF';

const { log, check, finish, setBrowser } = checkRun(WHOLE_RUN_MS);

// What the week holds: [time, product, kcal per 100 g, grams] per day, each
// added through the quantity page's grid at that (faked) local time.
const TODAY = '2026-04-01';
const WEEK = [
  ['2026-03-26', [['07:40', 'Овсяные хлопья (геркулес), сухие', 379, 80],
    ['13:10', 'Куриная грудка без кожи, запечённая', 165, 200], ['19:30', 'Рис белый варёный', 130, 250]]],
  ['2026-03-27', [['08:00', 'Гречневая крупа (ядрица), сухая', 346, 150], ['08:00', 'Молоко 3,25%', 61, 200],
    ['21:15', 'Шоколад молочный', 535, 300]]],
  // Two equal entries in one minute are two entries.
  ['2026-03-28', [['12:00', 'Хлеб ржаной', 259, 37], ['12:00', 'Хлеб ржаной', 259, 37]]],
  // The night summer time starts: the day has 23 hours.
  ['2026-03-29', [['00:30', 'Пиво', 43, 500], ['23:30', 'Сыр гауда', 356, 60]]],
  // Recorded, and 0 kcal: not the same as a day with nothing.
  ['2026-03-30', [['09:00', 'Кофе чёрный без сахара', 1, 50]]],
  ['2026-03-31', [['10:00', 'Масло сливочное', 717, 300]]],
  // A name with a quote and a comma, and one a spreadsheet would take for a formula.
  [TODAY, [['08:30', 'Пирог "Бабушкин", с вишней', 250, 120], ['09:45', '=HYPERLINK("http://x")', 100, 10]]],
];
const EARLIER = [
  ['2026-02-20', [['18:00', 'Сельдь маринованная', 262, 90]]],
  ['2026-03-20', [['18:05', 'Яйцо варёное вкрутую', 155, 120]]],
];

const kcalOf = (value, grams) => Math.trunc(Math.imul(value, grams) / 100);
const totalOf = (entries) => entries.reduce((t, [, , v, g]) => t + kcalOf(v, g), 0);

// A Berlin wall-clock time as an instant: CET before 02:00 on 29 March 2026, CEST after.
function berlin(day, hm) {
  const summer = `${day}T${hm}` >= '2026-03-29T02:00';
  return new Date(`${day}T${hm}:00${summer ? '+02:00' : '+01:00'}`);
}

function csvField(text) {
  return /[",;\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// The file the journal of `days` should export to, written out here from
// the plan rather than from the page.
function expectedCsv(days) {
  const lines = [HEADER];
  for (const [day, entries] of [...days].sort((a, b) => (a[0] < b[0] ? -1 : 1))) {
    for (const [time, name, value, grams] of entries) {
      const product = /^'*[=+\-@]/.test(name) ? `'${name}` : name;
      lines.push([day, time, csvField(product), grams, kcalOf(value, grams)].join(','));
    }
  }
  return BOM + lines.join('\r\n') + '\r\n';
}

// Windows-1251 as a spreadsheet set to Russian saves CSV (ASCII and Cyrillic only).
function cp1251(text) {
  return Buffer.from([...text].map((ch) => {
    const c = ch.codePointAt(0);
    if (c < 0x80) return c;
    if (c >= 0x410 && c <= 0x44f) return c - 0x410 + 0xc0;
    if (c === 0x451) return 0xb8;
    if (c === 0x401) return 0xa8;
    throw new Error(`no windows-1251 byte for ${ch}`);
  }));
}

async function context(browser, options = {}) {
  const ctx = await browser.newContext({ viewport: DESKTOP, timezoneId: ZONE, locale: 'ru-RU', acceptDownloads: true, ...options });
  const page = await ctx.newPage();
  page.setDefaultTimeout(STEP_MS);
  return { ctx, page };
}

async function atTime(page, day, hm) {
  await page.clock.setFixedTime(berlin(day, hm));
}

// One addition as a person makes it: the quantity page for the product,
// then its grid's link for the grams. Returns the new sum.
async function add(page, base, sum, name, value, grams) {
  await page.goto(`${base}/quantity?enersum=${sum}&enerval=${value}&name=${encodeURIComponent(name)}`, { waitUntil: 'load' });
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' }),
    page.locator(`#grid a:text-is("${grams}")`).click(),
  ]);
  return sum + kcalOf(value, grams);
}

// A bar clicked, and its day shown (the hash's change is handled a moment later).
async function openDay(page, day) {
  await page.locator(`#chart a.daybar[data-day="${day}"]`).click();
  await page.waitForFunction((d) => document.getElementById('day').dataset.day === d, day);
}

async function journalLength(page) {
  return page.locator('#journal li').count();
}

// The chart as drawn: each day's bar with its numbers, the baseline and the goal line.
async function readChart(page) {
  return page.evaluate(() => {
    const bars = [...document.querySelectorAll('#chart a.daybar')].map((a) => {
      const fill = a.querySelector('.fill');
      return {
        day: a.dataset.day,
        total: a.dataset.total,
        over: a.classList.contains('over'),
        height: fill ? Number(fill.dataset.height) : null,
        drawn: fill ? fill.height.baseVal.value : null,
        nothing: a.querySelector('.nothing') !== null,
      };
    });
    const base = document.querySelector('#chart .base');
    const goal = document.querySelector('#chart .goal');
    return {
      bars,
      base: base ? base.y1.baseVal.value - 0.5 : null,
      goalY: goal ? goal.y1.baseVal.value : null,
      goal: goal ? Number(goal.dataset.goal) : null,
      summary: document.getElementById('summary').textContent,
      avg: document.querySelector('#summary .avg')?.textContent ?? null,
    };
  });
}

// Bars of `expected` ([day, total or null]) in order, heights in proportion
// to the totals and the goal line at the goal on the same scale.
function checkChart(chart, expected, goal, what) {
  const got = chart.bars.map((b) => [b.day, b.total === '' ? null : Number(b.total)]);
  check(JSON.stringify(got) === JSON.stringify(expected), `${what}: ${expected.length} bars of the right days and totals`,
    `got ${JSON.stringify(got)}`);
  const scale = (chart.base - chart.goalY) / goal;
  const off = chart.bars.filter((b) => b.total !== '' && Math.abs(b.height - Number(b.total) * scale) > 0.01);
  check(chart.goal === goal && scale > 0 && off.length === 0,
    `${what}: the goal line at ${goal} and every bar's height on the same scale`,
    `goal ${chart.goal}, scale ${scale}, off: ${JSON.stringify(off)}`);
  const marks = chart.bars.filter((b) => b.over !== (b.total !== '' && Number(b.total) > goal));
  const empties = chart.bars.filter((b) => (b.total === '') !== (b.nothing && b.height === null));
  check(marks.length === 0 && empties.length === 0, `${what}: days over the goal marked, days with nothing drawn as empty`,
    JSON.stringify({ marks, empties }));
}

async function storageSnapshot(page) {
  return page.evaluate(() => {
    const out = {};
    for (let i = 0; i < localStorage.length; i++) out[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
    return JSON.stringify(Object.keys(out).sort().map((k) => [k, out[k]]));
  });
}

async function exportFile(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#export').click()]);
  const file = await download.path();
  return { name: download.suggestedFilename(), bytes: await fs.readFile(file) };
}

// Reads a file into the page's import and returns what the page said.
async function importFile(page, name, bytes) {
  await page.evaluate(() => { document.getElementById('said').textContent = ''; });
  await page.locator('#import').setInputFiles({ name, mimeType: 'text/csv', buffer: bytes });
  await page.waitForFunction(() => document.getElementById('said').textContent !== '');
  return (await page.locator('#said').textContent()) ?? '';
}

async function shot(page, dir, name, fullPage = true) {
  if (!dir) return;
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  const st = await fs.stat(file).catch(() => null);
  check(st !== null && st.size > 0, `screenshot ${file}`);
}

async function noSideways(page, what) {
  const m = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth }));
  check(m.scroll <= m.client, what, `page is ${m.scroll} px wide in a ${m.client} px window`);
}

function luminance(rgb) {
  const [r, g, b] = (/rgba?\((\d+), (\d+), (\d+)/.exec(rgb) ?? [0, 0, 0, 0]).slice(1).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// ---- A week, its chart, a day, the file and back ----

async function week(browser, base, shotDir) {
  const { ctx, page } = await context(browser);
  log('history: a week of additions on faked dates');
  for (const [day, entries] of [...EARLIER, ...WEEK]) {
    let sum = 0;
    for (const [time, name, value, grams] of entries) {
      await atTime(page, day, time);
      sum = await add(page, base, sum, name, value, grams);
    }
    const shown = await journalLength(page);
    check(shown === entries.length && !(await page.locator('#differs').isVisible()),
      `${day}: the journal holds the day's ${entries.length} additions`, `${shown} shown`);
  }

  await atTime(page, TODAY, '12:00');
  const todaySum = totalOf(WEEK[6][1]);
  await page.goto(`${base}/products?enersum=${todaySum}`, { waitUntil: 'load' });
  const link = page.locator('#history');
  check(await link.isVisible() && (await link.getAttribute('href')) === `history.html?enersum=${todaySum}`,
    'the product list links to the history, with its sum');
  await Promise.all([page.waitForURL((u) => u.pathname === '/history.html', { waitUntil: 'load' }), link.click()]);

  const weekTotals = WEEK.map(([day, entries]) => [day, totalOf(entries)]);
  let chart = await readChart(page);
  checkChart(chart, weekTotals, 2000, 'the last 7 days');
  const avg = Math.round(weekTotals.reduce((t, [, v]) => t + v, 0) / 7);
  check(chart.avg === String(avg) && chart.summary.includes('за 7 дней с записями') &&
    chart.summary.includes('сверх цели 2000 ккал: 2 дня'), `the summary: an average of ${avg} kcal, 2 days over the goal`,
    JSON.stringify(chart.summary));

  log('history: 30 days');
  await page.getByRole('button', { name: '30 дней' }).click();
  chart = await readChart(page);
  const month = [];
  for (let i = 29; i >= 0; i--) {
    const d = new Date(Date.UTC(2026, 3, 1 - i));
    const day = d.toISOString().slice(0, 10);
    const found = [...EARLIER, ...WEEK].find(([dd]) => dd === day);
    month.push([day, found ? totalOf(found[1]) : null]);
  }
  checkChart(chart, month, 2000, 'the last 30 days');
  const recorded = month.filter(([, t]) => t !== null);
  const avg30 = Math.round(recorded.reduce((t, [, v]) => t + v, 0) / recorded.length);
  check(chart.avg === String(avg30) && chart.summary.includes(`за ${recorded.length} дней с записями из 30`),
    `over 30 days the average counts only the ${recorded.length} days with entries: ${avg30}`, JSON.stringify(chart.summary));
  await page.getByRole('button', { name: '7 дней' }).click();

  // A bar opens its day: the entries newest first, read only for today.
  log('history: open 27 March from its bar');
  await openDay(page, '2026-03-27');
  check(new URL(page.url()).hash === '#2026-03-27' && await page.locator('#day').isVisible(), 'the bar opens its day');
  const rows = async () => page.locator('#day-list li').evaluateAll((lis) => lis.map((li) => [
    li.querySelector('time').textContent, li.querySelector('.what').firstChild.nodeValue,
    li.querySelector('.g').textContent, li.querySelector('.k').textContent, li.querySelector('button') !== null]));
  const want = [...WEEK[1][1]].reverse().map(([t, n, v, g]) => [t, n, `${g} г`, `${kcalOf(v, g)} ккал`, true]);
  let got = await rows();
  check(JSON.stringify(got) === JSON.stringify(want), 'its entries, newest first, each with a way to take it back',
    JSON.stringify(got));
  check((await page.locator('#day-title').textContent()) === 'Пятница, 27 марта 2026 г.' &&
    (await page.locator('#day-total').textContent()) === 'Итого 2246 ккал, сверх цели на 246 ккал',
    'the day is named, with its total against the goal',
    `${await page.locator('#day-title').textContent()} / ${await page.locator('#day-total').textContent()}`);
  await shot(page, shotDir, 'history-desktop');

  log('history: take the milk of 27 March back');
  await page.locator('#day-list li', { hasText: 'Молоко 3,25%' }).locator('button').click();
  got = await rows();
  check(got.length === 2 && !got.some((r) => r[1] === 'Молоко 3,25%'), 'the milk is gone from that day', JSON.stringify(got));
  WEEK[1][1].splice(1, 1);
  chart = await readChart(page);
  check(chart.bars.find((b) => b.day === '2026-03-27')?.total === String(2246 - 122), 'and its bar has 122 kcal less');
  const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), `${PREFIX}2026-03-27`);
  check(stored.entries.length === 2 && stored.gone.length === 1 && !stored.entries.some((e) => e.name === 'Молоко 3,25%'),
    'the day\'s record keeps the other two and remembers the one taken back', JSON.stringify(stored));

  await openDay(page, TODAY);
  got = await rows();
  check(got.length === 2 && got.every((r) => !r[4]) && await page.locator('#day-note').isVisible(),
    'today\'s entries are read only there, with the way to the list', JSON.stringify(got));
  check((await page.locator('#back').getAttribute('href')) === `products?enersum=${todaySum}`,
    'the way back carries the sum');

  // The whole journal to a file, the browser cleared, the file read back.
  log('history: export, clear, import');
  const first = await exportFile(page);
  const expected = expectedCsv([...EARLIER, ...WEEK]);
  check(first.name === `kalmtr-journal-${TODAY}.csv`, 'the file is named after today', first.name);
  check(first.bytes.equals(Buffer.from(expected, 'utf8')), 'the file: UTF-8 with a BOM and a header, days in order, quoted where needed',
    `got:\n${first.bytes.toString('utf8')}\nexpected:\n${expected}`);
  const before = await storageSnapshot(page);

  await page.evaluate(() => localStorage.clear());
  await page.goto(`${base}/history.html?enersum=0`, { waitUntil: 'load' });
  chart = await readChart(page);
  check(chart.bars.length === 7 && chart.bars.every((b) => b.total === '') && chart.summary === 'За эти дни ничего не записано.',
    'a cleared browser has nothing to show', JSON.stringify(chart.summary));

  const count = [...EARLIER, ...WEEK].reduce((n, [, e]) => n + e.length, 0);
  let said = await importFile(page, first.name, first.bytes);
  check(said === `Из файла «${first.name}» добавлено ${count} записей за 9 дней.`, `the import adds all ${count} entries`, said);
  const second = await exportFile(page);
  check(second.bytes.equals(first.bytes), 'exported again, the journal is the same byte for byte',
    second.bytes.toString('utf8'));
  checkChart(await readChart(page), WEEK.map(([day, entries]) => [day, totalOf(entries)]), 2000, 'after the import');
  const shapes = await page.evaluate((prefix) => {
    const bad = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (!k.startsWith(prefix)) continue;
      const j = JSON.parse(localStorage.getItem(k));
      if (!Array.isArray(j.gone)) bad.push(k);
      for (const e of j.entries) {
        if (Object.keys(e).join() !== 'id,time,name,value,grams,kcal' || typeof e.id !== 'string' ||
            !/^\d\d:\d\d$/.test(e.time) || typeof e.name !== 'string' || ![e.value, e.grams, e.kcal].every(Number.isInteger)) bad.push(e);
      }
    }
    return bad;
  }, PREFIX);
  check(shapes.length === 0, 'the imported records have the shape the product list writes', JSON.stringify(shapes));

  said = await importFile(page, first.name, first.bytes);
  check(said === `Все ${count} записей из файла «${first.name}» уже есть в журнале: ничего не добавлено.`,
    'the same file again adds nothing', said);
  check((await exportFile(page)).bytes.equals(first.bytes), 'and the journal still exports the same');

  // What was taken back and what was not in the file before: a file holding
  // one entry more (the milk again) and all the others adds just that one.
  const withMilk = expectedCsv([...EARLIER, ...WEEK, ['2026-03-27', [['08:00', 'Молоко 3,25%', 61, 200]]]]);
  said = await importFile(page, 'with-milk.csv', Buffer.from(withMilk, 'utf8'));
  check(said === `Из файла «with-milk.csv» добавлено 1 запись за 1 день; ещё ${count} уже были в журнале.`,
    'a file with one entry more adds that one', said);

  // The list reads today's imported entries as its own.
  await page.locator('#back').click();
  await page.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' });
  const names = await page.locator('#journal li .what').evaluateAll((els) => els.map((e) => e.firstChild.nodeValue));
  check(JSON.stringify(names) === JSON.stringify(['=HYPERLINK("http://x")', 'Пирог "Бабушкин", с вишней']) &&
    !(await page.locator('#differs').isVisible()), 'the product list shows today\'s imported entries as its own',
    JSON.stringify(names));

  // Files that are refused, each naming its line; the journal stays as it was.
  log('history: files that are refused');
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  const kept = await storageSnapshot(page);
  const good = '2026-03-01,08:00,Хлеб ржаной,100,259';
  const refusals = [
    ['a grams field that is no number', [HEADER, good, '2026-03-01,09:00,Хлеб ржаной,abc,259'], 3, 'граммы «abc» — не целое число'],
    ['four fields', [HEADER, '2026-03-01,08:00,Хлеб ржаной,100'], 2, '4 поля вместо пяти'],
    ['a day that does not exist', [HEADER, good, good, '2026-02-30,08:00,Хлеб ржаной,100,259'], 4, 'дата «2026-02-30»'],
    ['an hour past 23', [HEADER, '2026-03-01,25:00,Хлеб ржаной,100,259'], 2, 'время «25:00»'],
    ['a kcal field with a fraction', [HEADER, '2026-03-01,08:00,Хлеб ржаной,100,25.9'], 2, 'ккал «25.9» — не целое число'],
    ['a quote never closed', [HEADER, good, '2026-03-01,08:00,"Хлеб ржаной,100,259', good], 3, 'кавычка открыта и не закрыта'],
    ['a quote inside a field', [HEADER, '2026-03-01,08:00,Хлеб "ржаной",100,259'], 2, 'кавычка посреди поля'],
    ['no header', [good, good], 1, 'первая строка должна быть заголовком'],
    // A quoted name over two lines: the bad line after it is line 4.
    ['a bad line after a name over two lines', [HEADER, '2026-03-01,08:00,"Хлеб', 'ржаной",100,259', '2026-03-01,x,Хлеб,1,2'], 4,
      'время «x»'],
  ];
  for (const [what, lines, line, why] of refusals) {
    said = await importFile(page, 'bad.csv', Buffer.from(`${lines.join('\r\n')}\r\n`, 'utf8'));
    check(said.startsWith('Файл «bad.csv» не загружен, журнал не изменён. ') && said.includes(`Строка ${line}: ${why}`) &&
      await page.locator('#said').getAttribute('class') === 'warn', `${what}: refused, naming line ${line}`, said);
  }
  check(await storageSnapshot(page) === kept, 'after the refused files the journal is as it was');

  // Written back by a spreadsheet set to Russian: semicolons, windows-1251,
  // dates and times as it writes them.
  said = await importFile(page, 'excel.csv', cp1251('Дата;Время;Продукт;Граммы;ккал\r\n15.03.2026;9:05;Творог зернёный;200;196\r\n'));
  check(said === 'Из файла «excel.csv» добавлено 1 запись за 1 день.', 'a spreadsheet\'s own CSV is read too', said);
  const curd = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), `${PREFIX}2026-03-15`);
  check(curd?.entries?.[0]?.name === 'Творог зернёный' && curd.entries[0].time === '09:05' && curd.entries[0].kcal === 196,
    'with its Russian text intact', JSON.stringify(curd));

  // Pictures: desktop 30 days, phone, dark.
  await page.goto(`${base}/history.html?enersum=${todaySum}#2026-03-27`, { waitUntil: 'load' });
  await page.getByRole('button', { name: '30 дней' }).click();
  await shot(page, shotDir, 'history-desktop-30');
  await page.setViewportSize(PHONE);
  await page.getByRole('button', { name: '7 дней' }).click();
  await noSideways(page, 'the history: no sideways scrolling 390 px wide');
  const phoneChart = await readChart(page);
  check(phoneChart.bars.length === 7 && phoneChart.bars.every((b) => b.total !== ''), 'at 390 px the 7 bars are drawn');
  await shot(page, shotDir, 'history-phone');
  await page.emulateMedia({ colorScheme: 'dark' });
  const colours = await page.evaluate(() => ({
    bg: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.body).color,
    card: getComputedStyle(document.getElementById('history')).backgroundColor,
    bar: getComputedStyle(document.querySelector('#chart .fill')).fill,
  }));
  check(luminance(colours.bg) < 0.05 && luminance(colours.card) < 0.05 && luminance(colours.text) > 0.6 &&
    luminance(colours.bar) > 0.1, 'in dark mode the page is dark with light text and visible bars', JSON.stringify(colours));
  await shot(page, shotDir, 'history-phone-dark');
  await page.setViewportSize(DESKTOP);
  await shot(page, shotDir, 'history-desktop-dark');
  await ctx.close();
}

// ---- A browser that refuses to store ----

async function refusing(browser, base, shotDir) {
  log('history: a browser that refuses every write');
  let { ctx, page } = await context(browser);
  await page.addInitScript(() => {
    Storage.prototype.setItem = function () { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
  });
  await page.goto(`${base}/products`, { waitUntil: 'load' });
  let warning = (await page.locator('#kept').textContent()) ?? '';
  check(await page.locator('#kept').isVisible() && warning.startsWith('Новые записи журнала и цель не сохранятся'),
    'the product list says that nothing will be kept', warning);
  const sum = await add(page, base, 0, 'Хлеб ржаной', 259, 100);
  warning = (await page.locator('#kept').textContent()) ?? '';
  check(warning.startsWith('Запись «Хлеб ржаной, 100 г, 259 ккал» не попала в журнал') && await journalLength(page) === 0 &&
    !(await page.locator('#differs').isVisible()), 'an addition that is not kept is said so, naming it', warning);
  check(((await page.locator('#sum').textContent()) ?? '') === String(sum), 'and the sum counts it all the same');
  await page.setViewportSize(PHONE);
  await shot(page, shotDir, 'products-refused-phone', false);
  await page.setViewportSize(DESKTOP);
  await page.locator('#goal').fill('1500');
  check(((await page.locator('#kept').textContent()) ?? '').startsWith('Цель не сохранена'), 'a goal that is not kept is said so');
  await Promise.all([page.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' }), page.locator('a.reset').click()]);
  check(((await page.locator('#sum').textContent()) ?? '') === '0', 'starting over still starts at 0');

  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  check(((await page.locator('#kept').textContent()) ?? '').includes('изменения не сохранятся'), 'the history says so too');
  const said = await importFile(page, 'j.csv', Buffer.from(expectedCsv(WEEK), 'utf8'));
  check(said === 'Файл «j.csv» не загружен, журнал не изменён: браузер отказал в хранении данных ' +
    '(закончилось место или включён приватный режим).', 'an import the browser refuses to keep is refused', said);
  await ctx.close();

  log('history: a browser that refuses one day of an import');
  ({ ctx, page } = await context(browser));
  await page.addInitScript((key) => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (k, v) {
      if (k === key) throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
      return set.call(this, k, v);
    };
  }, `${PREFIX}2026-03-29`);
  await atTime(page, TODAY, '12:00');
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({ entries: [{ id: 'x', time: '07:00', name: 'Чай', value: 1,
    grams: 200, kcal: 2 }], gone: [] })), `${PREFIX}2026-03-26`);
  const before = await storageSnapshot(page);
  const partly = await importFile(page, 'j.csv', Buffer.from(expectedCsv(WEEK), 'utf8'));
  check(partly.includes('не загружен, журнал не изменён: браузер отказал') && await storageSnapshot(page) === before,
    'the days written before the refused one are put back as they were', partly);
  await ctx.close();

  log('history: a browser that keeps nothing for the page');
  ({ ctx, page } = await context(browser));
  await page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('Access is denied.', 'SecurityError'); } });
  });
  await page.goto(`${base}/products`, { waitUntil: 'load' });
  warning = (await page.locator('#kept').textContent()) ?? '';
  check(warning.startsWith('Журнал дня и цель не ведутся') && !(await page.locator('#day').isVisible()),
    'without storage the list says that no journal is kept, and shows none', warning);
  await add(page, base, 0, 'Хлеб ржаной', 259, 100);
  check(((await page.locator('#sum').textContent()) ?? '') === '259', 'the sum works without it');
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  check(((await page.locator('#kept').textContent()) ?? '').startsWith('Журнала здесь нет') &&
    !(await page.locator('#history').isVisible()), 'and the history says there is none');
  await ctx.close();
}

// ---- Records as the product list has written them all along ----

async function older(browser, base) {
  log('history: records of the shape the list has always written');
  const { ctx, page } = await context(browser);
  await atTime(page, '2026-03-31', '20:00');
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  const records = {
    '2026-03-31': JSON.stringify({ entries: [
      { id: 'mnd9k2xq.4f8k2a-150', time: '19:05', name: 'Гречневая крупа (ядрица), сухая', value: 346, grams: 150, kcal: 519 },
      { id: 'mnd0a1bc.9d8e7f-40', time: '08:10', name: '', value: 250, grams: 40, kcal: 100 }], gone: ['mnc8zz00.111111-10'] }),
    // Before anything was taken back, and from before the list kept what was.
    '2026-03-30': JSON.stringify({ entries: [{ id: 'mnb7', time: '12:00', name: 'Молоко 3,25%', value: 61, grams: 200, kcal: 122 }] }),
    '2026-03-29': 'not json',
    '2026-03-28': JSON.stringify({ entries: 'none' }),
  };
  await page.evaluate(([prefix, recs]) => {
    for (const [day, text] of Object.entries(recs)) localStorage.setItem(prefix + day, text);
    localStorage.setItem('kalmtr.goal', '1800');
  }, [PREFIX, records]);
  await page.reload({ waitUntil: 'load' });
  checkChart(await readChart(page), [['2026-03-25', null], ['2026-03-26', null], ['2026-03-27', null], ['2026-03-28', null],
    ['2026-03-29', null], ['2026-03-30', 122], ['2026-03-31', 619]], 1800, 'older records');
  await openDay(page, '2026-03-31');
  const names = await page.locator('#day-list .what').evaluateAll((els) => els.map((e) => e.firstChild.nodeValue));
  check(JSON.stringify(names) === JSON.stringify(['Гречневая крупа (ядрица), сухая', 'Продукт 250 ккал/100 г']),
    'a nameless entry shows as the list shows it', JSON.stringify(names));
  const file = await exportFile(page);
  const want = `${BOM}${HEADER}\r\n2026-03-30,12:00,"Молоко 3,25%",200,122\r\n2026-03-31,08:10,Продукт 250 ккал/100 г,40,100\r\n` +
    '2026-03-31,19:05,"Гречневая крупа (ядрица), сухая",150,519\r\n';
  check(file.bytes.toString('utf8') === want, 'they export like any other', file.bytes.toString('utf8'));

  await openDay(page, '2026-03-30');
  await page.locator('#day-list li button').click();
  check(await page.evaluate((k) => localStorage.getItem(k), `${PREFIX}2026-03-30`) === '{"entries":[],"gone":["mnb7"]}',
    'taking one back keeps the record\'s shape and adds the list of the taken back');
  check(await page.evaluate((k) => localStorage.getItem(k), `${PREFIX}2026-03-29`) === 'not json',
    'a record that cannot be read is left alone');

  await page.goto(`${base}/products?enersum=619`, { waitUntil: 'load' });
  const list = await page.locator('#journal li .what').evaluateAll((els) => els.map((e) => e.firstChild.nodeValue));
  check(list.length === 2 && list[1] === 'Продукт 250 ккал/100 г' && !(await page.locator('#differs').isVisible()),
    'the product list reads them as before', JSON.stringify(list));

  // Read back into a cleared browser, the nameless entry is nameless again.
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  await page.evaluate(() => localStorage.clear());
  await importFile(page, file.name, file.bytes);
  const back = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)).entries.map((e) => [e.name, e.value, e.kcal]),
    `${PREFIX}2026-03-31`);
  check(JSON.stringify(back) === JSON.stringify([['Гречневая крупа (ядрица), сухая', 346, 519], ['', 250, 100]]),
    'read back, a nameless entry is nameless again with its value', JSON.stringify(back));
  await ctx.close();
}

// ---- The quantity page under a finger ----

async function touch(browser, base, shotDir) {
  log('history: the quantity page on a touch screen');
  const { ctx, page } = await context(browser, { viewport: PHONE, isMobile: true, hasTouch: true });
  // What the quantity page showed at the moment it was left.
  await page.addInitScript(() => {
    addEventListener('pagehide', () => {
      const p = document.getElementById('preview');
      if (!p || location.pathname !== '/quantity') return;
      const r = p.getBoundingClientRect();
      sessionStorage.setItem('left-with', JSON.stringify({ text: p.textContent, top: r.top, bottom: r.bottom, height: innerHeight }));
    });
  });
  const quantity = `${base}/quantity?enersum=0&enerval=346&name=${encodeURIComponent('Гречневая крупа (ядрица), сухая')}`;
  await page.goto(quantity, { waitUntil: 'load' });
  const idle = (await page.locator('#preview').textContent()) ?? '';
  check(idle === 'Коснитесь числа: здесь появится результат, и количество добавится к сумме.',
    'on a touch screen the hint says to touch a number', idle);
  await shot(page, shotDir, 'quantity-touch');
  for (const [grams, sum] of [[150, 519], [900, 519 + 3114]]) {
    await page.goto(quantity.replace('enersum=0', `enersum=${sum - kcalOf(346, grams)}`), { waitUntil: 'load' });
    await Promise.all([
      page.waitForURL((u) => u.pathname === '/products', { waitUntil: 'load' }),
      page.locator(`#grid a:text-is("${grams}")`).tap(),
    ]);
    const left = JSON.parse(await page.evaluate(() => sessionStorage.getItem('left-with')) ?? '{}');
    check(left.text === `${grams} г: +${kcalOf(346, grams)} ккал, сумма станет ${sum} ккал` && left.top >= 0 &&
      left.bottom <= left.height, `a tap on ${grams} shows its result on screen before the page goes`, JSON.stringify(left));
    check(((await page.locator('#sum').textContent()) ?? '') === String(sum), `and then adds it: ${sum}`);
  }
  await ctx.close();
}

// ---- Without JavaScript ----

async function plain(browser, base) {
  log('history: JavaScript off');
  const { ctx, page } = await context(browser, { javaScriptEnabled: false });
  await page.goto(`${base}/products`, { waitUntil: 'load' });
  check(await page.locator('#history').count() === 1 && !(await page.locator('#history').isVisible()) &&
    !(await page.locator('#kept').isVisible()), 'without JavaScript the history link is hidden, and no warning shows');
  await page.goto(`${base}/history.html`, { waitUntil: 'load' });
  check(((await page.locator('noscript').first().innerText()) ?? '').includes('с включённым JavaScript') &&
    !(await page.locator('#history').isVisible()), 'the history page itself says it needs JavaScript');
  await page.goto(`${base}/quantity?enersum=0&enerval=346`, { waitUntil: 'load' });
  check((await page.locator('#grid a').first().getAttribute('href')) === 'products?enersum=0&enerval=346&quantity=1',
    'the quantity page\'s links are the server\'s');
  await ctx.close();
}

async function main() {
  const [binary, siteDir, shotDir] = process.argv.slice(2);
  if (!binary || !siteDir) {
    log('usage: node history.mjs KALMTR_BINARY SITE_DIR [SCREENSHOT_DIR]');
    await finish(2);
  }
  if (shotDir) await fs.mkdir(shotDir, { recursive: true });
  const server = await startKalmtr(path.resolve(binary), path.resolve(siteDir), ['products.html', 'quantity.html', 'history.html']);
  try {
    if (!check(server.up, 'kalmtr accepts connections', server.output())) return;
    const browser = await launchChromium({ headless: true, timeout: 20_000 });
    setBrowser(browser);
    await week(browser, server.base, shotDir);
    await refusing(browser, server.base, shotDir);
    await older(browser, server.base);
    await touch(browser, server.base, shotDir);
    await plain(browser, server.base);
    // The desktop quantity page keeps its hint about the pointer.
    const { ctx, page } = await context(browser);
    await page.goto(`${server.base}/quantity?enersum=0&enerval=346`, { waitUntil: 'load' });
    const hint = (await page.locator('#preview').textContent()) ?? '';
    check(hint === 'Наведите указатель на число, чтобы увидеть результат.', 'with a mouse the hint says to point', hint);
    await ctx.close();
  } catch (e) {
    check(false, 'the run went through', String(e && e.stack ? e.stack : e));
  } finally {
    await server.stop();
  }
}

await main();
await finish(0);
