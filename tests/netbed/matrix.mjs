// The connection matrix on the simulated internet of netbed.sh (run inside it): for each ICE offer
// of the signaling server (none, STUN, STUN + TURN over UDP, TURN over TCP, TURN over TLS), a file
// from agent to agent for every ordered pair of networks (port-keeping NAT, symmetric NAT, a
// firewall that lets only TCP out), Chromium to Chromium on the same pairs as the reference, and
// an agent sender to Chromium's receive page in each network. Every case runs at once.
//
// A case must succeed exactly where the network has a path for it (pathExists below: the browser
// cases check that model), and where there is none it must end with an error within its time
// limit. The one table of exceptions is EXPECTED_FAILURES.
//
// Usage (as root): netbed.sh -- node matrix.mjs BUILD_DIR [--only REGEX] [--size BYTES]
import { spawn, execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

import { findChromium } from '../browser/lib/browser.mjs';

const require = createRequire(new URL('../browser/package.json', import.meta.url));
const KINDS = ['keep', 'symmetric', 'tcponly'];
const { chromium } = require('playwright-core');

// ---------------------------------------------------------------------------------------------
// EXPECTED FAILURES: cases that have a network path but fail until the WebRTC stack is fixed.
// Each key is a case name as printed ("MODE|OFFER|SENDER>RECEIVER", kinds keep, symmetric,
// tcponly). A listed case that passes prints "XPASS" (and does not fail the run): its line can go
// once it passes every time.
const EXPECTED_FAILURES = {
  // An agent's relay over TCP or TLS: in 2 of 11 whole runs some of these failed (a sending agent
  // whose offer never came, or a connection that never came up); each passes on its own run after
  // run. Listed until that is found: the browsers' cases over the same relays stay strict.
  ...Object.fromEntries(['turn-tcp', 'turns'].flatMap((offer) => KINDS.flatMap((a) => KINDS.map((b) =>
    [`agent|${offer}|${a}>${b}`, 'relay over TCP or TLS, in some runs'])))),
  ...Object.fromEntries(['turn-tcp', 'turns', 'stun+turn-tcp'].flatMap((offer) => KINDS.map((b) =>
    [`page|${offer}|keep>${b}`, 'relay over TCP or TLS, in some runs']))),
};
// ---------------------------------------------------------------------------------------------

const OFFERS = ['none', 'stun', 'turn-udp', 'turn-tcp', 'turns'];
// Only for the receive page: with STUN beside the TCP relay the agent (whatever its ICE library
// takes) reaches the page's relay over UDP from its reflexive address.
const PAGE_ONLY_OFFERS = ['stun+turn-tcp'];

// Where two peers in networks of kinds a and b can connect at all with the offer.
function pathExists(offer, a, b) {
  switch (offer) {
    case 'none': return false;                        // host addresses only, behind two NATs
    case 'stun': return a === 'keep' && b === 'keep';  // hole punching needs kept ports
    case 'turn-udp': return a !== 'tcponly' && b !== 'tcponly';
    default: return true;                             // a relay over TCP reaches out of every network
  }
}

const args = process.argv.slice(2);
const buildDir = path.resolve(args[0] || 'build');
const only = args.includes('--only') ? new RegExp(args[args.indexOf('--only') + 1]) : null;
const FILE_SIZE = args.includes('--size') ? Number(args[args.indexOf('--size') + 1]) : 20 * 1024 * 1024;
const BROWSER_FILE_SIZE = 2 * 1024 * 1024;
const CASE_LIMIT_MS = 120000;       // a transfer with a path, or the error of one without
const BROWSER_CASE_LIMIT_MS = 25000;  // a browser pair that connects at all does within a second or two
const PAGE_CASE_LIMIT_MS = 60000;   // the page takes the agent's file
const BROWSERS_AT_ONCE = 16;        // browser cases running at the same time
const POLL_MS = 250;

const env = process.env;
if (!env.NETBED_PUBLIC) {
  console.error('matrix: run me inside netbed.sh');
  process.exit(2);
}
const dir = env.NETBED_DIR;
const homes = env.NETBED_HOMES.split(' ').map((name) => ({
  name, ns: env[`NETBED_NS_${name.toUpperCase()}`], kind: env[`NETBED_KIND_${name.toUpperCase()}`],
}));
const homesOf = (kind) => homes.filter((h) => h.kind === kind);
const T = env.NETBED_TURN_SECRET_ADDR;
const U = env.NETBED_TURN_USER_ADDR;
const signalArgs = {
  none: [],
  stun: ['-ice', `stun:${T}:3478`],
  'turn-udp': ['-ice', `stun:${T}:3478,turn:${U}:3478?transport=udp`,
    '-ice-user', env.NETBED_TURN_USER, '-ice-credential', env.NETBED_TURN_PASSWORD],
  'turn-tcp': ['-ice', `turn:${T}:3478?transport=tcp`, '-turn-secret', env.NETBED_TURN_SECRET],
  turns: ['-ice', `turns:${T}:5349`, '-turn-secret', env.NETBED_TURN_SECRET],
  'stun+turn-tcp': ['-ice', `stun:${T}:3478,turn:${T}:3478?transport=tcp`, '-turn-secret', env.NETBED_TURN_SECRET],
};

const children = new Set();
let closing = false;  // true once the browsers are being closed
function start(ns, program, argv, { cwd, extraEnv = {}, match, timeout = 30000, log }) {
  const child = spawn('ip', ['netns', 'exec', ns, program, ...argv], {
    // No desktop, no session bus (no tray icons on a desktop), real addresses only.
    cwd, env: { ...env, DISPLAY: '', WAYLAND_DISPLAY: '', DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      OSKELO_TEST_ALLOW_LOOPBACK: '', ...extraEnv },
    stdio: ['ignore', 'pipe', log ? fs.openSync(log, 'a') : 'ignore'],
  });
  children.add(child);
  child.once('exit', () => children.delete(child));
  const lines = readline.createInterface({ input: child.stdout });
  const seen = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program} printed no expected line`)), timeout);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${program} ended (${code}): ${seen.join(' | ')}`)); });
    lines.on('line', (line) => {
      seen.push(line);
      const v = match(line, seen);
      if (v) { clearTimeout(timer); resolve({ child, value: v, lines: seen }); }
    });
  });
}

