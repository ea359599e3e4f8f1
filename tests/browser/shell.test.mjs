// The page shell in headless Chromium against the real program: boot with
// and without the token, the lock gate over a sealed vault, the dialogs and
// notices, the shortcuts, the poll, the pure helpers and text from the vault,
// the session log and the server that must stay text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { XSS, withPage } = S;

async function plainApp(name, doc = {}, opts = {}) {
  const home = S.tempHome(name);
  S.writeVault(home, doc);
  return S.startApp(home, opts);
}

// Nothing injected ran and no element came from the text.
async function assertInert(page) {
  assert.equal(await page.evaluate(() => window.__x), undefined, 'an injected handler ran');
  assert.equal(await page.locator('img').count(), 0, 'an element was made from text');
}

test('without the token every call says "forbidden"; with it the views draw from the state document', async () => {
  const app = await plainApp('boot', {
    hosts: [
      { id: 'web', address: 'web.example.com', label: 'web-1', tags: ['prod', 'eu', 'third'], identity: 'id_web' },
      { id: 'db', address: '10.0.0.5', endpoints: [{ type: 'ssh', port: 2222 }] },
      { id: 'lost', address: 'lost.example', group: 'nowhere' },
    ],
    identities: [{ id: 'id_web', username: 'deploy', key_path: '/Users/ada/.ssh/id_ed25519' }],
    snippets: [{ id: 'df', name: 'Disk', command: 'df -h /\n\n  | tail -1', hosts: ['web', 'db'] }],
    tunnels: [{ id: 'pg', name: 'postgres', host: 'db', kind: 'local', local_port: 5433, remote_host: 'localhost', remote_port: 5432 }],
  });
  const moshAllow = [{ path: '/api/mosh', status: 403 }, { path: '/api/mosh', status: 404 }];

  await withPage({ allow: [{ path: '/api/state', status: 403 }, ...moshAllow] }, async page => {
    await S.boot(page, app, { token: false });
    await page.locator('#toast.show.bad', { hasText: 'forbidden' }).waitFor();
    assert.equal(await page.locator('#hostList').textContent(), '');
  });

  await withPage({}, async page => {
    await S.boot(page, app);
    assert.equal(await page.locator('#vaultPath').textContent(), '~/.config/quillot/vault.yaml');
    const cards = page.locator('#hostList .card');
    assert.deepEqual(await cards.locator('.name').allTextContents(), ['web-1', '10.0.0.5', 'lost.example']);
    assert.deepEqual(await cards.locator('.sub').allTextContents(), ['ssh, deploy', 'ssh, :2222', 'ssh']);
    // Two tags at most, then the auth pill; a host with a problem says "error".
    assert.deepEqual(await cards.nth(0).locator('.pill').allTextContents(), ['prod', 'eu', 'key']);
    assert.deepEqual(await cards.nth(1).locator('.pill').allTextContents(), ['no user']);
    assert.deepEqual(await cards.nth(2).locator('.pill.bad').allTextContents(), ['error']);
    assert.equal(await page.locator('#hostList .card.selected .name').textContent(), 'web-1');
    assert.equal(await page.locator('#vaultChip.lit').count(), 1);

    await page.click('#sidebar [data-view=tunnels]');
    assert.match(await page.locator('#tunnelList').textContent(), /postgres.*127\.0\.0\.1:5433.*localhost:5432.*db.*—.*Start.*Delete/);
    await page.click('#sidebar [data-view=snippets]');
    assert.equal(await page.locator('#snippetList .card .sub').textContent(), 'df -h / ⏎ | tail -1');
    assert.equal(await page.locator('#snippetList .card .pill').textContent(), '2 targets');
    await S.shot(page, 'chromium-snippets');
    await page.click('#sidebar [data-view=hosts]');
    await S.shot(page, 'chromium-hosts');
  });
});

