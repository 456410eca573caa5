// Node's ws package as a strict client of the ws_echo example: it fails a
// connection on any frame the protocol forbids (masked, RSV bits, bad
// UTF-8, a bad close), so every check here also checks the server's frames.
//
// Usage: node ws_client.mjs BASE   (ws://127.0.0.1:PORT or wss://...; the
// certificate is not checked)
//
// The last line is "N passed, M failed"; the exit code is 0 only when every
// check passed.

import WebSocket from 'ws';
import { checkRun } from './checks.mjs';

const WHOLE_RUN_MS = 90_000;
const STEP_MS = 20_000;
const base = process.argv[2];

const { check, finish } = checkRun(WHOLE_RUN_MS);

// Resolves with the socket once open; every message and the close are
// queued so that a step waits for the next one.
function connect(path) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(base + path, { rejectUnauthorized: false, maxPayload: 2 * 1024 * 1024 });
    ws.inbox = [];
    ws.waiters = [];
    ws.errors = [];
    const push = (item) => {
      const w = ws.waiters.shift();
      if (w) w(item);
      else ws.inbox.push(item);
    };
    ws.on('message', (data, isBinary) => push({ kind: 'message', data, isBinary }));
    ws.on('pong', (data) => push({ kind: 'pong', data }));
    ws.on('close', (code, reason) => push({ kind: 'close', code, reason: reason.toString() }));
    ws.on('error', (err) => ws.errors.push(String(err)));
    ws.once('open', () => resolve(ws));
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

function pattern(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + (i >>> 10)) & 255;
  return b;
}

async function main() {
  const echo = await connect('/echo');
  check(true, 'the handshake succeeds');

  const text = 'héllo ✓ 𝄞';
  echo.send(text);
  let got = await next(echo);
  check(got.kind === 'message' && !got.isBinary && got.data.toString() === text, 'text comes back as text, same characters');

  const big = pattern(1024 * 1024);
  echo.send(big);
  got = await next(echo);
  check(got.kind === 'message' && got.isBinary && Buffer.compare(got.data, big) === 0,
        'a 1 MiB binary message comes back whole', got.data ? `${got.data.length} bytes` : got.kind);

  echo.send('frag', { fin: false });
  echo.send('men', { fin: false });
  echo.send('ted', { fin: true });
  got = await next(echo);
  check(got.kind === 'message' && got.data.toString() === 'fragmented', 'a fragmented message comes back joined');

  echo.ping(Buffer.from('ping payload'));
  got = await next(echo);
  check(got.kind === 'pong' && got.data.toString() === 'ping payload', 'a ping gets a pong with its payload');

  for (let i = 0; i < 200; i++) echo.send(`m${i}`);
  let inOrder = true;
  for (let i = 0; i < 200; i++) {
    got = await next(echo);
    if (got.kind !== 'message' || got.data.toString() !== `m${i}`) inOrder = false;
  }
  check(inOrder, '200 messages sent at once come back in order');

  echo.close(4000, 'done');
  got = await next(echo);
  check(got.kind === 'close' && got.code === 4000, 'a close is answered with its code', JSON.stringify(got));

  const ticks = await connect('/ticks');
  const counts = [];
  while (counts.length < 2) {
    got = await next(ticks);
    if (got.kind !== 'message') break;
    counts.push(Number(got.data.toString()));
  }
  check(counts.length === 2 && Number.isInteger(counts[0]) && counts[0] >= 1 && counts[1] > counts[0],
        'ticks arrive, counting up', JSON.stringify(counts));
  ticks.send('stop');
  do got = await next(ticks); while (got.kind === 'message');
  check(got.kind === 'close' && got.code === 1000 && got.reason === 'stopped', 'the server closes /ticks when asked',
        JSON.stringify(got));

  const over = await connect('/echo');
  over.send(Buffer.alloc(1024 * 1024 + 1));
  do got = await next(over); while (got.kind !== 'close');
  check(got.code === 1009, 'a message over 1 MiB is refused with 1009', JSON.stringify(got));

  for (const ws of [echo, ticks, over])
    check(ws.errors.length === 0, 'the client found nothing wrong in the server\'s frames', ws.errors.join('; '));
  finish();
}

main().catch((err) => {
  check(false, 'the run', String(err && err.stack ? err.stack : err));
  finish();
});
