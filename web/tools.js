// The engine's yt-dlp on the page: which version runs and where it comes
// from, a warning when it is old, the JavaScript runtime it gets, the state
// of the engine's updater, a "检查更新" button, the progress of an update,
// and the same button on a job that failed in a way a newer yt-dlp may mend
// (as the engine judges it).
import * as api from './api.js';

const BUSY_POLL_MS = 700;
const IDLE_POLL_MS = 30000;
// Sites change faster than this; yt-dlp's versions are its release dates.
const STALE_DAYS = 60;
const DAY_MS = 24 * 60 * 60 * 1000;
const STALE_TEXT = `当前 yt-dlp 已超过 ${STALE_DAYS} 天未更新，部分网站可能无法下载；更新失败时仍会用现有版本尝试下载。`;

const SOURCE_TEXT = {
  managed: '自动更新的副本',
  bundled: '随视频引擎安装',
  environment: '由 ZARNEL_VIDEO_YTDLP 指定',
};
const UNBOXED_TEXT = '本机不允许为下载工具建立隔离环境（用户命名空间未开启），工具直接在本机运行；下载地址仍会经过视频引擎的检查。';
const RUNTIME_TEXT = { deno: 'Deno', node: 'Node.js', quickjs: 'QuickJS', bun: 'Bun' };
const RUNTIME_SOURCE_TEXT = { system: '本机已安装', managed: '由视频引擎自动下载并校验' };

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
    el('div', { className: 'tools-progress' }),
    el('p', { className: 'tools-age', id: 'tools-age' }),
    el('p', { className: 'tools-state' }),
    el('p', { className: 'tools-runtime' }),
    el('p', { className: 'tools-box' }),
  );
  const line = section.querySelector('.tools-line');
  line.append(el('span', { id: 'tools-version' }),
    el('button', { id: 'tools-check', type: 'button', className: 'secondary', textContent: '检查更新' }));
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

// True when version ("2023.03.04", also with a build number after it) is
// a release date more than STALE_DAYS before now; false when it is not a
// date at all.
export function isStale(version, now = Date.now()) {
  const date = /^(\d{4})\.(\d{2})\.(\d{2})(?:\.|$)/.exec(String(version ?? ''));
  if (!date) return false;
  const released = Date.UTC(Number(date[1]), Number(date[2]) - 1, Number(date[3]));
  return now - released > STALE_DAYS * DAY_MS;
}

// Which runtime yt-dlp gets and where it came from; without one, what the
// person can do about it.
function runtimeText(r) {
  if (r.name) {
    const name = `${RUNTIME_TEXT[r.name] ?? r.name} ${r.version ?? ''}`.trim();
    return `JavaScript 运行环境：${name}（${RUNTIME_SOURCE_TEXT[r.source] ?? '本机已安装'}）`;
  }
  if (!r.checkedAt) return '';
  const missing = '未找到 yt-dlp 可用的 JavaScript 运行环境，部分网站（如 YouTube）的视频可能无法下载。';
  if (r.message) {
    return `${missing}视频引擎未能自动下载 Deno：${r.message}请检查网络或代理设置后点击“检查更新”重试；也可以自行安装 Deno 2.3 或 Node.js 22 以上版本，装好后点击“检查更新”。`;
  }
  return `${missing}请安装 Deno 2.3 或 Node.js 22 以上版本（Debian 12 自带的 Node.js 18 版本过低，安装方法见 https://deno.com ），装好后点击“检查更新”。`;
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
  const age = section.querySelector('#tools-age');
  age.textContent = isStale(y.version) ? STALE_TEXT : '';
  age.hidden = !age.textContent;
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
  for (const button of document.querySelectorAll('#tools-check, [data-role="update-yt-dlp"]')) {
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

// Shows "检查更新" on a failed job's card when the engine says a newer
// yt-dlp may help; called by the page whenever it draws the card.
export function offerUpdateOnCard(card, job) {
  let button = card.querySelector('[data-role="update-yt-dlp"]');
  const wanted = job.status === 'failed' && job.updateMayHelp === true;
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
