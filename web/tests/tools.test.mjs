// The page's yt-dlp box and the "检查更新" offers, against the real engine,
// whose release host here is a port where nothing listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as s from './support.mjs';

let tmp, media, engine, browser, page;

before(async () => {
  tmp = s.tempDir();
  // Any path without a route answers 404: a page that is gone. A page
  // without a video is one yt-dlp does not support, which a newer one may.
  media = await s.startMediaServer({
    '/no-video.html': { body: Buffer.from('<html><head><title>t</title></head><body>text</body></html>'), type: 'text/html' },
  });
  engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy });
  browser = await s.launchBrowser();
  const context = await browser.newContext({ viewport: { width: 820, height: 900 }, locale: 'zh-CN' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.PAGE_ORIGIN });
  page = await context.newPage();
  await page.goto(`${s.PAGE_ORIGIN}/`);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await media?.close();
  tmp?.remove();
});

const live = (waiting) => Promise.race([waiting, engine.died]);

test('the page shows which yt-dlp runs and offers to check for a newer one', async () => {
  await live(page.locator('#tools').waitFor());
  assert.match(await page.locator('#tools-version').textContent(), /^yt-dlp .*随视频引擎安装$/);
  await page.locator('#tools-check').click();
  const state = page.locator('#tools-state', { hasText: '无法连接 yt-dlp 的发布服务器' });
  await live(state.waitFor({ timeout: 30000 }));
  assert.equal(await page.locator('#tools').getAttribute('data-state'), 'failed');
  // The check asked the version of the yt-dlp beside the engine.
  assert.match(await page.locator('#tools-version').textContent(), /^yt-dlp \d{4}\.\d{2}\.\d{2}，随视频引擎安装$/);
  assert.equal(await page.locator('#tools-check').isEnabled(), true);

  // The same check looked for a JavaScript runtime and, finding none that
  // yt-dlp accepts (Debian's Node.js is too old), tried to fetch the
  // engine's Deno from a mirror where nothing listens: the page says so, and
  // what to do.
  const tools = await page.evaluate(async (port) =>
    (await fetch(`http://127.0.0.1:${port}/api/video/tools`)).json(), s.ENGINE_PORT);
  const runtime = await page.locator('#tools-runtime').textContent();
  if (tools.runtime.source === 'system') {
    assert.match(runtime, /^JavaScript 运行环境：.*（本机已安装）$/);
  } else {
    assert.equal(tools.runtime.message, '无法连接 Deno 的下载服务器，请检查网络或代理设置后再试。');
    assert.equal(runtime, '未找到 yt-dlp 可用的 JavaScript 运行环境，部分网站（如 YouTube）的视频可能无法下载。' +
      '视频引擎未能自动下载 Deno：无法连接 Deno 的下载服务器，请检查网络或代理设置后再试。' +
      '请检查网络或代理设置后点击“检查更新”重试；也可以自行安装 Deno 2.3 或 Node.js 22 以上版本，装好后点击“检查更新”。');
  }
});

test('the page says which runtime yt-dlp gets, where it came from, and what to do without one', async () => {
  // States this machine's engine cannot reach by itself: its answer, with
  // the runtime replaced.
  const real = await page.evaluate(async (port) =>
    (await fetch(`http://127.0.0.1:${port}/api/video/tools`)).json(), s.ENGINE_PORT);
  const checkedAt = '2026-12-01T08:00:00Z';
  const cases = [
    [{ name: 'deno', version: '2.9.6', source: 'managed', checkedAt, message: null },
      'JavaScript 运行环境：Deno 2.9.6（由视频引擎自动下载并校验）'],
    [{ name: 'node', version: '22.11.0', source: 'system', checkedAt, message: null },
      'JavaScript 运行环境：Node.js 22.11.0（本机已安装）'],
    [{ name: null, version: null, source: null, checkedAt, message: null },
      '未找到 yt-dlp 可用的 JavaScript 运行环境，部分网站（如 YouTube）的视频可能无法下载。' +
      '请安装 Deno 2.3 或 Node.js 22 以上版本（Debian 12 自带的 Node.js 18 版本过低，安装方法见 https://deno.com ），装好后点击“检查更新”。'],
    [{ name: null, version: null, source: null, checkedAt: null, message: null }, null],
  ];
  try {
    for (const [runtime, text] of cases) {
      await page.unroute('**/api/video/tools');
      await page.route('**/api/video/tools', (route) => route.fulfill({
        status: 200,
        contentType: 'application/json',
        headers: { 'access-control-allow-origin': s.PAGE_ORIGIN },
        body: JSON.stringify({ ...real, runtime: { ...runtime, latestVersion: null } }),
      }));
      await page.reload();
      await live(page.locator('#tools').waitFor());
      const line = page.locator('#tools-runtime');
      if (text === null) {
        assert.equal(await line.isHidden(), true);
      } else {
        assert.equal(await line.textContent(), text);
      }
    }
  } finally {
    await page.unroute('**/api/video/tools');
    await page.reload();
  }
});

