// Headless Chromium loads a page of images from a server that keeps
// connections: every image must arrive whole and in its place, however the
// browser spreads the requests over the connections of its pool.
//
// Usage: node kept_images.mjs BASE_URL COUNT
//   BASE_URL/gallery.html shows img/0.bmp .. img/(COUNT-1).bmp; image i is
//   (20 + i) pixels wide, 30 high, of one colour: red i * 8, green 255 - i * 8,
//   blue 100.
//
// The page is loaded twice, as gallery.html?round=1 and ?round=2, with the
// browser's cache off, so that each round asks the server for every image
// again, and the server's access log tells the rounds apart by the Referer
// of the image requests.
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import { checkRun, launchChromium } from './checks.mjs';

const WHOLE_RUN_MS = 60_000;

const [base, countText] = process.argv.slice(2);
const count = Number(countText);

const { check, finish, setBrowser } = checkRun(WHOLE_RUN_MS);

async function main() {
  const browser = await launchChromium();
  setBrowser(browser);
  const page = await (await browser.newContext()).newPage();
  // With its cache on, Chromium may take some images of the second round from
  // what the first one left, by a freshness it guesses from Last-Modified,
  // and ask the server for only the rest; how many depends on the seconds
  // between the rounds. Off, both rounds ask for everything, and the second
  // one goes over the connections the first one left in the pool.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  for (const round of [1, 2]) {
    const response = await page.goto(`${base}/gallery.html?round=${round}`, { waitUntil: 'load', timeout: 20_000 });
    check(response !== null && response.status() === 200, `round ${round}: the page answers 200`);
    const seen = await page.evaluate(() => Array.from(document.images).map((img) => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const corner = img.naturalWidth > 0 ? Array.from(ctx.getImageData(img.naturalWidth - 1, 29, 1, 1).data) : [];
      return { src: img.getAttribute('src'), complete: img.complete, w: img.naturalWidth, h: img.naturalHeight, corner };
    }));
    check(seen.length === count, `round ${round}: the page has ${count} images`, `${seen.length}`);
    let right = 0;
    const wrong = [];
    seen.forEach((s, i) => {
      const ok = s.src === `img/${i}.bmp` && s.complete && s.w === 20 + i && s.h === 30 &&
                 s.corner[0] === i * 8 && s.corner[1] === 255 - i * 8 && s.corner[2] === 100;
      if (ok) right++;
      else wrong.push(JSON.stringify(s));
    });
    check(right === count, `round ${round}: every image is whole and right`, wrong.slice(0, 3).join(' '));
  }
}

try {
  await main();
} catch (e) {
  check(false, 'the run went through', String(e && e.stack ? e.stack : e));
}
await finish(0);
