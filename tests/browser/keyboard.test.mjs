// The page without a mouse, in headless Chromium against the real program:
// the host-key question of an SSH tab answered by keys alone against a real
// sshd, the host, key and snippet cards picked with the keyboard, the host
// menu, the session log's rows, the tab strip, the tunnel table across its
// redraws, the terminal side panel, and the key and snippet forms keeping
// the focus as they are drawn again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

// What has the focus: where it is, and its text or label.
function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    if (el.closest('.conn-card')) return 'card:' + el.textContent;
    if (el.closest('.xterm')) return 'terminal';
    if (el.closest('.menu')) return 'menu:' + el.textContent;
    if (el.matches('.tr')) return 'row:' + el.title;
    if (el.closest('.tr')) return 'row:' + el.closest('.tr').querySelector('.cell').textContent + ':' + el.textContent;
    if (el.matches('#tabs .tab')) return 'tab:' + el.title;
    const card = el.closest('.card');
    if (card) return 'card:' + card.querySelector('.name').textContent;
    const where = el.closest('#hostDetail') ? 'editor' : 'page';
    const label = el.closest('.field')?.querySelector('.label')?.textContent;
    return where + ':' + (el.getAttribute('title') || label || el.textContent || el.id);
  });
}

// Presses the key n times and lists what has the focus after each press.
const walk = (page, key, n) => S.pressing(page, key, n, focusedName);

// Waits until the focus is on what want names; fails with where it is.
const focusGoes = (page, want, what) => S.seeing(page, focusedName, want, what);

// Marks the element that has the focus, and waits until it has been drawn
// away and another has the focus.
async function redrawn(page, run) {
  await page.evaluate(() => { window.__focused = document.activeElement; });
  await run();
  await page.waitForFunction(() => !window.__focused.isConnected);
}

// Presses Tab (or the key given) until the focus is on what want names;
// fails after n presses.
async function tabTo(page, want, n = 30, key = 'Tab') {
  for (let i = 0; i < n; i++) {
    if (await focusedName(page) === want) return;
    await page.keyboard.press(key);
  }
  assert.fail(`${key} never reached ${want}; at ${await focusedName(page)}`);
}

const knownHosts = home => {
  const file = path.join(home, '.ssh', 'known_hosts');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
};

test('the host-key question answered by keys alone: Escape declines, Tab and Enter trust, the shell works', async t => {
  const sshd = await S.startSshd();
  const home = S.tempHome('hostkey-keys');
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  S.writeVault(home, { hosts: [box.host], identities: [box.identity] });
  const app = await S.startApp(home);
  await S.requireRoutes(app, 'GET /api/terminal/{id}');

  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    const answers = [];
    page.on('websocket', ws => ws.on('framesent', f => {
      if (typeof f.payload === 'string' && /trust/.test(f.payload)) answers.push(JSON.parse(f.payload));
    }));
    await S.boot(page, app);

    // Ctrl+K, the host, Enter: the card asks, and has the focus.
    const connect = async () => {
      await page.keyboard.press('Control+k');
      await page.keyboard.type('box');
      await page.keyboard.press('Enter');
      await page.locator('.conn-card .hk').waitFor();
      await page.waitForFunction(() => document.activeElement?.closest('.conn-card') !== null);
    };

    await t.test('Escape answers Cancel and the focus goes back to the terminal', async () => {
      await connect();
      assert.equal(await focusedName(page), 'card:Cancel');
      await page.keyboard.press('Escape');
      await page.locator('.conn-card.failed').waitFor();
      assert.deepEqual(answers, [{ trust: false }]);
      assert.equal(await focusedName(page), 'terminal');
      assert.match(await page.evaluate(() => activeTerm().log.join('\n')), /declined by the user/);
      assert.equal(knownHosts(home), '');
      await page.evaluate(() => closeTab(activeTabId));
    });

    await t.test('Tab and Shift+Tab go round the card\'s buttons; Enter on "Trust and connect" trusts', async () => {
      answers.length = 0;
      await connect();
      await S.shot(page, 'chromium-hostkey-keyboard-800x600');
      assert.deepEqual(await walk(page, 'Tab', 3), ['card:Trust and connect', 'card:Show logs', 'card:Cancel']);
      assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['card:Show logs', 'card:Trust and connect']);
      // Enter on "Show logs" shows them and keeps the question.
      await tabTo(page, 'card:Show logs', 2);
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('.conn-card .log').isVisible(), true);
      assert.equal(await focusedName(page), 'card:Hide logs');
      assert.deepEqual(answers, []);
      await tabTo(page, 'card:Trust and connect', 3);
      await page.keyboard.press('Enter');
      await page.locator('.conn-card').waitFor({ state: 'detached' });
      assert.deepEqual(answers, [{ trust: true }]);
      assert.equal(await focusedName(page), 'terminal');

      const id = await page.evaluate(() => activeTabId);
      await page.keyboard.type('echo keys-$((6*7))');
      await page.keyboard.press('Enter');
      await S.until('the shell did not answer', async () => /^keys-42$/m.test(await S.bufferText(page, id)));
      const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(sshd.dir, 'host_ed25519.pub')]).toString().split(' ')[1];
      const line = knownHosts(home).split('\n').find(l => l.startsWith(`[127.0.0.1]:${sshd.port} `));
      assert.ok(line, 'known_hosts:\n' + knownHosts(home));
      assert.equal(line.split(' ').slice(1, 3).join(' '), sshd.hostKey);
      assert.match(fingerprint, /^SHA256:/);
    });
  });
});

