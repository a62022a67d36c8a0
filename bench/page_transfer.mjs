// The two pages of a Chromium-to-Chromium transfer, shared by the benches: the sender test page
// registering a generated file, and the receive page saving it into memory (a save picker of its
// own), timed from the click on «Скачать» to the page's end, with size and digest checked.
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
export const browserLib = path.join(here, '..', 'tests', 'browser', 'lib');
const { waitFor } = await import(path.join(browserLib, 'processes.mjs'));

// Opens the sender page (served at siteURL/sender.html) and waits for its link and digest.
export async function openSenderPage(page, siteURL, { wsURL, httpURL, name, size, seed }) {
  const q = new URLSearchParams({ ws: wsURL, base: httpURL, name, size: String(size), seed: String(seed) });
  await page.goto(`${siteURL}/sender.html?${q}`);
  return waitFor('the sending page to register', () =>
    page.evaluate(() => window.sender && window.sender.link && window.sender.digest &&
      { link: window.sender.link, digest: window.sender.digest }), 120000);
}

// Downloads link on the receive page into memory; returns the seconds it took, and throws when
// the file that arrived is not size bytes with that digest.
export async function receiveIntoMemory(page, link, size, digest, timeoutMs) {
  await page.addInitScript(() => {
    window.__picked = { parts: [], closed: false };
    window.showSaveFilePicker = async () => ({
      async createWritable() {
        return {
          async write(bytes) { window.__picked.parts.push(new Uint8Array(bytes)); },
          async close() { window.__picked.closed = true; },
          async abort() {},
        };
      },
    });
  });
  await page.goto(link);
  await page.locator('#start').waitFor({ state: 'visible', timeout: 30000 });
  const t0 = process.hrtime.bigint();
  await page.locator('#start').click();
  await page.locator('#status.done').waitFor({ timeout: timeoutMs });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const got = await page.evaluate(async () => {
    const blob = new Blob(window.__picked.parts);
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
    return { size: blob.size, digest: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
  });
  if (got.size !== size || got.digest !== digest) throw new Error('the received file differs');
  return secs;
}
