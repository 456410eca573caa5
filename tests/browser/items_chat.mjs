// Node's ws package as the clients of the items example's /chat.
//
// Usage:
//   node items_chat.mjs chat ws://127.0.0.1:PORT
//     Three clients (no Origin, the server's own, http://localhost:5173)
//     each send a text; every one of them must get all three. A client
//     from another origin must be refused with 403. The last line is
//     "N passed, M failed"; exit code 0 only when every check passed.
//   node items_chat.mjs hold ws://127.0.0.1:PORT N
//     Opens N clients, prints "open N", then "close CODE" for each close
//     the server makes, and exits 0 once all are closed.

import WebSocket from 'ws';
import { checkRun } from './checks.mjs';

const WHOLE_RUN_MS = 60_000;
const STEP_MS = 20_000;
const [mode, base, countText] = process.argv.slice(2);
const { log, check, finish } = checkRun(WHOLE_RUN_MS);

// Resolves with the socket once open; messages are queued for next().
function connect(origin) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${base}/chat`, origin ? { origin } : {});
    ws.inbox = [];
    ws.waiters = [];
    const push = (item) => {
      const w = ws.waiters.shift();
      if (w) w(item);
      else ws.inbox.push(item);
    };
    ws.on('message', (data, isBinary) => push({ kind: 'message', text: data.toString(), isBinary }));
    ws.on('close', (code) => push({ kind: 'close', code }));
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (req, res) => reject(new Error(`refused ${res.statusCode}`)));
    ws.once('error', reject);
  });
}

function next(ws) {
  if (ws.inbox.length) return Promise.resolve(ws.inbox.shift());
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('nothing came')), STEP_MS);
    ws.waiters.push((item) => {
      clearTimeout(timer);
      resolve(item);
    });
  });
}

async function chat() {
  const port = new URL(base).port;
  const origins = [null, `http://127.0.0.1:${port}`, 'http://localhost:5173'];
  const clients = [];
  for (const origin of origins) clients.push(await connect(origin));
  check(true, 'three clients open: no Origin, the server\'s own, http://localhost:5173');

  const texts = ['from a', 'from b: héllo ✓', 'from c: 𝄞'];
  clients.forEach((ws, i) => ws.send(texts[i]));
  for (const [i, ws] of clients.entries()) {
    const got = [];
    for (let n = 0; n < texts.length; n++) {
      const item = await next(ws);
      got.push(item.kind === 'message' && !item.isBinary ? item.text : `(${item.kind})`);
    }
    check(JSON.stringify([...got].sort()) === JSON.stringify([...texts].sort()),
          `client ${i} gets every text, its own too`, JSON.stringify(got));
  }

  let refused = '';
  try {
    const ws = await connect('http://evil.example');
    ws.close();
    refused = 'opened';
  } catch (e) {
    refused = e.message;
  }
  check(refused === 'refused 403', 'a client from another origin is refused with 403', refused);

  // The others still chat after the refusal.
  clients[2].send('still here');
  for (const [i, ws] of clients.entries()) {
    const item = await next(ws);
    check(item.kind === 'message' && item.text === 'still here', `client ${i} still gets texts`, JSON.stringify(item));
  }
  for (const ws of clients) ws.close(1000);
  for (const [i, ws] of clients.entries()) {
    let item = await next(ws);
    check(item.kind === 'close', `client ${i} sees its close`, JSON.stringify(item));
  }
}

async function hold() {
  const n = Number(countText);
  const clients = [];
  for (let i = 0; i < n; i++) clients.push(await connect(i % 2 ? 'http://localhost:5173' : null));
  log(`open ${n}`);
  for (const ws of clients) {
    let item = await next(ws).catch(() => null);
    // The server's stop may be slow to come on a loaded machine: wait on.
    while (item === null) item = await next(ws).catch(() => null);
    log(item.kind === 'close' ? `close ${item.code}` : `unexpected ${JSON.stringify(item)}`);
  }
}

try {
  await (mode === 'hold' ? hold() : chat());
  if (mode === 'hold') process.exit(0);
  await finish(0);
} catch (e) {
  check(false, 'the run ends without an error', String(e));
  await finish(1);
}
