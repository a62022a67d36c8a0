// Chromium to Chromium over the same signaling server: one browser shares a generated file with
// the sender test page (the agent's chunk size and flow control), another downloads it through
// the receive page that oskelo-signal serves. Run by transfer_bench, which reads its lines:
//   node chromium_transfer.mjs <signal ws URL> <signal http URL> <size in MiB> <runs>
// prints "run N: X MB/s" per run and "MBPS X" for the bench to collect; exits non-zero on a fault.
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const browserLib = path.join(here, '..', 'tests', 'browser', 'lib');
const { launchBrowser } = await import(path.join(browserLib, 'browser.mjs'));
const { serveStatic } = await import(path.join(browserLib, 'static_server.mjs'));
const { waitFor } = await import(path.join(browserLib, 'processes.mjs'));

const [wsURL, httpURL, sizeArg, runsArg] = process.argv.slice(2);
const size = Number(sizeArg) * 1024 * 1024;
const runs = Number(runsArg);

const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(browserLib, 'sender_page.html'), 'utf8') });
const sending = await launchBrowser();
const receiving = await launchBrowser();
let failed = false;
try {
  for (let run = 1; run <= runs; ++run) {
    const name = `chromium${run}.bin`;
    const sender = await sending.context.newPage();
    const receiver = await receiving.context.newPage();
    try {
      const q = new URLSearchParams({ ws: wsURL, base: httpURL, name, size: String(size), seed: String(run) });
      await sender.goto(`${site.url}/sender.html?${q}`);
      const { link, digest } = await waitFor('the sending page to register', () =>
        sender.evaluate(() => window.sender && window.sender.link && window.sender.digest &&
          { link: window.sender.link, digest: window.sender.digest }), 120000);

      // The file the user picks: kept in memory, hashed once the transfer has ended.
      await receiver.addInitScript(() => {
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
      await receiver.goto(link);
      await receiver.locator('#start').waitFor({ state: 'visible', timeout: 30000 });
      const t0 = process.hrtime.bigint();
      await receiver.locator('#start').click();
      await receiver.locator('#status.done').waitFor({ timeout: 20 * 60000 });
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;

      const got = await receiver.evaluate(async () => {
        const blob = new Blob(window.__picked.parts);
        const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
        return { size: blob.size, digest: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
      });
      if (got.size !== size || got.digest !== digest) throw new Error(`run ${run}: the received file differs`);
      const mbps = size / 1e6 / secs;
      console.log(`run ${run}: ${mbps.toFixed(1).padStart(7)} MB/s`);
      console.log(`MBPS ${mbps}`);
    } finally {
      await sender.close();
      await receiver.close();
    }
  }
} catch (e) {
  console.error(`chromium_transfer: ${e.message}`);
  failed = true;
} finally {
  await sending.close();
  await receiving.close();
  await site.close();
}
process.exit(failed ? 1 : 0);
