// How the page reads and fits, in headless Chromium against the real
// program: terminal colours in light themes, the tables' columns, every
// control within reach in a small window, the tab strip and the terminal's
// scroll bar.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

// WCAG's relative luminance and contrast ratio of two "#rrggbb" colours.
function luminance(hex) {
  const n = parseInt(hex.slice(1), 16);
  const lin = c => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(n >> 16) + 0.7152 * lin((n >> 8) & 255) + 0.0722 * lin(n & 255);
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// The dark themes' terminal colours as they have always been, as a digest of
// [[key, colours], ...] in the table's order.
const DARK_DIGEST = '067882ed57dc94b074442541b0a684154adf2736de0c32d5cd675ab2ed01c3f5';

test('light themes keep black and white apart and bright white off the background; dark themes are unchanged', async t => {
  const app = await S.plainApp('light-themes', {}, { env: { SHELL: '/bin/bash' } });
  const skip = await S.needRoutes(app, 'GET /api/local-terminal');
  if (skip) return t.skip(skip);
  await withPage({ allow: await S.missingAllowances(app) }, async page => {
    await S.boot(page, app);
    const table = await page.evaluate(() => Object.entries(THEMES).map(([key, th]) => [key, th.bg, !!th.light]));
    // A theme is light when its background is: the flag must agree.
    const light = table.filter(([, bg]) => luminance(bg) > 0.5).map(([key]) => key);
    assert.deepEqual(table.filter(([, , flag]) => flag).map(([key]) => key), light);
    assert.deepEqual([...light].sort(), ['ghlight', 'latte', 'sollight']);

    const dark = await page.evaluate(() => JSON.stringify(Object.keys(THEMES).filter(k => !THEMES[k].light).map(k => [k, xtermTheme(k)])));
    assert.equal(crypto.createHash('sha256').update(dark).digest('hex'), DARK_DIGEST, 'a dark theme\'s colours changed');

    // The colours a real terminal takes when the theme is chosen. Bright
    // white must differ from the background by at least 1.5:1: the old
    // colours sat at 1.00 to 1.13, where bold white text cannot be told
    // from the background; 1.5:1 is a plainly visible step on any screen.
    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    await page.keyboard.press('Meta+i');
    for (const key of light) {
      const name = await page.evaluate(k => THEMES[k].name, key);
      await page.locator('#sideBody .theme-row', { hasText: new RegExp('^' + name + '$') }).click();
      const th = await page.evaluate(() => activeTerm().term.options.theme);
      assert.ok(contrast(th.black, th.white) >= 3, `${key}: black ${th.black} and white ${th.white} are ${contrast(th.black, th.white).toFixed(2)}:1`);
      assert.ok(contrast(th.brightWhite, th.background) >= 1.5,
        `${key}: bright white ${th.brightWhite} on ${th.background} is ${contrast(th.brightWhite, th.background).toFixed(2)}:1`);
      // Black stays the text colour, as light themes have it.
      assert.equal(th.black, th.foreground, key);
    }
    await page.click('#termHost .term-pane.active .xterm-screen');
    await page.keyboard.type('printf "\\033[30;47m black on white \\033[0m \\033[37;40m white on black \\033[0m \\033[1;37mbold white\\033[0m\\n"');
    await page.keyboard.press('Enter');
    await S.sleep(300);
    await S.shot(page, 'chromium-light-theme-ansi');
  });
});
