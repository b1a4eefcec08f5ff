// Shared pieces of the browser tests: generated media, a local "internet"
// for yt-dlp, the real engine (which serves the page itself), a counting
// stand-in for it, other sites serving the same page, and Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, chmodSync, rmSync, symlinkSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const ENGINE_BIN = process.env.ZARNEL_ENGINE
  ?? path.resolve(WEB_DIR, '../build/h5-web/bin/zarnel-video-engine');
export const ENGINE_PORT = 8767;
// The page the engine serves from the "web" folder beside it, as the tray
// opens it.
export const PAGE_ORIGIN = 'http://127.0.0.1:8766';
const PAGE_DIR = path.join(path.dirname(ENGINE_BIN), 'web');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix = 'zarnel-web-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// ---- Media ----------------------------------------------------------------

function ffmpeg(args) {
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

// A short test-pattern video with a tone, and an audio-only M4A; with webm,
// also the video as VP9 and Opus in WebM (which an MP4 job converts).
export function makeMedia(dir, { webm = false } = {}) {
  const clip = path.join(dir, 'clip.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=3',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip]);
  const audio = path.join(dir, 'tone.m4a');
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=660:duration=3', '-c:a', 'aac', '-b:a', '96k', audio]);
  if (!webm) return { clip: readFileSync(clip), audio: readFileSync(audio) };
  const vp9 = path.join(dir, 'clip.webm');
  ffmpeg(['-i', clip, '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus', vp9]);
  return { clip: readFileSync(clip), audio: readFileSync(audio), webm: readFileSync(vp9) };
}

// ---- The "internet" yt-dlp sees through http_proxy ------------------------