// A card for each: three hosts, two keys, two snippets.
async function cardsApp() {
  const app = await S.plainApp('cards-keys', {
    hosts: [
      { id: 'web', address: 'web.example.com', label: 'web' },
      { id: 'db', address: 'db.example.com', label: 'db' },
      { id: 'cache', address: 'cache.example.com', label: 'cache' },
    ],
    snippets: [{ id: 'disk', name: 'disk', command: 'df -h' }, { id: 'load', name: 'load', command: 'uptime' }],
  });
  for (const name of ['alpha', 'beta']) {
    execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-C', name, '-f', path.join(app.home, '.ssh', name)]);
  }
  return app;
}

test('host, key and snippet cards are reached with Tab and picked with Enter; the focus stays on the card', async () => {
  const app = await cardsApp();
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    await S.boot(page, app);
    const cases = [
      { view: 'hosts', list: '#hostList', head: '#hostDetail .head .sub .mono', first: 'web', pick: 'cache', shown: 'cache' },
      { view: 'keychain', list: '#keyList', head: '#keyDetail .head h2', first: 'alpha', pick: 'beta', shown: 'beta' },
      { view: 'snippets', list: '#snippetList', head: '#snippetDetail .head h2', first: 'disk', pick: 'load', shown: 'load' },
    ];
    for (const c of cases) {
      await page.locator(`#sidebar [data-view=${c.view}]`).focus();
      await page.keyboard.press('Enter');
      await page.locator(c.list + ' .card').first().waitFor();
      assert.equal(await page.locator(c.list + ' .card.selected .name').textContent(), c.first, c.view);
      await tabTo(page, 'card:' + c.first);
      await tabTo(page, 'card:' + c.pick, 3);
      await page.keyboard.press('Enter');
      await page.locator(c.list + ' .card.selected', { hasText: c.pick }).waitFor();
      assert.equal(await page.locator(c.head).textContent(), c.shown, c.view);
      assert.equal(await focusedName(page), 'card:' + c.pick, c.view + ': the focus after Enter');
      // Space picks too, as on a button.
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press(' ');
      await page.locator(c.list + ' .card.selected', { hasText: c.first === 'web' ? 'db' : c.first }).waitFor();
      await S.shot(page, `chromium-cards-keys-${c.view}`);
    }
  });
});

