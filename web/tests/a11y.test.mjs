// The page for everyone: contrast of every text in light and dark mode,
// names and roles as axe-core checks them, and a narrow phone screen. The
// list holds a job in each state, from the real engine and tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import * as s from './support.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const MEDIA = 'http://media.example.test';
let tmp, media, engine, browser, page;

before(async () => {
  tmp = s.tempDir();
  const { clip, audio } = s.makeMedia(tmp.dir);
  media = await s.startMediaServer({
    '/harbour-at-dusk.mp4': { body: clip, type: 'video/mp4' },
    '/evening-tone.m4a': { body: audio, type: 'audio/mp4' },
    '/walk-cancelled.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 30) },
    // Downloading for a minute: the checks see its bar and figures.
    '/mountain-railway.mp4': { body: clip, type: 'video/mp4', rate: Math.ceil(clip.length / 60) },
  });
  engine = await s.startEngine({ home: path.join(tmp.dir, 'home'), proxy: media.proxy });
  browser = await s.launchBrowser();
  // axe is added to the page as a script of the test's own.
  page = await browser.newPage({ viewport: { width: 820, height: 1000 }, locale: 'zh-CN', bypassCSP: true });
  await page.goto(`${s.PAGE_ORIGIN}/`);
  await page.locator('#engine[data-state="ready"]').waitFor();
  const submit = async (name, mode = 'mp4') => {
    await page.locator(`input[name="mode"][value="${mode}"]`).check();
    await page.locator('#url').fill(`${MEDIA}/${name}`);
    await page.locator('#submit').click();
  };
  const ended = (n) => page.waitForFunction(
    (count) => document.querySelectorAll('li[data-status="completed"], li[data-status="failed"], li[data-status="cancelled"]').length >= count,
    n, { timeout: 45000 });
  await submit('harbour-at-dusk.mp4');
  await ended(1);
  await submit('evening-tone.m4a');  // switched to audio, with a notice
  await ended(2);
  await submit('missing.mp4');  // answered 404: failed, with a message
  await ended(3);
  // Its reason open, so that the checks see yt-dlp's words and the copy button.
  await page.locator('li[data-status="failed"] summary').click();
  await submit('walk-cancelled.mp4');
  await page.locator('li[data-status="downloading"] [data-role="cancel"]').click();
  await ended(4);
  await submit('mountain-railway.mp4');
  await page.locator('li[data-status="downloading"] [data-role="detail"]', { hasText: '/s' })
    .waitFor({ timeout: 30000 });
  // The form's own error, in its colour.
  await page.locator('#submit').click();
  await page.locator('#submit-error:not([hidden])').waitFor();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  await media?.close();
  tmp?.remove();
});

// Every visible text against the background it is drawn on, by WCAG's
// relative luminance; buttons that are disabled do not count.
function measureContrast() {
  const channel = (v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const rgba = (text) => text.match(/[\d.]+/g).map(Number);
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const over = (top, bottom) => {
    const a = top[3] ?? 1;
    return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a));
  };
  const background = (node) => {
    const layers = [];
    for (let n = node; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if ((c[3] ?? 1) > 0) layers.push(c);
      if ((c[3] ?? 1) === 1) break;
    }
    return layers.reverse().reduce((under, layer) => over(layer, under), [255, 255, 255]);
  };
  const results = [];
  for (const node of document.querySelectorAll('body *')) {
    const own = [...node.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim());
    if (!own || !node.checkVisibility() || node.closest('.visually-hidden') || node.closest(':disabled')) continue;
    const style = getComputedStyle(node);
    const fg = over(rgba(style.color), background(node));
    const [hi, lo] = [luminance(fg), luminance(background(node))].sort((a, b) => b - a);
    results.push({ text: node.textContent.trim().slice(0, 30), color: style.color, ratio: (hi + 0.05) / (lo + 0.05) });
  }
  return results;
}

for (const scheme of ['light', 'dark']) {
  test(`every text reaches 4.5:1 in ${scheme} mode`, async () => {
    await page.emulateMedia({ colorScheme: scheme });
    const results = await page.evaluate(measureContrast);
    const low = results.filter((r) => r.ratio < 4.5);
    assert.deepEqual(low, [], `${scheme}: ${JSON.stringify(low)}`);
    // Each colour of the page was seen: text, muted, accent, done, failed,
    // notice, and the buttons' own.
    const colours = new Set(results.map((r) => r.color));
    assert.ok(colours.size >= 7, `${scheme}: only ${[...colours].join(' ')}`);
  });

  test(`axe finds no violation of names, roles or contrast in ${scheme} mode`, async () => {
    await page.emulateMedia({ colorScheme: scheme });
    await page.addScriptTag({ path: AXE });
    const { violations } = await page.evaluate(() => window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
    }));
    assert.deepEqual(violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(', ')}`), []);
  });
}

test('every progress bar and every job button names its job', async () => {
  await page.emulateMedia({ colorScheme: 'light' });
  const bar = page.getByRole('progressbar', { name: '“mountain-railway”的下载进度' });
  assert.equal(await bar.count(), 1);
  for (const [name, count] of [['打开“harbour-at-dusk”', 1], ['在文件夹中显示“evening-tone”', 1],
    ['重试“media.example.test/missing.mp4”', 1], ['复制“media.example.test/missing.mp4”失败的详情', 1],
    ['重试“walk-cancelled”', 1], ['取消“mountain-railway”', 1]]) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), count, name);
  }
  // Status changes are said politely, once.
  assert.equal(await page.locator('#announcer').getAttribute('aria-live'), 'polite');
  assert.match(await page.locator('#announcer').textContent(), /“.+”/);
});

test('at 375 px no label breaks and every control is at least 24 px', async () => {
  await page.setViewportSize({ width: 375, height: 900 });
  const report = await page.evaluate(() => {
    // The lines the label's text takes (the text only, not a radio beside it).
    const lines = (node) => {
      const tops = new Set();
      const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
      for (let text = walker.nextNode(); text; text = walker.nextNode()) {
        if (!text.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(text);
        for (const r of range.getClientRects()) tops.add(Math.round(r.top / 4));
      }
      return tops.size;
    };
    const visible = (n) => n.checkVisibility();
    const labels = [...document.querySelectorAll('button, label, legend, .job-status, h1, h2')].filter(visible);
    const broken = labels.filter((n) => lines(n) > 1).map((n) => n.textContent.trim());
    const controls = [...document.querySelectorAll('button, input[type="url"], .modes label')].filter(visible);
    const small = controls.filter((n) => {
      const r = n.getBoundingClientRect();
      return r.width < 24 || r.height < 24;
    }).map((n) => n.outerHTML.slice(0, 60));
    return { broken, small, labels: labels.length, width: document.documentElement.scrollWidth };
  });
  assert.deepEqual(report.broken, []);
  assert.deepEqual(report.small, []);
  assert.ok(report.labels >= 10, `only ${report.labels} labels`);
  assert.ok(report.width <= 375, `the page is ${report.width} px wide`);
  await page.setViewportSize({ width: 820, height: 1000 });
});
