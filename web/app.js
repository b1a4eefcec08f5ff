import * as api from './api.js';
import {
  ACTIVE, MODE_TEXT, STATUS_TEXT, formatPercent, jobName, progressDetail, shortLink,
  statusAnnouncement, titleKnown,
} from './jobs.js';
import { offerUpdateOnCard, startTools } from './tools.js';

// The engine keeps the list: every tab shows the same, after a reload and
// after the engine restarts. Polled often while something runs, and now and
// then otherwise so that jobs added in another tab show up.
const POLL_ACTIVE_MS = 500;
const POLL_IDLE_MS = 1500;
const RECHECK_MS = 5000;

const $ = (id) => document.getElementById(id);
const jobList = $('job-list');
const template = $('job-template');

// id -> { el, job }, for the jobs of the engine's last answer.
const jobs = new Map();
let pollTimer = null;
let recheckTimer = null;
// Status changes are announced from the second answer on: the first one
// only shows what was already there.
let listed = false;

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

// The engine answered: show its list and keep it current.
function reconnected() {
  poll();
}

// ---- Job list -----------------------------------------------------------

function role(node, name) {
  return node.querySelector(`[data-role="${name}"]`);
}

function setText(node, text) {
  node.hidden = !text;
  node.textContent = text ?? '';
}

function announce(text) {
  if (!text) return;
  const box = $('announcer');
  // A new node each time, so that a repeated sentence is still read out.
  box.replaceChildren(Object.assign(document.createElement('p'), { textContent: text }));
}

function createJobElement(id) {
  const node = template.content.firstElementChild.cloneNode(true);
  node.dataset.id = id;
  role(node, 'cancel').addEventListener('click', () => onCancel(id));
  role(node, 'reveal').addEventListener('click', () => onDesktop(id, 'reveal'));
  role(node, 'open').addEventListener('click', () => onDesktop(id, 'open'));
  role(node, 'retry').addEventListener('click', () => onRetry(id));
  role(node, 'copy-reason').addEventListener('click', () => onCopyReason(id));
  return node;
}

// The tool's own words on a failure, behind "详情", with a copy button for
// a report or a search.
function showReason(node, job, name) {
  const reason = role(node, 'reason');
  const detail = job.status === 'failed' && typeof job.detail === 'string' ? job.detail : '';
  reason.hidden = !detail;
  if (!detail) {
    reason.open = false;
    return;
  }
  const text = role(node, 'reason-text');
  if (text.textContent !== detail) {
    text.textContent = detail;
    role(node, 'copy-status').textContent = '';
  }
  role(node, 'reason-summary').setAttribute('aria-label', `“${name}”失败的详情`);
  role(node, 'copy-reason').setAttribute('aria-label', `复制“${name}”失败的详情`);
}

function render(job) {
  let entry = jobs.get(job.id);
  const before = entry?.job.status;
  if (!entry) {
    entry = { el: createJobElement(job.id), job };
    jobs.set(job.id, entry);
  }
  entry.job = job;
  if (listed && before !== job.status) announce(statusAnnouncement(job));

  const node = entry.el;
  const active = ACTIVE.has(job.status);
  const name = jobName(job);
  node.dataset.status = job.status;
  node.dataset.stage = job.stage ?? '';

  // The title, or the link while the title is unknown; the full link on
  // hover either way.
  const title = role(node, 'title');
  title.textContent = name;
  title.title = job.url ?? '';
  title.classList.toggle('is-link', !titleKnown(job));
  const link = role(node, 'link');
  setText(link, titleKnown(job) && job.url ? shortLink(job.url) : '');
  link.title = job.url ?? '';
  role(node, 'status').textContent = STATUS_TEXT[job.status] ?? job.status;

  role(node, 'progress-row').hidden = !active;
  const bar = role(node, 'progress');
  bar.setAttribute('aria-label', `“${name}”的下载进度`);
  const transferring = job.status === 'downloading' && (!job.stage || job.stage === 'download');
  if (job.status === 'downloading' && !transferring) {
    bar.removeAttribute('value');  // busy, with no percentage to show
  } else {
    bar.value = Math.max(0, Math.min(100, Number(job.progress) || 0));
  }
  role(node, 'percent').textContent = transferring ? formatPercent(job.progress) : '';
  setText(role(node, 'detail'), progressDetail(job));

  let modeText = `格式：${MODE_TEXT[job.mode] ?? job.mode}`;
  if (job.requestedMode && job.requestedMode !== job.mode) {
    modeText += `（原先选择 ${MODE_TEXT[job.requestedMode] ?? job.requestedMode}）`;
  }
  role(node, 'mode').textContent = modeText;
  setText(role(node, 'message'), job.message);
  setText(role(node, 'error'), job.status === 'failed' ? job.error || '下载失败。' : '');
  showReason(node, job, name);
  const finished = job.status === 'completed' && job.filename;
  setText(role(node, 'file'), finished
    ? `已保存：${job.filename}（在“下载”文件夹的“Zarnel 视频”中）` : '');
  if (!finished && before !== job.status) setText(role(node, 'notice'), '');

  const buttons = {
    cancel: [active, '取消'],
    open: [finished, '打开'],
    reveal: [finished, '在文件夹中显示'],
    retry: [(job.status === 'failed' || job.status === 'cancelled') && Boolean(job.url), '重试'],
  };
  for (const [key, [shown, verb]] of Object.entries(buttons)) {
    const button = role(node, key);
    button.hidden = !shown;
    button.setAttribute('aria-label', `${verb}“${name}”`);
  }
  offerUpdateOnCard(node, job);
  return node;
}