test('an old yt-dlp is named old, and downloads are said to still try with it', async () => {
  // Debian's yt-dlp beside the engine dates from 2023.
  const age = page.locator('#tools-age');
  await live(age.waitFor());
  assert.equal(await age.textContent(),
    '当前 yt-dlp 已超过 60 天未更新，部分网站可能无法下载；更新失败时仍会用现有版本尝试下载。');
  // Seen a fortnight after that release, the same copy is not old.
  const version = (await page.locator('#tools-version').textContent()).match(/^yt-dlp (\d{4})\.(\d{2})\.(\d{2})/);
  assert.ok(version);
  const context = await browser.newContext({ locale: 'zh-CN' });
  await context.clock.setFixedTime(Date.UTC(Number(version[1]), Number(version[2]) - 1, Number(version[3]) + 14));
  const early = await context.newPage();
  await early.goto(`${s.PAGE_ORIGIN}/`);
  await live(early.locator('#tools-version', { hasText: version[0] }).waitFor());
  assert.equal(await early.locator('#tools-age').isHidden(), true);
  await context.close();
});

test('a page that is gone says so, offers no update, and shows yt-dlp\'s words behind 详情', async () => {
  await page.locator('#url').fill('http://media.example.test/gone.mp4');
  await page.locator('#submit').click();
  const card = page.locator('#job-list > li[data-status="failed"]', { hasText: 'gone.mp4' });
  await live(card.waitFor({ timeout: 60000 }));
  assert.equal(await card.locator('[data-role="error"]').textContent(), '页面不存在或已被删除。');
  assert.equal(await card.locator('[data-role="update-yt-dlp"]').count(), 0);

  const reason = card.locator('[data-role="reason"]');
  const words = card.locator('[data-role="reason-text"]');
  assert.equal(await reason.getAttribute('open'), null);
  assert.equal(await words.isVisible(), false);
  await card.locator('summary', { hasText: '详情' }).click();
  assert.equal(await words.isVisible(), true);
  const detail = await words.textContent();
  assert.match(detail, /^ERROR: .*HTTP Error 404/);
  const job = (await page.evaluate(async (port) =>
    (await fetch(`http://127.0.0.1:${port}/api/video/jobs`)).json(), s.ENGINE_PORT)).jobs
    .find((j) => j.url === 'http://media.example.test/gone.mp4');
  assert.equal(detail, job.detail);
  assert.equal(job.updateMayHelp, false);

  const copy = card.locator('[data-role="copy-reason"]');
  assert.equal(await copy.textContent(), '复制');
  await copy.click();
  await card.locator('[data-role="copy-status"]', { hasText: '已复制。' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), detail);
});

test('a job that failed in a way a newer yt-dlp may mend offers the check on its card', async () => {
  await page.locator('#url').fill('http://media.example.test/no-video.html');
  await page.locator('#submit').click();
  const card = page.locator('#job-list > li[data-status="failed"]', { hasText: 'no-video.html' });
  await live(card.waitFor({ timeout: 60000 }));
  assert.equal(await card.locator('[data-role="error"]').textContent(),
    '下载或文件自检失败。请检查链接是否公开可用，或更新 yt-dlp。');
  assert.match(await card.locator('[data-role="reason-text"]').textContent(), /Unsupported URL/);
  const offer = card.locator('[data-role="update-yt-dlp"]');
  assert.equal(await offer.textContent(), '检查更新');
  const asked = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/video/tools/update'));
  await offer.click();
  await live(asked);
});

test('where the system allows no box, the page says the tools run unfenced', async () => {
  // This machine's engine: the note shows exactly when its tools are unboxed.
  const tools = await page.evaluate(async (port) =>
    (await fetch(`http://127.0.0.1:${port}/api/video/tools`)).json(), s.ENGINE_PORT);
  assert.equal(await page.locator('#tools-box').isHidden(), tools.boxed);

  await engine.stop();
  engine = await s.startEngine({
    home: path.join(tmp.dir, 'home-unboxed'), proxy: media.proxy,
    env: { ZARNEL_VIDEO_TOOL_BOX: path.join(tmp.dir, 'no-such-box') },
  });
  await page.reload();
  const note = page.locator('#tools-box');
  await live(note.waitFor());
  assert.match(await note.textContent(), /^本机不允许为下载工具建立隔离环境/);
});