function run(ns, program, argv) {
  return new Promise((resolve) => {
    execFile('ip', ['netns', 'exec', ns, program, ...argv], { maxBuffer: 16 << 20 },
      (err, stdout) => resolve({ ok: !err, stdout }));
  });
}

// An agent's dashboard, reached inside its namespace.
async function api(agent, route, body) {
  const argv = ['-s', '-m', '10', '-w', '\n%{http_code}', `${agent.dashboard}${route}`];
  if (body) argv.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
  const r = await run(agent.home.ns, 'curl', argv);
  const cut = r.stdout.lastIndexOf('\n');
  const status = Number(r.stdout.slice(cut + 1));
  let json = null;
  try { json = JSON.parse(r.stdout.slice(0, cut)); } catch { /* not JSON */ }
  return { status, json };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256File = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');

async function startSignal(offer, addr) {
  const { value } = await start(env.NETBED_PUBLIC, path.join(buildDir, 'oskelo-signal'),
    ['-listen', `${addr}:443`, ...signalArgs[offer]],
    { match: (l) => /:443$/.test(l), log: path.join(dir, `signal-${offer}.log`) });
  return { http: `http://${addr}:443`, ws: `ws://${addr}:443/ws`, value };
}

async function startAgent(offer, home, signal, files, source) {
  const root = path.join(dir, `agent-${offer}-${home.name}`);
  fs.mkdirSync(path.join(root, 'share'), { recursive: true });
  for (const f of files) fs.linkSync(source, path.join(root, 'share', f));
  fs.linkSync(path.join(buildDir, 'oskelo-agent'), path.join(root, 'oskelo-agent'));
  const { value, lines } = await start(home.ns, path.join(root, 'oskelo-agent'),
    ['-dir', path.join(root, 'share'), '-url', signal.http, '-ws', signal.ws],
    // The WebRTC stack's warnings go to the agent's log, shown for a failed case; the TURN
    // server's certificate is from the bed's CA.
    { cwd: root, extraEnv: { XDG_RUNTIME_DIR: root, OSKELO_WEBRTC_LOG: '1', SSL_CERT_FILE: env.NETBED_CA }, log: path.join(dir, `agent-${offer}-${home.name}.log`),
      match: (l) => /^Панель управления: (http:\/\/127\.0\.0\.1:\d+)$/.exec(l)?.[1] });
  return { home, root, dashboard: value, lines };  // lines: everything it prints, as it prints
}

async function waitForLinks(agent, names) {
  const until = Date.now() + 30000;
  for (;;) {
    const st = (await api(agent, '/api/state')).json;
    const links = {};
    for (const f of st?.files || []) if (f.link) links[f.name] = f.link;
    if (names.every((n) => links[n])) return links;
    if (Date.now() > until) throw new Error(`${agent.home.name}: no links for ${names.join(', ')}`);
    await sleep(POLL_MS);
  }
}

// One agent-to-agent download; resolves with { ok, detail, setup, seconds }.
async function agentCase(sender, receiver, link, digest) {
  const t0 = Date.now();
  const started = await api(receiver, '/api/receive', { token: link });
  if (started.status !== 200) return { ok: false, detail: `receive answered ${started.status}` };
  let firstBytes = null;
  for (;;) {
    const st = (await api(receiver, '/api/state')).json;
    const job = st?.downloads?.find((d) => d.id === started.json.id);
    if (job && job.received > 0 && firstBytes === null) firstBytes = Date.now();
    if (job && ['done', 'error', 'cancelled'].includes(job.status)) {
      const seconds = (Date.now() - t0) / 1000;
      if (job.status !== 'done') return { ok: false, detail: `${job.status}: ${job.error || ''}`, seconds };
      const intact = sha256File(job.saved_path) === digest;
      // The rate the agent reports in its line for the finished download.
      await sleep(POLL_MS);
      const rate = receiver.lines.findLast((l) => l.includes(path.basename(job.saved_path)))?.match(/[\d,]+ [КМГТ]?Б\/с/)?.[0];
      return { ok: intact, detail: intact ? `intact${rate ? ` at ${rate}` : ''}` : 'content differs', seconds,
        setup: firstBytes && (firstBytes - t0) / 1000 };
    }
    if (Date.now() - t0 > CASE_LIMIT_MS) return { ok: false, detail: `still ${job?.status} after the limit`, hung: true };
    await sleep(POLL_MS);
  }
}

// Chromium in a home's namespace: playwright starts the browser through a wrapper that enters it.
async function launchIn(home) {
  const wrapper = path.join(dir, `chromium-${home.name}`);
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${home.ns} ${findChromium()} "$@"\n`, { mode: 0o755 });
  const profile = fs.mkdtempSync(path.join(dir, `profile-${home.name}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: wrapper, headless: true, acceptDownloads: true,
    args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--ignore-certificate-errors'],
  });
  context.on('close', () => { if (!closing) console.error(`matrix: the browser in ${home.name} ended early`); });
  await context.grantPermissions(['camera', 'microphone']);
  const senderPage = fs.readFileSync(new URL('../browser/lib/sender_page.html', import.meta.url));
  await context.route('http://localhost/netbed/**', (r) => r.fulfill({ body: senderPage, contentType: 'text/html' }));
  return context;
}

