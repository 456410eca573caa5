// The programs of the browser tests, started on a free loopback port:
// startListening runs one and waits for its port (the items test uses it
// too); startKalmtr starts the calculator in a fresh temporary folder
// that holds copies of the page files, with a browser command that opens
// nothing (the test brings its own).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// Runs `binary` with `args` in `cwd` (`env` added to this process's) and
// waits at most `waitMs` until it accepts connections on 127.0.0.1:`port`.
// Returns { child, up, alive(), output() }: its standard output and error
// as they came, and why it is not up when it is not. A child still running
// when this process ends is killed.
export async function startListening(binary, args, { cwd, port, env = {}, waitMs = 10_000 }) {
  let output = '';
  const child = spawn(binary, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output += d.toString('latin1'); });
  child.stderr.on('data', (d) => { output += d.toString('latin1'); });
  child.on('error', (err) => { output += `spawn failed: ${err.message}\n`; });
  const alive = () => child.exitCode === null && child.signalCode === null;
  process.on('exit', () => { if (alive()) child.kill('SIGKILL'); });

  let up = false;
  for (const deadline = Date.now() + waitMs; !up && alive() && Date.now() < deadline;) {
    up = await new Promise((resolve) => {
      const sock = net.connect({ host: '127.0.0.1', port });
      const done = (result) => {
        sock.destroy();
        resolve(result);
      };
      sock.setTimeout(500, () => done(false));
      sock.once('connect', () => done(true));
      sock.once('error', () => done(false));
    });
    if (!up) await sleep(100);
  }
  if (!up) output += alive() ? 'the port never opened\n' : `ended (exit ${child.exitCode}, signal ${child.signalCode})\n`;
  return { child, up, alive, output: () => output };
}

// Starts `binary` with the given files of `siteDir` in its working folder
// and waits (at most `waitMs`) until it accepts connections. Returns
// { base, port, dir, up, alive(), output(), stop() }; `up` is false when
// the port never opened, and output() then tells why.
export async function startKalmtr(binary, siteDir, files, waitMs = 10_000) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kalmtr-browser-'));
  for (const name of files) await fs.copyFile(path.join(siteDir, name), path.join(dir, name));
  const port = await freePort();
  // BROWSER=true: the program's own browser launch runs `true URL`.
  const { child, up, alive, output } = await startListening(binary, [String(port)],
    { cwd: dir, port, env: { BROWSER: 'true' }, waitMs });

  const stop = async () => {
    if (alive()) {
      child.kill('SIGTERM');
      await Promise.race([once(child, 'exit'), sleep(2000)]);
      if (alive()) child.kill('SIGKILL');
    }
    await fs.rm(dir, { recursive: true, force: true }).catch(() => {});
  };
  return { base: `http://127.0.0.1:${port}`, port, dir, up, alive, output, stop };
}
