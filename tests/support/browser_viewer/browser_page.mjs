// What the browser scripts share: Debian's chromium, headless, with one page, and the JSON lines they
// speak with the program that runs them. A failure is {"error":"<what>"} on stdout; the script then exits.
//
// Environment: VARNEX_CHROMIUM, the browser to run (default /usr/bin/chromium).

import { chromium } from 'playwright-core';
import readline from 'node:readline';

let browser;

export const say = (record) => process.stdout.write(JSON.stringify(record) + '\n');

export const fail = async (what) => {
  say({ error: String(what) });
  await browser?.close().catch(() => {});
  process.exit(1);
};

// Starts the browser and opens its page; the page's console goes to stderr.
export async function openPage(extraArgs = []) {
  try {
    browser = await chromium.launch({
      executablePath: process.env.VARNEX_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: [
        // The scripts run as root in a private network namespace.
        '--no-sandbox',
        // Host candidates with the interface's address, not an mDNS name the host cannot resolve.
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        ...extraArgs,
      ],
    });
  } catch (error) {
    await fail(`chromium did not start: ${error.message}`);
  }
  const page = await browser.newPage();
  page.on('console', (message) => process.stderr.write(`page: ${message.text()}\n`));
  return page;
}

// Runs each command from stdin, one at a time, with the handler of its "cmd"; an unreadable or unknown
// command, or a handler that throws, is a failure. Closes the browser once stdin ends.
export async function serveCommands(handlers) {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      await fail('unreadable command');
    }
    if (!Object.hasOwn(handlers, command.cmd)) await fail(`unknown command ${command.cmd}`);
    try {
      await handlers[command.cmd](command);
    } catch (error) {
      await fail(error.message);
    }
  }
  await browser.close();
}
