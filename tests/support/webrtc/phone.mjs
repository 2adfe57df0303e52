// Headless Chromium as the phone of a WebRTC session, driven by playwright-core.
//
// Start: node tests/support/webrtc/phone.mjs '<config JSON>'   (tests/support/ChromiumPhone does it)
//   config: {"iceServers":[RTCIceServer...], "relayOnly":false}
// Needs playwright-core in tests/support/webrtc/node_modules (scripts/install-deps) and
// Debian's /usr/bin/chromium; run it where ICE finds a non-loopback interface (the test's
// network namespace, scripts/webrtc-netns-exec).
//
// One JSON object per line both ways. From the phone: {"type":"offer",sdp}, {"type":"candidate",
// candidate,sdpMid,sdpMLineIndex}, {"type":"channelOpen",label}, {"type":"message",channel,size,
// sha256,text}, {"type":"connectionState",state}, {"type":"track",trackId,streams}, {"type":"stats",...},
// {"type":"picture",y,u,v,frames,width,height,ageMs} (the centre of the newest decoded frame),
// {"type":"error",message}.
// To the phone: {"type":"answer",sdp}, {"type":"candidate",...}, {"type":"send",channel,size|text},
// {"type":"stats"}, {"type":"picture"}, {"type":"close"},
// {"type":"flood",messages:[{channel,text}],perSecond,ms} (each message sent perSecond times a
// second for ms, while under 64 KiB wait in Chromium's send buffer; answered {"type":"floodDone",sent}).
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createHash } from 'node:crypto';

const config = JSON.parse(process.argv[2] || '{}');
const out = (message) => process.stdout.write(JSON.stringify(message) + '\n');

const userDataDir = mkdtempSync(join(tmpdir(), 'tessary-chromium-'));
const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
let context;
const shutdown = async (code) => {
  try { if (context) await context.close(); } catch { /* already gone */ }
  rmSync(userDataDir, { recursive: true, force: true });
  process.exit(code);
};
process.on('SIGTERM', () => shutdown(0));

try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    // The sandbox cannot start as root; anyone else keeps it.
    chromiumSandbox: !isRoot,
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
    ],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => out({ type: 'error', message: String(e) }));
  // about:blank is no secure context (no crypto.subtle): messages are hashed here.
  await page.exposeFunction('toHost', (message) => {
    if (message.base64 !== undefined) {
      const bytes = Buffer.from(message.base64, 'base64');
      delete message.base64;
      message.sha256 = createHash('sha256').update(bytes).digest('hex');
    }
    out(message);
  });
  await page.goto('about:blank');
  await page.evaluate(phoneScript, config);
  const lines = createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    const message = JSON.parse(line);
    if (message.type === 'close') break;
    await page.evaluate((m) => window.fromHost(m), message);
  }
} catch (e) {
  out({ type: 'error', message: String(e && e.stack || e) });
  await shutdown(1);
}
await shutdown(0);

