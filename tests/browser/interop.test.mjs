// Transfers between the agent and a real browser peer, both ways: the receive page served by
// oskelo-signal downloads from an agent, and an agent downloads from a page that shares.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { closeFixture, openFixture } from './lib/fixture.mjs';
import { agentPost, agentState, startAgent, waitFor } from './lib/processes.mjs';
import { serveStatic } from './lib/static_server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const MiB = 1024 * 1024;

const fixture = {};
let tmp;
let signal;
let agent;
let browser;

before(async () => {
  ({ tmp, signal, agent, browser } = await openFixture(fixture, 'oskelo-interop-', 'agent'));
});

after(() => closeFixture(fixture));

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// Starts a download of `link` on agent `a` through its API; resolves with the job once it ends.
async function receiveToTheEnd(a, link) {
  const started = await agentPost(a, '/api/receive', { token: link });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  return waitFor('the agent download to end', async () => {
    const j = (await agentState(a)).downloads.find((d) => d.id === started.body.id);
    return j && ['done', 'error', 'cancelled'].includes(j.status) ? j : null;
  }, 90000);
}

async function sharedFile(name) {
  return waitFor(`${name} to be shared`, async () => (await agentState(agent)).files.find((f) => f.name === name));
}

test('the receive page downloads a 20 MiB file from an agent intact', async () => {
  const name = 'отчёт 20M.bin';
  const content = crypto.randomBytes(20 * MiB);
  fs.mkdirSync(agent.watchDir, { recursive: true });
  fs.writeFileSync(path.join(agent.watchDir, name), content);
  const shared = await sharedFile(name);
  assert.ok(shared.link.startsWith(`${signal.httpURL}/`), shared.link);

  const page = await browser.context.newPage();
  try {
    // As in browsers without a save dialog for pages: the file is kept in memory, then offered.
    await page.addInitScript(() => { delete window.showSaveFilePicker; window.showSaveFilePicker = undefined; });
    await page.goto(shared.link);
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    await page.locator('#start').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#file').textContent(), name);
    assert.match(await page.locator('#size').textContent(), /20,0 МБ/);

    const downloaded = page.waitForEvent('download', { timeout: 60000 });
    await page.locator('#start').click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), name);
    const saved = fs.readFileSync(await download.path());
    assert.equal(saved.length, content.length);
    assert.equal(sha256(saved), sha256(content));
    await page.locator('#status.done').waitFor();
    assert.match(await page.locator('#progress-text').textContent(), /\(100%\)/);
    await waitFor('the download to be counted', async () =>
      (await agentState(agent)).files.find((f) => f.name === name)?.downloads === 1);
  } finally {
    await page.close();
  }
});

test('the receive page streams to the file the user picks, where the browser offers that', async () => {
  const name = 'picked.bin';
  const content = crypto.randomBytes(3 * MiB + 17);
  fs.writeFileSync(path.join(agent.watchDir, name), content);
  const shared = await sharedFile(name);

  const page = await browser.context.newPage();
  try {
    // Stands in for the browser's save dialog: the page writes to this stream, which hashes.
    await page.addInitScript(() => {
      window.__picked = { name: null, parts: [], closed: false };
      window.showSaveFilePicker = async (opts) => {
        window.__picked.name = opts && opts.suggestedName;
        return {
          async createWritable() {
            return {
              async write(bytes) { window.__picked.parts.push(new Uint8Array(bytes)); },
              async close() { window.__picked.closed = true; },
              async abort() {},
            };
          },
        };
      };
    });
    await page.goto(shared.link);
    await page.locator('#start').click();
    await page.locator('#status.done').waitFor({ timeout: 60000 });
    const result = await page.evaluate(async () => {
      const blob = new Blob(window.__picked.parts);
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
      return { name: window.__picked.name, closed: window.__picked.closed, size: blob.size,
               digest: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
    });
    assert.deepEqual(result, { name, closed: true, size: content.length, digest: sha256(content) });
  } finally {
    await page.close();
  }
});

test('cancelling on the receive page stops the transfer uncounted', async () => {
  const name = 'cancelled.bin';
  fs.writeFileSync(path.join(agent.watchDir, name), crypto.randomBytes(64 * MiB));
  const shared = await sharedFile(name);
  const page = await browser.context.newPage();
  try {
    await page.addInitScript(() => { window.showSaveFilePicker = undefined; });
    await page.goto(shared.link);
    await page.locator('#start').click();
    await page.locator('#progress-text', { hasText: /МБ из/ }).waitFor();
    await page.locator('#cancel').click();
    await page.locator('#status', { hasText: 'Загрузка отменена.' }).waitFor();
    assert.equal(await page.locator('#save').isVisible(), false);
    await page.locator('#again', { hasText: 'Скачать снова' }).waitFor();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await agentState(agent)).files.find((f) => f.name === name).downloads, 0);
  } finally {
    await page.close();
  }
});

