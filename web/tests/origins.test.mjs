// Who may talk to the engine from a browser: the product website over HTTPS
// (a public origin, only once local network access is allowed), no foreign
// origin, no name other than 127.0.0.1 / localhost even when it resolves
// to the loopback address, and no page on the page's usual port that this
// engine does not serve itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import * as s from './support.mjs';

const SITE = 'https://zarnel.app';
let tmp, cert, https, foreign, media, browser;

before(async () => {
  tmp = s.tempDir();
  cert = s.makeCertificate(tmp.dir, 'zarnel.app');
  https = await s.startHttpsPageServer(cert);
  foreign = await s.startForeignSite();
  const { clip } = s.makeMedia(tmp.dir);
  media = await s.startMediaServer({
    // Slow enough to be cancelled from the site while downloading.
    '/harbour.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 15) },
    '/foreign.mp4': { body: clip, type: 'video/mp4' },
  });
  browser = await s.launchBrowser([
    // The product host and a foreign and a rebinding name, all on this
    // machine; every other name fails to resolve, so nothing leaves it.
    `--host-resolver-rules=MAP zarnel.app:443 127.0.0.1:${https.port}, MAP foreign.test:80 127.0.0.1:${foreign.port}, `
      + 'MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    `--ignore-certificate-errors-spki-list=${cert.spki}`,
    // The site is served from loopback here but is public in production.
    `--ip-address-space-overrides=127.0.0.1:${https.port}=public`,
  ]);
});

after(async () => {
  await browser?.close();
  await https?.close();
  await foreign?.close();
  await media?.close();
  tmp?.remove();
});

async function openSite({ grant }) {
  const context = await browser.newContext({ locale: 'zh-CN' });
  if (grant) await context.grantPermissions(['local-network-access'], { origin: SITE });
  const page = await context.newPage();
  await page.goto(`${SITE}/`);
  return { context, page };
}

test('from the HTTPS site the browser sends nothing to the engine until local network access is allowed', async () => {
  const standIn = await s.startCountingStandIn();
  try {
    const denied = await openSite({ grant: false });
    await denied.page.locator('#engine[data-state="unreachable"]').waitFor();
    assert.match(await denied.page.locator('#engine-help').textContent(), /询问是否允许本网站访问本地网络上的设备/);
    // A recheck ends by drawing its advice afresh: mark the old one, then
    // wait for the new one, so the check's request has been tried.
    await denied.page.evaluate(() => document.querySelector('#engine-help p').setAttribute('data-old', ''));
    await denied.page.locator('#engine-recheck').click();
    await denied.page.locator('#engine-help p:not([data-old])').first().waitFor();
    assert.deepEqual(standIn.seen, [], 'no request may reach the engine without the permission');
    await denied.context.close();

    const allowed = await openSite({ grant: true });
    await allowed.page.locator('#engine[data-state="ready"]').waitFor();
    // Health, the job list the page keeps current and its yt-dlp box.
    for (let i = 0; i < 100 && !standIn.seen.includes('GET /api/video/tools'); i++) await s.sleep(50);
    assert.ok(standIn.seen.includes('GET /api/video/health'), standIn.seen.join(', '));
    const expected = ['GET /api/video/health', 'GET /api/video/jobs', 'GET /api/video/tools'];
    assert.ok(standIn.seen.every((r) => expected.includes(r)), standIn.seen.join(', '));
    await allowed.context.close();
  } finally {
    await standIn.close();
  }
});

test('with the permission, the HTTPS site submits, follows and cancels a download on the real engine', async () => {
  const engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy });
  try {
    const { context, page } = await openSite({ grant: true });
    await page.locator('#engine[data-state="ready"]').waitFor();
    await page.locator('#url').fill('http://media.example.test/harbour.mp4');
    await page.locator('#submit').click();
    // The title comes from the engine's probe, so polling works too.
    const item = page.locator('li[data-status="downloading"]', { hasText: 'harbour' });
    await item.locator('[data-role="percent"]', { hasText: '%' }).waitFor({ timeout: 30000 });
    await item.locator('[data-role="cancel"]').click();
    await page.locator('li[data-status="cancelled"]', { hasText: 'harbour' }).waitFor({ timeout: 20000 });
    await context.close();
  } finally {
    await engine.stop();
  }
});