test('the lock gate opens a sealed vault and nothing behind it answers a key', async () => {
  const home = S.tempHome('gate');
  S.writeVault(home, { hosts: [{ id: 'inside', address: 'inside.example', label: 'inside' }] });
  S.sealVault(home, 'right passphrase');
  // A keychain at hand: the gate offers to remember the passphrase.
  const app = await S.startApp(home, { env: S.fakeKeychain().env });
  await withPage({ allow: [{ path: '/api/unlock', status: 401 }] }, async page => {
    const unlocks = [];
    const sockets = [];
    page.on('request', r => { if (r.url().endsWith('/api/unlock')) unlocks.push(r.postDataJSON()); });
    page.on('websocket', ws => sockets.push(ws.url()));
    await S.boot(page, app);
    await page.locator('#lockGate').waitFor();
    assert.equal(await page.locator('#hostList .card').count(), 0);
    await page.waitForFunction(() => document.activeElement === document.querySelector('#gatePass'));
    await S.shot(page, 'chromium-lock-gate');

    // The shortcuts do nothing behind the gate; the focus cannot leave it.
    for (const keys of ['Meta+t', 'Control+t', 'Meta+n', 'Control+n', 'Control+k', 'Meta+i']) await page.keyboard.press(keys);
    for (let i = 0; i < 8; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.querySelector('#lockGate').contains(document.activeElement)), true);
    // The window regaining the focus reads the state again: the gate stays,
    // and so does the focus where the user put it.
    await page.locator('#gateRemember').focus();
    await Promise.all([
      page.waitForResponse(r => new URL(r.url()).pathname === '/api/state'),
      S.regainFocus(page),
    ]);
    await S.requestsSettled(page);
    await page.evaluate(() => new Promise(r => setTimeout(r, 50)));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'gateRemember');
    await page.locator('#gatePass').focus();
    await page.click('#localChip', { force: true }).catch(() => {});
    await S.sleep(100);
    assert.equal(await page.locator('#tabs .tab').count(), 0);
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.deepEqual(sockets, []);

    // An empty field sends nothing.
    await page.click('#gateBtn');
    await page.locator('#gatePass').press('Enter');
    assert.deepEqual(unlocks, []);

    // A wrong passphrase shows the server's sentence, selected for retyping.
    await page.fill('#gatePass', 'wrong passphrase');
    await page.locator('#gatePass').press('Enter');
    await page.locator('#gateErr', { hasText: 'That passphrase does not open this vault.' }).waitFor();
    assert.equal(await page.locator('#gateBtn').textContent(), 'Unlock');
    assert.equal(await page.locator('#gateBtn').isEnabled(), true);
    assert.equal(await page.locator('#lockGate').isVisible(), true);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd]),
      ['gatePass', 0, 'wrong passphrase'.length]);

    await page.fill('#gatePass', 'right passphrase');
    await page.uncheck('#gateRemember');
    await page.click('#gateBtn');
    await page.locator('#lockGate').waitFor({ state: 'hidden' });
    assert.deepEqual(unlocks, [{ passphrase: 'wrong passphrase', remember: true }, { passphrase: 'right passphrase', remember: false }]);
    assert.equal(await page.locator('#gatePass').inputValue(), '');
    assert.equal(await page.locator('#hostList .card .name').textContent(), 'inside');
    assert.equal(await page.locator('#vaultPath').textContent(), '~/.config/quillot/vault.yaml');
    // The rest of the page takes keys again.
    await page.keyboard.press('Control+n');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
  });
});