// Runs inside the page.
function phoneScript(config) {
  const MAGIC = [0x6b, 0x57, 0x58, 0x46];  // "kWXF"
  const CHUNK = 49152;
  const pc = new RTCPeerConnection({
    iceServers: config.iceServers || [],
    iceTransportPolicy: config.relayOnly ? 'relay' : 'all',
    bundlePolicy: 'max-bundle',
  });
  const channels = {
    control: pc.createDataChannel('control', { ordered: true }),
    video: pc.createDataChannel('video', { ordered: true, maxRetransmits: 0 }),
    realtimeInput: pc.createDataChannel('realtimeInput', { ordered: false, maxRetransmits: 0 }),
  };
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
  transceiver.setCodecPreferences([
    ...codecs.filter((c) => c.mimeType.toLowerCase() === 'video/h264'),
    ...codecs.filter((c) => c.mimeType.toLowerCase() !== 'video/h264'),
  ]);

  const assemblies = new Map();
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');
  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return btoa(s);
  }
  async function deliver(label, bytes) {
    let text;
    if (bytes.length <= 4096) {
      try { text = new TextDecoder('utf-8', { fatal: true }).decode(bytes); } catch { text = undefined; }
    }
    window.toHost({ type: 'message', channel: label, size: bytes.length, base64: base64(bytes), text });
  }
  function receive(label, data) {
    const bytes = new Uint8Array(data);
    if (bytes.length < 24 || MAGIC.some((m, i) => bytes[i] !== m)) return deliver(label, bytes);
    const id = label + ':' + hex(bytes.slice(4, 20));
    const index = (bytes[20] << 8) | bytes[21];
    const count = (bytes[22] << 8) | bytes[23];
    if (count === 0 || index >= count) return;
    let a = assemblies.get(id);
    if (!a) { a = { count, chunks: new Map(), size: 0 }; assemblies.set(id, a); }
    if (!a.chunks.has(index)) { a.chunks.set(index, bytes.slice(24)); a.size += bytes.length - 24; }
    if (a.chunks.size < a.count) return;
    assemblies.delete(id);
    const whole = new Uint8Array(a.size);
    let at = 0;
    for (let i = 0; i < a.count; i++) { whole.set(a.chunks.get(i), at); at += a.chunks.get(i).length; }
    return deliver(label, whole);
  }
  function send(label, bytes) {
    const channel = channels[label];
    if (bytes.length <= CHUNK) return channel.send(bytes);
    const id = crypto.getRandomValues(new Uint8Array(16));
    const count = Math.ceil(bytes.length / CHUNK);
    for (let i = 0; i < count; i++) {
      const chunk = bytes.subarray(i * CHUNK, Math.min(bytes.length, (i + 1) * CHUNK));
      const f = new Uint8Array(24 + chunk.length);
      f.set(MAGIC, 0); f.set(id, 4);
      f[20] = i >> 8; f[21] = i & 255; f[22] = count >> 8; f[23] = count & 255;
      f.set(chunk, 24);
      channel.send(f);
    }
  }
  for (const [label, channel] of Object.entries(channels)) {
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => window.toHost({ type: 'channelOpen', label, ordered: channel.ordered,
                                           maxRetransmits: channel.maxRetransmits });
    channel.onmessage = (e) => receive(label, typeof e.data === 'string' ? new TextEncoder().encode(e.data) : e.data);
  }
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate)
      window.toHost({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                      sdpMLineIndex: e.candidate.sdpMLineIndex });
  };
  // The newest decoded frame's centre, read off the track as the page would show it.
  const picture = { y: null, u: null, v: null, frames: 0, width: 0, height: 0, at: 0 };
  async function sample(frame) {
    const x = (frame.visibleRect.width >> 2) << 1, y = (frame.visibleRect.height >> 2) << 1;
    const rect = { x: frame.visibleRect.x + x, y: frame.visibleRect.y + y, width: 2, height: 2 };
    const buffer = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(buffer, { rect });
    picture.y = buffer[layout[0].offset];
    if (frame.format === 'NV12') {
      picture.u = buffer[layout[1].offset]; picture.v = buffer[layout[1].offset + 1];
    } else {
      picture.u = buffer[layout[1].offset]; picture.v = buffer[layout[2].offset];
    }
    picture.frames++;
    picture.width = frame.displayWidth; picture.height = frame.displayHeight;
    picture.at = performance.now();
  }
  function watchPicture(stream) {
    // Shown in a video element, as the page would; each presented frame is read back.
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.srcObject = stream;
    document.body.appendChild(video);
    const onFrame = async () => {
      try {
        const frame = new VideoFrame(video);
        try { await sample(frame); } finally { frame.close(); }
      } catch (e) {
        window.toHost({ type: 'error', message: 'picture: ' + String(e) });
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
    video.play().catch((e) => window.toHost({ type: 'error', message: 'play: ' + String(e) }));
  }
  pc.ontrack = (e) => {
    window.toHost({ type: 'track', trackId: e.track.id, streams: e.streams.map((s) => s.id) });
    if (e.track.kind === 'video') watchPicture(e.streams[0] || new MediaStream([e.track]));
  };
  pc.onconnectionstatechange = () => window.toHost({ type: 'connectionState', state: pc.connectionState });

  async function stats() {
    const report = await pc.getStats();
    const result = { type: 'stats', inbound: null, pair: null };
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        const codec = s.codecId ? byId.get(s.codecId) : null;
        result.inbound = { framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0,
                           frameHeight: s.frameHeight || 0, bytesReceived: s.bytesReceived || 0,
                           codec: codec ? codec.mimeType : null, timestamp: s.timestamp, ssrc: s.ssrc,
                           framesDropped: s.framesDropped || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
                           packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0,
                           nackCount: s.nackCount || 0, pliCount: s.pliCount || 0, firCount: s.firCount || 0,
                           jitterBufferDelay: s.jitterBufferDelay || 0,
                           jitterBufferEmittedCount: s.jitterBufferEmittedCount || 0,
                           retransmittedPacketsReceived: s.retransmittedPacketsReceived || 0 };
      }
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const local = byId.get(s.localCandidateId), remote = byId.get(s.remoteCandidateId);
        result.pair = { local: local && local.candidateType, remote: remote && remote.candidateType };
      }
    });
    window.toHost(result);
  }

  window.fromHost = async (m) => {
    try {
      if (m.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      else if (m.type === 'candidate')
        await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
      else if (m.type === 'send') {
        let bytes;
        if (m.text !== undefined) bytes = new TextEncoder().encode(m.text);
        else { bytes = new Uint8Array(m.size); for (let i = 0; i < m.size; i++) bytes[i] = (i * 31 + 7) & 255; }
        send(m.channel, bytes);
      } else if (m.type === 'flood') {
        const messages = m.messages.map((f) => ({ channel: channels[f.channel], label: f.channel,
                                                  bytes: new TextEncoder().encode(f.text) }));
        const sent = {};
        for (const f of messages) sent[f.label] = 0;
        const tick = 10, perTick = Math.max(1, Math.round(m.perSecond * tick / 1000));
        const started = performance.now();
        const timer = setInterval(() => {
          const elapsed = performance.now() - started;
          if (elapsed >= m.ms) {
            clearInterval(timer);
            window.toHost({ type: 'floodDone', sent });
            return;
          }
          const due = Math.min(Math.ceil(elapsed / tick) + 1, Math.ceil(m.ms / tick)) * perTick;
          for (const f of messages) {
            // A phone keeps little waiting in its own buffer: what is measured is the host.
            while (sent[f.label] < due && f.channel.bufferedAmount < 64 * 1024) {
              f.channel.send(f.bytes);
              sent[f.label]++;
            }
          }
        }, tick);
      } else if (m.type === 'stats') await stats();
      else if (m.type === 'picture')
        window.toHost({ type: 'picture', y: picture.y, u: picture.u, v: picture.v, frames: picture.frames,
                        width: picture.width, height: picture.height,
                        ageMs: picture.frames ? performance.now() - picture.at : null });
    } catch (e) {
      window.toHost({ type: 'error', message: String(e) });
    }
  };

  (async () => {
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    window.toHost({ type: 'offer', sdp: pc.localDescription.sdp });
  })().catch((e) => window.toHost({ type: 'error', message: String(e) }));
}
