// The page's yt-dlp box and the "检查更新" offers, against the real engine,
// whose release host here is a port where nothing listens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as s from './support.mjs';

let tmp, media, engine, browser, page;

before(async () => {
  tmp = s.tempDir();
  // No route: the page the job names answers 404, a failure the engine's
  // message says a newer yt-dlp may mend.
  media = await s.startMediaServer({});
  engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy });
  browser = await s.launchBrowser();
  const context = await browser.newContext({ viewport: { width: 820, height: 900 }, locale: 'zh-CN' });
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
});

test('the release channel is nightly unless chosen, and a choice is sent, checked and kept', async () => {
  const channel = page.locator('#tools-channel');
  assert.equal(await channel.inputValue(), 'nightly');
  assert.equal(await page.getByLabel('更新渠道').count(), 1);
  assert.deepEqual(await channel.locator('option').allTextContents(), ['每日构建版（推荐）', '稳定版']);
  const answered = page.waitForResponse((r) => r.request().method() === 'POST' &&
    r.url().endsWith('/api/video/tools/channel'));
  await channel.selectOption('stable');
  const answer = await live(answered);
  assert.deepEqual(answer.request().postDataJSON(), { channel: 'stable' });
  assert.equal(answer.status(), 202);
  assert.equal((await answer.json()).channel, 'stable');
  // The switch checks at once; here the release host cannot be reached.
  await live(page.locator('#tools[data-state="failed"]').waitFor({ timeout: 30000 }));
  await page.reload();
  await live(page.locator('#tools').waitFor());
  assert.equal(await page.locator('#tools-channel').inputValue(), 'stable');
  const tools = await page.evaluate(async (port) =>
    (await fetch(`http://127.0.0.1:${port}/api/video/tools`)).json(), s.ENGINE_PORT);
  assert.equal(tools.channel, 'stable');
});

test('a job that failed in a way a newer yt-dlp may mend offers the check on its card', async () => {
  await page.locator('#url').fill('http://media.example.test/gone.mp4');
  await page.locator('#submit').click();
  const card = page.locator('#job-list > li[data-status="failed"]');
  await live(card.waitFor({ timeout: 60000 }));
  assert.match(await card.locator('[data-role="error"]').textContent(), /更新 yt-dlp/);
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
