// One side of a Chromium-to-Chromium transfer for bench/wan_bench, which runs each side in the
// network namespace of its host (the sender test page in one, the receive page in the other):
//   node wan_chromium.mjs send <signal ws URL> <signal http URL> <size in MiB> <seed>
//     prints "LINK <link>" and "DIGEST <sha-256>", then keeps the page open until it is ended;
//   node wan_chromium.mjs receive <link> <size in MiB> <sha-256>
//     downloads the link, checks size and digest, prints "MBPS X"; exits non-zero on a fault.
import fs from 'node:fs';
import path from 'node:path';

const { browserLib, openSenderPage, receiveIntoMemory } = await import('./page_transfer.mjs');
const { launchBrowser } = await import(path.join(browserLib, 'browser.mjs'));
const { serveStatic } = await import(path.join(browserLib, 'static_server.mjs'));

const [role, ...args] = process.argv.slice(2);

async function send([wsURL, httpURL, sizeArg, seed]) {
  const size = Number(sizeArg) * 1024 * 1024;
  const site = await serveStatic({ '/sender.html': fs.readFileSync(path.join(browserLib, 'sender_page.html'), 'utf8') });
  const browser = await launchBrowser();
  const stop = async () => { await browser.close(); await site.close(); process.exit(0); };
  process.on('SIGTERM', stop);
  const page = await browser.context.newPage();
  const { link, digest } = await openSenderPage(page, site.url, { wsURL, httpURL, name: `chromium${seed}.bin`, size, seed });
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
    const secs = await receiveIntoMemory(page, link, size, digest, 60 * 60000);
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