test('the host menu: Enter opens it on its first item, the arrows move, Escape closes it and gives the focus back', async () => {
  const app = await cardsApp();
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.locator('#hostDetail .menu-btn').focus();
    await page.keyboard.press('Enter');
    await page.locator('#hostDetail .menu').waitFor();
    assert.equal(await focusedName(page), 'menu:Connect');
    assert.deepEqual(await walk(page, 'ArrowDown', 5),
      ['menu:Connect with Mosh', 'menu:Duplicate', 'menu:Copy ssh command', 'menu:Delete host', 'menu:Connect']);
    assert.deepEqual(await walk(page, 'ArrowUp', 2), ['menu:Delete host', 'menu:Copy ssh command']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#hostDetail .menu').count(), 0);
    assert.equal(await focusedName(page), 'editor:More');
    assert.deepEqual(calls, []);

    // Escape in the menu does not reach the rest of the page: a second one
    // with the menu closed leaves the focus where it is.
    await page.keyboard.press('Enter');
    await page.locator('#hostDetail .menu').waitFor();
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedName(page), 'menu:Delete host');
    await page.keyboard.press('Enter');
    await page.locator('.modal h2', { hasText: 'Delete web?' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await focusedName(page), 'editor:More');
    assert.deepEqual(calls, []);
  });
});

test('session log rows that lead somewhere are tab stops: Enter goes to the session, Space dials again; the focus stays on its row across the reloads', async () => {
  const home = S.tempHome('logs-keys');
  S.writeVault(home, { hosts: [{ id: 'web', address: '127.0.0.1', label: 'web', endpoints: [{ type: 'ssh', port: 1 }] }] });
  S.writeSessionLog(home, [
    { event: 'open', id: 1, at: '2026-03-01T09:30:00Z', host: 'web', address: '127.0.0.1', proto: 'ssh', user: 'ada', tab: 't1', host_id: 'web' },
    { event: 'close', id: 1, at: '2026-03-01T09:31:00Z', status: 'closed' },
    { event: 'open', id: 2, at: '2026-03-01T10:00:00Z', host: 'gone', address: 'gone.example', proto: 'ssh', tab: 't2', host_id: 'gone' },
    { event: 'close', id: 2, at: '2026-03-01T10:01:00Z', status: 'closed' },
  ]);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({ clock: true, viewport: { width: 800, height: 600 } }, async page => {
    const sockets = [];
    page.on('websocket', ws => sockets.push(new URL(ws.url()).pathname));
    await S.boot(page, app);
    const logs = async () => {
      await page.keyboard.press('Meta+k');
      await page.locator('#sidebar [data-view=logs]').focus();
      await page.keyboard.press('Enter');
      await page.locator('#logList .tr[title]').first().waitFor();
    };

    // A local terminal: its row leads to its tab.
    await page.keyboard.press('Control+t');
    await page.locator('#tabs .tab.live').waitFor();
    const local = await page.evaluate(() => activeTabId);
    await logs();
    await page.locator('#logList .tr[title="Go to this session"]').waitFor();
    await tabTo(page, 'page:Verify');
    // The rows that lead somewhere, in the table's order; the one whose
    // host is gone is no stop.
    assert.deepEqual(await walk(page, 'Tab', 2), ['row:Go to this session', 'row:Connect to web again']);
    await page.keyboard.press('Tab');
    assert.doesNotMatch(await focusedName(page), /^row:/);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedName(page), 'row:Connect to web again');
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
    await S.shot(page, 'chromium-logs-keys-800x600');

    // The 2-second reload draws again the rows that changed: the live
    // session's, whose length grows. Its row keeps the focus.
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedName(page), 'row:Go to this session');
    await redrawn(page, () => S.pollOnce(page));
    await page.clock.resume();
    await focusGoes(page, 'row:Go to this session', 'after a reload that drew its row again');
    // A row that did not change stays as it is, and so does the focus on it.
    await page.keyboard.press('Tab');
    await page.evaluate(() => { window.__focused = document.activeElement; });
    const reloaded = page.waitForResponse(r => new URL(r.url()).pathname === '/api/sessions/verify');
    await S.pollOnce(page);
    await reloaded;
    await page.clock.resume();
    assert.equal(await page.evaluate(() => window.__focused === document.activeElement && window.__focused.isConnected), true);
    assert.equal(await focusedName(page), 'row:Connect to web again');

    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await page.locator('.view.active[data-view=terminals]').waitFor();
    assert.equal(await page.evaluate(() => activeTabId), local);
    await focusGoes(page, 'terminal', 'after going to the session');

    sockets.length = 0;
    await logs();
    await tabTo(page, 'row:Connect to web again');
    await page.keyboard.press(' ');
    await S.until('no terminal socket', () => sockets.length > 0);
    assert.deepEqual(sockets, ['/api/terminal/web']);
    assert.equal(await page.locator('#tabs .tab').count(), 2);

    // The tab strip: Delete on a tab closes it; with none left, the host list
    // takes the focus.
    for (const [label, then] of [['web', 'terminal'], ['Local Terminal', 'card:web']]) {
      await page.locator(`#tabs .tab[title="${label}"]`).focus();
      await page.keyboard.press('Delete');
      await page.locator(`#tabs .tab[title="${label}"]`).waitFor({ state: 'detached' });
      await focusGoes(page, then, `after closing ${label}`);
    }
    assert.equal(await page.locator('.view.active').getAttribute('data-view'), 'hosts');
  });
});

