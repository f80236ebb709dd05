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
//   {"cmd":"echo","reply":R}               -> {"echo":R}  every host message on the delivery channel is
//                                             answered with R at once, until the next "arm"
//   {"cmd":"downloaded"}                   -> {"ms":X,"size":B,"verified":true}  once it is saved
// Any failure is {"error":"<what>"}; the script then exits. The browser and the command loop are
// browser_page.mjs's.

import { openPage, say, serveCommands } from './browser_page.mjs';

const page = await openPage();
// A page from localhost, a secure context (crypto.subtle), isolated across origins so that its clock
// reads in microseconds rather than tenths of a millisecond.
await page.route('http://localhost/files', (route) =>
  route.fulfill({
    contentType: 'text/html',
    headers: { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' },
    body: '<p>files</p>',
  }),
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
  // A device's own decoding and hashing, synchronous: the page's part of each chunk stays small and
  // does not wait for the browser's crypto thread.
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const sextets = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; ++i) sextets[alphabet.charCodeAt(i)] = i;
  const unbase64 = (text) => {
    const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
    const out = new Uint8Array((text.length / 4) * 3 - padding);
    let at = 0;
    for (let i = 0; i < text.length; i += 4) {
      const word =
        (sextets[text.charCodeAt(i)] << 18) |
        (sextets[text.charCodeAt(i + 1)] << 12) |
        ((sextets[text.charCodeAt(i + 2)] & 63) << 6) |
        (sextets[text.charCodeAt(i + 3)] & 63);
      out[at++] = word >>> 16;
      if (at < out.length) out[at++] = (word >>> 8) & 255;
      if (at < out.length) out[at++] = word & 255;
    }
    return out;
  };
  const K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  const w = new Int32Array(64);
  const h = new Int32Array(8);
  const compress = (bytes, at) => {
    for (let i = 0; i < 16; ++i, at += 4)
      w[i] = (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    for (let i = 16; i < 64; ++i) {
      const x = w[i - 15];
      const y = w[i - 2];
      const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (let i = 0; i < 64; ++i) {
      const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      const t1 = (k + S1 + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      const t2 = (S0 + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g;
      g = f;
      f = e;
      e = (d + t1) | 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) | 0;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
  };
  const sha256Hex = (bytes) => {
    h.set([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const whole = bytes.length - (bytes.length % 64);
    for (let at = 0; at < whole; at += 64) compress(bytes, at);
    const tail = new Uint8Array(bytes.length % 64 < 56 ? 64 : 128);
    tail.set(bytes.subarray(whole));
    tail[bytes.length % 64] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, Math.floor(bytes.length / 0x20000000));
    view.setUint32(tail.length - 4, (bytes.length * 8) >>> 0);
    for (let at = 0; at < tail.length; at += 64) compress(tail, at);
    return [...h].map((x) => (x >>> 0).toString(16).padStart(8, '0')).join('');
  };
  bench.sha256Hex = sha256Hex;
  bench.hex = hex;
  bench.median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? 0;
  bench.base64 = base64;
  // Sends each message after the reply to the one before; resolves with the elapsed time and last reply.
  bench.lockStep = (channel, messages) => {
    return new Promise((resolve, reject) => {
      let next = 0;
      let start = 0;
      let sentAt = 0;
      const steps = [];
      channel.onmessage = (event) => {
        const now = performance.now();
        steps.push(now - sentAt);
        if (next === messages.length) {
          channel.onmessage = null;
          return resolve({ ms: now - start, last: event.data, stepMs: bench.median(steps) });
        }
        sentAt = now;
        channel.send(messages[next++]);
      };
      channel.onerror = (event) => reject(new Error(`channel error ${event.error?.message}`));
      start = sentAt = performance.now();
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
  function receiveFromHost(event) {
    const channel = event.target;
    if (bench.echo) return channel.send(bench.echo);
    const arrived = performance.now();
    const message = JSON.parse(event.data);
    const reply = (status, offset) =>
      channel.send(JSON.stringify({ transferID: message.transferID, direction: 'mac-to-mobile', status, offset }));
    if (message.kind === 'begin') {
      incoming = { manifest: message.manifest, parts: [], offset: 0, start: arrived, work: [], steps: [], last: arrived };
      reply('ready', 0);
    } else if (message.kind === 'chunk' && incoming && message.offset === incoming.offset) {
      incoming.steps.push(arrived - incoming.last);
      incoming.last = arrived;
      const bytes = unbase64(message.data);
      if (sha256Hex(bytes) !== message.sha256) return reply('error', incoming.offset);
      incoming.parts.push(bytes);
      incoming.offset += bytes.length;
      reply('ready', incoming.offset);
      incoming.work.push(performance.now() - arrived);
    } else if (message.kind === 'commit' && incoming) {
      const whole = new Uint8Array(incoming.offset);
      let at = 0;
      for (const part of incoming.parts) {
        whole.set(part, at);
        at += part.length;
      }
      const verified = sha256Hex(whole) === incoming.manifest.sha256;
      reply(verified ? 'complete' : 'error', incoming.offset);
      const work = incoming.work.sort((a, b) => a - b);
      const done = {
        ms: performance.now() - incoming.start,
        size: incoming.offset,
        verified,
        pageWorkMs: work[Math.floor(work.length / 2)],
        stepMs: bench.median(incoming.steps),
      };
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
  // The device's own hashing agrees with the browser's.
  if (bench.sha256Hex(content.subarray(0, 9216 + 17)) !==
      bench.hex(await crypto.subtle.digest('SHA-256', content.subarray(0, 9216 + 17))))
    throw new Error('the page hashes wrongly');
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
  const { ms, last, stepMs } = await bench.lockStep(bench.channels['brevont.files.v1'], bench.messages);
  return { ms, stepMs, status: JSON.parse(last).status, reply: last };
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
  const { ms, stepMs } = await bench.lockStep(bench.pair.channel, bench.messages);
  return { ms, stepMs };
}

function armInPage() {
  window.bench.echo = null;
  window.bench.download = new Promise((resolve) => (window.bench.received = resolve));
  return true;
}

await serveCommands({
  answer: async (command) => say({ answer: await page.evaluate(answerInPage, command.sdp) }),
  open: async () => say({ open: await page.evaluate(channelsOpen) }),
  prepare: async (command) => say({ prepared: await page.evaluate(prepareInPage, command) }),
  baseline: async () => say(await page.evaluate(baselineInPage)),
  upload: async () => say(await page.evaluate(uploadInPage)),
  arm: async () => say({ armed: await page.evaluate(armInPage) }),
  echo: async (command) =>
    say({ echo: await page.evaluate((reply) => (window.bench.echo = reply), command.reply) }),
  downloaded: async () => say(await page.evaluate(() => window.bench.download)),
});
