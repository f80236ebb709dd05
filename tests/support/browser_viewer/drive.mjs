// A browser viewer for the end-to-end tests: Debian's chromium, headless, driven with playwright-core.
// The page answers the host's invitation with the browser's own RTCPeerConnection, decodes the video,
// sends input on the host's control channel as a viewer numbers it, and notes when the host closes.
//
// The test talks to this script in JSON lines. Commands on stdin:
//   {"cmd":"answer","invitation":"<text>"}        -> {"answer":"<text>"}
//   {"cmd":"video"}                               -> {"video":{"width":W,"height":H,"framesDecoded":N}}
//   {"cmd":"input","message":{"kind":"pointer","x":0.25,"y":0.5}} -> {"sent":"pointer"}
// and, unasked, once the host has closed the session after the video came:
//   {"closed":{"channel":"closed","dtls":"<state>","connection":"<state>","at":<ms since 1970>}}
// The host's close is seen once its control channel has closed and either the DTLS transport has
// closed (the host's close_notify) or the connection has left the connected state.
// Any failure is {"error":"<what>"}; the script then exits. The browser and the command loop are
// browser_page.mjs's.

import { fail, openPage, say, serveCommands } from './browser_page.mjs';

const page = await openPage(['--autoplay-policy=no-user-gesture-required']);
await page.setContent('<video id="desktop" autoplay muted playsinline></video>');

// The page's side: everything a viewer keeps lives in window.viewer.
async function answerInPage(invitationText) {
  const offer = JSON.parse(invitationText);
  const viewer = {
    offer,
    sequence: 0,
    channels: {},
    closed: null,
    pc: new RTCPeerConnection({ iceServers: [] }),
  };
  window.viewer = viewer;
  const pc = viewer.pc;
  pc.ontrack = (event) => {
    if (event.track.kind !== 'video') return;
    const video = document.getElementById('desktop');
    video.srcObject = event.streams[0] ?? new MediaStream([event.track]);
  };
  const noteClose = () => {
    const control = viewer.channels['brevont.control.v1'];
    if (viewer.closed || !control || control.readyState !== 'closed') return;
    const dtls = pc.sctp?.transport?.state ?? 'none';
    const connected = pc.connectionState === 'connected' || pc.connectionState === 'connecting';
    if (dtls !== 'closed' && connected) return;
    viewer.closed = { channel: control.readyState, dtls, connection: pc.connectionState, at: Date.now() };
  };
  pc.onconnectionstatechange = noteClose;
  viewer.noteClose = noteClose;
  pc.ondatachannel = (event) => {
    const channel = event.channel;
    viewer.channels[channel.label] = channel;
    channel.onclose = noteClose;
    if (pc.sctp?.transport) pc.sctp.transport.onstatechange = noteClose;
  };
  viewer.send = (fields) => {
    const control = viewer.channels['brevont.control.v1'];
    if (!control || control.readyState !== 'open') return false;
    control.send(JSON.stringify({
      version: 1,
      sessionID: offer.sessionID,
      geometryRevision: offer.geometry.revision,
      sequence: ++viewer.sequence,
      ...fields,
    }));
    return true;
  };
  // The input lease lasts while the viewer is heard from.
  viewer.heartbeat = setInterval(() => viewer.send({ kind: 'heartbeat' }), 1000);

  await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  // The invitation carries no trickle: the answer waits for every candidate.
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') resolve();
      };
    });
  }
  const answer = {
    version: 1,
    kind: 'answer',
    hostID: offer.hostID,
    hostName: offer.hostName,
    sessionID: offer.sessionID,
    expiresAt: offer.expiresAt,
    geometry: offer.geometry,
    control: offer.control,
    fileTransfer: offer.fileTransfer,
    sdp: pc.localDescription.sdp,
  };
  for (const flag of ['audio', 'clipboard', 'trickle']) if (flag in offer) answer[flag] = offer[flag];
  return JSON.stringify(answer);
}

async function decodedVideo() {
  const stats = await window.viewer.pc.getStats();
  for (const report of stats.values()) {
    // Chromium's statistics can count the first decoded frame before they carry its size: both, or
    // wait for the next report.
    if (report.type === 'inbound-rtp' && report.kind === 'video' && report.framesDecoded > 0 &&
        report.frameWidth > 0 && report.frameHeight > 0) {
      return { width: report.frameWidth, height: report.frameHeight, framesDecoded: report.framesDecoded };
    }
  }
  return null;
}

let watchingClose = false;
async function watchClose() {
  if (watchingClose) return;
  watchingClose = true;
  const closed = await page.waitForFunction(
    () => {
      window.viewer.noteClose();
      return window.viewer.closed;
    },
    null,
    { timeout: 0, polling: 10 },
  );
  say({ closed: await closed.jsonValue() });
}

await serveCommands({
  answer: async (command) => say({ answer: await page.evaluate(answerInPage, command.invitation) }),
  video: async () => {
    // Polled from here: the statistics are asynchronous, which waitForFunction does not wait for.
    const deadline = Date.now() + 60000;
    let video = null;
    while (!(video = await page.evaluate(decodedVideo)) && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!video) await fail('no decoded video within a minute');
    say({ video });
    watchClose().catch((error) => fail(error.message));
  },
  input: async (command) => {
    const sent = await page.evaluate((fields) => window.viewer.send(fields), command.message);
    if (!sent) await fail('the control channel is not open');
    say({ sent: command.message.kind });
  },
});