test('the lock gate names a damaged key file; unlocked from the keyboard, the keyboard goes on in the view', async () => {
  const home = S.tempHome('gate-keys');
  S.writeVault(home, { hosts: [{ id: 'inside', address: 'inside.example', label: 'inside' }] });
  S.sealVault(home, 'right passphrase');
  const keyFile = path.join(S.configDir(home), 'vault.key');
  const good = fs.readFileSync(keyFile, 'utf8');
  fs.writeFileSync(keyFile, good.slice(0, Math.floor(good.length / 2)));
  const app = await S.startApp(home);
  await withPage({ allow: [{ path: '/api/unlock', status: 500 }] }, async page => {
    await S.boot(page, app);
    await page.locator('#lockGate').waitFor();
    await page.waitForFunction(() => document.activeElement === document.querySelector('#gatePass'));
    await page.keyboard.type('right passphrase');
    await page.keyboard.press('Enter');
    await page.locator('#gateErr', { hasText: 'damaged' }).waitFor();
    assert.equal(await page.locator('#gateErr').textContent(), `The vault's key file ${keyFile} is damaged and cannot be read.`);
    await S.shot(page, 'chromium-lock-gate-damaged-key');

    // The key file mended, the passphrase typed again over the selected one.
    fs.writeFileSync(keyFile, good);
    await page.keyboard.type('right passphrase');
    await page.keyboard.press('Enter');
    await page.locator('#lockGate').waitFor({ state: 'hidden' });
    // The hosts view takes it, as it does whenever what had it went away:
    // its first host card.
    const focused = p => p.evaluate(() => {
      const card = document.activeElement.closest('#hostList .card');
      return card ? 'card ' + card.querySelector('.name').textContent : document.activeElement.tagName;
    });
    await S.seeing(page, focused, 'card inside', 'the focus after the unlock');
    await page.keyboard.press('Control+k');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmd');
  });
});

test('dialogs close without answering on Escape, a scrim press or a newer dialog; their buttons answer', async () => {
  // A keychain at hand: the passphrase dialog offers to remember it.
  const app = await plainApp('dialogs', {}, { env: S.fakeKeychain().env });
  await withPage({}, async page => {
    await S.boot(page, app);
    const ask = expr => page.evaluate(e => {
      window.__answers = window.__answers || [];
      const i = window.__answers.length;
      window.__answers.push('pending');
      eval(e).then(v => { window.__answers[i] = v === undefined ? 'none' : v; });
      return i;
    }, expr);
    const answer = i => page.evaluate(n => window.__answers[n], i);

    let i = await ask('confirmModal("Delete web?", "The host is removed.")');
    await page.locator('.modal h2', { hasText: 'Delete web?' }).waitFor();
    assert.deepEqual(await page.locator('.modal button').allTextContents(), ['Cancel', 'Delete']);
    await S.shot(page, 'chromium-confirm');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    await S.sleep(50);
    assert.equal(await answer(i), 'pending');

    i = await ask('confirmModal("Delete db?", "")');
    await page.locator('.modal').waitFor();
    await page.mouse.click(5, 400);  // on the scrim, outside the box
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.equal(await answer(i), 'pending');

    i = await ask('confirmModal("Delete db?", "")');
    await page.locator('.modal').click({ position: { x: 10, y: 10 } });  // inside the box: stays
    assert.equal(await page.locator('.modal').count(), 1);
    await page.keyboard.press('Control+n');  // the New host dialog replaces it
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    assert.equal(await answer(i), 'pending');
    await page.waitForFunction(() => document.activeElement.placeholder === '192.168.1.20 or db.example.com');
    await page.keyboard.press('Escape');

    i = await ask('confirmModal("Delete x?", "")');
    await page.click('.modal button:text-is("Delete")');
    assert.equal(await answer(i), true);
    i = await ask('confirmModal("Delete x?", "")');
    await page.click('.modal button:text-is("Cancel")');
    assert.equal(await answer(i), false);

    i = await ask('passphraseModal()');
    await page.locator('.modal input[type=password]').waitFor();
    await page.waitForFunction(() => document.activeElement.type === 'password');
    await page.keyboard.type('1234567');
    await page.click('.modal button:text-is("Unlock")');
    assert.equal(await page.locator('.modal .err').textContent(), 'At least 8 characters.');
    await page.click('.modal button:text-is("Unlock")');
    assert.equal(await page.locator('.modal .err').count(), 1, 'one error line, reused');
    await page.fill('.modal input[type=password]', '12345678');
    await page.click('.modal button:text-is("Unlock")');
    assert.deepEqual(await answer(i), { passphrase: '12345678', remember: true });

    i = await ask('promptModal("New group", "Hosts in a group inherit.", "Group name")');
    await page.waitForFunction(() => document.activeElement.tagName === 'INPUT');
    await page.keyboard.type('  ops  ');
    await page.keyboard.press('Enter');
    assert.equal(await answer(i), 'ops');
    i = await ask('promptModal("New group", "", "Group name")');
    await page.click('.modal button:text-is("Create")');
    assert.equal(await answer(i), 'none');
  });
});