test('port forward rows keep the focus across the 2-second redraws and a Start by keys', async () => {
  const home = S.tempHome('forward-keys');
  S.writeVault(home, {
    hosts: [{ id: 'closed', address: '127.0.0.1', endpoints: [{ type: 'ssh', port: 1 }] }],
    tunnels: ['x', 'y'].map((id, i) => ({ id, name: id, host: 'closed', kind: 'local', local_port: 15600 + i, remote_host: 'db', remote_port: 5432 })),
  });
  const app = await S.startApp(home);
  await withPage({ clock: true, allow: [{ path: '/api/tunnels/y/toggle', status: 502 }] }, async page => {
    await S.boot(page, app);
    await page.locator('#sidebar [data-view=tunnels]').focus();
    await page.keyboard.press('Enter');
    await tabTo(page, 'row:y:Start');
    // A row that did not change stays as it is across a redraw, and so
    // does the focus on it.
    await page.evaluate(() => { window.__focused = document.activeElement; });
    const polled = page.waitForResponse(r => new URL(r.url()).pathname === '/api/state');
    await S.pollOnce(page);
    await polled;
    await page.waitForFunction(() => !pollBusy);
    await page.clock.resume();
    assert.equal(await page.evaluate(() => window.__focused === document.activeElement && window.__focused.isConnected), true);
    await focusGoes(page, 'row:y:Start', 'after a redraw');
    // Start, refused: the row drawn again, its button has the focus.
    await page.keyboard.press('Enter');
    await page.locator('#toast.show.bad').waitFor();
    await focusGoes(page, 'row:y:Start', 'after Start');
    // A row deleted on another page goes at the next redraw: the focus it
    // had goes to the row now in its place.
    await tabTo(page, 'row:x:Start', 30, 'Shift+Tab');
    assert.equal((await app.call('DELETE', '/api/tunnels/x')).status, 200);
    await redrawn(page, () => S.pollOnce(page));
    await page.clock.resume();
    await focusGoes(page, 'row:y:Start', 'after its row was deleted elsewhere');
  });
});

