// The browser's side of bench/browser_files_bench.cpp: Debian's chromium, headless, driven with
// playwright-core. The page plays the viewer's device on the host's two file channels, and for the
// baseline runs two RTCPeerConnections of its own that exchange the same messages in lock-step.
//
// JSON lines. Commands on stdin:
//   {"cmd":"answer","sdp":"<offer>"}       -> {"answer":"<sdp>"}   (waits for every candidate)
//   {"cmd":"open"}                         -> {"open":true}        once both file channels are open
//   {"cmd":"prepare","sessionID":S,"transferID":T,"name":N,"size":B}
//                                          -> {"prepared":M}       the device's M messages for a file
//   {"cmd":"baseline"}                     -> {"ms":X}  the prepared messages between two pages' peers
//   {"cmd":"upload"}                       -> {"ms":X,"status":"complete"}  the prepared file to the host
//   {"cmd":"arm"}                          -> {"armed":true}       the next file from the host is timed
//   {"cmd":"downloaded"}                   -> {"ms":X,"size":B,"verified":true}  once it is saved
// Any failure is {"error":"<what>"}; the script then exits.
//
// Environment: VARNEX_CHROMIUM, the browser to run (default /usr/bin/chromium).

import { chromium } from 'playwright-core';
import readline from 'node:readline';

const say = (record) => process.stdout.write(JSON.stringify(record) + '\n');
let browser;
const fail = async (what) => {
  say({ error: String(what) });
  await browser?.close().catch(() => {});
  process.exit(1);
};

try {
  browser = await chromium.launch({
    executablePath: process.env.VARNEX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
} catch (error) {
  await fail(`chromium did not start: ${error.message}`);
}
const page = await browser.newPage();
page.on('console', (message) => process.stderr.write(`page: ${message.text()}\n`));
// A page from localhost, a secure context: the page hashes with crypto.subtle as a device does.
await page.route('http://localhost/files', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<p>files</p>' }),
);
await page.goto('http://localhost/files');

// Everything the page keeps lives in window.bench; these run in the page.
async function answerInPage(sdp) {
  const bench = { channels: {}, pc: new RTCPeerConnection({ iceServers: [] }) };
  window.bench = bench;
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
  const base64 = (bytes) => {
    let text = '';
    for (let at = 0; at < bytes.length; at += 4096) text += String.fromCharCode(...bytes.subarray(at, at + 4096));
    return btoa(text);
  };
  const unbase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  bench.hex = hex;
  bench.base64 = base64;
  // Sends each message after the reply to the one before; resolves with the elapsed time and last reply.
  bench.lockStep = (channel, messages) => {
    return new Promise((resolve, reject) => {
      let next = 0;
      let start = 0;
      channel.onmessage = (event) => {
        if (next === messages.length) {
          channel.onmessage = null;
          return resolve({ ms: performance.now() - start, last: event.data });
        }
        channel.send(messages[next++]);
      };
      channel.onerror = (event) => reject(new Error(`channel error ${event.error?.message}`));
      start = performance.now();
      channel.send(messages[next++]);
    });
  };

  bench.pc.ondatachannel = (event) => {
    bench.channels[event.channel.label] = event.channel;
    if (event.channel.label === 'varnex.file-delivery.v1') event.channel.onmessage = receiveFromHost;
  };

  // The device receiving a file from the host: each message answered once it is checked, the next
  // one only after that (the host waits for every reply).
  let incoming = null;
  async function receiveFromHost(event) {
    const channel = event.target;
    const message = JSON.parse(event.data);
    const reply = (status, offset) =>
      channel.send(JSON.stringify({ transferID: message.transferID, direction: 'mac-to-mobile', status, offset }));
    if (message.kind === 'begin') {
      incoming = { manifest: message.manifest, parts: [], offset: 0, start: performance.now() };
      reply('ready', 0);
    } else if (message.kind === 'chunk' && incoming && message.offset === incoming.offset) {
      const bytes = unbase64(message.data);
      if (hex(await crypto.subtle.digest('SHA-256', bytes)) !== message.sha256) return reply('error', incoming.offset);
      incoming.parts.push(bytes);
      incoming.offset += bytes.length;
      reply('ready', incoming.offset);
    } else if (message.kind === 'commit' && incoming) {
      const whole = new Uint8Array(incoming.offset);
      let at = 0;
      for (const part of incoming.parts) {
        whole.set(part, at);
        at += part.length;
      }
      const verified = hex(await crypto.subtle.digest('SHA-256', whole)) === incoming.manifest.sha256;
      reply(verified ? 'complete' : 'error', incoming.offset);
      const done = { ms: performance.now() - incoming.start, size: incoming.offset, verified };
      incoming = null;
      bench.received?.(done);
    } else if (message.kind === 'cancel') {
      incoming = null;
      reply('cancelled', 0);
    } else {
      reply('error', incoming?.offset ?? 0);
    }
  }

  await bench.pc.setRemoteDescription({ type: 'offer', sdp });
  await bench.pc.setLocalDescription(await bench.pc.createAnswer());
  if (bench.pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      bench.pc.onicegatheringstatechange = () => bench.pc.iceGatheringState === 'complete' && resolve();
    });
  }
  return bench.pc.localDescription.sdp;
}