test('a page from a foreign origin reads nothing and its POST never reaches the engine', async () => {
  const engine = await s.startEngine({ home: path.join(tmp.dir, 'home-foreign'), proxy: media.proxy });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto('http://foreign.test/');
    await page.locator('#engine[data-state="unreachable"]').waitFor();
    const outcome = await page.evaluate(async () => {
      try {
        await fetch('http://127.0.0.1:8767/api/video/jobs', {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-zarnel-request': '1' },
          body: JSON.stringify({ url: 'http://media.example.test/foreign.mp4', mode: 'mp4' }),
        });
        return 'read';
      } catch (err) {
        return err.name;
      }
    });
    assert.equal(outcome, 'TypeError');
    await context.close();

    // What the browser was told: 403 and no CORS headers.
    for (const pathname of ['/api/video/health', '/api/video/jobs']) {
      const answer = await s.engineGet(pathname, { origin: 'http://foreign.test' });
      assert.equal(answer.status, 403);
      assert.equal(answer.headers['access-control-allow-origin'], undefined);
      assert.deepEqual(JSON.parse(answer.body), { error: '来源未获许可。' });
    }
    // Had the POST been admitted, there would be a job to fetch the address.
    const jobs = await s.engineGet('/api/video/jobs', { origin: 'http://127.0.0.1:8766' });
    assert.equal(jobs.status, 200);
    assert.deepEqual(JSON.parse(jobs.body), { jobs: [] });
    assert.equal(media.hits('/foreign.mp4'), 0);
  } finally {
    await engine.stop();
  }
});

test('a name that resolves to 127.0.0.1 is refused by the engine (DNS rebinding)', async () => {
  const engine = await s.startEngine({ home: path.join(tmp.dir, 'home-rebind') });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    const response = await page.goto('http://evil.test:8767/api/video/health');
    assert.equal(response.status(), 403);
    assert.deepEqual(await response.json(), { error: '来源未获许可。' });
    // Same-origin for the rebound page, so it could read an answer if one came.
    const post = await page.evaluate(async () => {
      const r = await fetch('/api/video/jobs', {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-zarnel-request': '1' },
        body: JSON.stringify({ url: 'http://media.example.test/x.mp4', mode: 'mp4' }),
      });
      return { status: r.status, body: await r.json() };
    });
    assert.deepEqual(post, { status: 403, body: { error: '来源未获许可。' } });
    // The engine's page refuses the rebound name too.
    const rebound = await page.goto('http://evil.test:8766/');
    assert.equal(rebound.status(), 403);
    assert.equal(await rebound.text(), '来源未获许可。\n');
    // The engine's own names still work from the same browser.
    assert.equal((await page.goto('http://127.0.0.1:8767/api/video/health')).status(), 200);
    assert.equal((await page.goto('http://localhost:8766/')).status(), 200);
    await context.close();
  } finally {
    await engine.stop();
  }
});

test('a copy of the page someone else serves on 8766 cannot drive the engine, whose own page moved', async () => {
  const squatter = await s.startForeignSite(8766);
  const engine = await s.startEngine({ home: path.join(tmp.dir, 'home-squatted'), proxy: media.proxy });
  try {
    let moved;
    for (let i = 0; i < 100 && !moved; i++) {
      moved = engine.stderr().match(/视频页面改在 http:\/\/127\.0\.0\.1:(\d+)\/ 上提供/);
      if (!moved) await s.sleep(50);
    }
    assert.ok(moved, engine.stderr());
    const pagePort = Number(moved[1]);
    assert.notEqual(pagePort, 8766);

    const context = await browser.newContext({ locale: 'zh-CN' });
    const squatted = await context.newPage();
    await squatted.goto('http://127.0.0.1:8766/');
    await squatted.locator('#engine[data-state="unreachable"]').waitFor();
    const outcome = await squatted.evaluate(async () => {
      try {
        await fetch('http://127.0.0.1:8767/api/video/jobs', {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-zarnel-request': '1' },
          body: JSON.stringify({ url: 'http://media.example.test/foreign.mp4', mode: 'mp4' }),
        });
        return 'read';
      } catch (err) {
        return err.name;
      }
    });
    assert.equal(outcome, 'TypeError');

    // The engine's own page, on the port it picked, works as ever.
    const own = await context.newPage();
    await own.goto(`http://127.0.0.1:${pagePort}/`);
    await own.locator('#engine[data-state="ready"]').waitFor();
    await own.locator('#url').fill('http://media.example.test/harbour.mp4');
    await own.locator('#submit').click();
    await own.locator('li[data-status]', { hasText: 'harbour' }).first().waitFor({ timeout: 30000 });
    await context.close();

    const jobs = await s.engineGet('/api/video/jobs', { origin: `http://127.0.0.1:${pagePort}` });
    assert.equal(jobs.status, 200);
    const listed = JSON.parse(jobs.body).jobs;
    assert.equal(listed.length, 1);
    assert.match(listed[0].url, /harbour/);
    assert.equal(media.hits('/foreign.mp4'), 0);
  } finally {
    await engine.stop();
    await squatter.close();
  }
});