test('the New host dialog adds a host, or keeps the server\'s refusal in its error line', async t => {
  const app = await plainApp('new-host');
  await S.requireRoutes(app, 'POST /api/hosts');
  await withPage({ allow: [{ path: '/api/hosts', status: 400 }] }, async page => {
    await S.boot(page, app);
    await page.click('#newHostBtn');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    await page.click('.modal button:text-is("Add host")');
    await page.locator('.modal .err').waitFor();
    assert.notEqual(await page.locator('.modal .err').textContent(), '');
    const inputs = page.locator('.modal input');
    await inputs.nth(0).fill('  db.example.com ');
    await inputs.nth(1).fill('prod-db');
    await inputs.nth(2).fill('admin');
    await inputs.nth(3).fill('2200');
    await S.shot(page, 'chromium-new-host');
    await page.click('.modal button:text-is("Add host")');
    await page.locator('#toast.show', { hasText: 'Host added' }).waitFor();
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.deepEqual(await page.locator('#hostList .card .name').allTextContents(), ['prod-db']);
    assert.equal(await page.locator('#hostList .card .sub').textContent(), 'ssh, admin, :2200');
  });
});

test('a newer notice replaces an older one and its timer', async () => {
  const app = await plainApp('toast');
  await withPage({ clock: true }, async page => {
    await S.boot(page, app);
    await S.pauseClock(page);
    const shown = () => page.evaluate(() => {
      const t = document.querySelector('#toast');
      return t.classList.contains('show') ? (t.classList.contains('bad') ? 'bad: ' : '') + t.textContent : 'hidden';
    });
    await page.evaluate(() => toast('first failure.', true));
    await page.clock.runFor(3000);
    await page.evaluate(() => toast('second failure.', true));
    assert.equal(await shown(), 'bad: second failure.');
    await page.clock.runFor(2300);  // past the first one's 5200 ms
    assert.equal(await shown(), 'bad: second failure.');
    await page.clock.runFor(2950);
    assert.equal(await shown(), 'hidden');

    await page.evaluate(() => toast('long one.', true));
    await page.clock.runFor(1000);
    await page.evaluate(() => toast('Saved'));
    assert.equal(await shown(), 'Saved');
    await page.clock.runFor(2300);
    assert.equal(await shown(), 'Saved');
    await page.clock.runFor(200);
    assert.equal(await shown(), 'hidden');
  });
});

test('the 2-second poll skips its tick while the previous request is in flight', async () => {
  const app = await plainApp('poll', { tunnels: [{ id: 't', host: 'h', kind: 'local', local_port: 7001, remote_host: 'x', remote_port: 1 }] });
  await withPage({ clock: true }, async page => {
    await S.boot(page, app);
    await S.pauseClock(page);
    let hits = 0;
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/state', async route => {
      hits++;
      await held;
      await route.continue();
    });
    await page.click('#sidebar [data-view=hosts]');
    await page.clock.runFor(4100);
    assert.equal(hits, 0, 'the hosts view is not polled');
    await page.click('#sidebar [data-view=tunnels]');
    await page.clock.runFor(2000);
    // The request reaches the route a moment after the tick sent it.
    await S.until('the tick sent no request', () => hits > 0);
    assert.equal(hits, 1);
    for (let k = 0; k < 4; k++) await page.clock.runFor(2000);
    assert.equal(hits, 1, 'ticks went out while a request was in flight');
    release();
    await page.waitForResponse('**/api/state');
    await page.waitForFunction(() => !pollBusy);
    await page.clock.runFor(2000);
    await S.until('the next tick sent no request', () => hits > 1);
    assert.equal(hits, 2);
  });
});

