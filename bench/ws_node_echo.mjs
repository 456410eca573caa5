// The peer of bench/websocket.sh: an echo server on Node's ws package (the
// one the tests lock), /echo on 127.0.0.1:PORT, text as text and binary as
// binary, without per-message compression (tornel agrees none either).
//   node ws_node_echo.mjs PORT
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/browser/package.json'));
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/echo', perMessageDeflate: false,
                                  maxPayload: 1024 * 1024 });
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
});
process.on('SIGTERM', () => process.exit(0));
