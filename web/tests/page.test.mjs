// The video page as the engine serves it on 127.0.0.1:8766, driving the real
// engine with Debian's yt-dlp and FFmpeg on media generated for the test.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import * as s from './support.mjs';

const MEDIA = 'http://media.example.test';
let tmp, media, engine, browser, context, page, desktop;
let stopping = false;

before(async () => {
  tmp = s.tempDir();
  const { clip, audio } = s.makeMedia(tmp.dir);
  media = await s.startMediaServer({
    // Fetched in about 2 s, so the page sees the bar move.
    '/sunrise.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 2) },
    '/evening.mp4': { body: clip, type: 'video/mp4' },
    '/tone.m4a': { body: audio, type: 'audio/mp4' },
    // Takes about 20 s: long enough to cancel half-way.
    '/long-walk.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 20) },
  });
  desktop = s.makeRecordingBin(tmp.dir, ['gdbus', 'xdg-open', 'dbus-send']);
  engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy, binDir: desktop.bin });
  browser = await s.launchBrowser();
  context = await browser.newContext({ viewport: { width: 820, height: 900 }, locale: 'zh-CN' });
  page = await context.newPage();
  // Requests the page could not make are the first clue when a case fails.
  page.on('requestfailed', (r) => {
    if (!stopping) console.error(`page request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  await page.goto(`${s.PAGE_ORIGIN}/`);
});

afterEach(() => {
  if (!stopping) assert.equal(engine.ended(), null, 'the engine must keep running');
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await media?.close();
  tmp?.remove();
});

// Waits for a locator, failing at once if the engine dies meanwhile.
const live = (waiting) => Promise.race([waiting, engine.died]);

const job = (title) => page.locator('#job-list > li', { has: page.locator('[data-role="title"]', { hasText: title }) });

async function submit(url, mode = 'mp4') {
  await page.locator(`input[name="mode"][value="${mode}"]`).check();
  await page.locator('#url').fill(url);
  await page.locator('#submit').click();
}

// Records every percentage the page shows for jobs that are downloading.
async function recordProgress() {
  await page.evaluate(() => {
    window.seenProgress = [];
    setInterval(() => {
      for (const bar of document.querySelectorAll('li[data-status="downloading"] progress')) {
        window.seenProgress.push(bar.value);
      }
    }, 50);
  });
}

test('the page finds the engine with its tools ready', async () => {
  await assert.doesNotReject(page.locator('#engine[data-state="ready"]').waitFor());
  assert.match(await page.locator('#engine-title').textContent(), /yt-dlp 和 FFmpeg 已就绪/);
  assert.equal(await page.locator('#jobs-empty').isVisible(), true);
});

test('an MP4 job shows a moving progress bar, then its file name, and can be revealed', async () => {
  await recordProgress();
  await submit(`${MEDIA}/sunrise.mp4`);
  const item = job('sunrise');
  await item.waitFor();
  await live(item.locator('[data-role="percent"]', { hasText: '%' }).waitFor({ timeout: 30000 }));
  await live(page.locator('li[data-status="completed"]', { hasText: 'sunrise' }).waitFor({ timeout: 45000 }));

  const seen = await page.evaluate(() => window.seenProgress);
  const between = [...new Set(seen.filter((v) => v > 0 && v < 100))];
  assert.ok(between.length >= 2, `the bar should move while downloading, saw ${JSON.stringify(seen)}`);

  assert.equal(await item.locator('[data-role="status"]').textContent(), '已完成');
  assert.equal(await item.locator('[data-role="mode"]').textContent(), '格式：MP4 视频');
  const file = await item.locator('[data-role="file"]').textContent();
  const name = /已保存：(.+\.mp4)（/.exec(file)?.[1];
  assert.ok(name && name.includes('sunrise'), file);
  assert.ok(existsSync(path.join(engine.downloads, name)), `${name} should be in the download folder`);
  assert.equal(await item.locator('[data-role="progress-row"]').isVisible(), false);
  assert.equal(await item.locator('[data-role="cancel"]').isVisible(), false);

  const reveal = item.locator('[data-role="reveal"]');
  assert.equal(await reveal.textContent(), '在文件夹中显示');
  const answer = page.waitForResponse((r) => r.url().endsWith('/reveal'));
  await reveal.click();
  assert.equal((await answer).status(), 200);
  await item.locator('[data-role="notice"]', { hasText: '已在文件管理器中显示。' }).waitFor();
  const encoded = encodeURIComponent(name).replace(/%2F/g, '/');
  await desktop.waitForCall((calls) => calls.includes(encoded) || calls.includes(name));
});

test('an MP3 job ends with an MP3 file', async () => {
  await submit(`${MEDIA}/evening.mp4`, 'mp3');
  const item = page.locator('li[data-status="completed"]', { hasText: 'evening' });
  await live(item.waitFor({ timeout: 45000 }));
  assert.equal(await item.locator('[data-role="mode"]').textContent(), '格式：MP3 音频');
  assert.match(await item.locator('[data-role="file"]').textContent(), /^已保存：evening.*\.mp3（/);
  // Newest first.
  assert.match(await page.locator('#job-list > li').first().textContent(), /evening/);
});

test('an audio-only page asked for as MP4 says it switched to MP3', async () => {
  await submit(`${MEDIA}/tone.m4a`);
  const item = page.locator('li[data-status="completed"]', { hasText: 'tone' });
  await live(item.waitFor({ timeout: 45000 }));
  assert.equal(await item.locator('[data-role="mode"]').textContent(), '格式：MP3 音频（原先选择 MP4 视频）');
  assert.equal(await item.locator('[data-role="message"]').textContent(), '仅检测到音频，已自动按 MP3 下载。');
  assert.match(await item.locator('[data-role="file"]').textContent(), /\.mp3（/);
});

test('cancelling during the download shows the job as cancelled', async () => {
  await submit(`${MEDIA}/long-walk.mp4`);
  const item = job('long-walk');
  await live(item.locator('[data-role="percent"]', { hasText: '%' }).waitFor({ timeout: 30000 }));
  await item.locator('[data-role="cancel"]').click();
  await live(page.locator('li[data-status="cancelled"]', { hasText: 'long-walk' }).waitFor({ timeout: 20000 }));
  assert.equal(await item.locator('[data-role="status"]').textContent(), '已取消');
  assert.equal(await item.locator('[data-role="cancel"]').isVisible(), false);
  assert.equal(await item.locator('[data-role="reveal"]').isVisible(), false);
  assert.equal(await item.locator('[data-role="progress-row"]').isVisible(), false);
});

test('addresses the engine refuses show its own message, and nothing is queued', async () => {
  const before = await page.locator('#job-list > li').count();
  await submit('http://127.0.0.1/x');
  await assert.doesNotReject(page.locator('#submit-error', { hasText: '本机或内网地址不支持下载。' }).waitFor());
  await submit('ftp://media.example.test/a.mp4');
  await assert.doesNotReject(page.locator('#submit-error', { hasText: '请输入公开网页的 http 或 https 链接。' }).waitFor());
  assert.equal(await page.locator('#job-list > li').count(), before);
  // The refused address stays in the field for correction.
  assert.equal(await page.locator('#url').inputValue(), 'ftp://media.example.test/a.mp4');
});

test('a link pasted while the last one is on its way stays in the field', async () => {
  // The engine's answer to the first submission is held until the next
  // link is in the field.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/video/jobs', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    await held;
    return route.fulfill({
      status: 202,
      contentType: 'application/json',
      headers: { 'access-control-allow-origin': s.PAGE_ORIGIN },
      body: JSON.stringify({ id: 'held', status: 'queued', progress: 0, title: null, mode: 'mp4', requestedMode: 'mp4' }),
    });
  });
  try {
    await page.locator('#url').fill(`${MEDIA}/first-of-two.mp4`);
    await page.locator('#submit').click();
    await page.locator('#submit:disabled').waitFor();
    await page.locator('#url').fill(`${MEDIA}/second-of-two.mp4`);
    release();
    await page.locator('#submit:enabled').waitFor();
    assert.equal(await page.locator('#url').inputValue(), `${MEDIA}/second-of-two.mp4`);
  } finally {
    release();
    await page.unroute('**/api/video/jobs');
    await page.locator('#url').fill('');
  }
});

test('the list survives a reload, newest first', async () => {
  const titles = async () => page.locator('#job-list [data-role="title"]').allTextContents();
  const shown = await titles();
  assert.deepEqual(shown, ['long-walk', 'tone', 'evening', 'sunrise']);
  await page.reload();
  await page.locator('#job-list > li').nth(3).waitFor();
  assert.deepEqual(await titles(), shown);
  assert.deepEqual(await page.locator('#job-list [data-role="status"]').allTextContents(), ['已取消', '已完成', '已完成', '已完成']);
});

test('without the engine, and with its tools missing, the page says what to do', async () => {
  stopping = true;
  await engine.stop();
  // The page stays open while its engine stops (a reload would find nothing:
  // the engine served the page); the next submission finds the engine gone.
  await submit(`${MEDIA}/evening.mp4`);
  await page.locator('#engine[data-state="unreachable"]').waitFor();
  assert.equal(await page.locator('#engine-title').textContent(), '无法连接本机视频引擎。');
  const help = await page.locator('#engine-help').textContent();
  assert.match(help, /\.\/scripts\/run\.sh/);
  assert.doesNotMatch(help, /本地网络/, 'the local-network hint belongs to HTTPS origins only');
  assert.equal(await page.locator('#submit').isDisabled(), true);

  engine = await s.startEngine({
    home: path.join(tmp.dir, 'home2'), proxy: media.proxy, binDir: desktop.bin,
    env: { ZARNEL_VIDEO_FFMPEG: path.join(tmp.dir, 'no-such-ffmpeg') },
  });
  await page.locator('#engine-recheck').click();
  await page.locator('#engine[data-state="tools-missing"]').waitFor();
  assert.match(await page.locator('#engine-title').textContent(), /视频引擎已运行，但找不到 yt-dlp 和 FFmpeg/);
  assert.match(await page.locator('#engine-help').textContent(), /重启引擎/);
  // This engine knows none of the earlier jobs: the page, loaded again from
  // it, forgets them.
  await page.reload();
  await page.locator('#engine[data-state="tools-missing"]').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#job-list > li').length === 0);
  assert.equal(await page.locator('#jobs-empty').isVisible(), true);
});