test('only the page\'s own scripts run, and no referrer leaves the page', async () => {
  const app = await plainApp('policy');
  // The browser reports each refusal on the console too.
  const refused = [/inline (script|event handler).*Content Security Policy|Content Security Policy.*inline/i];
  await withPage({ allowConsole: refused }, async page => {
    await S.boot(page, app);
    await page.evaluate(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', e => window.__violations.push(e.effectiveDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
      s.remove();
      const b = document.createElement('button');
      b.setAttribute('onclick', 'window.__handler = 1');
      document.body.append(b);
      b.click();
      b.remove();
    });
    assert.deepEqual(await page.evaluate(() => [window.__inline, window.__handler]), [undefined, undefined]);
    await page.waitForFunction(() => window.__violations.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__violations.sort()), ['script-src-attr', 'script-src-elem']);
    assert.equal(await page.evaluate(() => document.referrer === '' && document.querySelector('meta[name=referrer]').content), 'no-referrer');
    // The page itself uses none: every script is a file of its own.
    assert.deepEqual(await page.evaluate(() => [...document.scripts].filter(s => !s.src).length), 0);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('*')].flatMap(e => [...e.attributes].map(a => a.name)).filter(n => n.startsWith('on'))), []);
  });
});

test('the page\'s pure helpers', async () => {
  const app = await plainApp('pure');
  await withPage({}, async page => {
    await S.boot(page, app);
    // Times are taken in the page as each case runs, so that a slow run
    // cannot move one across a boundary.
    const cases = [
      ['esc(`<a href="x">Tom & Jerry\'s</a>`)', '&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;'],
      ['esc(undefined)', ''],
      ['esc(null)', ''],
      ['esc(42)', '42'],
      ['tilde("/Users/ada/.config/quillot/vault.yaml")', '~/.config/quillot/vault.yaml'],
      ['tilde("/Users/ada")', '~'],
      ['tilde("/home/ada/.ssh/id")', '/home/ada/.ssh/id'],
      ['tilde("/var/Users/ada")', '/var/Users/ada'],
      ['tilde(undefined)', ''],
      [`timeAgo(Date.now() - 59000)`, 'just now'],
      [`timeAgo(new Date(Date.now() - 61000).toISOString())`, '1m ago'],
      [`timeAgo(Date.now() - 3599000)`, '59m ago'],
      [`timeAgo(Date.now() - 3600000)`, '1h ago'],
      [`timeAgo(Date.now() - 86399000)`, '23h ago'],
      [`timeAgo(Date.now() - 86400000 * 3) === new Date(Date.now() - 86400000 * 3).toLocaleDateString()`, true],
      ['hostColour({label: "web", address: "web", id: "web"})', '#4a9eff'],
      ['hostColour({label: "archive"})', '#1793d1'],
      ['hostColour({label: "recent"})', '#ee0000'],
      ['Object.keys(THEMES).length', 17],
      ['Object.keys(xtermTheme("nord")).length', 21],
      ['xtermTheme("nord").background + xtermTheme("nord").black + xtermTheme("nord").brightBlack', '#2e3440#2e3440#4c566a'],
      ['xtermTheme("nord").selectionBackground', 'rgba(120,160,220,.3)'],
      ['xtermTheme("sollight").black + xtermTheme("sollight").white', '#586e75#eee8d5'],
      ['xtermTheme("latte").selectionBackground', 'rgba(60,110,200,.22)'],
      ['xtermTheme("ghlight").cursor + xtermTheme("ghlight").cursorAccent + xtermTheme("ghlight").brightWhite', '#0969da#ffffff#8c959f'],
      ['JSON.stringify(xtermTheme("no such theme")) === JSON.stringify(xtermTheme("kestrine"))', true],
      ['JSON.stringify(xtermTheme("constructor")) === JSON.stringify(xtermTheme("kestrine"))', true],
      ['xtermTheme("rose").blue + xtermTheme("rose").brightBlue + xtermTheme("rose").cyan', '#9ccfd8#9ccfd8#9ccfd8'],
    ];
    for (const [expr, want] of cases) {
      assert.deepEqual(await page.evaluate(expr), want, expr);
    }
  });
});