test('the terminal side panel by keys: opened from its button it has the focus, a theme chosen keeps it, closed it gives it to the terminal', async () => {
  const app = await S.plainApp('side-keys', {}, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    await S.boot(page, app);
    await page.keyboard.press('Control+t');
    await page.locator('#tabs .tab.live').waitFor();
    await focusGoes(page, 'terminal', 'in the new tab');
    await page.locator('#panelBtn').focus();
    await page.keyboard.press('Enter');
    await page.locator('#termSide').waitFor();
    assert.equal(await focusedName(page), 'page:Themes');
    await tabTo(page, 'page:GitHub Light');
    await page.keyboard.press('Enter');
    await page.locator('#sideBody .theme-row.current[data-theme=ghlight]').waitFor();
    assert.equal(await focusedName(page), 'page:GitHub Light');
    await S.shot(page, 'chromium-side-keys-800x600');
    // Back past the themes to the panel's "×": Tab on from the panel's end
    // comes round to the terminal, which keeps Tab for the shell.
    await tabTo(page, 'page:Close', 30, 'Shift+Tab');
    await page.keyboard.press('Enter');
    await page.locator('#termSide').waitFor({ state: 'hidden' });
    await focusGoes(page, 'terminal', 'after closing the panel');
  });
});

test('forms by keys: a new key\'s form, its algorithm changed with the arrows, Generate; a snippet saved, a new one cancelled: the focus stays in the view', async () => {
  const app = await cardsApp();
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    await S.boot(page, app);
    const view = async name => {
      await page.locator(`#sidebar [data-view=${name}]`).focus();
      await page.keyboard.press('Enter');
    };
    const press = async (control, key = 'Enter') => {
      await control.focus();
      await page.keyboard.press(key);
    };
    // The form opened from the key's pane: its name field; the algorithm
    // list drawn again as the arrows change it keeps the focus; Generate,
    // disabled on its way, hands it to the new key's card.
    await view('keychain');
    await page.locator('#keyList .card').first().waitFor();
    await press(page.locator('#keyDetail button:text-is("Generate another")'));
    await focusGoes(page, 'page:Name', 'in the new form');
    await page.keyboard.type('gamma');
    await page.keyboard.press('Tab');
    assert.equal(await focusedName(page), 'page:Algorithm');
    await redrawn(page, () => page.keyboard.press('ArrowDown'));
    assert.equal(await page.evaluate(() => generating.type), 'ecdsa');
    await focusGoes(page, 'page:Algorithm', 'after the algorithm changed');
    await press(page.locator('#keyDetail button:text-is("Generate")'));
    await page.locator('#keyList .card', { hasText: 'gamma' }).waitFor();
    await focusGoes(page, 'card:gamma', 'after Generate');

    // Snippets: Save draws the pane again for the same snippet, and Save
    // keeps the focus; a new snippet cancelled gives it to the list.
    await view('snippets');
    await page.locator('#snippetDetail button:text-is("Save")').focus();
    await redrawn(page, () => page.keyboard.press('Enter'));
    await S.notice(page, 'Snippet saved');
    await focusGoes(page, 'page:Save', 'after Save');
    await press(page.locator('#newSnippetBtn'));
    await press(page.locator('#snippetDetail button:text-is("Cancel")'));
    await focusGoes(page, 'card:disk', 'after Cancel');
  });
});

// The text of a terminal tab's buffer, trailing blanks cut.
const bufferLines = async (page, id) => (await S.bufferText(page, id)).split('\n');

// Waits until a line of the tab's buffer matches re; its lines then.
async function lineShows(page, id, re, what) {
  await S.until(what, async () => (await bufferLines(page, id)).some(l => re.test(l)));
  return bufferLines(page, id);
}

