// Terminal tabs in headless Chromium against the real program: an SSH tab
// to a real sshd with its connection card and host-key question, local
// shell tabs, the tab strip, the side panel and the themes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { XSS, withPage } = S;

const activeTab = page => page.evaluate(() => activeTabId);
const tabIds = page => page.locator('#tabs .tab').evaluateAll(els => els.map(e => e.dataset.tab));

// Waits until the tab's buffer has a line matching re.
async function waitForLine(page, tabId, re, ms = 20000) {
  const deadline = Date.now() + ms;
  let text = '';
  while (Date.now() < deadline) {
    text = await S.bufferText(page, tabId);
    if (text.split('\n').some(l => re.test(l))) return text;
    await S.sleep(100);
  }
  assert.fail(`no line matching ${re} in the terminal:\n${text}`);
}

// Types into the focused terminal, as keys.
async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('an SSH tab: the connection card, the host-key question, a command, a resize and the end', async t => {
  const sshd = await S.startSshd();
  const home = S.tempHome('ssh-tab');
  const box = S.sshHost(sshd, 'box', { label: XSS });
  S.writeVault(home, { hosts: [box.host], identities: [box.identity] });
  const app = await S.startApp(home);
  await S.requireRoutes(app, 'GET /api/terminal/{id}');
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(sshd.dir, 'host_ed25519.pub')])
    .toString().split(' ')[1];

  await withPage({}, async page => {
    const sockets = [];
    page.on('websocket', ws => {
      const sent = [];
      sockets.push({ url: new URL(ws.url()), sent });
      ws.on('framesent', f => { if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload)); });
    });
    await S.boot(page, app);
    await page.dblclick('#hostList .card');
    const id = await activeTab(page);
    assert.match(id, /^t\d{13}[0-9a-f]{0,3}$/);
    assert.equal(await page.locator('#tabs .tab .label').textContent(), XSS);
    assert.equal(await page.locator('body.term-focus').count(), 1);

    const trust = page.locator('.conn-card button:text-is("Trust and connect")');
    await trust.waitFor();
    const card = page.locator('.conn-card');
    assert.equal(await card.locator('.title').textContent(), XSS);
    assert.equal(await card.locator('.sub').textContent(), `SSH 127.0.0.1:${sshd.port}`);
    assert.equal(await card.locator('.hk code').textContent(), fingerprint);
    assert.match(await card.locator('.hk').textContent(),
      new RegExp(`This host has not been seen before\\..*ssh-ed25519 key for 127\\.0\\.0\\.1:${sshd.port}`));
    assert.notEqual(await card.locator('.fill').evaluate(e => e.style.width), '');
    await card.locator('button:text-is("Show logs")').click();
    await S.shot(page, 'chromium-ssh-hostkey');

    const url = sockets[0].url;
    assert.equal(url.pathname, '/api/terminal/box');
    assert.equal(url.searchParams.get('t'), app.token);
    assert.equal(url.searchParams.get('tab'), id);
    const rows = Number(url.searchParams.get('rows'));
    const cols = Number(url.searchParams.get('cols'));
    assert.ok(rows > 0 && cols > 0);
    assert.deepEqual([rows, cols], await page.evaluate(i => [terms.get(i).term.rows, terms.get(i).term.cols], id));

    await trust.click();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(sockets[0].sent.filter(m => 'trust' in m), [{ trust: true }]);
    const log = await page.evaluate(i => terms.get(i).log, id);
    const want = [`connecting to SSH 127.0.0.1:${sshd.port}`, /^connect\b/, `unknown host 127.0.0.1:${sshd.port} ${fingerprint}`,
      'trusted by the user', /^auth\b/, /^session\b/];
    assert.ok(log.some(l => / {2}verify\b/.test(l)), 'card log:\n' + log.join('\n'));
    let at = 0;
    for (const line of log) {
      const w = want[at];
      const text = line.replace(/^( *\d+ms {2}| {7})/, '');
      if (w !== undefined && (w instanceof RegExp ? w.test(text) : text === w)) at++;
    }
    assert.equal(at, want.length, 'card log:\n' + log.join('\n'));
    assert.match(log.find(l => l.endsWith('trusted by the user')), /^ {7}trusted/);
    assert.match(log[0], /^ {0,4}\d+ms {2}connecting/);
    assert.equal(await page.locator('#tabs .tab.live').count(), 1);

    await typeLine(page, 'echo hi');
    await waitForLine(page, id, /^hi$/);

    await page.setViewportSize({ width: 1000, height: 620 });
    await page.waitForFunction(([i, r, c]) => terms.get(i).term.rows !== r || terms.get(i).term.cols !== c, [id, rows, cols]);
    const [r2, c2] = await page.evaluate(i => [terms.get(i).term.rows, terms.get(i).term.cols], id);
    await page.waitForFunction(([r, c]) => true, [r2, c2]);
    assert.deepEqual(sockets[0].sent.filter(m => 'rows' in m).pop(), { rows: r2, cols: c2 });
    await typeLine(page, 'stty size');
    await waitForLine(page, id, new RegExp(`^${r2} ${c2}$`));
    await S.shot(page, 'chromium-ssh-tab');

    // The server may notice the shell's end only with the next input.
    await typeLine(page, 'exit');
    const ended = /— disconnected —|Session closed\./;
    for (let i = 0; i < 30 && !ended.test(await S.bufferText(page, id)); i++) await S.sleep(100);
    if (!ended.test(await S.bufferText(page, id))) await page.keyboard.press('Enter');
    await waitForLine(page, id, ended);
    await page.locator('#tabs .tab.live').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => window.__x), undefined);
  });
});

