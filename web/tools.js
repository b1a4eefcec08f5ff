// The engine's yt-dlp on the page: which version runs and where it comes
// from, the release channel it follows, the state of the engine's updater,
// a "检查更新" button, the progress
// of an update, and the same button on a job that failed in a way a newer
// yt-dlp may mend.
import * as api from './api.js';

const BUSY_POLL_MS = 700;
const IDLE_POLL_MS = 30000;
// The part of the engine's failure message that suggests a newer yt-dlp.
const UPDATE_HINT = '更新 yt-dlp';

const SOURCE_TEXT = {
  managed: '自动更新的副本',
  bundled: '随视频引擎安装',
  environment: '由 ZARNEL_VIDEO_YTDLP 指定',
};
const UNBOXED_TEXT = '本机不允许为下载工具建立隔离环境（用户命名空间未开启），工具直接在本机运行；下载地址仍会经过视频引擎的检查。';
const RUNTIME_TEXT = { deno: 'Deno', node: 'Node.js', quickjs: 'QuickJS', bun: 'Bun' };
// yt-dlp's release channels; its makers recommend nightly to regular users.
const CHANNELS = [['nightly', '每日构建版（推荐）'], ['stable', '稳定版']];

let section = null;
let status = null;
let timer = null;
let asked = false;

const busy = () => status?.state === 'checking' || status?.state === 'updating';

function el(tag, props = {}) {
  return Object.assign(document.createElement(tag), props);
}

function build() {
  section.replaceChildren(
    el('p', { className: 'tools-line' }),
    el('p', { className: 'tools-channel' }),
    el('div', { className: 'tools-progress' }),
    el('p', { className: 'tools-state' }),
    el('p', { className: 'tools-runtime' }),
    el('p', { className: 'tools-box' }),
  );
  const line = section.querySelector('.tools-line');
  line.append(el('span', { id: 'tools-version' }),
    el('button', { id: 'tools-check', type: 'button', className: 'secondary', textContent: '检查更新' }));
  const channel = el('select', { id: 'tools-channel' });
  for (const [value, text] of CHANNELS) channel.append(el('option', { value, textContent: text }));
  channel.addEventListener('change', () => chooseChannel(channel.value));
  section.querySelector('.tools-channel').append(
    el('label', { htmlFor: 'tools-channel', textContent: '更新渠道' }), channel);
  section.querySelector('.tools-progress').append(
    el('progress', { id: 'tools-progress', max: 100, value: 0 }), el('span', { id: 'tools-percent' }));
  section.querySelector('.tools-state').id = 'tools-state';
  section.querySelector('.tools-runtime').id = 'tools-runtime';
  section.querySelector('.tools-box').id = 'tools-box';
  section.querySelector('#tools-check').addEventListener('click', checkForUpdates);
}

function when(iso) {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString('zh-CN', { hour12: false });
}

function stateText(s) {
  if (s.state === 'checking') return '正在检查 yt-dlp 更新…';
  if (s.state === 'updating') return '正在下载并校验新版 yt-dlp…';
  if (s.state === 'failed') return s.message || 'yt-dlp 更新失败。';
  const y = s.ytDlp;
  if (!y.latestVersion) return '';
  const seen = y.checkedAt ? `（${when(y.checkedAt)} 检查）` : '';
  if (y.source === 'managed' && y.version === y.latestVersion) return `已是最新版本${seen}。`;
  return `最新版本 ${y.latestVersion}${seen}。`;
}

function runtimeText(r) {
  if (r.name) return `JavaScript 运行环境：${RUNTIME_TEXT[r.name] ?? r.name} ${r.version ?? ''}`.trim();
  if (!r.checkedAt) return '';
  return '未找到 yt-dlp 可用的 JavaScript 运行环境（Deno 2.3 或 Node.js 22 以上），部分网站（如 YouTube）的视频可能无法下载。';
}

function show() {
  const y = status.ytDlp;
  section.hidden = false;
  section.dataset.state = status.state;
  section.querySelector('#tools-version').textContent =
    `yt-dlp ${y.version ?? '（版本未知）'}，${SOURCE_TEXT[y.source] ?? y.source}`;
  const progress = section.querySelector('.tools-progress');
  progress.hidden = status.state !== 'updating';
  const value = Math.max(0, Math.min(100, Number(status.progress) || 0));
  section.querySelector('#tools-progress').value = value;
  section.querySelector('#tools-percent').textContent = `${value}%`;
  const state = section.querySelector('#tools-state');
  state.textContent = stateText(status);
  state.hidden = !state.textContent;
  const runtime = section.querySelector('#tools-runtime');
  runtime.textContent = runtimeText(status.runtime ?? {});
  runtime.hidden = !runtime.textContent;
  // Only where the system allowed no box: every download still goes through
  // the engine's address check, but the tools themselves are not fenced in.
  const box = section.querySelector('#tools-box');
  box.textContent = status.boxed === false ? UNBOXED_TEXT : '';
  box.hidden = !box.textContent;
  const channel = section.querySelector('#tools-channel');
  if (status.channel) channel.value = status.channel;
  for (const button of document.querySelectorAll('#tools-check, #tools-channel, [data-role="update-yt-dlp"]')) {
    button.disabled = busy();
  }
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(load, busy() || asked ? BUSY_POLL_MS : IDLE_POLL_MS);
}

async function load() {
  try {
    status = await api.getTools();
    if (!busy()) asked = false;
    show();
  } catch {
    // The engine's own state box says when it cannot be reached.
    section.hidden = true;
  }
  schedule();
}

export async function checkForUpdates() {
  try {
    status = await api.checkForUpdates();
    asked = true;
    show();
  } catch {
    // Shown on the next round.
  }
  schedule();
}

async function chooseChannel(channel) {
  try {
    // Refused while a check runs (the choice is disabled then): the next
    // round shows the channel as it is.
    const answer = await api.setChannel(channel);
    if (answer) {
      status = answer;
      asked = true;
      show();
    }
  } catch {
    // Shown on the next round.
  }
  schedule();
}

// Shows "检查更新" on a failed job's card when its message suggests a newer
// yt-dlp; called by the page whenever it draws the card.
export function offerUpdateOnCard(card, job) {
  let button = card.querySelector('[data-role="update-yt-dlp"]');
  const wanted = job.status === 'failed' && typeof job.error === 'string' && job.error.includes(UPDATE_HINT);
  if (!wanted) {
    button?.remove();
    return;
  }
  if (!button) {
    button = el('button', { type: 'button', className: 'secondary', textContent: '检查更新' });
    button.dataset.role = 'update-yt-dlp';
    button.addEventListener('click', checkForUpdates);
    (card.querySelector('.job-actions') ?? card).append(button);
  }
  button.disabled = busy();
}

export function startTools() {
  section = document.getElementById('tools');
  if (!section) return;
  build();
  load();
}
