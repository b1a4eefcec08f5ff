// How one job reads on the page: its name, figures and stage words. Pure
// functions of the engine's job JSON, so every tab says the same.

export const STATUS_TEXT = {
  queued: '排队中',
  analyzing: '正在分析',
  downloading: '正在下载',
  completed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};
export const ACTIVE = new Set(['queued', 'analyzing', 'downloading']);
export const MODE_TEXT = { mp4: 'MP4 视频', mp3: 'MP3 音频' };

// What the job is doing after the transfer, in place of a frozen percentage.
export const STAGE_TEXT = {
  merge: '正在合并音视频',
  convert: '正在转换格式',
  'extract-audio': '正在提取音频',
  verify: '正在校验文件',
};

// The engine's title until the page has been read.
const PLACEHOLDER_TITLE = '正在读取视频标题…';
const LINK_LENGTH = 56;

export function titleKnown(job) {
  return Boolean(job.title) && job.title !== PLACEHOLDER_TITLE;
}

// Host and path of a link, without the scheme and "www.", the middle cut
// when long: "example.com/watch?v=abc".
export function shortLink(url) {
  let text = String(url ?? '');
  try {
    const u = new URL(text);
    const path = u.pathname === '/' ? '' : u.pathname;
    text = `${u.host.replace(/^www\./, '')}${path}${u.search}`;
  } catch {
    // Not a URL after all: shown as it is.
  }
  if (text.length <= LINK_LENGTH) return text;
  const head = Math.ceil((LINK_LENGTH - 1) * 0.6);
  return `${text.slice(0, head)}…${text.slice(text.length - (LINK_LENGTH - 1 - head))}`;
}

// The name a person knows the job by: its title, else its link.
export function jobName(job) {
  return titleKnown(job) ? job.title : shortLink(job.url) || '视频下载';
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

export function formatPercent(progress) {
  const value = Math.max(0, Math.min(100, Number(progress) || 0));
  return `${value.toFixed(1).replace(/\.0$/, '')}%`;
}

const known = (value) => typeof value === 'number' && Number.isFinite(value);

// The line under the bar: the stage in words after the transfer; during it
// the size, the speed and the time left, as far as the downloader knows.
export function progressDetail(job) {
  if (job.status !== 'downloading') return '';
  if (STAGE_TEXT[job.stage]) return STAGE_TEXT[job.stage];
  const parts = [];
  if (known(job.downloadedBytes) && known(job.totalBytes)) {
    parts.push(`${formatBytes(job.downloadedBytes)} / ${formatBytes(job.totalBytes)}`);
  } else if (known(job.downloadedBytes)) {
    parts.push(`已下载 ${formatBytes(job.downloadedBytes)}`);
  }
  if (known(job.speed)) parts.push(`${formatBytes(job.speed)}/s`);
  if (known(job.eta)) parts.push(`剩余 ${formatDuration(job.eta)}`);
  return parts.join(' · ');
}

// A status change, said once, politely, to assistive technology.
export function statusAnnouncement(job) {
  const name = `“${jobName(job)}”`;
  switch (job.status) {
    case 'queued': return `${name}已加入下载队列。`;
    case 'analyzing': return `正在分析${name}。`;
    case 'downloading': return `正在下载${name}。`;
    case 'completed': return `${name}已下载完成。`;
    case 'failed': return `${name}下载失败：${job.error || '未知原因。'}`;
    case 'cancelled': return `${name}已取消。`;
    default: return '';
  }
}
