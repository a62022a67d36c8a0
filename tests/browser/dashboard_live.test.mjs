// What the page and the terminal tell the user while things happen: the connection status, the
// speed and time left of a running download and its stalls, one request per click, folders typed
// in where no picker exists, a narrow window; and the agent's event lines on stdout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { closeFixture, openDashboard, openFixture } from './lib/fixture.mjs';
import { agentState, startAgent, startSignal, waitFor } from './lib/processes.mjs';
import { serveStatic } from './lib/static_server.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const MiB = 1024 * 1024;

const fixture = {};
let tmp;
let signal;
let agent;    // the one whose dashboard is under test
let browser;
let page;

before(async () => {
  ({ tmp, signal, agent, browser } = await openFixture(fixture, 'oskelo-live-', 'a'));
  page = await openDashboard(browser, agent);
});

after(() => closeFixture(fixture));

function jobRow(token) {
  return page.locator('#downloadsBody tr').filter({ has: page.locator('code', { hasText: token }) });
}

// The event lines an agent printed so far, without their time stamps, checking the stamp's form.
function events(a) {
  return a.lines.filter((l) => /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /.test(l)).map((l) => l.slice(20));
}

async function download(link) {
  await page.locator('#linkInput').fill(link);
  await page.locator('#linkInput').press('Enter');
}

test('the terminal tells of a share, a transfer and a failed download', async () => {
  const sender = await startAgent(path.join(tmp, 'b'), signal);
  const size = 3 * MiB + 5;
  fs.mkdirSync(sender.watchDir, { recursive: true });
  fs.writeFileSync(path.join(sender.watchDir, 'terminal.bin'), Buffer.alloc(size, 1));
  const f = await waitFor('the share', async () => (await agentState(sender)).files.find((x) => x.name === 'terminal.bin'));
  await download(f.link);
  await waitFor('the download', async () => (await agentState(agent)).downloads.find((d) => d.status === 'done'), 60000);
  const saved = path.join((await agentState(agent)).download_dir, 'terminal.bin');
  await download(`${signal.httpURL}/nope/?token=no-such-token`);
  await waitFor('the failed download', async () => (await agentState(agent)).downloads.find((d) => d.status === 'error'));
  const rate = '\\d+(,\\d)? [КМГ]?Б/с';
  await waitFor('the sender\'s last line', () => events(sender).some((l) => l.startsWith('отдача завершена')));
  await waitFor('the failure line', () => events(agent).some((l) => l.startsWith('загрузка не удалась')));

  const sent = events(sender);
  assert.equal(sent[0], 'связь с сервером установлена', sent.join('\n'));
  assert.equal(sent[1], `файл на раздаче: terminal.bin — ${f.link}`);
  assert.equal(sent[2], `отдача началась: terminal.bin, ${size} байт`);
  assert.match(sent[3], new RegExp(`^отдача завершена: terminal\\.bin, ${size} байт, ${rate}$`));
  assert.equal(sent.length, 4, 'nothing per chunk');

  const got = events(agent);
  assert.equal(got[0], 'связь с сервером установлена', got.join('\n'));
  assert.equal(got[1], `загрузка началась: terminal.bin, ${size} байт`);
  assert.ok(got[2].startsWith(`загрузка завершена: ${saved}, ${size} байт, `), got[2]);
  assert.match(got[2], new RegExp(`${rate}$`));
  assert.match(got[3], /^загрузка не удалась: no-such-token: .+/);
  assert.equal(got.length, 4, 'nothing per chunk');
  sender.child.kill('SIGKILL');
});