// Answers absolute-form proxy requests (GET http://media.example.test/x.mp4)
// itself, with Range support and an optional byte rate so a download takes a
// while. `routes` maps a path to { body, type, rate }.
export async function startMediaServer(routes) {
  const hits = new Map();
  const server = createHttpServer((req, res) => {
    const url = new URL(req.url, `http://${req.headers.host}`);
    hits.set(url.pathname, (hits.get(url.pathname) ?? 0) + 1);
    const route = routes[url.pathname];
    if (!route) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const size = route.body.length;
    let start = 0;
    let end = size - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (range) {
      start = Number(range[1]);
      if (range[2]) end = Math.min(end, Number(range[2]));
      if (start >= size) {
        res.writeHead(416, { 'content-range': `bytes */${size}` });
        res.end();
        return;
      }
    }
    const headers = {
      'content-type': route.type,
      'content-length': end - start + 1,
      'accept-ranges': 'bytes',
      'last-modified': 'Thu, 01 Jan 2026 00:00:00 GMT',
    };
    if (range) headers['content-range'] = `bytes ${start}-${end}/${size}`;
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    const data = route.body.subarray(start, end + 1);
    if (!route.rate) {
      res.end(data);
      return;
    }
    // Throttled: one slice every 50 ms.
    const slice = Math.max(1, Math.floor(route.rate / 20));
    let offset = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      const next = data.subarray(offset, offset + slice);
      offset += next.length;
      if (offset >= data.length) {
        clearInterval(timer);
        res.end(next);
      } else {
        res.write(next);
      }
    }, 50);
    res.on('close', () => clearInterval(timer));
  });
  // No tunnels here (the engine's update checks ask for https ones): refused
  // as a proxy refuses a destination it cannot reach.
  server.on('connect', (req, socket) => {
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    proxy: `http://127.0.0.1:${server.address().port}`,
    hits: (p) => hits.get(p) ?? 0,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// ---- The engine -----------------------------------------------------------

// Raw GET to the engine, as a command-line probe would (no Origin unless given).
export function engineGet(pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port: ENGINE_PORT, path: pathname, headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Another engine may still be letting go of the port.
async function waitForPortFree() {
  for (let i = 0; i < 150; i++) {
    try {
      await engineGet('/api/video/health');
    } catch {
      return;
    }
    await sleep(100);
  }
  throw new Error('port 8767 is taken by another process');
}

// Starts the real engine headless, with its own HOME (downloads land there),
// yt-dlp sent to the media server through http_proxy, and `binDir` first in
// PATH for stand-ins of desktop commands.
export async function startEngine({ home, proxy, binDir, env: extra = {} }) {
  await waitForPortFree();
  const env = { ...process.env };
  for (const name of ['no_proxy', 'NO_PROXY', 'all_proxy', 'ALL_PROXY', 'https_proxy', 'HTTPS_PROXY', 'HTTP_PROXY']) delete env[name];
  // A temporary folder of its own: the engine's sweep at start reaches
  // nothing of another test.
  const tmp = path.join(home, '.tmp');
  mkdirSync(tmp, { recursive: true });
  Object.assign(env, {
    HOME: home,
    TMPDIR: tmp,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    // The engine keeps its jobs here: never in the real user's folder.
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'),
    http_proxy: proxy ?? 'http://127.0.0.1:9',
    // No test reaches the internet: no automatic checks for a newer yt-dlp,
    // and "检查更新" asks ports where nothing listens.
    ZARNEL_VIDEO_AUTO_UPDATE: '0',
    ZARNEL_VIDEO_YTDLP_RELEASES: 'https://127.0.0.1:9/releases/latest',
    ZARNEL_VIDEO_DENO_MIRROR: 'https://127.0.0.1:9',
    PATH: binDir ? `${binDir}:${env.PATH}` : env.PATH,
    ...extra,
  });
  const child = spawn(ENGINE_BIN, ['--server'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stopped = false;
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`engine exited ${child.exitCode}: ${stderr}`);
    try {
      const r = await engineGet('/api/video/health');
      if (r.status === 200) break;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  return {
    downloads: path.join(home, 'Downloads', 'Zarnel 视频'),
    history: path.join(home, '.local', 'state', 'zarnel-video-engine', 'jobs.json'),
    // Settles only if the engine ends: race a long wait against it so a
    // crash fails the case at once, with the signal, instead of timing out.
    died: exited.then(() => {
      if (stopped) return new Promise(() => {}); throw new Error(`the engine ended: ${child.signalCode ?? `exit ${child.exitCode}`} ${stderr}`); }),
    // What the engine has said on standard error so far.
    stderr: () => stderr,
    // How the engine ended, if it did: a crash shows up here.
    ended: () => (child.exitCode === null && child.signalCode === null
      ? null : { code: child.exitCode, signal: child.signalCode, stderr }),
    stop: async () => {
      stopped = true;
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// A stand-in on the engine's port that answers health like the engine and
// counts every request that reaches it.
export async function startCountingStandIn() {
  const seen = [];
  const server = createHttpServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    const origin = req.headers.origin;
    const cors = origin ? {
      'access-control-allow-origin': origin,
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      'access-control-allow-headers': 'content-type, x-zarnel-request',
      'access-control-allow-private-network': 'true',
      vary: 'Origin',
    } : {};
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json', ...cors });
    res.end(JSON.stringify({ ok: true, version: '1.0.0', ytDlp: true, ffmpeg: true }));
  });
  await waitForPortFree();
  await new Promise((resolve) => server.listen(ENGINE_PORT, '127.0.0.1', resolve));
  return { seen, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// A directory whose commands record their arguments and succeed: put first
// in the engine's PATH so revealing a file opens nothing on the test machine.
export function makeRecordingBin(dir, names) {
  const bin = path.join(dir, 'bin');
  mkdirSync(bin, { recursive: true });
  const log = path.join(dir, 'desktop-calls.log');
  writeFileSync(log, '');
  for (const name of names) {
    const file = path.join(bin, name);
    writeFileSync(file, `#!/bin/sh\nprintf '%s' "${name}" >> '${log}'\nfor a in "$@"; do printf ' %s' "$a" >> '${log}'; done\necho >> '${log}'\nexit 0\n`);
    chmodSync(file, 0o755);
  }
  const calls = () => readFileSync(log, 'utf8');
  // The engine answers once the command has started, not when it has
  // written its record: wait until the record satisfies `seen`.
  const waitForCall = async (seen, timeoutMs = 15000) => {
    for (const end = Date.now() + timeoutMs; Date.now() < end; await sleep(20)) {
      if (seen(calls())) return;
    }
    throw new Error(`the expected desktop call did not come; calls: ${JSON.stringify(calls())}`);
  };
  return { bin, calls, waitForCall };
}

// The real FFmpeg behind a door: a run whose arguments name `marker` (the
// downloader converting that file) waits until release() before it starts,
// so a test sees the conversion's stage for as long as it needs. Everything
// else runs at once. Pass `ffmpeg` as ZARNEL_VIDEO_FFMPEG; ffprobe sits
// beside it, where the downloader looks for it.
export function makeHeldFfmpeg(dir, marker) {
  const bin = path.join(dir, 'held-ffmpeg');
  mkdirSync(bin, { recursive: true });
  const door = path.join(bin, 'open');
  const ffmpeg = path.join(bin, 'ffmpeg');
  writeFileSync(ffmpeg, `#!/bin/sh
case "$*" in
  *'${marker}'*) while [ ! -e '${door}' ]; do sleep 0.05; done ;;
esac
exec /usr/bin/ffmpeg "$@"
`);
  chmodSync(ffmpeg, 0o755);
  symlinkSync('/usr/bin/ffprobe', path.join(bin, 'ffprobe'));
  return { ffmpeg, release: () => writeFileSync(door, '') };
}

// ---- Pages and the browser --------------------------------------------------

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// Serves the same files as the engine's page (the copy beside the engine),
// as another site would: the product website, or a foreign one.
function siteHandler(req, res) {
  const pathname = new URL(req.url, 'http://site.invalid').pathname;
  const name = pathname === '/' ? 'index.html' : pathname.slice(1);
  const type = TYPES[path.extname(name)];
  if (!type || name.includes('..') || name.includes('/')) {
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    res.end();
    return;
  }
  readFile(path.join(PAGE_DIR, name)).then((body) => {
    res.writeHead(200, { 'content-type': type, 'content-length': body.length });
    res.end(body);
  }, () => {
    res.writeHead(404);
    res.end();
  });
}

// A plain http site serving a copy of the product page on 127.0.0.1:port
// (an ephemeral one by default).
export async function startForeignSite(port = 0) {
  const server = createHttpServer(siteHandler);
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// A self-signed certificate for the product host, and its SPKI hash.
export function makeCertificate(dir, host) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${host}`,
    '-addext', `subjectAltName=DNS:${host},DNS:www.${host}`], { stdio: 'ignore' });
  const der = execFileSync('sh', ['-c', `openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der`]);
  const spki = execFileSync('openssl', ['dgst', '-sha256', '-binary'], { input: der }).toString('base64');
  return { key: readFileSync(key), cert: readFileSync(cert), spki };
}

// Serves the page over HTTPS, as the product website does.
export async function startHttpsPageServer({ key, cert }) {
  const server = createHttpsServer({ key, cert }, siteHandler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

export const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_FLAGS, ...extraArgs],
  });
}
