// What every browser test file starts from: a temp folder, one signaling server, one agent and
// one browser, and the page of the agent's dashboard that most tests drive.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser } from './browser.mjs';
import { startSignal, startAgent, stopAll } from './processes.mjs';

// Fills `fixture` with { tmp, signal, agent, browser } as each is started, so that
// closeFixture(fixture) ends whatever was started even when a later step fails; returns it.
// The temp folder's name starts with `prefix`; the agent runs from `<tmp>/<agentFolder>`.
export async function openFixture(fixture, prefix, agentFolder) {
  fixture.tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fixture.signal = await startSignal();
  fixture.agent = await startAgent(path.join(fixture.tmp, agentFolder), fixture.signal);
  fixture.browser = await launchBrowser();
  return fixture;
}

// A new page of the browser on the agent's dashboard, with every dialog dismissed.
export async function openDashboard(browser, agent) {
  const page = await browser.context.newPage();
  page.on('dialog', (d) => d.dismiss().catch(() => {}));
  await page.goto(agent.dashboard);
  return page;
}

// Closes the browser, stops every process the test started and removes the temp folder.
export async function closeFixture(fixture) {
  if (fixture.browser) await fixture.browser.close();
  stopAll();
  if (fixture.tmp) fs.rmSync(fixture.tmp, { recursive: true, force: true });
}
