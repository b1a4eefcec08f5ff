// Client of the local video engine. The engine answers only to the Host
// "127.0.0.1:8767" (its DNS-rebinding guard), so the page always calls that
// address, whatever origin it was loaded from.
export const ENGINE = 'http://127.0.0.1:8767';

// The engine refuses a state-changing request without this marker; a plain
// cross-site form cannot set it, so it also forces the CORS preflight.
const MARKER_HEADER = 'x-zarnel-request';
const MARKER_VALUE = '1';

// Thrown when no answer came back at all: engine stopped, port closed, or the
// browser withheld the request (local network access not allowed).
export class EngineUnreachable extends Error {
  constructor(cause) {
    super('无法连接本机视频引擎。');
    this.cause = cause;
  }
}

async function call(path, { method = 'GET', body } = {}) {
  const init = { method, cache: 'no-store' };
  if (method === 'POST') {
    init.headers = { 'content-type': 'application/json', [MARKER_HEADER]: MARKER_VALUE };
    init.body = JSON.stringify(body ?? {});
  }
  let response;
  try {
    response = await fetch(ENGINE + path, init);
  } catch (err) {
    throw new EngineUnreachable(err);
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    // A body that is not JSON is treated like an empty one.
  }
  return { status: response.status, data };
}

export async function health() {
  const { status, data } = await call('/api/video/health');
  if (status !== 200 || !data || typeof data !== 'object') throw new EngineUnreachable();
  return { ytDlp: data.ytDlp === true, ffmpeg: data.ffmpeg === true, ok: data.ok === true, version: String(data.version ?? '') };
}

// Returns { job } on admission or { error } with the engine's own message.
export async function submitJob(url, mode) {
  const { status, data } = await call('/api/video/jobs', { method: 'POST', body: { url, mode } });
  if (status === 202 && data && typeof data.id === 'string') return { job: data };
  const message = data && typeof data.error === 'string' ? data.error : `视频引擎拒绝了请求（HTTP ${status}）。`;
  return { error: message };
}

// Every job the engine knows, in its order: active ones first (the running
// one, then the queue), then the finished ones, newest first.
export async function listJobs() {
  const { status, data } = await call('/api/video/jobs');
  if (status === 200 && data && Array.isArray(data.jobs)) return data.jobs;
  throw new Error(`HTTP ${status}`);
}

export async function cancelJob(id) {
  const { status } = await call(`/api/video/jobs/${encodeURIComponent(id)}/cancel`, { method: 'POST' });
  return status === 200;
}

export async function revealJob(id) {
  const { status } = await call(`/api/video/jobs/${encodeURIComponent(id)}/reveal`, { method: 'POST' });
  return status === 200;
}

export async function openJob(id) {
  const { status } = await call(`/api/video/jobs/${encodeURIComponent(id)}/open`, { method: 'POST' });
  return status === 200;
}

// Forgets the finished jobs, in the engine and so in every tab.
export async function clearFinished() {
  const { status } = await call('/api/video/jobs/clear', { method: 'POST' });
  return status === 200;
}

// The engine's yt-dlp and its keeper: { state, message, progress, ytDlp, runtime, … }.
export async function getTools() {
  const { status, data } = await call('/api/video/tools');
  if (status !== 200 || !data || typeof data.state !== 'string') throw new Error(`HTTP ${status}`);
  return data;
}

// Follows yt-dlp's release channel "stable" or "nightly" and checks it at
// once; answers with the keeper's state, or null while a check runs.
export async function setChannel(channel) {
  const { status, data } = await call('/api/video/tools/channel', { method: 'POST', body: { channel } });
  if (status === 409) return null;
  if (status !== 202 || !data || typeof data.state !== 'string') throw new Error(`HTTP ${status}`);
  return data;
}

// Asks the engine to check for a newer yt-dlp now; answers with the keeper's state at once.
export async function checkForUpdates() {
  const { status, data } = await call('/api/video/tools/update', { method: 'POST' });
  if (status !== 202 || !data || typeof data.state !== 'string') throw new Error(`HTTP ${status}`);
  return data;
}