// The receive page in `context` downloads `link`; resolves with { ok, detail, bytes }.
async function receiveInPage(context, link, limit) {
  const page = await context.newPage();
  const t0 = Date.now();
  try {
    await page.addInitScript(() => { window.showSaveFilePicker = undefined; });
    await page.goto(link, { timeout: 20000 });
    await page.locator('#start').waitFor({ state: 'visible', timeout: 20000 });
    const download = page.waitForEvent('download', { timeout: limit });
    await page.locator('#start').click();
    const failed = page.locator('#status.error').waitFor({ timeout: limit }).then(async () =>
      ({ failed: await page.locator('#status').textContent() }));
    const first = await Promise.race([download.then((d) => ({ d })), failed]).catch((e) => ({ failed: String(e.message).split('\n')[0] }));
    download.catch(() => {});
    failed.catch(() => {});
    if (first.failed) return { ok: false, detail: first.failed, seconds: (Date.now() - t0) / 1000 };
    const file = await first.d.path();
    return { ok: true, file, seconds: (Date.now() - t0) / 1000 };
  } finally {
    await page.close().catch(() => {});
  }
}

async function browserCase(from, to, signal, seed) {
  const sender = await from.newPage();
  try {
    const q = new URLSearchParams({ ws: signal.ws, base: signal.http, name: `b${seed}.bin`, size: String(BROWSER_FILE_SIZE), seed: String(seed) });
    await sender.goto(`http://localhost/netbed/sender.html?${q}`);
    const link = await (await sender.waitForFunction(() => window.sender && window.sender.link, null, { timeout: 20000 })).jsonValue();
    const digest = await sender.evaluate(() => window.sender.digest);
    const r = await receiveInPage(to, link, BROWSER_CASE_LIMIT_MS);
    if (!r.ok) return r;
    const intact = sha256File(r.file) === digest;
    return { ok: intact, detail: intact ? 'intact' : 'content differs', seconds: r.seconds };
  } finally {
    await sender.close().catch(() => {});
  }
}

