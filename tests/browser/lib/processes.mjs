// The programs under test as child processes: oskelo-signal and oskelo-agent, each stopped by
// stopAll() (call it from an after() hook).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
export const buildDir = process.env.OSKELO_BUILD_DIR || path.resolve(here, '../../../build');

const children = new Set();

// Starts a program; resolves with { child, value, lines } once `match(line)` returns something
// for a line of its stdout; `lines` goes on collecting every line it prints. stderr goes to the
// test's stderr.
export function startProcess(program, args, match, { cwd, env, timeout = 20000 } = {}) {
  const child = spawn(program, args, {
    cwd,
    env: { ...process.env, OSKELO_TEST_ALLOW_LOOPBACK: '1', DISPLAY: '', WAYLAND_DISPLAY: '', ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.add(child);
  child.once('exit', () => children.delete(child));
  const lines = readline.createInterface({ input: child.stdout });
  const seen = [];
  lines.on('line', (line) => seen.push(line));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(program)} printed no expected line`)), timeout);
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(program)} ended early (${code ?? signal})`));
    });
    lines.on('line', (line) => {
      const v = match(line);
      if (v !== null && v !== undefined) {
        clearTimeout(timer);
        resolve({ child, value: v, lines: seen });
      }
    });
  });
}

// oskelo-signal on a free loopback port, or on `port` (to bring a stopped one back).
export async function startSignal(port = 0) {
  const { child, value } = await startProcess(
    path.join(buildDir, 'oskelo-signal'), ['-listen', `127.0.0.1:${port}`], (line) => {
      const m = /:(\d+)\s*$/.exec(line);
      return m ? Number(m[1]) : null;
    });
  return { child, port: value, httpURL: `http://127.0.0.1:${value}`, wsURL: `ws://127.0.0.1:${value}/ws` };
}

// An agent run from a folder of its own (it keeps config.json and its folders beside its
// executable), sharing `root`/share, talking to the signaling server `signal`. Its
// single-instance lock lives in `root` too, so several agents can run side by side.
export async function startAgent(root, signal) {
  fs.mkdirSync(root, { recursive: true });
  const exe = path.join(root, 'oskelo-agent');
  fs.linkSync(path.join(buildDir, 'oskelo-agent'), exe);
  const watchDir = path.join(root, 'share');
  const { child, value: dashboard, lines } = await startProcess(
    exe, ['-dir', watchDir, '-url', signal.httpURL, '-ws', signal.wsURL], (line) => {
      const m = /^Панель управления: (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      return m ? m[1] : null;
    }, { cwd: root, env: { XDG_RUNTIME_DIR: root } });
  return { child, root, watchDir, dashboard, lines };
}

// The agent's dashboard state (/api/state).
export async function agentState(agent) {
  const r = await fetch(`${agent.dashboard}/api/state`);
  if (!r.ok) throw new Error(`/api/state answered ${r.status}`);
  return r.json();
}

// A JSON POST to one of the agent's dashboard routes; resolves with { status, body }.
export async function agentPost(agent, route, body) {
  const r = await fetch(`${agent.dashboard}${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await r.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* a plain-text reply */ }
  return { status: r.status, body: json ?? text };
}

// Polls fn() every 100 ms until it returns something truthy, which it resolves with.
export async function waitFor(what, fn, timeout = 20000) {
  const until = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function stopAll() {
  for (const c of children) c.kill('SIGKILL');
  children.clear();
}