// A browser page that shares at a fixed pace, so that the transfer lasts long enough to watch;
// `more` adds options of the sharing page (lib/sender_page.html).
async function pacedShare(name, size, rate, more = {}) {
  const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(here, 'lib', 'sender_page.html'), 'utf8') });
  const page = await browser.context.newPage();
  const q = new URLSearchParams({ ws: signal.wsURL, base: signal.httpURL, name, size: String(size), rate: String(rate), ...more });
  await page.goto(`${site.url}/sender.html?${q}`);
  const link = await waitFor('the page to register', () => page.evaluate(() => window.sender && window.sender.link));
  return { link, page, async close() { await page.close(); await site.close(); } };
}

// Shortens the receive page's waits for the sender, and keeps its connections for the test to see.
function shortWaits(page, waits) {
  return page.addInitScript((waits) => {
    window.oskeloReceiveWaits = waits;
    window.showSaveFilePicker = undefined;
    window.__sockets = [];
    window.__peers = [];
    const NativeSocket = window.WebSocket;
    window.WebSocket = class extends NativeSocket {
      constructor(...args) { super(...args); window.__sockets.push(this); }
    };
    const NativePeer = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends NativePeer {
      constructor(...args) { super(...args); window.__peers.push(this); }
    };
  }, waits);
}

test('the receive page shows speed and time left, and «Скачать снова» after a cancel gets the file', async () => {
  const size = 6 * MiB;
  const share = await pacedShare('paced.bin', size, 2 * MiB);
  const page = await browser.context.newPage();
  try {
    // Both waits for the sender are shorter than the transfer: a connected one goes on.
    await shortWaits(page, { offerMs: 2000, connectMs: 2000 });
    await page.goto(share.link);
    await page.locator('#start').click();
    const rate = page.locator('#rate', { hasText: /^\d+(,\d)? [КМ]Б\/с, осталось \d+:\d\d$/ });
    await rate.waitFor({ timeout: 15000 });
    const m = /^(\d+(?:,\d)?) (КБ|МБ)\/с, осталось (\d+):(\d\d)$/.exec(await rate.textContent());
    const mbps = Number(m[1].replace(',', '.')) / (m[2] === 'КБ' ? 1024 : 1);
    assert.ok(mbps > 1 && mbps < 3, m[0]);
    assert.ok(Number(m[3]) * 60 + Number(m[4]) <= 6, m[0]);
    assert.equal(await page.locator('#again').isVisible(), false);

    await page.locator('#cancel').click();
    await page.locator('#status', { hasText: 'Загрузка отменена.' }).waitFor();
    assert.equal(await page.locator('#rate').isVisible(), false);
    const downloaded = page.waitForEvent('download', { timeout: 60000 });
    await page.locator('#again').click();
    await page.locator('#start').click();
    await page.locator('#status.done').waitFor({ timeout: 30000 });
    assert.match(await page.locator('#rate').textContent(), /^в среднем \d+(,\d)? [КМ]Б\/с$/);
    assert.equal(fs.statSync(await (await downloaded).path()).size, size);
  } finally {
    await page.close();
    await share.close();
  }
});

test('the receive page and another agent download one link at once and one after another, intact', async () => {
  const name = 'both.bin';
  const content = crypto.randomBytes(40 * MiB);
  fs.writeFileSync(path.join(agent.watchDir, name), content);
  const shared = await sharedFile(name);
  const rx = await startAgent(path.join(tmp, 'second-receiver'), signal);

  const agentDownload = async () => {
    const job = await receiveToTheEnd(rx, shared.link);
    assert.equal(job.status, 'done', job.error);
    assert.equal(sha256(fs.readFileSync(job.saved_path)), sha256(content));
  };
  const pageDownload = async (page, whileRunning) => {
    await page.goto(shared.link);
    const downloaded = page.waitForEvent('download', { timeout: 90000 });
    await page.locator('#start').click();
    if (whileRunning) {
      await page.locator('#progress-text', { hasText: /МБ из/ }).waitFor();
      await whileRunning();
    }
    const saved = fs.readFileSync(await (await downloaded).path());
    assert.equal(sha256(saved), sha256(content));
  };

  const page = await browser.context.newPage();
  try {
    await page.addInitScript(() => { window.showSaveFilePicker = undefined; });
    // The agent starts while the page is receiving; both streams run on their own connections.
    let agentDone;
    await pageDownload(page, () => { agentDone = agentDownload(); });
    await agentDone;
    // One after the other.
    await agentDownload();
    await pageDownload(page);
    await waitFor('every download to be counted', async () =>
      (await agentState(agent)).files.find((f) => f.name === name)?.downloads === 4);
  } finally {
    await page.close();
  }
});

