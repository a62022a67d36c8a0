// The management page in a real browser against a real agent process and signaling server:
// what a user does with it, from sharing a file to following a download.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { closeFixture, openDashboard, openFixture } from './lib/fixture.mjs';
import { startAgent, agentPost, agentState, waitFor } from './lib/processes.mjs';

// --- the fixture: one signaling server, the agent under test, one browser page ---

const fixture = {};
let tmp;
let signal;
let agent;
let browser;
let context;
let page;

before(async () => {
  ({ tmp, signal, agent, browser } = await openFixture(fixture, 'oskelo-dashboard-', 'a'));
  context = browser.context;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: agent.dashboard });
  page = await openDashboard(browser, agent);
});

after(() => closeFixture(fixture));

// --- helpers on the page ---

function fileRow(name) {
  return page.locator('#filesBody tr').filter({ has: page.locator('b', { hasText: name }) });
}

async function sharedFile(name) {
  return waitFor(`${name} to be shared`, async () => {
    const s = await agentState(agent);
    return s.files.find((f) => f.name === name);
  });
}

async function dropFiles(files) {
  await page.evaluate((files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    const zone = document.getElementById('dropZone');
    zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__highlighted = zone.classList.contains('dragover');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files);
  return page.evaluate(() => window.__highlighted);
}

// --- the tests, in the order a user meets the page ---

test('the page shows both folders and empty tables', async () => {
  assert.equal(await page.title(), 'Oskelo Agent — Управление закачками');
  const state = await agentState(agent);
  await page.locator('#watchDir', { hasText: state.watch_dir }).waitFor();
  assert.equal(await page.locator('#watchDir').textContent(), state.watch_dir);
  assert.equal(await page.locator('#watchDir').getAttribute('title'), state.watch_dir);
  assert.equal(await page.locator('#downloadDir').textContent(), state.download_dir);
  assert.equal(await page.locator('#filesBody').textContent(), 'Нет активных файлов в папке раздачи');
  assert.equal(await page.locator('#downloadsBody').textContent(), 'Входящих загрузок пока не было');
  assert.equal(await page.locator('#clearBtn').isVisible(), false);
  assert.equal(await page.locator('#showQrBtn').isVisible(), false);
});

test('a file dropped on the zone is shared, its markup name shown literally', async () => {
  const name = 'drop <b>bold<b> & co.txt';
  const highlighted = await dropFiles([{ name, text: 'dropped content' }]);
  assert.equal(highlighted, true, 'the zone highlights while files are dragged over it');
  await page.locator('#uploadStatus', { hasText: 'Готово! Ссылка скопирована в буфер обмена.' }).waitFor();
  assert.equal(fs.readFileSync(path.join(agent.watchDir, name), 'utf8'), 'dropped content');
  const f = await sharedFile(name);
  const row = fileRow(name);
  await row.waitFor();
  assert.equal(await row.locator('td').nth(0).textContent(), name);
  assert.equal(await row.locator('td b').count(), 1, 'no markup from the name');
  assert.equal(await row.locator('td').nth(1).textContent(), '15 Б');
  assert.equal(await row.locator('code').textContent(), f.token);
  assert.equal(await row.locator('td').nth(3).textContent(), '0');
});

test('a file chosen in the file chooser is shared and offers its QR code', async () => {
  await page.setInputFiles('#fileInput', [
    { name: 'chosen.txt', mimeType: 'text/plain', buffer: Buffer.from('x'.repeat(1536)) },
  ]);
  await page.locator('#uploadStatus', { hasText: 'Готово! Ссылка скопирована в буфер обмена.' }).waitFor();
  assert.equal(await page.locator('#fileInput').evaluate((i) => i.value), '', 'the chooser is reset');
  await sharedFile('chosen.txt');
  await fileRow('chosen.txt').waitFor();
  assert.equal(await fileRow('chosen.txt').locator('td').nth(1).textContent(), '1.5 КБ');
  await page.locator('#showQrBtn').waitFor({ state: 'visible' });
  await page.locator('#showQrBtn').click();
  await page.locator('#qrDialog').waitFor({ state: 'visible' });
  const title = await page.locator('#qrTitle').textContent();
  assert.ok(['chosen.txt', 'drop <b>bold<b> & co.txt'].includes(title), title);
  await page.mouse.click(5, 5);  // the backdrop
  await page.locator('#qrDialog').waitFor({ state: 'hidden' });
});

test('the QR dialog shows an image that decodes to the link', async () => {
  const name = 'drop <b>bold<b> & co.txt';
  const f = await sharedFile(name);
  await fileRow(name).getByRole('button', { name: 'QR-код' }).click();
  const dialog = page.locator('#qrDialog');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#qrTitle').textContent(), name);
  assert.equal(await page.locator('#qrLink').textContent(), f.link);
  const img = page.locator('#qrImage');
  await waitFor('the QR image', () => img.evaluate((i) => i.complete && i.naturalWidth === 220));
  assert.equal(await img.getAttribute('alt'), 'QR-код');
  const shot = path.join(tmp, 'qr.png');
  await img.screenshot({ path: shot });
  const decoded = execFileSync('zbarimg', ['--raw', '-q', shot]).toString().trim();
  assert.equal(decoded, f.link);
  await page.getByRole('button', { name: 'Закрыть' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await img.getAttribute('src'), null, 'the image is dropped');
});

test('the search filters by name and by token without regard to case', async () => {
  const chosen = await sharedFile('chosen.txt');
  const search = page.locator('#searchInput');
  await search.fill('  CHOSEN ');
  assert.equal(await page.locator('#filesBody tr').count(), 1);
  await fileRow('chosen.txt').waitFor();
  await search.fill(chosen.token.toUpperCase());
  assert.equal(await page.locator('#filesBody tr').count(), 1);
  await fileRow('chosen.txt').waitFor();
  await search.fill('no such file');
  assert.equal(await page.locator('#filesBody').textContent(), 'Нет активных файлов в папке раздачи');
  await search.fill('');
  assert.equal(await page.locator('#filesBody tr').count(), 2);
});

test('"Копировать ссылку" puts the link on the clipboard', async () => {
  const f = await sharedFile('chosen.txt');
  const button = fileRow('chosen.txt').getByRole('button', { name: 'Копировать ссылку' });
  await button.click();
  await fileRow('chosen.txt').getByRole('button', { name: 'Скопировано!' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), f.link);
  await fileRow('chosen.txt').getByRole('button', { name: 'Копировать ссылку' }).waitFor({ timeout: 5000 });
});

test('the delete dialog removes the file from the table and the disk', async () => {
  const name = 'chosen.txt';
  const dialog = page.locator('#deleteDialog');
  await fileRow(name).getByRole('button', { name: 'Удалить' }).click();
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#deleteName').textContent(), name);
  await dialog.getByRole('button', { name: 'Отмена' }).click();
  await dialog.waitFor({ state: 'hidden' });
  assert.ok(fs.existsSync(path.join(agent.watchDir, name)), 'cancelled: still there');

  await fileRow(name).getByRole('button', { name: 'Удалить' }).click();
  await dialog.getByRole('button', { name: 'Удалить навсегда' }).click();
  await dialog.waitFor({ state: 'hidden' });
  await fileRow(name).waitFor({ state: 'detached' });
  assert.equal(fs.existsSync(path.join(agent.watchDir, name)), false);
  assert.equal(await page.locator('#filesBody tr').count(), 1);
});

test('the QR dialog closes when its file stops being shared', async () => {
  const name = 'drop <b>bold<b> & co.txt';
  await fileRow(name).getByRole('button', { name: 'QR-код' }).click();
  await page.locator('#qrDialog').waitFor({ state: 'visible' });
  fs.rmSync(path.join(agent.watchDir, name));
  await page.locator('#qrDialog').waitFor({ state: 'hidden', timeout: 10000 });
  await page.locator('#filesBody', { hasText: 'Нет активных файлов в папке раздачи' }).waitFor();
});

test('a bad link shows the error line; an empty one sends nothing', async () => {
  const input = page.locator('#linkInput');
  await input.fill('not a link at all');
  await input.press('Enter');
  const error = page.locator('#receiveError');
  await waitFor('the error line', async () => (await error.textContent()) !== '');
  assert.match(await error.textContent(), /^вставьте полную ссылку на файл \(вида .*\/\.\.\.\/\?token=\.\.\.\)$/);
  assert.equal(await input.inputValue(), 'not a link at all', 'the field keeps the text');

  let requests = 0;
  const count = (req) => { if (req.url().endsWith('/api/receive')) requests++; };
  page.on('request', count);
  await input.fill('   ');
  await page.getByRole('button', { name: 'Скачать' }).click();
  assert.equal(await error.textContent(), '');
  await new Promise((r) => setTimeout(r, 300));
  page.off('request', count);
  assert.equal(requests, 0);
});

// A share on the signaling server whose sender never offers: the download stays in
// "downloading" at 0 % until the agent's wait for the offer runs out.
async function registerIdleShare(fileName, fileSize) {
  const sender = await context.newPage();
  await sender.goto(`http://127.0.0.1:${signal.port}/`).catch(() => {});
  const registered = await sender.evaluate(
    ({ url, fileName, fileSize }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url);
        window.__sender = ws;
        ws.onopen = () => ws.send(JSON.stringify({ type: 'register', file_name: fileName, file_size: fileSize }) + '\n');
        ws.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.type === 'registered') resolve(m);
        };
        ws.onerror = () => reject(new Error('websocket failed'));
      }),
    { url: `ws://127.0.0.1:${signal.port}/ws`, fileName, fileSize },
  );
  const base = `http://127.0.0.1:${signal.port}`;
  const link = registered.slug ? `${base}/${registered.slug}/?token=${registered.token}` : `${base}/?token=${registered.token}`;
  return { sender, link, token: registered.token };
}