test('the API client: token and type on every call, answers and failures as the page shows them', async () => {
  const app = await plainApp('api');
  const answers = {
    '/api/t-204': { status: 204, body: '' },
    '/api/t-json': { status: 200, body: '{"ok":true}' },
    '/api/t-garbled': { status: 200, body: 'not json' },
    '/api/t-sentence': { status: 409, body: '{"error":"A host with that ID exists."}' },
    '/api/t-text': { status: 500, body: 'plain failure' },
    '/api/t-empty': { status: 502, body: '' },
  };
  const bad = Object.entries(answers).filter(([, a]) => a.status >= 400).map(([p, a]) => ({ path: p, status: a.status }));
  await withPage({ allow: bad }, async page => {
    await S.boot(page, app);
    const seen = [];
    await page.route('**/api/t-*', route => {
      const r = route.request();
      seen.push([r.method(), r.headers()['x-quillot-token'], r.headers()['content-type'], r.postData()]);
      const a = answers[new URL(r.url()).pathname];
      route.fulfill({ status: a.status, body: a.body, contentType: 'text/plain' });
    });
    const call = (method, p, body) => page.evaluate(([m, q, b]) => api(m, q, b === null ? undefined : b)
      .then(v => ['ok', v === undefined ? 'none' : v], e => ['failed', e.message]), [method, p, body === undefined ? null : body]);
    assert.deepEqual(await call('DELETE', '/api/t-204'), ['ok', 'none']);
    assert.deepEqual(await call('POST', '/api/t-json', { a: 1 }), ['ok', { ok: true }]);
    assert.deepEqual(await call('GET', '/api/t-garbled'), ['ok', 'none']);
    assert.deepEqual(await call('POST', '/api/t-sentence', {}), ['failed', 'A host with that ID exists.']);
    assert.deepEqual(await call('GET', '/api/t-text'), ['failed', 'plain failure']);
    assert.deepEqual(await call('GET', '/api/t-empty'), ['failed', 'Bad Gateway']);
    assert.deepEqual(seen.slice(0, 2), [['DELETE', app.token, 'application/json', null], ['POST', app.token, 'application/json', '{"a":1}']]);
    assert.equal(seen[2][3], null);
  });
});

test('a stored theme is taken at start when it is known, and ignored otherwise', async () => {
  for (const [stored, want] of [['nord', 'nord'], ['no-such-theme', 'kestrine'], ['__proto__', 'kestrine'], ['', 'kestrine']]) {
    const app = await plainApp('theme-start', { ui: stored ? { theme: stored } : undefined });
    await withPage({}, async page => {
      await S.boot(page, app);
      assert.equal(await page.evaluate(() => currentTheme), want, stored);
    });
    await app.stop();
  }
});