test('a running download shows its speed, time left and stall; a saved one its name and average', async () => {
  // A name already in the download folder: the file is saved under another.
  const downloads = (await agentState(agent)).download_dir;
  fs.writeFileSync(path.join(downloads, 'paced.bin'), 'taken');
  const size = 8 * MiB;
  const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(here, 'lib', 'sender_page.html'), 'utf8') });
  const sender = await browser.context.newPage();
  try {
    const q = new URLSearchParams({ ws: signal.wsURL, base: signal.httpURL, name: 'paced.bin', size: String(size),
                                    rate: String(1 * MiB), pauseAt: String(3 * MiB) });
    await sender.goto(`${site.url}/sender.html?${q}`);
    const link = await waitFor('the page to register', () => sender.evaluate(() => window.sender && window.sender.link));
    const token = new URL(link).searchParams.get('token');
    await download(link);
    const live = jobRow(token).locator('.job-live');

    // At most 1 MiB/s: the page measures it over its refreshes, and the time left is what
    // remains at that speed.
    await live.filter({ hasText: /осталось/ }).waitFor({ timeout: 15000 });
    const cell = await jobRow(token).locator('td').nth(2).textContent();
    const m = /(\d+(?:\.\d+)?) (Б|КБ|МБ)\)(\d+(?:,\d)?) (КБ|МБ)\/с, осталось (\d+):(\d\d)$/.exec(cell);
    assert.ok(m, cell);
    const unit = { Б: 1, КБ: 1024, МБ: MiB };
    const received = Number(m[1]) * unit[m[2]];
    const rate = Number(m[3].replace(',', '.')) * unit[m[4]];
    assert.ok(rate > 0.2 * MiB && rate < 1.5 * MiB, cell);
    const left = Number(m[5]) * 60 + Number(m[6]);
    const expected = (size - received) / rate;
    assert.ok(Math.abs(left - expected) <= 2, `${cell}: ${expected.toFixed(1)} s expected`);

    // The sender stops at 3 MiB: after 3 s without data the row says so and counts on.
    await waitFor('the sender to pause', () => sender.evaluate(() => window.sender.paused));
    await live.filter({ hasText: /^нет данных \d+ с$/ }).waitFor({ timeout: 10000 });
    const quiet = Number(/\d+/.exec(await live.textContent())[0]);
    assert.ok(quiet >= 3, await live.textContent());
    assert.equal(await live.getAttribute('class'), 'job-live stalled');
    await sender.evaluate(() => window.sender.resume());
    await live.filter({ hasText: /МБ\/с|КБ\/с/ }).waitFor({ timeout: 10000 });

    const row = jobRow(token);
    await row.locator('td', { hasText: '✓ Сохранено в папку загрузок' }).waitFor({ timeout: 30000 });
    assert.match(await row.locator('.job-note').textContent(), /^сохранён как «paced_\(1\)\.bin», в среднем \d+(,\d)? (КБ|МБ)\/с$/);
    assert.equal(fs.statSync(path.join(downloads, 'paced_(1).bin')).size, size);
  } finally {
    await sender.close();
    await site.close();
  }
});

test('«Скачать» and the drop zone take one request at a time', async () => {
  let receives = 0;
  let uploads = 0;
  const slow = async (route) => {
    if (route.request().url().endsWith('/api/receive')) receives++;
    else uploads++;
    await new Promise((r) => setTimeout(r, 700));
    await route.continue();
  };
  await page.route('**/api/receive', slow);
  await page.route('**/api/upload', slow);
  try {
    await page.locator('#linkInput').fill(`${signal.httpURL}/nope/?token=twice`);
    await page.evaluate(() => {
      document.getElementById('receiveBtn').click();
      document.getElementById('receiveBtn').click();
    });
    assert.equal(await page.locator('#receiveBtn').isDisabled(), true);
    await page.locator('#linkInput').press('Enter');
    await page.locator('#receiveBtn:enabled').waitFor();
    assert.equal(receives, 1);

    const file = { name: 'once.txt', mimeType: 'text/plain', buffer: Buffer.from('once') };
    await page.setInputFiles('#fileInput', [file]);
    assert.equal(await page.locator('#dropZone').getAttribute('aria-disabled'), 'true');
    await page.setInputFiles('#fileInput', [{ ...file, name: 'twice.txt' }]);
    await page.locator('#dropZone[aria-disabled="false"]').waitFor();
    assert.equal(uploads, 1);
    assert.ok(fs.existsSync(path.join(agent.watchDir, 'once.txt')));
    assert.equal(fs.existsSync(path.join(agent.watchDir, 'twice.txt')), false);
  } finally {
    await page.unroute('**/api/receive');
    await page.unroute('**/api/upload');
  }
});

