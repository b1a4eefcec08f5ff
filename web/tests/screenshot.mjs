// Takes the README's pictures of the page: finished jobs (one switched to
// audio, one failed), one downloading with its figures and one queued
// (page.png); and the product site over HTTPS before local network access
// is allowed (page-unreachable.png).
// Run: node web/tests/screenshot.mjs [docs-folder]
import path from 'node:path';
import * as s from './support.mjs';

const docs = path.resolve(process.argv[2] ?? path.join(s.WEB_DIR, '../docs'));
const out = path.join(docs, 'page.png');
const tmp = s.tempDir();
const { clip, audio } = s.makeMedia(tmp.dir);
const media = await s.startMediaServer({
  '/harbour-at-dusk.mp4': { body: clip, type: 'video/mp4' },
  '/evening-tone.m4a': { body: audio, type: 'audio/mp4' },
  '/mountain-railway.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 40) },
  '/night-ferry.mp4': { body: clip, type: 'video/mp4' },
});
const engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy });
const browser = await s.launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 820, height: 760 }, locale: 'zh-CN', colorScheme: 'light' });
  await page.goto(`${s.PAGE_ORIGIN}/`);
  await page.locator('#engine[data-state="ready"]').waitFor();
  const submit = async (address, mode = 'mp4') => {
    await page.locator(`input[name="mode"][value="${mode}"]`).check();
    await page.locator('#url').fill(address);
    await page.locator('#submit').click();
  };
  const ended = (n) => page.waitForFunction(
    (count) => document.querySelectorAll('li[data-status="completed"], li[data-status="failed"]').length >= count,
    n, { timeout: 30000 });
  await submit('http://media.example.test/harbour-at-dusk.mp4');
  await ended(1);
  await submit('http://media.example.test/evening-tone.m4a');
  await ended(2);
  await submit('http://media.example.test/clips/lost-tape.mp4');
  await ended(3);
  await submit('http://media.example.test/mountain-railway.mp4');
  await submit('http://media.example.test/night-ferry.mp4', 'mp3');
  await page.locator('li[data-status="downloading"] [data-role="detail"]', { hasText: '剩余' })
    .waitFor({ timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('li[data-status="downloading"] progress')?.value >= 30,
    null, { timeout: 30000 });
  await page.locator('#url').fill('https://www.example.com/watch?v=…');
  await page.screenshot({ path: out, fullPage: true });
  console.log(`saved ${out}`);

  const cert = s.makeCertificate(tmp.dir, 'zarnel.app');
  const site = await s.startHttpsPageServer(cert);
  const siteBrowser = await s.launchBrowser([
    `--host-resolver-rules=MAP zarnel.app:443 127.0.0.1:${site.port}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost`,
    `--ignore-certificate-errors-spki-list=${cert.spki}`,
    `--ip-address-space-overrides=127.0.0.1:${site.port}=public`,
  ]);
  try {
    const sitePage = await siteBrowser.newPage({ viewport: { width: 820, height: 560 }, locale: 'zh-CN', colorScheme: 'light' });
    await sitePage.goto('https://zarnel.app/');
    await sitePage.locator('#engine[data-state="unreachable"]').waitFor();
    await sitePage.screenshot({ path: path.join(docs, 'page-unreachable.png') });
    console.log(`saved ${path.join(docs, 'page-unreachable.png')}`);
  } finally {
    await siteBrowser.close();
    await site.close();
  }
} finally {
  await browser.close();
  await engine.stop();
  await media.close();
  tmp.remove();
}