function jobRow(token) {
  return page.locator('#downloadsBody tr').filter({ has: page.locator('code', { hasText: token }) });
}

test('a download moves through its states; "Отменить" and "Очистить историю" work', async () => {
  const share = await registerIdleShare('idle.bin', 1048576);
  try {
    const input = page.locator('#linkInput');
    await input.fill(`  ${share.link}  `);
    await page.getByRole('button', { name: 'Скачать' }).click();
    const row = jobRow(share.token);
    await row.waitFor();
    assert.equal(await input.inputValue(), '', 'the field is cleared');
    // connecting, then downloading once the server has named the file
    await row.locator('b', { hasText: 'idle.bin' }).waitFor();
    await row.locator('progress').waitFor();
    assert.equal(await row.locator('progress').evaluate((p) => [p.max, p.value].join('/')), '100/0');
    assert.match(await row.locator('td').nth(2).textContent(), /^ ?0% \(0 Б\)$/);
    assert.equal(await row.locator('td').nth(1).textContent(), '1 МБ');
    assert.equal(await page.locator('#clearBtn').isVisible(), false);

    await row.getByRole('button', { name: 'Отменить' }).click();
    await row.locator('td', { hasText: 'Отменено пользователем' }).waitFor();
    assert.equal(await row.getByRole('button').count(), 0);
    await page.locator('#clearBtn').waitFor({ state: 'visible' });

    // a link to a share that does not exist fails with the server's text
    await input.fill(`http://127.0.0.1:${signal.port}/nope/?token=no-such-token`);
    await input.press('Enter');
    const failed = jobRow('no-such-token');
    await failed.locator('td', { hasText: /^Ошибка: / }).waitFor();

    await page.locator('#clearBtn').click();
    await page.locator('#downloadsBody', { hasText: 'Входящих загрузок пока не было' }).waitFor();
    await page.locator('#clearBtn').waitFor({ state: 'hidden' });
  } finally {
    await share.sender.close();
  }
});

