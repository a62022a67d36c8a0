// Chromium to Chromium over the same signaling server: one browser shares a generated file with
// the sender test page (the agent's chunk size and flow control), another downloads it through
// the receive page that oskelo-signal serves. Run by transfer_bench, which reads its lines:
//   node chromium_transfer.mjs <signal ws URL> <signal http URL> <size in MiB> <runs>
// prints "run N: X MB/s" per run and "MBPS X" for the bench to collect; exits non-zero on a fault.
import fs from 'node:fs';
import path from 'node:path';

const { browserLib, openSenderPage, receiveIntoMemory } = await import('./page_transfer.mjs');
const { launchBrowser } = await import(path.join(browserLib, 'browser.mjs'));
const { serveStatic } = await import(path.join(browserLib, 'static_server.mjs'));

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
      const { link, digest } = await openSenderPage(sender, site.url, { wsURL, httpURL, name, size, seed: run });
      let secs;
      try {
        secs = await receiveIntoMemory(receiver, link, size, digest, 20 * 60000);
      } catch (e) {
        throw new Error(`run ${run}: ${e.message}`);
      }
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