test('local tabs: shortcuts, closing activates the rightmost tab, the side panel\'s four tabs', async t => {
  const home = S.tempHome('local-tab');
  S.writeVault(home, { snippets: [{ id: 'greet', name: 'greet', command: 'echo snippet-$((40+2))' }] });
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  assert.equal((await app.call('POST', '/api/history', { command: 'echo from-history-$((6*7))', host: 'box' })).status, 204);

  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#panelBtn');
    await page.locator('#toast.show', { hasText: 'Open a session first.' }).waitFor();
    assert.equal(await page.locator('#termSide').isVisible(), false);

    await page.click('#localChip');
    const first = await activeTab(page);
    assert.match(first, /^l\d+/);
    assert.equal(await page.locator(`#tabs .tab[data-tab="${first}"] .label`).textContent(), 'Local Terminal');
    await page.locator('#toast.show', { hasText: 'Ctrl+Shift+I for snippets, themes and session info · Ctrl+Shift+K for the host list' }).waitFor();
    await page.locator('#tabs .tab.live').waitFor();
    await typeLine(page, 'echo "shell=$0"');
    await waitForLine(page, first, /^shell=.*bash$/);

    // In a terminal, Control combinations go to the shell; the Command forms act.
    await page.keyboard.press('Control+t');
    await page.keyboard.press('Meta+t');
    await page.keyboard.press('Meta+t');
    await page.waitForFunction(() => document.querySelectorAll('#tabs .tab.live').length === 3);
    const [a, b, c] = await tabIds(page);
    assert.equal(a, first);
    assert.equal(await page.evaluate(() => tabHintShown), true);

    // Closing an inactive tab activates the rightmost one, not the active one.
    await page.click(`#tabs .tab[data-tab="${a}"]`);
    assert.equal(await activeTab(page), a);
    await page.click(`#tabs .tab[data-tab="${b}"] .x`);
    assert.equal(await activeTab(page), c);
    assert.deepEqual(await tabIds(page), [a, c]);
    assert.equal(await page.locator('#termHost .term-pane').count(), 2);
    assert.equal(await page.locator('#termHost .term-pane.active').getAttribute('data-tab'), c);

    // The side panel: themes first, then snippets, history and session info.
    await page.keyboard.press('Meta+i');
    await page.locator('#termSide').waitFor();
    assert.equal(await page.locator('#panelBtn.lit').count(), 1);
    assert.equal(await page.locator('#termSide [data-side].active').textContent(), 'Themes');
    assert.equal(await page.locator('#sideBody .theme-row').count(), 17);
    assert.equal(await page.locator('#sideBody .theme-row.current').textContent(), 'quillot Dark');
    await S.shot(page, 'chromium-side-themes');

    await page.click('#termSide [data-side=snippets]');
    assert.match(await page.locator('#sideBody').textContent(), /Snippets.*greet.*echo snippet-\$\(\(40\+2\)\)/);
    await page.click('#sideBody button:text-is("Run")');
    await waitForLine(page, c, /^snippet-42$/);

    await page.click('#termSide [data-side=history]');
    // The lines typed above are recorded too, newer than the posted one.
    const posted = page.locator('#sideBody .side-row', { hasText: 'from-history' });
    await posted.waitFor();
    assert.equal(await posted.locator('.meta').textContent(), 'box · just now');
    await posted.locator('button:text-is("Send to this session")').click();
    await waitForLine(page, c, /^from-history-42$/);

    await page.click('#termSide [data-side=info]');
    assert.equal(await page.locator('#sideBody').textContent(), 'SessionLocal shell.');
    await page.click('#sideClose');
    assert.equal(await page.locator('#termSide').isVisible(), false);
    assert.equal(await page.locator('#panelBtn.lit').count(), 0);

    // meta+w closes the active tab; the last one closed brings the hosts back.
    await page.keyboard.press('Meta+w');
    assert.deepEqual(await tabIds(page), [a]);
    assert.equal(await activeTab(page), a);
    await page.click(`#tabs .tab[data-tab="${a}"] .x`);
    assert.equal(await activeTab(page), null);
    assert.equal(await page.locator('.view.active').getAttribute('data-view'), 'hosts');
    assert.equal(await page.locator('body.term-focus').count(), 0);
    assert.equal(await page.locator('#termHost .term-pane').count(), 0);

    // meta+k brings the host list forward without closing tabs.
    await page.keyboard.press('Meta+t');
    await page.locator('#tabs .tab.live').waitFor();
    await page.keyboard.press('Meta+k');
    assert.equal(await activeTab(page), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd');
    assert.equal(await page.locator('#tabs .tab').count(), 1);
  });
});

