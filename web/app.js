import * as api from './api.js';
import { loadIds, saveIds } from './store.js';
import { offerUpdateOnCard, startTools } from './tools.js';

const POLL_MS = 500;
const RECHECK_MS = 5000;

const STATUS_TEXT = {
  queued: '排队中',
  analyzing: '正在分析',
  downloading: '正在下载',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};
const ACTIVE = new Set(['queued', 'analyzing', 'downloading']);
const MODE_TEXT = { mp4: 'MP4 视频', mp3: 'MP3 音频' };

const $ = (id) => document.getElementById(id);
const jobList = $('job-list');
const template = $('job-template');

// id -> { el, job }; the ids array keeps the order, newest first.
const jobs = new Map();
let ids = [];
let pollTimer = null;
let recheckTimer = null;
let loaded = false;

// ---- Engine state -------------------------------------------------------

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// Builds a paragraph from plain strings and ['code', text] pairs.
function para(...parts) {
  const p = el('p');
  for (const part of parts) p.append(Array.isArray(part) ? el(part[0], part[1]) : part);
  return p;
}

function showEngine(state, title, helpParagraphs = []) {
  const box = $('engine');
  box.dataset.state = state;
  $('engine-title').textContent = title;
  $('engine-help').replaceChildren(...helpParagraphs);
  $('engine-recheck').hidden = state === 'ready' || state === 'checking';
  $('submit').disabled = state !== 'ready';
}

function unreachableHelp() {
  const help = [
    para('请先在这台电脑上启动视频引擎：在项目目录运行 ', ['code', './scripts/run.sh'],
         '，或直接运行 ', ['code', 'zarnel-video-engine --server'], '。引擎只在本机的 127.0.0.1:8767 上提供服务。'),
  ];
  if (location.protocol === 'https:') {
    help.push(para('本页面通过 HTTPS 打开，浏览器会先询问是否允许本网站访问本地网络上的设备。请选择“允许”；如果之前点了“阻止”，请在地址栏左侧的网站设置中把“本地网络访问”改为“允许”，然后重新检查。被拒绝时浏览器不会把请求发给引擎，看起来就和引擎没有运行一样。'));
  }
  return help;
}

async function checkEngine() {
  clearTimeout(recheckTimer);
  try {
    const h = await api.health();
    reconnected();
    if (h.ytDlp && h.ffmpeg) {
      showEngine('ready', `视频引擎已运行（版本 ${h.version}），yt-dlp 和 FFmpeg 已就绪。`);
      return;
    }
    const missing = [!h.ytDlp && 'yt-dlp', !h.ffmpeg && 'FFmpeg'].filter(Boolean).join(' 和 ');
    showEngine('tools-missing', `视频引擎已运行，但找不到 ${missing}，暂时无法下载。`, [
      para('请重新安装视频引擎，让 yt-dlp 和 FFmpeg 回到引擎程序旁边；在 Debian 上也可以运行 ',
           ['code', 'sudo apt install yt-dlp ffmpeg'], '，或用环境变量 ', ['code', 'ZARNEL_VIDEO_YTDLP'], ' 和 ',
           ['code', 'ZARNEL_VIDEO_FFMPEG'], ' 指向它们，然后重启引擎。'),
    ]);
  } catch {
    showEngine('unreachable', '无法连接本机视频引擎。', unreachableHelp());
  }
  recheckTimer = setTimeout(checkEngine, RECHECK_MS);
}

// The engine answered: fetch the remembered jobs once, or resume polling.
async function reconnected() {
  if (loaded) {
    schedulePoll();
    return;
  }
  loaded = true;
  const results = await Promise.allSettled(ids.map(refresh));
  syncList();
  if (results.some((r) => r.status === 'rejected')) {
    // Some answers were lost on the way: load the rest on the next check.
    loaded = false;
    clearTimeout(recheckTimer);
    recheckTimer = setTimeout(checkEngine, 1000);
    return;
  }
  schedulePoll();
}

// ---- Job list -----------------------------------------------------------

function role(node, name) {
  return node.querySelector(`[data-role="${name}"]`);
}

function setText(node, text) {
  node.hidden = !text;
  node.textContent = text ?? '';
}

function formatPercent(progress) {
  const value = Math.max(0, Math.min(100, Number(progress) || 0));
  return `${value.toFixed(1).replace(/\.0$/, '')}%`;
}

function createJobElement(id) {
  const node = template.content.firstElementChild.cloneNode(true);
  node.dataset.id = id;
  role(node, 'cancel').addEventListener('click', () => onCancel(id));
  role(node, 'reveal').addEventListener('click', () => onReveal(id));
  return node;
}

