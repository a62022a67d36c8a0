// One side of a Chromium-to-Chromium transfer for bench/wan_bench, which runs each side in the
// network namespace of its host (the sender test page in one, the receive page in the other):
//   node wan_chromium.mjs send <signal ws URL> <signal http URL> <size in MiB> <seed>
//     prints "LINK <link>" and "DIGEST <sha-256>", then keeps the page open until it is ended;
//   node wan_chromium.mjs receive <link> <size in MiB> <sha-256>
//     downloads the link, checks size and digest, prints "MBPS X"; exits non-zero on a fault.
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const browserLib = path.join(here, '..', 'tests', 'browser', 'lib');
const { launchBrowser } = await import(path.join(browserLib, 'browser.mjs'));
const { serveStatic } = await import(path.join(browserLib, 'static_server.mjs'));
const { waitFor } = await import(path.join(browserLib, 'processes.mjs'));

const [role, ...args] = process.argv.slice(2);

async function send([wsURL, httpURL, sizeArg, seed]) {
  const size = Number(sizeArg) * 1024 * 1024;
  const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(browserLib, 'sender_page.html'), 'utf8') });
  const browser = await launchBrowser();
  const stop = async () => { await browser.close(); await site.close(); process.exit(0); };
  process.on('SIGTERM', stop);
  const page = await browser.context.newPage();
  const q = new URLSearchParams({ ws: wsURL, base: httpURL, name: `chromium${seed}.bin`, size: String(size), seed: String(seed) });
  await page.goto(`${site.url}/sender.html?${q}`);
  const { link, digest } = await waitFor('the sending page to register', () =>
    page.evaluate(() => window.sender && window.sender.link && window.sender.digest &&
      { link: window.sender.link, digest: window.sender.digest }), 120000);
  console.log(`LINK ${link}`);
  console.log(`DIGEST ${digest}`);
  // Bounded: the bench ends it after the download.
  await new Promise((resolve) => setTimeout(resolve, 60 * 60000));
  await stop();
}

async function receive([link, sizeArg, digest]) {
  const size = Number(sizeArg) * 1024 * 1024;
  // The receive page hashes with WebCrypto, which needs a secure origin: the bed's server is
  // plain HTTP on a documentation address.
  const browser = await launchBrowser({ extraArgs: [`--unsafely-treat-insecure-origin-as-secure=${new URL(link).origin}`] });
  try {
    const page = await browser.context.newPage();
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
    await page.locator('#status.done').waitFor({ timeout: 60 * 60000 });
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    const got = await page.evaluate(async () => {
      const blob = new Blob(window.__picked.parts);
      const d = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));
      return { size: blob.size, digest: Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('') };
    });
    if (got.size !== size || got.digest !== digest) throw new Error('the received file differs');
    console.log(`MBPS ${size / 1e6 / secs}`);
  } finally {
    await browser.close();
  }
}

try {
  if (role === 'send') await send(args);
  else if (role === 'receive') await receive(args);
  else throw new Error(`unknown role ${role}`);
  process.exit(0);
} catch (e) {
  console.error(`wan_chromium: ${e.message}`);
  process.exit(1);
}