// A limit on how many of the given jobs run at once.
function pool(limit) {
  let active = 0;
  const queue = [];
  const next = () => {
    if (active >= limit || !queue.length) return;
    active++;
    const { job, resolve } = queue.shift();
    job().then(resolve, (e) => resolve({ ok: false, detail: String(e.message || e) })).finally(() => { active--; next(); });
  };
  return (job) => new Promise((resolve) => { queue.push({ job, resolve }); next(); });
}

async function main() {
  const source = path.join(dir, 'source.bin');
  fs.writeFileSync(source, crypto.randomBytes(FILE_SIZE));
  const digest = sha256File(source);

  // The cases: [mode, offer, sender home, receiver home].
  const cases = [];
  for (const offer of PAGE_ONLY_OFFERS) {
    for (const b of KINDS) {
      cases.push({ mode: 'page', offer, from: homesOf('keep')[0], to: b === 'keep' ? homesOf('keep')[1] : homesOf(b)[0] });
    }
  }
  for (const offer of OFFERS) {
    for (const a of KINDS) {
      for (const b of KINDS) {
        const from = homesOf(a)[0];
        const to = a === b ? homesOf(a)[1] : homesOf(b)[0];
        cases.push({ mode: 'agent', offer, from, to });
        cases.push({ mode: 'browser', offer, from, to });
      }
      const page = a === 'keep' ? homesOf('keep')[1] : homesOf(a)[0];
      cases.push({ mode: 'page', offer, from: homesOf('keep')[0], to: page });
    }
  }
  for (const c of cases) {
    c.name = `${c.mode}|${c.offer}|${c.from.kind}>${c.to.kind}`;
    c.expected = pathExists(c.offer, c.from.kind, c.to.kind);
    c.xfail = EXPECTED_FAILURES[c.name];
  }
  const chosen = cases.filter((c) => !only || only.test(c.name));
  const t0 = Date.now();

  // A signaling server per offer, and per offer an agent in every home taking part, sharing a
  // file for each agent or page it sends to.
  const offers = [...new Set(chosen.map((c) => c.offer))];
  const addrs = env.NETBED_SIGNAL_ADDRS.split(' ');
  const signals = {};
  await Promise.all(offers.map(async (offer, i) => { signals[offer] = await startSignal(offer, addrs[i]); }));
  const agents = {};
  const filesOf = {};
  for (const c of chosen.filter((x) => x.mode !== 'browser')) {
    c.file = `to-${c.mode}-${c.to.name}.bin`;
    (filesOf[`${c.offer}|${c.from.name}`] ||= []).push(c.file);
    if (c.mode === 'agent') filesOf[`${c.offer}|${c.to.name}`] ||= [];
  }
  await Promise.all(Object.entries(filesOf).map(async ([key, files]) => {
    const [offer, name] = key.split('|');
    agents[key] = await startAgent(offer, homes.find((h) => h.name === name), signals[offer], files, source);
  }));
  const links = {};
  await Promise.all(Object.entries(filesOf).filter(([, f]) => f.length).map(async ([key, files]) => {
    links[key] = await waitForLinks(agents[key], files);
  }));
  const browserHomes = [...new Set(chosen.filter((c) => c.mode !== 'agent').flatMap((c) => c.mode === 'browser' ? [c.from, c.to] : [c.to]))];
  const browsers = {};
  await Promise.all(browserHomes.map(async (h) => { browsers[h.name] = await launchIn(h); }));
  const setupSeconds = (Date.now() - t0) / 1000;

  const inBrowser = pool(BROWSERS_AT_ONCE);
  let seed = 1;
  await Promise.all(chosen.map(async (c) => {
    try {
      if (c.mode === 'agent') {
        c.result = await agentCase(agents[`${c.offer}|${c.from.name}`], agents[`${c.offer}|${c.to.name}`],
          links[`${c.offer}|${c.from.name}`][c.file], digest);
      } else if (c.mode === 'browser') {
        const s = seed++;
        c.result = await inBrowser(() => browserCase(browsers[c.from.name], browsers[c.to.name], signals[c.offer], s));
      } else {
        c.result = await inBrowser(async () => {
          const r = await receiveInPage(browsers[c.to.name], links[`${c.offer}|${c.from.name}`][c.file],
            c.expected ? PAGE_CASE_LIMIT_MS : BROWSER_CASE_LIMIT_MS);
          if (!r.ok) return r;
          const intact = sha256File(r.file) === digest;
          return { ok: intact, detail: intact ? 'intact' : 'content differs', seconds: r.seconds };
        });
      }
    } catch (e) {
      c.result = { ok: false, detail: String(e.message || e).split('\n')[0] };
    }
  }));

  // The verdicts.
  let passed = 0;
  let failed = 0;
  const lines = [];
  for (const c of chosen) {
    const r = c.result;
    let verdict;
    if (c.mode === 'browser') {
      // The reference, and the check of the bed itself: browsers connect exactly where a path is.
      if (!c.expected) verdict = r.ok ? 'FAIL (the bed lets through what it should not)' : 'ok (no path)';
      else verdict = r.ok ? 'ok' : 'FAIL';
    } else if (c.expected && !c.xfail) {
      verdict = r.ok ? 'ok' : 'FAIL';
    } else if (c.expected) {
      verdict = r.ok ? `XPASS (${c.xfail})` : `expected failure (${c.xfail})`;
    } else {
      verdict = r.ok ? 'ok (no path was expected)' : r.hung ? 'FAIL (no error within the limit)' : 'ok (no path)';
    }
    c.verdict = verdict;
    const bad = verdict.startsWith('FAIL');
    if (bad) failed++; else passed++;
    const t = r.seconds !== undefined ? ` ${r.seconds.toFixed(1)} s` : '';
    const s = r.setup ? `, first bytes after ${r.setup.toFixed(2)} s` : '';
    lines.push(`${bad ? '!!' : '  '} ${c.name.padEnd(36)} ${from(c)} ${verdict}: ${r.detail || ''}${t}${s}`);
  }
  console.log(lines.join('\n'));
  // What the agents of each failed case printed.
  for (const c of chosen.filter((x) => x.mode !== 'browser' && x.verdict.startsWith('FAIL'))) {
    for (const h of c.mode === 'agent' ? [c.from, c.to] : [c.from]) {
      const log = path.join(dir, `agent-${c.offer}-${h.name}.log`);
      const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n').slice(-15).join('\n    ') : '';
      console.log(`${c.name}: ${h.name}'s agent printed:\n    ${text}`);
    }
  }
  console.log(`matrix: set-up ${setupSeconds.toFixed(1)} s, whole run ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  console.log(`${passed} passed, ${failed} failed`);
  closing = true;
  for (const ctx of Object.values(browsers)) await ctx.close().catch(() => {});
  return failed === 0 ? 0 : 1;
}

function from(c) { return `(${c.from.name}>${c.to.name})`.padEnd(12); }

let code = 1;
try {
  code = await main();
} catch (e) {
  console.error(`matrix: ${e.stack || e}`);
} finally {
  for (const c of children) c.kill('SIGKILL');
}
process.exit(code);