// Outside a Mac, Linux desktops keep Super (Meta) for themselves: in a
// terminal the page's keys are Control with Shift, as in Linux terminals.
test('in a terminal outside a Mac, Control+Shift+C copies, +V pastes, +T W N K I are the shortcuts; Control alone stays the shell\'s', async () => {
  const app = await S.plainApp('ctrl-shift', {}, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({}, async page => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    assert.match(await page.evaluate(() => navigator.platform), /^Linux/);
    await S.boot(page, app);
    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    await focusGoes(page, 'terminal', 'in the new tab');
    const id = await page.evaluate(() => activeTabId);
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

    // A selection copied from the keyboard.
    await page.keyboard.type('echo copy-$((6*7))');
    await page.keyboard.press('Enter');
    const lines = await lineShows(page, id, /^copy-42$/, 'the echo');
    await page.evaluate(([tab, row]) => terms.get(tab).term.select(0, row, 'copy-42'.length), [id, lines.indexOf('copy-42')]);
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.keyboard.press('Control+Shift+C');
    await S.until('the selection was not copied', async () => (await clipboard()) === 'copy-42');

    // Control+C stays the shell's: it ends the command, and copies nothing.
    await page.keyboard.type('sleep 60');
    await page.keyboard.press('Enter');
    await S.sleep(300);
    await page.keyboard.press('Control+c');
    await page.keyboard.type('echo after-$((1+1))');
    await page.keyboard.press('Enter');
    await lineShows(page, id, /^after-2$/, 'Control+C did not end the sleep');
    assert.equal(await clipboard(), 'copy-42');

    // The clipboard pasted, once, as typed text reaches the shell; Enter
    // pressed at once comes after it.
    await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((2*3))'));
    await page.keyboard.press('Control+Shift+V');
    await page.keyboard.press('Enter');
    await S.sleep(300);
    assert.deepEqual((await lineShows(page, id, /^pasted-6$/, 'the paste')).filter(l => l === 'pasted-6'), ['pasted-6']);

    // Control+T is the shell's; Control+Shift+T opens a tab, +W closes it.
    await page.keyboard.press('Control+t');
    await S.sleep(200);
    assert.equal(await page.locator('#tabs .tab').count(), 1);
    await page.keyboard.press('Control+Shift+T');
    await S.until('Control+Shift+T opened no tab', async () => (await page.locator('#tabs .tab').count()) === 2);
    await page.locator('#tabs .tab.live').nth(1).waitFor();
    await focusGoes(page, 'terminal', 'in the second tab');
    await page.keyboard.press('Control+Shift+W');
    await S.until('Control+Shift+W closed no tab', async () => (await page.locator('#tabs .tab').count()) === 1);
    await focusGoes(page, 'terminal', 'back in the first tab');

    // +I opens and closes the side panel, +N the New host dialog, +K the
    // host list with the command bar.
    await page.keyboard.press('Control+Shift+I');
    await page.locator('#termSide').waitFor();
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Control+Shift+I');
    await page.locator('#termSide').waitFor({ state: 'hidden' });
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Control+Shift+N');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    await page.keyboard.press('Escape');
    await focusGoes(page, 'terminal', 'after the dialog');
    await page.keyboard.press('Control+Shift+K');
    await page.locator('.view.active[data-view=hosts]').waitFor();
    await focusGoes(page, 'page:cmd', 'Control+Shift+K');
    assert.equal(await page.locator('#tabs .tab').count(), 1);
  });
});

// Nothing acts behind an open dialog: only Escape, which closes it, and
// the New host shortcut, whose dialog takes its place.
test('while a dialog is open, shortcuts do nothing behind it', async () => {
  const app = await S.plainApp('dialog-keys', { hosts: [{ id: 'web', address: 'web.example.com' }] }, { env: { SHELL: '/bin/bash' } });
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.locator('#hostDetail .menu-btn').click();
    await page.locator('#hostDetail .menu .item', { hasText: 'Delete host' }).click();
    await page.locator('.modal h2', { hasText: 'Delete web.example.com?' }).waitFor();
    for (const keys of ['Control+t', 'Meta+t', 'Control+Shift+T', 'Control+k', 'Meta+k', 'Control+Shift+K', 'Meta+i', 'Control+Shift+I',
      'Meta+w', 'Control+Shift+W']) {
      await page.keyboard.press(keys);
      await S.sleep(50);
      assert.equal(await page.locator('.modal h2', { hasText: 'Delete web.example.com?' }).count(), 1, keys);
    }
    await S.sleep(200);
    assert.equal(await page.locator('#tabs .tab').count(), 0);
    assert.equal(await page.locator('.view.active').getAttribute('data-view'), 'hosts');
    assert.deepEqual(calls, []);
    await page.keyboard.press('Control+n');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.equal(await page.locator('#hostList .card').count(), 1);
  });
});