test('a paste larger than what the app reads in one message reaches the shell whole, and the tab stays open', async () => {
  const home = S.tempHome('big-paste');
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#localChip');
    const id = await activeTab(page);
    await page.locator('#tabs .tab.live').waitFor();
    // The paste goes to wc, not bracketed for the shell's line editor: the
    // line is typed at the shell's prompt, and the paste waits until the
    // shell has taken it (its editor then turns bracketed paste off).
    const bracketing = () => page.evaluate(i => terms.get(i).term.modes.bracketedPasteMode, id);
    await S.until('no prompt', bracketing);
    await typeLine(page, 'stty -echo; wc -c; stty echo; echo wc-done');
    await S.until('the line was not taken', async () => !(await bracketing()));
    // 3 MB in lines of 100 bytes: the terminal takes each line as it comes.
    const text = ('x'.repeat(99) + '\n').repeat(30000);
    await page.evaluate(([i, t]) => {
      const data = new DataTransfer();
      data.setData('text/plain', t);
      terms.get(i).el.querySelector('.xterm-helper-textarea')
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, [id, text]);
    await page.keyboard.press('Control+d');
    const out = await waitForLine(page, id, /^wc-done$/, 60000);
    assert.ok(out.split('\n').includes('3000000'), `wc did not count every byte:\n${out.slice(-400)}`);
    assert.equal(await page.locator(`#tabs .tab.live[data-tab="${id}"]`).count(), 1);
    assert.ok(!out.includes('disconnected'));
  });
});

test('a history file that cannot be read is kept aside, and the History tab says so', async () => {
  const home = S.tempHome('history-aside');
  S.writeVault(home, {});
  const broken = '[{"command":"ls","host":"","at":"2026-03-01T09:00:00Z"},{"command":';
  fs.writeFileSync(path.join(S.configDir(home), 'history.json'), broken);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal', 'GET /api/history/status');
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.keyboard.press('Meta+t');
    await page.locator('#tabs .tab.live').waitFor();
    await page.keyboard.press('Meta+i');
    await page.click('#termSide [data-side=history]');
    const note = page.locator('#historyList .kept-aside');
    await note.waitFor();
    const kept = fs.readdirSync(S.configDir(home)).filter(n => n.startsWith('history.json.unreadable-'));
    assert.equal(kept.length, 1);
    assert.equal(fs.readFileSync(path.join(S.configDir(home), kept[0]), 'utf8'), broken);
    assert.equal(await note.textContent(),
      `The command history could not be read. It is kept as ~/.config/quillot/${kept[0]}, and a new one was started.`);
    assert.equal(await page.locator('#historyList .note').textContent(), 'Nothing yet. What you type in a session is recorded here.');
    await S.shot(page, 'chromium-side-history-kept-aside');

    // A new line starts the new file; the one kept aside stays as it was.
    assert.equal((await app.call('POST', '/api/history', { command: 'uptime', host: 'box' })).status, 204);
    await page.click('#termSide [data-side=history]');
    await page.locator('#historyList .side-row', { hasText: 'uptime' }).waitFor();
    assert.equal(await note.count(), 1);
    assert.equal(fs.readFileSync(path.join(S.configDir(home), kept[0]), 'utf8'), broken);
    assert.equal(JSON.parse(fs.readFileSync(path.join(S.configDir(home), 'history.json'), 'utf8')).length, 1);
  });
});