function render(job) {
  let entry = jobs.get(job.id);
  if (!entry) {
    entry = { el: createJobElement(job.id), job };
    jobs.set(job.id, entry);
  }
  entry.job = job;
  const node = entry.el;
  const active = ACTIVE.has(job.status);
  node.dataset.status = job.status;
  role(node, 'title').textContent = job.title || '视频下载';
  role(node, 'status').textContent = STATUS_TEXT[job.status] ?? job.status;

  role(node, 'progress-row').hidden = !active;
  const bar = role(node, 'progress');
  bar.value = Math.max(0, Math.min(100, Number(job.progress) || 0));
  role(node, 'percent').textContent = job.status === 'downloading' ? formatPercent(job.progress) : '';

  let modeText = `格式：${MODE_TEXT[job.mode] ?? job.mode}`;
  if (job.requestedMode && job.requestedMode !== job.mode) {
    modeText += `（原先选择 ${MODE_TEXT[job.requestedMode] ?? job.requestedMode}）`;
  }
  role(node, 'mode').textContent = modeText;
  setText(role(node, 'message'), job.message);
  setText(role(node, 'error'), job.status === 'failed' ? job.error || '下载失败。' : '');
  setText(role(node, 'file'), job.status === 'completed' && job.filename
    ? `已保存：${job.filename}（在“下载”文件夹的“Zarnel 视频”中）` : '');
  if (!active && job.status !== 'completed') setText(role(node, 'notice'), '');

  role(node, 'cancel').hidden = !active;
  role(node, 'reveal').hidden = !(job.status === 'completed' && job.filename);
  offerUpdateOnCard(node, job);
}

function syncList() {
  const nodes = ids.map((id) => jobs.get(id)?.el).filter(Boolean);
  jobList.replaceChildren(...nodes);
  $('jobs-empty').hidden = nodes.length > 0;
}

function forget(id) {
  ids = ids.filter((x) => x !== id);
  jobs.delete(id);
  saveIds(ids);
  syncList();
}

async function refresh(id) {
  try {
    const job = await api.getJob(id);
    if (job) render(job);
    else forget(id);
  } catch (err) {
    if (err instanceof api.EngineUnreachable) throw err;
    // Any other odd answer: keep the job as it is and ask again next round.
  }
}

function schedulePoll() {
  clearTimeout(pollTimer);
  const active = ids.filter((id) => ACTIVE.has(jobs.get(id)?.job.status));
  if (active.length === 0) return;
  pollTimer = setTimeout(async () => {
    try {
      await Promise.all(active.map(refresh));
    } catch {
      // Lost the engine: say so; the health check resumes polling once it
      // answers again.
      checkEngine();
      return;
    }
    syncList();
    schedulePoll();
  }, POLL_MS);
}

// ---- Actions ------------------------------------------------------------

async function onSubmit(event) {
  event.preventDefault();
  const errorBox = $('submit-error');
  setText(errorBox, '');
  const url = $('url').value.trim();
  if (!url) {
    setText(errorBox, '请先粘贴视频页面的地址。');
    return;
  }
  const mode = new FormData($('submit-form')).get('mode') === 'mp3' ? 'mp3' : 'mp4';
  const button = $('submit');
  button.disabled = true;
  try {
    const { job, error } = await api.submitJob(url, mode);
    if (error) {
      setText(errorBox, error);
      return;
    }
    ids = [job.id, ...ids.filter((x) => x !== job.id)];
    saveIds(ids);
    render(job);
    syncList();
    $('url').value = '';
    schedulePoll();
  } catch {
    setText(errorBox, '无法连接本机视频引擎，请确认引擎已启动。');
    checkEngine();
  } finally {
    button.disabled = $('engine').dataset.state !== 'ready';
  }
}

async function onCancel(id) {
  const node = jobs.get(id)?.el;
  if (node) role(node, 'cancel').disabled = true;
  try {
    await api.cancelJob(id);
    // 409 means the job ended on its own meanwhile; the next answer shows how.
    await refresh(id);
    syncList();
    schedulePoll();
  } catch {
    checkEngine();
  } finally {
    if (node) role(node, 'cancel').disabled = false;
  }
}

async function onReveal(id) {
  const node = jobs.get(id)?.el;
  if (!node) return;
  const notice = role(node, 'notice');
  try {
    const ok = await api.revealJob(id);
    setText(notice, ok ? '已在文件管理器中显示。' : '无法显示：文件可能已被移动或删除。');
  } catch {
    setText(notice, '无法连接本机视频引擎，请确认引擎已启动。');
  }
}

// ---- Start --------------------------------------------------------------

function start() {
  $('submit-form').addEventListener('submit', onSubmit);
  $('engine-recheck').addEventListener('click', () => checkEngine());
  ids = loadIds();
  syncList();
  checkEngine();
  startTools();
}

start();