test('without a folder picker the path is typed in; a folder that cannot be written is refused', async () => {
  const form = page.locator('#pathFormDownloads');
  const error = page.locator('#folderErrorDownloads');
  const input = page.locator('#pathInputDownloads');
  const before = (await agentState(agent)).download_dir;
  await page.locator('#changeDownloads').click();
  await form.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#pathHintDownloads').textContent(),
    'Выбор папки недоступен: нет графического окружения. Введите полный путь к папке:');
  assert.equal(await input.inputValue(), before, 'the field starts with the current folder');

  const cases = [
    ['/sys', /^в эту папку нельзя записывать файлы: \/sys \(.+\)$/],
    ['incoming', /^укажите полный путь к папке$/],
    [agent.watchDir, /^папка входящих загрузок не должна совпадать с папкой раздачи$/],
  ];
  for (const [typed, expected] of cases) {
    await input.fill(typed);
    await page.locator('#pathApplyDownloads').click();
    await error.filter({ hasText: expected }).waitFor();
    assert.equal(await form.isVisible(), true);
    assert.equal((await agentState(agent)).download_dir, before, typed);
  }

  const chosen = path.join(tmp, 'typed', 'входящие');
  await input.fill(`  ${chosen}  `);
  await input.press('Enter');
  await form.waitFor({ state: 'hidden' });
  await page.locator('#downloadDir', { hasText: chosen }).waitFor();
  assert.equal(await error.textContent(), '');
  assert.equal((await agentState(agent)).download_dir, chosen);
  assert.equal(JSON.parse(fs.readFileSync(path.join(agent.root, 'config.json'), 'utf8')).download_dir, chosen);

  // Without a desktop the folder cannot be shown either, and the page says so.
  await page.locator('#openDownloads').click();
  await error.filter({ hasText: 'папку не открыть: нет графического окружения' }).waitFor();
});

test('at 420 px every action button stays inside the window, under its row', async () => {
  const narrow = await browser.context.newPage();
  try {
    await narrow.setViewportSize({ width: 420, height: 800 });
    await narrow.goto(agent.dashboard);
    await narrow.locator('#filesBody tr button').first().waitFor();
    await narrow.locator('#downloadsBody code').first().waitFor();
    const boxes = await narrow.evaluate(() => {
      const out = [];
      for (const b of document.querySelectorAll('button')) {
        const r = b.getBoundingClientRect();
        if (r.width === 0) continue;  // hidden
        out.push({ text: b.textContent, left: r.left, right: r.right });
      }
      return { buttons: out, scroll: document.documentElement.scrollWidth };
    });
    assert.ok(boxes.buttons.length >= 6, JSON.stringify(boxes));
    for (const b of boxes.buttons) assert.ok(b.left >= 0 && b.right <= 420, JSON.stringify(b));
    assert.ok(boxes.scroll <= 420, `the page scrolls sideways: ${boxes.scroll}`);
    const row = await narrow.evaluate(() => {
      const tr = document.querySelector('#filesBody tr');
      return { name: tr.cells[0].getBoundingClientRect().bottom, actions: tr.cells[4].getBoundingClientRect().top };
    });
    assert.ok(row.actions >= row.name, JSON.stringify(row));
  } finally {
    await narrow.close();
  }
});

test('the status line follows the server and the agent', async () => {
  const status = page.locator('#statusText');
  await page.locator('#statusLine.online').waitFor();
  assert.equal(await status.textContent(), '● Онлайн: готов к работе');

  signal.child.kill('SIGKILL');
  await page.locator('#statusLine.offline').waitFor({ timeout: 10000 });
  assert.equal(await status.textContent(), '○ Офлайн: переподключение...');
  assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), false);
  await waitFor('the loss line', () => events(agent).some((l) => l.startsWith('нет связи с сервером (')));

  signal = await startSignal(signal.port);
  await page.locator('#statusLine.online').waitFor({ timeout: 15000 });
  await waitFor('the line of its return', () => events(agent).includes('связь с сервером восстановлена'));
  const losses = events(agent).filter((l) => l.startsWith('нет связи с сервером ('));
  assert.equal(losses.length, 1, 'one line per loss, not per attempt');

  // The new session shares the folder's files afresh; the page shows them again.
  await page.locator('#filesBody tr button').first().waitFor({ timeout: 10000 });
  agent.child.kill('SIGKILL');
  await page.locator('#statusLine.gone').waitFor({ timeout: 10000 });
  assert.equal(await status.textContent(), 'агент не отвечает');
  assert.equal(await page.evaluate(() => document.body.classList.contains('stale')), true);
  // The last view stays, greyed out.
  assert.ok(await page.locator('#filesBody tr button').count() > 0);
});