function showList(list) {
  const seen = new Set(list.map((job) => job.id));
  for (const id of [...jobs.keys()]) if (!seen.has(id)) jobs.delete(id);
  const nodes = list.map(render);
  listed = true;
  // Moved only when the order changed, so that focus stays where it is.
  const current = [...jobList.children];
  if (current.length !== nodes.length || current.some((node, i) => node !== nodes[i])) {
    jobList.replaceChildren(...nodes);
  }
  $('jobs-empty').hidden = nodes.length > 0;
  $('clear-finished').hidden = !list.some((job) => !ACTIVE.has(job.status));
}

// Asks the engine for its list now, then again after a while.
async function poll() {
  clearTimeout(pollTimer);
  let list;
  try {
    list = await api.listJobs();
  } catch (err) {
    if (err instanceof api.EngineUnreachable) {
      // Lost the engine: say so; the health check polls again once it
      // answers.
      checkEngine();
      return;
    }
    list = null;  // an odd answer: keep the cards and ask again
  }
  if (list) showList(list);
  const busy = [...jobs.values()].some(({ job }) => ACTIVE.has(job.status));
  pollTimer = setTimeout(poll, busy ? POLL_ACTIVE_MS : POLL_IDLE_MS);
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
    const { error } = await api.submitJob(url, mode);
    if (error) {
      setText(errorBox, error);
      return;
    }
    // Only the text that was sent: the person may already have pasted the
    // next link while this one was on its way.
    if ($('url').value.trim() === url) $('url').value = '';
    poll();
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
    // 409 means the job ended on its own meanwhile; the list shows how.
    await api.cancelJob(id);
    poll();
  } catch {
    checkEngine();
  } finally {
    if (node) role(node, 'cancel').disabled = false;
  }
}

// The same link in the same mode, as a new job.
async function onRetry(id) {
  const entry = jobs.get(id);
  if (!entry) return;
  const button = role(entry.el, 'retry');
  button.disabled = true;
  try {
    const { error } = await api.submitJob(entry.job.url, entry.job.requestedMode ?? entry.job.mode);
    setText(role(entry.el, 'notice'), error ?? '');
    if (!error) poll();
  } catch {
    setText(role(entry.el, 'notice'), '无法连接本机视频引擎，请确认引擎已启动。');
  } finally {
    button.disabled = false;
  }
}

const DESKTOP = {
  reveal: { call: api.revealJob, done: '已在文件管理器中显示。', failed: '无法显示：文件可能已被移动或删除。' },
  open: { call: api.openJob, done: '已用默认应用打开。', failed: '无法打开：文件可能已被移动或删除。' },
};

async function onDesktop(id, action) {
  const node = jobs.get(id)?.el;
  if (!node) return;
  const notice = role(node, 'notice');
  const { call, done, failed } = DESKTOP[action];
  try {
    setText(notice, (await call(id)) ? done : failed);
  } catch {
    setText(notice, '无法连接本机视频引擎，请确认引擎已启动。');
  }
}

// Copies by the clipboard interface, else by selecting the text, which
// also leaves it ready for a manual copy.
async function onCopyReason(id) {
  const node = jobs.get(id)?.el;
  if (!node) return;
  const text = role(node, 'reason-text');
  const status = role(node, 'copy-status');
  try {
    await navigator.clipboard.writeText(text.textContent);
    status.textContent = '已复制。';
    return;
  } catch {
    // No clipboard access for this page: fall back to the selection.
  }
  const range = document.createRange();
  range.selectNodeContents(text);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  status.textContent = document.execCommand('copy') ? '已复制。' : '无法访问剪贴板，文字已选中，请按 Ctrl+C 复制。';
}

async function onClearFinished() {
  try {
    await api.clearFinished();
    poll();
  } catch {
    checkEngine();
  }
}

// ---- Start --------------------------------------------------------------

function start() {
  $('submit-form').addEventListener('submit', onSubmit);
  $('engine-recheck').addEventListener('click', () => checkEngine());
  $('clear-finished').addEventListener('click', onClearFinished);
  // Back to a tab that was in the background: catch up at once.
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && $('engine').dataset.state !== 'unreachable') poll();
  });
  checkEngine();
  startTools();
}

start();
