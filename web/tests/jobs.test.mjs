// The job list as a person meets it: kept by the engine (every tab, every
// reload, every restart), with each job's link, figures, stage, file and
// actions. The real engine, Debian's yt-dlp and FFmpeg, generated media.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import * as s from './support.mjs';

const MEDIA = 'http://media.example.test';
let tmp, routes, media, engine, browser, context, page, desktop, held;
let stopping = false;
let engineEnv;

before(async () => {
  tmp = s.tempDir();
  const { clip, webm } = s.makeMedia(tmp.dir, { webm: true });
  routes = {
    '/quick.mp4': { body: clip, type: 'video/mp4' },
    // About 12 s: long enough to read its figures and to queue behind it.
    '/slow-river.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 12) },
    '/second-river.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 12) },
    '/slow-recode.webm': { body: webm, type: 'video/webm' },
    '/interrupted.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 60) },
  };
  media = await s.startMediaServer(routes);
  desktop = s.makeRecordingBin(tmp.dir, ['gdbus', 'xdg-open', 'gio', 'dbus-send']);
  held = s.makeHeldFfmpeg(tmp.dir, 'slow-recode');
  engineEnv = {
    home: path.join(tmp.dir, 'home'), proxy: media.proxy, binDir: desktop.bin,
    env: { ZARNEL_VIDEO_FFMPEG: held.ffmpeg },
  };
  engine = await s.startEngine(engineEnv);
  browser = await s.launchBrowser();
  context = await browser.newContext({ viewport: { width: 820, height: 900 }, locale: 'zh-CN' });
  page = await context.newPage();
  await page.goto(`${s.PAGE_ORIGIN}/`);
  await page.locator('#engine[data-state="ready"]').waitFor();
});

afterEach(() => {
  if (!stopping) assert.equal(engine.ended(), null, 'the engine must keep running');
});

after(async () => {
  held?.release();
  await browser?.close();
  await engine?.stop();
  await media?.close();
  tmp?.remove();
});

const live = (waiting) => Promise.race([waiting, engine.died]);
const card = (p, text) => p.locator('#job-list > li', { hasText: text });

async function submit(p, url, mode = 'mp4') {
  await p.locator(`input[name="mode"][value="${mode}"]`).check();
  await p.locator('#url').fill(url);
  await p.locator('#submit').click();
}

test('a throttled download shows its size, speed and time left, and a queued job its link', async () => {
  await submit(page, `${MEDIA}/slow-river.mp4`);
  await submit(page, `${MEDIA}/second-river.mp4`);
  const running = card(page, 'slow-river');
  const detail = running.locator('[data-role="detail"]');
  // "45.0 KB / 112.3 KB · 9.4 KB/s · 剩余 7 秒", once the downloader has
  // measured its speed.
  await live(page.waitForFunction(
    () => /^\d+(\.\d)? (B|KB|MB) \/ \d+(\.\d)? (KB|MB) · \d+(\.\d)? (B|KB|MB)\/s · 剩余 \d+ 秒$/
      .test(document.querySelector('li[data-status="downloading"] [data-role="detail"]')?.textContent ?? ''),
    null, { timeout: 30000 }));
  assert.match(await detail.textContent(), /剩余/);
  assert.match(await running.locator('[data-role="percent"]').textContent(), /%$/);

  // The second job waits behind it: its card names its link (the title is
  // not known yet), the full address on hover; running first, queue next.
  const queued = page.locator('li[data-status="queued"]');
  await queued.waitFor();
  const title = queued.locator('[data-role="title"]');
  assert.equal(await title.textContent(), 'media.example.test/second-river.mp4');
  assert.equal(await title.getAttribute('title'), `${MEDIA}/second-river.mp4`);
  const statuses = await page.locator('#job-list > li').evaluateAll((lis) => lis.map((li) => li.dataset.status));
  assert.deepEqual(statuses.slice(0, 2), ['downloading', 'queued']);
  assert.equal(await queued.locator('[data-role="cancel"]').getAttribute('aria-label'),
    '取消“media.example.test/second-river.mp4”');
  await queued.locator('[data-role="cancel"]').click();
  await running.locator('[data-role="cancel"]').click();
  await live(page.locator('li[data-status="downloading"], li[data-status="queued"]').first()
    .waitFor({ state: 'detached', timeout: 20000 }));
});

test('two tabs show the same list', async () => {
  const other = await context.newPage();
  await other.goto(`${s.PAGE_ORIGIN}/`);
  await other.locator('#engine[data-state="ready"]').waitFor();
  await submit(page, `${MEDIA}/quick.mp4`);
  await live(card(other, 'quick').and(other.locator('[data-status="completed"]')).waitFor({ timeout: 45000 }));
  const titles = async (p) => p.locator('#job-list [data-role="title"]').allTextContents();
  await page.waitForFunction(() => document.querySelector('#job-list > li')?.dataset.status === 'completed');
  assert.deepEqual(await titles(other), await titles(page));
  assert.equal(await titles(other).then((t) => t[0]), 'quick');
  await other.close();
});