test('text from the vault, the session log and the server shows as text', async () => {
  const home = S.tempHome('xss');
  S.writeVault(home, {
    hosts: [{ id: 'evil', address: 'evil.example', label: XSS, tags: [XSS] }],
    snippets: [{ id: 's', name: XSS, command: 'echo ' + XSS, hosts: ['evil'] }],
  });
  S.writeSessionLog(home, [
    { event: 'open', id: 1, at: '2026-03-01T09:30:00Z', host: XSS, address: XSS, proto: 'ssh', user: XSS, client: XSS, tab: 't1', host_id: 'gone' },
    { event: 'close', id: 1, at: '2026-03-01T10:00:00Z', status: XSS },
  ]);
  // known_hosts names carry no blanks: the same markup without them.
  const knownName = '<img/src=x/onerror=window.__x=1>';
  fs.writeFileSync(path.join(home, '.ssh', 'known_hosts'),
    `${knownName} ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n`);
  const app = await S.startApp(home);

  await withPage({}, async page => {
    await S.boot(page, app);
    assert.equal(await page.locator('#hostList .card .name').textContent(), XSS);
    assert.equal(await page.locator('#hostList .card .pill.tag').textContent(), XSS);
    // The editor holds them as field values.
    const editor = page.locator('#hostDetail');
    assert.equal(await editor.getByLabel('Label', { exact: true }).inputValue(), XSS);
    assert.equal(await editor.getByLabel('Tags', { exact: true }).inputValue(), XSS);

    await page.click('#sidebar [data-view=logs]');
    const row = page.locator('#logList .tr').nth(1);
    await row.waitFor();
    const text = await row.textContent();
    assert.equal(text.split(XSS).length - 1, 5, text);  // user, client, host, address, status

    await page.click('#sidebar [data-view=snippets]');
    assert.equal(await page.locator('#snippetList .card .name').textContent(), XSS);
    assert.equal(await page.locator('#snippetDetail h2').textContent(), XSS);

    // The serial port list comes from the adapters' own descriptors: the
    // server's answer is stood in for, since no adapter here can carry one.
    await page.route('**/api/serial-ports', route => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ports: [{ path: '/dev/ttyUSB0', name: 'ttyUSB0', product: XSS, usb: true }, { path: '/dev/ttyS0', name: 'ttyS0', usb: false }] }),
    }));
    await page.click('#sidebar [data-view=hosts]');
    await page.click('#serialBtn');
    await page.locator('.modal h2', { hasText: 'Serial console' }).waitFor();
    assert.deepEqual(await page.locator('.modal select').first().locator('option').allTextContents(),
      ['ttyUSB0 — ' + XSS, 'ttyS0  (virtual)']);
    assert.deepEqual(await page.locator('.modal select').nth(1).locator('option').allTextContents(), ['115200 baud']);
    await S.shot(page, 'chromium-serial-dialog');
    await page.keyboard.press('Escape');
    await assertInert(page);
  });

  await S.requireRoutes(app, 'GET /api/known-hosts');
  await test('known_hosts entries', async () => {
    await withPage({}, async page => {
      await S.boot(page, app);
      await page.click('#sidebar [data-view=known]');
      await page.locator('#knownList .tr .cell', { hasText: knownName }).waitFor();
      await assertInert(page);
    });
  });

  // Run results come back from a real host through the snippet editor.
  await S.requireRoutes(app, 'POST /api/run');
  await test('snippet output', async () => {
    const sshd = await S.startSshd();
    const target = S.sshHost(sshd, 'target', { label: 'target' });
    const runHome = S.tempHome('xss-run');
    S.writeVault(runHome, {
      hosts: [target.host],
      identities: [target.identity],
      snippets: [{ id: 'say', name: 'say', command: `printf '%s\\n' '${XSS}'`, hosts: ['target'] }],
    });
    fs.writeFileSync(path.join(runHome, '.ssh', 'known_hosts'), `[127.0.0.1]:${sshd.port} ${sshd.hostKey}\n`);
    const runApp = await S.startApp(runHome);
    await withPage({}, async page => {
      await S.boot(page, runApp);
      await page.click('#sidebar [data-view=snippets]');
      await page.click('#snippetDetail button:text-is("Run")');
      await page.locator('#toast.show', { hasText: 'Ran on 1 host' }).waitFor();
      const block = page.locator('#snippetDetail .run-result');
      assert.equal(await block.locator('b').textContent(), 'target');
      assert.match(await block.textContent(), /^targetok · \d+\.\ds/);
      assert.equal(await block.locator('.out').textContent(), XSS + '\n');
      await S.shot(page, 'chromium-snippet-run');
      await assertInert(page);
    });
  });
});