test('the receive page gives up on a sender that does not come through, and says what did not happen', async () => {
  const cases = [
    { withhold: 'offer', waits: { offerMs: 2000, connectMs: 60000 }, text: 'Отправитель не ответил. Попробуйте позже.' },
    { withhold: 'candidates', waits: { offerMs: 60000, connectMs: 2000 },
      text: 'Не удалось соединиться с отправителем. Попробуйте позже.' },
  ];
  for (const c of cases) {
    const share = await pacedShare(`withheld-${c.withhold}.bin`, 1024, 0, { withhold: c.withhold });
    const page = await browser.context.newPage();
    try {
      await shortWaits(page, c.waits);
      await page.goto(share.link);
      await page.locator('#start').click();
      await page.locator('#status.error').waitFor({ timeout: 15000 });
      assert.equal(await page.locator('#status').textContent(), c.text, c.withhold);
      assert.equal(await page.locator('#cancel').isVisible(), false);
      await page.locator('#again', { hasText: 'Скачать снова' }).waitFor();
      const ended = await page.evaluate(() => ({
        sockets: window.__sockets.map((s) => s.readyState >= WebSocket.CLOSING),
        peers: window.__peers.map((p) => p.signalingState),
      }));
      assert.deepEqual(ended, { sockets: [true], peers: ['closed'] }, c.withhold);
      assert.equal(await share.page.evaluate(() => window.sender.joins), 1, c.withhold);
    } finally {
      await page.close();
      await share.close();
    }
  }
});

// Each of the three gets an offer of its own and the answer of each meets the sender's
// connection that made that offer.
test('two receive pages and an agent that open one link at the same moment all get it intact', async () => {
  const name = 'at-once.bin';
  const content = crypto.randomBytes(4 * MiB + 5);
  fs.writeFileSync(path.join(agent.watchDir, name), content);
  const shared = await sharedFile(name);
  const rx = await startAgent(path.join(tmp, 'third-receiver'), signal);
  const pages = [];
  for (let i = 0; i < 2; ++i) {
    const page = await browser.context.newPage();
    await page.addInitScript(() => { window.showSaveFilePicker = undefined; });
    pages.push(page);
  }
  try {
    // Opening the page is the page's join; the agent's job joins as it starts.
    const pageDownload = async (page) => {
      await page.goto(shared.link);
      await page.locator('#start').waitFor({ state: 'visible' });
      const downloaded = page.waitForEvent('download', { timeout: 60000 });
      await page.locator('#start').click();
      const saved = fs.readFileSync(await (await downloaded).path());
      assert.equal(sha256(saved), sha256(content));
    };
    const agentDownload = async () => {
      const job = await receiveToTheEnd(rx, shared.link);
      assert.equal(job.status, 'done', job.error);
      assert.equal(sha256(fs.readFileSync(job.saved_path)), sha256(content));
    };
    await Promise.all([...pages.map(pageDownload), agentDownload()]);
    await waitFor('every download to be counted', async () =>
      (await agentState(agent)).files.find((f) => f.name === name)?.downloads === 3);
  } finally {
    for (const page of pages) await page.close();
  }
});

test('the receive page reports a share the server does not know', async () => {
  const page = await browser.context.newPage();
  try {
    await page.goto(`${signal.httpURL}/nosuchslug/?token=nosuchtoken`);
    await page.locator('#status.error').waitFor();
    assert.equal(await page.locator('#start').isVisible(), false);
    await page.locator('#again', { hasText: 'Скачать снова' }).waitFor();
  } finally {
    await page.close();
  }
});

test('an agent downloads a file shared by a browser page intact', async () => {
  const size = 20 * MiB + 3;
  const name = 'from-browser.bin';
  const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(here, 'lib', 'sender_page.html'), 'utf8') });
  const page = await browser.context.newPage();
  try {
    const q = new URLSearchParams({ ws: signal.wsURL, base: signal.httpURL, name, size: String(size), seed: '7' });
    await page.goto(`${site.url}/sender.html?${q}`);
    const { link, digest } = await waitFor('the page to register', () =>
      page.evaluate(() => window.sender && window.sender.link && window.sender.digest &&
        { link: window.sender.link, digest: window.sender.digest }));

    const job = await receiveToTheEnd(agent, link);
    assert.equal(job.status, 'done', job.error);
    assert.equal(job.received, size);

    const state = await agentState(agent);
    const saved = fs.readFileSync(path.join(state.download_dir, name));
    assert.equal(saved.length, size);
    assert.equal(sha256(saved), digest);
    assert.deepEqual(fs.readdirSync(state.download_dir).filter((f) => f.endsWith('.part')), []);
    const sender = await page.evaluate(() => ({ streams: window.sender.streams, completed: window.sender.completed, errors: window.sender.errors }));
    assert.deepEqual(sender, { streams: 1, completed: 1, errors: [] });
  } finally {
    await page.close();
    await site.close();
  }
});