test('a conversion shows its stage before the job completes', async () => {
  await submit(page, `${MEDIA}/slow-recode.webm`);
  const item = card(page, 'slow-recode');
  await live(item.locator('[data-role="detail"]', { hasText: '正在转换格式' }).waitFor({ timeout: 30000 }));
  // Busy with no percentage: the bar has no value, no frozen 99.9%.
  assert.equal(await item.locator('progress').getAttribute('value'), null);
  assert.equal(await item.locator('[data-role="percent"]').textContent(), '');
  assert.equal(await item.getAttribute('data-stage'), 'convert');
  held.release();
  await live(page.locator('li[data-status="completed"]', { hasText: 'slow-recode' }).waitFor({ timeout: 45000 }));
  assert.match(await item.locator('[data-role="file"]').textContent(), /^已保存：slow-recode.*\.mp4（/);
});

test('open hands the finished file to the default application', async () => {
  const item = card(page, 'quick');
  const open = item.locator('[data-role="open"]');
  assert.equal(await open.textContent(), '打开');
  assert.equal(await open.getAttribute('aria-label'), '打开“quick”');
  const answer = page.waitForResponse((r) => r.url().endsWith('/open'));
  await open.click();
  assert.equal((await answer).status(), 200);
  await item.locator('[data-role="notice"]', { hasText: '已用默认应用打开。' }).waitFor();
  const name = /已保存：(.+)（/.exec(await item.locator('[data-role="file"]').textContent())[1];
  await desktop.waitForCall((calls) => calls.split('\n').includes(`xdg-open ${path.join(engine.downloads, name)}`));
});

test('a failed job can be retried with the same link and mode', async () => {
  await submit(page, `${MEDIA}/later.mp3.mp4`, 'mp3');
  const failed = page.locator('li[data-status="failed"]', { hasText: 'later.mp3.mp4' });
  await live(failed.waitFor({ timeout: 30000 }));
  assert.ok((await failed.locator('[data-role="error"]').textContent()).length > 0);
  const retry = failed.locator('[data-role="retry"]');
  assert.equal(await retry.textContent(), '重试');
  // The page is there now.
  routes['/later.mp3.mp4'] = routes['/quick.mp4'];
  const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/video/jobs'));
  await retry.click();
  assert.deepEqual(JSON.parse((await sent).postData()), { url: `${MEDIA}/later.mp3.mp4`, mode: 'mp3' });
  const done = page.locator('li[data-status="completed"]', { hasText: 'later.mp3' });
  await live(done.waitFor({ timeout: 45000 }));
  assert.match(await done.locator('[data-role="file"]').textContent(), /\.mp3（/);
  // The failed attempt stays, below the newer ending.
  assert.equal(await failed.count(), 1);
});

test('the list survives a restart of the engine, an interrupted job shown as failed', async () => {
  await submit(page, `${MEDIA}/interrupted.mp4`);
  await live(card(page, 'interrupted').locator('[data-role="percent"]', { hasText: '%' }).waitFor({ timeout: 30000 }));
  const ids = () => page.locator('#job-list > li').evaluateAll((lis) => lis.map((li) => li.dataset.id).sort());
  const before = await ids();
  stopping = true;
  await engine.stop();
  engine = await s.startEngine(engineEnv);
  stopping = false;
  await page.reload();
  // The stopped engine kept it as a killed one would: failed, interrupted.
  const item = card(page, 'interrupted').and(page.locator('li[data-status="failed"]'));
  await item.waitFor({ timeout: 20000 });
  assert.equal(await item.locator('[data-role="error"]').textContent(), '视频引擎已停止，任务未完成。');
  assert.equal(await item.locator('[data-role="retry"]').isVisible(), true);
  const after = await ids();
  assert.deepEqual(after, before);
  const kept = JSON.parse(readFileSync(engine.history, 'utf8'));
  assert.equal(kept.version, 1);
  assert.equal(kept.jobs.length, after.length);
  // The finished file is still where it was, and can be shown.
  const done = page.locator('li[data-status="completed"]', { hasText: 'quick' });
  const name = /已保存：(.+)（/.exec(await done.locator('[data-role="file"]').textContent())[1];
  assert.ok(existsSync(path.join(engine.downloads, name)));
  await done.locator('[data-role="reveal"]').click();
  await done.locator('[data-role="notice"]', { hasText: '已在文件管理器中显示。' }).waitFor();
});

test('clearing forgets the finished jobs in every tab', async () => {
  const other = await context.newPage();
  await other.goto(`${s.PAGE_ORIGIN}/`);
  await other.locator('#job-list > li').first().waitFor();
  await page.locator('#clear-finished').click();
  await page.locator('#jobs-empty').waitFor();
  await other.locator('#jobs-empty').waitFor();
  assert.equal(await page.locator('#clear-finished').isVisible(), false);
  await other.close();
});
