// The page on the system it runs on, in headless Chromium against the real
// program: paths under the user's own home folder shown with "~" whatever
// the system, and shortcut hints that name the system's own key.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

test('the home folder, named in the state document, is shown as "~" in the footer, the key detail and the ssh-copy-id line', async () => {
  const app = await S.plainApp('home-folder');
  execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-C', 'home', '-f', path.join(app.home, '.ssh', 'id_ed25519')]);
  assert.doesNotMatch(app.home, /^\/Users\//);
  // The app names its home folder in the state document: the page learns
  // it there, without listing the folder.
  assert.equal(JSON.parse((await app.call('GET', '/api/state')).text).home, app.home);
  await withPage({ viewport: { width: 940, height: 560 } }, async page => {
    const calls = S.recordCalls(page, { gets: true });
    await S.boot(page, app);
    assert.deepEqual(calls.filter(c => c.path.startsWith('/api/files')), [], 'the start listed a folder');
    const foot = page.locator('#vaultPath');
    assert.equal(await foot.textContent(), '~/.config/quillot/vault.yaml');
    // It fits the footer in two lines at most.
    const [height, line] = await foot.evaluate(e => [e.getBoundingClientRect().height, parseFloat(getComputedStyle(e.parentElement).lineHeight)]);
    assert.ok(height <= 2 * line + 1, `the footer takes ${height / line} lines`);

    await page.click('#sidebar [data-view=keychain]');
    await page.locator('#keyList .card').waitFor();
    assert.equal(await page.locator('#keyDetail .head .sub').textContent(), '~/.ssh/id_ed25519');
    assert.equal(await page.locator('#keyDetail code', { hasText: 'ssh-copy-id' }).textContent(), 'ssh-copy-id -i ~/.ssh/id_ed25519.pub user@host');
    await S.shot(page, 'chromium-keychain-home');

    const home = app.home.replace(/\/+$/, '');
    const cases = [
      [home + '/.ssh/id_rsa', '~/.ssh/id_rsa'],
      [home, '~'],
      [home + '/', '~/'],
      [home + 'er/notes', home + 'er/notes'],
      ['/home/someone-else/.ssh/id', '/home/someone-else/.ssh/id'],
      ['/Users/ada/.ssh/id', '~/.ssh/id'],
      ['/etc/ssh/ssh_config', '/etc/ssh/ssh_config'],
    ];
    for (const [p, want] of cases) assert.equal(await page.evaluate(x => tilde(x), p), want, p);
  });
});

// Shortcut hints name Control with Shift on Linux (the form that acts in a
// terminal too), and Command on a Mac.
for (const [system, platform, key] of [
  ['Linux', null, 'Ctrl+Shift+'],
  ['a Mac', 'MacIntel', '⌘'],
]) {
  test(`shortcut hints on ${system} name ${key}`, async t => {
    const app = await S.plainApp('hints', {}, { env: { SHELL: '/bin/sh' } });
    await S.requireRoutes(app, 'GET /api/local-terminal');
    await withPage({}, async page => {
      if (platform) await page.addInitScript(p => Object.defineProperty(Navigator.prototype, 'platform', { get: () => p }), platform);
      else assert.match(await page.evaluate(() => navigator.platform), /^Linux/);
      await S.boot(page, app);
      assert.equal(await page.locator('#panelBtn').getAttribute('title'), `Snippets, themes, session  (${key}I)`);
      await page.click('#localChip');
      await S.notice(page, `${key}I for snippets, themes and session info · ${key}K for the host list`);
      await S.shot(page, `chromium-hint-${platform ? 'mac' : 'linux'}`);
    });
  });
}