test('after a failed cancel request the button can be used again', async () => {
  const share = await registerIdleShare('stays.bin', 2048);
  try {
    const input = page.locator('#linkInput');
    await input.fill(share.link);
    await input.press('Enter');
    const row = jobRow(share.token);
    await row.locator('progress').waitFor();
    await page.route('**/api/cancel-receive', (route) => route.abort('failed'));
    try {
      await row.getByRole('button', { name: 'Отменить' }).click();
      await waitFor('the button back', async () => {
        const b = row.getByRole('button');
        return (await b.count()) === 1 && (await b.textContent()) === 'Отменить' && (await b.isEnabled());
      });
      assert.match(await row.locator('td').nth(2).textContent(), /0%/, 'the job still runs');
    } finally {
      await page.unroute('**/api/cancel-receive');
    }
    await row.getByRole('button', { name: 'Отменить' }).click();
    await row.locator('td', { hasText: 'Отменено пользователем' }).waitFor();
  } finally {
    await share.sender.close();
  }
});

test('downloads past the number that run at once show as waiting in line', async () => {
  const share = await registerIdleShare('many.bin', 4096);
  const ids = [];
  try {
    for (let i = 0; i < 34; i++) {
      const r = await agentPost(agent, '/api/receive', { token: share.link });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      ids.push(r.body.id);
    }
    // 32 workers run (each has joined and waits for the offer); the last two wait for a turn.
    const jobs = await waitFor('32 running downloads', async () => {
      const mine = (await agentState(agent)).downloads.filter((d) => d.token === share.token);
      return mine.filter((d) => d.status === 'downloading').length === 32 ? mine : null;
    });
    const waiting = jobs.filter((d) => d.status !== 'downloading');
    assert.deepEqual(waiting.map((d) => [d.id, d.status, d.queued]).sort(),
      ids.slice(32).map((id) => [id, 'connecting', true]).sort());
    assert.ok(jobs.every((d) => d.status !== 'downloading' || !('queued' in d)));

    const rows = page.locator('#downloadsBody tr').filter({ has: page.locator('code', { hasText: share.token }) });
    const queued = rows.filter({ hasText: 'В очереди: ждёт окончания других загрузок' });
    await waitFor('two rows in line', async () => (await queued.count()) === 2);
    assert.equal(await rows.locator('progress').count(), 32);
    assert.equal(await queued.getByRole('button', { name: 'Отменить' }).count(), 2);
    assert.equal(await rows.filter({ hasText: 'Подключение к пиру...' }).count(), 0);
  } finally {
    for (const id of ids) await agentPost(agent, '/api/cancel-receive', { id });
    await share.sender.close();
  }
  await agentPost(agent, '/api/clear-downloads', {});
});