test('themes: a choice recolours every open terminal, follows the light rules and survives a reload', async t => {
  const home = S.tempHome('themes');
  S.writeVault(home, {});
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');

  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#localChip');
    await page.click('#localChip');
    await page.waitForFunction(() => document.querySelectorAll('#tabs .tab.live').length === 2);
    const colours = () => page.evaluate(() => [...terms.values()].map(e => {
      const th = e.term.options.theme;
      return [th.background, th.black, th.selectionBackground, getComputedStyle(e.el).backgroundColor, e.el.style.getPropertyValue('--ghost')];
    }));
    await typeLine(page, 'printf "\\033[31mred\\033[0m and \\033[40m black \\033[0m\\n"');

    await page.keyboard.press('Meta+i');
    await page.locator('#sideBody .theme-row', { hasText: /^Nord$/ }).click();
    assert.deepEqual(await colours(), Array(2).fill(['#2e3440', '#2e3440', 'rgba(120,160,220,.3)', 'rgb(46, 52, 64)', '#4c566a']));
    assert.equal(await page.locator('#sideBody .theme-row.current').textContent(), 'Nord');
    assert.equal(await page.locator('.view[data-view=terminals]').evaluate(e => getComputedStyle(e).backgroundColor), 'rgb(46, 52, 64)');
    await S.shot(page, 'chromium-theme-nord');

    await page.locator('#sideBody .theme-row', { hasText: /^Solarized Light$/ }).click();
    assert.deepEqual(await colours(), Array(2).fill(['#fdf6e3', '#586e75', 'rgba(60,110,200,.22)', 'rgb(253, 246, 227)', '#93a1a1']));
    await S.shot(page, 'chromium-theme-solarized-light');

    // Two quick choices while the first is still being saved: the newer one
    // goes only once the older is answered, so it is the one kept, and the
    // older answer does not show the older choice again.
    const saves = [];
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/theme', async route => {
      saves.push(route.request().postDataJSON().theme);
      if (saves.length === 1) await held;
      await route.continue();
    });
    await page.locator('#sideBody .theme-row', { hasText: /^Gruvbox Dark$/ }).click();
    await S.until('the first save is sent', () => saves.length === 1);
    await page.locator('#sideBody .theme-row', { hasText: /^Nord$/ }).click();
    await S.sleep(200);
    assert.deepEqual(saves, ['gruvbox']);
    release();
    await S.until('the newer choice is saved', () => /theme: nord/.test(fs.readFileSync(S.vaultFile(home), 'utf8')));
    await S.requestsSettled(page);
    assert.deepEqual(saves, ['gruvbox', 'nord']);
    assert.equal(await page.evaluate(() => currentTheme), 'nord');
    assert.equal(await page.locator('#sideBody .theme-row.current').textContent(), 'Nord');
    await page.unroute('**/api/theme');
  });

  await S.requireRoutes(app, 'POST /api/theme');
  await test('the choice is kept in the vault', async () => {
    await withPage({}, async page => {
      await S.boot(page, app);
      assert.equal(await page.evaluate(() => currentTheme), 'nord');
      await page.click('#localChip');
      await page.locator('#tabs .tab.live').waitFor();
      assert.equal(await page.evaluate(() => activeTerm().term.options.theme.background), '#2e3440');
    });
    assert.match(fs.readFileSync(S.vaultFile(home), 'utf8'), /theme: nord/);
  });
});