async function channelsOpen() {
  const labels = ['brevont.files.v1', 'varnex.file-delivery.v1'];
  while (!labels.every((label) => window.bench.channels[label]?.readyState === 'open')) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return true;
}

// The device's messages for one file: begin, 9,216-byte chunks with their SHA-256, commit.
async function prepareInPage({ sessionID, transferID, name, size }) {
  const bench = window.bench;
  const content = new Uint8Array(size);
  let x = 2463534242;
  for (let i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    content[i] = x & 0xff;
  }
  const base = { version: 1, sessionID, direction: 'mobile-to-mac', transferID };
  const sha256 = bench.hex(await crypto.subtle.digest('SHA-256', content));
  const messages = [JSON.stringify({ ...base, kind: 'begin', manifest: { id: transferID, name, size, sha256 } })];
  for (let offset = 0; offset < size; offset += 9216) {
    const chunk = content.subarray(offset, Math.min(size, offset + 9216));
    messages.push(
      JSON.stringify({
        ...base,
        kind: 'chunk',
        offset,
        data: bench.base64(chunk),
        sha256: bench.hex(await crypto.subtle.digest('SHA-256', chunk)),
      }),
    );
  }
  messages.push(JSON.stringify({ ...base, kind: 'commit' }));
  bench.messages = messages;
  bench.transferID = transferID;
  return messages.length;
}

async function uploadInPage() {
  const bench = window.bench;
  const { ms, last } = await bench.lockStep(bench.channels['brevont.files.v1'], bench.messages);
  return { ms, status: JSON.parse(last).status, reply: last };
}

// Two peers in this page; the answering one replies to each message with a reply of the host's size.
async function baselineInPage() {
  const bench = window.bench;
  if (!bench.pair) {
    const a = new RTCPeerConnection({ iceServers: [] });
    const b = new RTCPeerConnection({ iceServers: [] });
    a.onicecandidate = (event) => event.candidate && b.addIceCandidate(event.candidate);
    b.onicecandidate = (event) => event.candidate && a.addIceCandidate(event.candidate);
    const channel = a.createDataChannel('pair');
    b.ondatachannel = (event) => {
      let offset = 0;
      event.channel.onmessage = () => {
        offset += 9216;
        event.channel.send(
          JSON.stringify({ transferID: bench.transferID, direction: 'mobile-to-mac', status: 'ready', offset }),
        );
      };
    };
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    if (channel.readyState !== 'open') await new Promise((resolve) => (channel.onopen = resolve));
    bench.pair = { a, b, channel };
  }
  return { ms: (await bench.lockStep(bench.pair.channel, bench.messages)).ms };
}

function armInPage() {
  window.bench.download = new Promise((resolve) => (window.bench.received = resolve));
  return true;
}

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    await fail('unreadable command');
  }
  try {
    if (command.cmd === 'answer') {
      say({ answer: await page.evaluate(answerInPage, command.sdp) });
    } else if (command.cmd === 'open') {
      say({ open: await page.evaluate(channelsOpen) });
    } else if (command.cmd === 'prepare') {
      say({ prepared: await page.evaluate(prepareInPage, command) });
    } else if (command.cmd === 'baseline') {
      say(await page.evaluate(baselineInPage));
    } else if (command.cmd === 'upload') {
      say(await page.evaluate(uploadInPage));
    } else if (command.cmd === 'arm') {
      say({ armed: await page.evaluate(armInPage) });
    } else if (command.cmd === 'downloaded') {
      say(await page.evaluate(() => window.bench.download));
    } else {
      await fail(`unknown command ${command.cmd}`);
    }
  } catch (error) {
    await fail(error.message);
  }
}
await browser.close();