// The agent marks a job whose connection to the sender never came up (the worker tests check
// when); the page then says what usually stands between the two computers, and only there.
test('a download that never connected to its sender carries a hint about the network', async () => {
  const failed = (token, error, never) => Object.assign({
    id: `${token}_1`, slug: 's', token, file_name: `${token}.bin`, file_size: 10, received: 0,
    status: 'error', error, started_at: '2027-01-05T10:00:00Z',
  }, never ? { never_connected: true } : {});
  await page.route('**/api/state', async (route) => {
    const real = await route.fetch();
    const state = await real.json();
    state.downloads = [failed('nopath', 'не удалось соединиться с отправителем', true),
      failed('broke', 'обрыв Oskelo-канала (disconnected)', false)].concat(state.downloads);
    await route.fulfill({ response: real, json: state });
  });
  try {
    const hint = 'Соединение с отправителем так и не установилось';
    const nopath = jobRow('nopath');
    await nopath.locator('td', { hasText: hint }).waitFor();
    assert.match(await nopath.textContent(), /Ошибка: не удалось соединиться с отправителем/);
    assert.match(await nopath.textContent(), /TURN-сервер/);
    const broke = jobRow('broke');
    await broke.locator('td', { hasText: 'обрыв Oskelo-канала (disconnected)' }).waitFor();
    assert.doesNotMatch(await broke.textContent(), new RegExp(hint));
  } finally {
    await page.unroute('**/api/state');
  }
});

test('a file shared by another agent downloads to the end', async () => {
  const other = await startAgent(path.join(tmp, 'b'), signal);
  const content = Buffer.alloc(12 * 1024 * 1024 + 123);
  for (let i = 0; i < content.length; i++) content[i] = (i * 7 + (i >> 11)) & 0xff;
  fs.mkdirSync(other.watchDir, { recursive: true });
  fs.writeFileSync(path.join(other.watchDir, 'payload.bin'), content);
  const f = await waitFor('the other agent to share', async () => {
    const s = await agentState(other);
    return s.files.find((x) => x.name === 'payload.bin');
  });
  // Every state the table shows for the job, as the user sees it while it runs.
  await page.evaluate((token) => {
    window.__seen = [];
    const note = () => {
      for (const tr of document.querySelectorAll('#downloadsBody tr')) {
        if (tr.querySelector('code')?.textContent !== token) continue;
        const bar = tr.querySelector('progress');
        const text = tr.children[2].firstChild?.textContent;  // the status, not the notes under it
        const last = window.__seen[window.__seen.length - 1];
        const entry = bar ? `bar ${bar.value}` : text;
        if (entry !== last) window.__seen.push(entry);
      }
    };
    new MutationObserver(note).observe(document.getElementById('downloadsBody'), { childList: true, subtree: true });
  }, f.token);
  await page.locator('#linkInput').fill(f.link);
  await page.locator('#linkInput').press('Enter');
  const row = jobRow(f.token);
  await row.locator('td', { hasText: '✓ Сохранено в папку загрузок' }).waitFor({ timeout: 60000 });
  const seen = await page.evaluate(() => window.__seen);
  assert.equal(seen[seen.length - 1], '✓ Сохранено в папку загрузок', seen.join(' | '));
  // How many refreshes fall inside the transfer depends on its speed; what the user sees must
  // only ever move forward: in line (while the workers of cancelled jobs still end), connecting,
  // the bar growing, done.
  const order = (e) => (e.startsWith('В очереди') ? -2 : e === 'Подключение к пиру...' ? -1
    : e.startsWith('bar ') ? Number(e.slice(4)) : 101);
  for (let i = 1; i < seen.length; i++) {
    assert.ok(order(seen[i]) >= order(seen[i - 1]), `states in order: ${seen.join(' | ')}`);
  }
  const state = await agentState(agent);
  const saved = path.join(state.download_dir, 'payload.bin');
  assert.ok(fs.readFileSync(saved).equals(content), 'the saved file is whole');
  assert.equal(await row.locator('td').nth(1).textContent(), '12 МБ');
  await page.locator('#clearBtn').waitFor({ state: 'visible' });
});
