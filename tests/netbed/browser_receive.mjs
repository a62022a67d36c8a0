// The receive page in headless chromium downloads one link to its end, as a person would (no
// save dialog: the page keeps the file in memory, then offers it). Prints the SHA-256 of the
// file it got, or "FAIL: <why>" and exits 1. Usage: node browser_receive.mjs LINK LIMIT_SECONDS
import crypto from 'node:crypto';
import fs from 'node:fs';
import { launchBrowser } from '../browser/lib/browser.mjs';

const [link, limitText] = process.argv.slice(2);
const limit = Number(limitText || 40) * 1000;

const browser = await launchBrowser();
let code = 0;
let page = null;
try {
  page = await browser.context.newPage();
  await page.addInitScript(() => { delete window.showSaveFilePicker; window.showSaveFilePicker = undefined; });
  await page.goto(link);
  await page.locator('#start').waitFor({ state: 'visible', timeout: limit });
  const downloaded = page.waitForEvent('download', { timeout: limit });
  const failed = page.locator('#status.error').waitFor({ timeout: limit }).then(async () => {
    throw new Error(`the page reports: ${await page.locator('#status').textContent()}`);
  });
  await page.locator('#start').click();
  const download = await Promise.race([downloaded, failed]);
  const saved = fs.readFileSync(await download.path());
  console.log(crypto.createHash('sha256').update(saved).digest('hex'));
} catch (e) {
  const shown = page ? await page.locator('#status').textContent({ timeout: 1000 }).catch(() => '') : '';
  console.log(`FAIL: ${e.message.split('\n')[0]} (the page shows: ${shown})`);
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
