// The session log view in headless Chromium against the real program: its
// rows, the links back into the sessions, and the chain badge with and
// without a keychain to hold the end of the chain.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const logFile = home => path.join(S.configDir(home), 'sessions.jsonl');
const rows = page => page.locator('#logList .tr:not(.th)');
// Each row's cells as [first line, second line].
const cells = row => row.locator('.cell').evaluateAll(cs => cs.map(c => [c.children[0].textContent, c.children[1].textContent]));
const badge = page => page.locator('#logChain');
const sha256 = text => crypto.createHash('sha256').update(text).digest('hex');
// The records in the log file as the program has written them so far.
const records = home => (fs.existsSync(logFile(home)) ? fs.readFileSync(logFile(home), 'utf8') : '').split('\n').filter(Boolean)
  .map(line => { try { return JSON.parse(line); } catch { return {}; } });

const TIME = '\\d\\d:\\d\\d(?: [AP]M)?';

test('rows and links, "N records, end unverified" without a keychain, and a log edited on disk', async () => {
  const home = S.tempHome('logs-plain');
  S.writeVault(home, { hosts: [{ id: 'web', address: 'web.example', label: 'web' }] });
  S.writeSessionLog(home, [
    { event: 'open', id: 1, at: '2026-03-01T09:30:00Z', host: 'web', address: 'web.example', proto: 'ssh', user: 'ada', client: 'laptop', tab: 't1', host_id: 'web' },
    { event: 'close', id: 1, at: '2026-03-01T09:31:01Z', status: 'closed' },
    { event: 'open', id: 3, at: '2026-03-01T10:00:00Z', host: 'Local Terminal', address: '/bin/bash', proto: 'local', tab: 't3' },
    { event: 'open', id: 4, at: '2026-03-01T11:00:00Z', host: 'db', address: 'db.example', proto: 'mosh', user: 'ada', tab: 't4', host_id: 'db' },
    { event: 'close', id: 4, at: '2026-03-01T12:01:01Z', status: 'closed' },
  ]);
  const app = await S.startApp(home);
  await withPage({ clock: true }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=logs]');
    await rows(page).nth(2).waitFor();
    assert.deepEqual(await page.locator('#logList .tr.th span').allTextContents(), ['Date', 'User', 'Host', 'Length']);

    const [mosh, local, ssh] = [0, 1, 2].map(i => rows(page).nth(i));
    const day = /^[A-Z][a-z]{2} 1, 2026$/;
    const m = await cells(mosh);
    assert.match(m[0][0], day);
    assert.match(m[0][1], new RegExp(`^${TIME} – ${TIME}$`));
    assert.deepEqual(m.slice(1), [['Aada', ''], ['db', 'mosh, db.example'], ['1h 1m', 'closed']]);
    const l = await cells(local);
    assert.match(l[0][1], new RegExp(`^from ${TIME}$`));
    assert.deepEqual(l.slice(1), [['Llocal', ''], ['Local Terminal', 'local, /bin/bash'], ['—', 'interrupted']]);
    assert.deepEqual((await cells(ssh)).slice(1), [['Aada', 'laptop'], ['web', 'ssh, web.example'], ['1m 1s', 'closed']]);

    // Only the row whose host is still in the vault leads anywhere.
    assert.deepEqual(await rows(page).evaluateAll(rs => rs.map(r => [r.classList.contains('go'), r.title])),
      [[false, ''], [false, ''], [true, 'Connect to web again']]);

    // The chain is checked once the rows are drawn.
    await badge(page).filter({ hasText: /\S/ }).waitFor();
    assert.equal(await badge(page).textContent(), '5 records, end unverified');
    assert.equal(await badge(page).getAttribute('class'), 'badge warn');
    assert.equal(await badge(page).getAttribute('title'),
      'No OS keyring here, so nothing vouches for the end of the file: records could have been dropped from it.\n' + logFile(home));
    await page.click('#verifyLogBtn');
    await S.notice(page, 'Chain holds, but the end of the log is unverified');
    await S.shot(page, 'chromium-logs');

    // One character of the first record changed: the next one no longer
    // follows it; the view notices on its next reload.
    const text = fs.readFileSync(logFile(home), 'utf8');
    fs.writeFileSync(logFile(home), text.replace('"host":"web"', '"host":"wex"'));
    await S.pollOnce(page);
    await badge(page).filter({ hasText: 'altered at record 2' }).waitFor();
    await page.clock.resume();
    assert.equal(await badge(page).getAttribute('class'), 'badge bad');
    assert.equal(await badge(page).getAttribute('title'), 'record does not follow the one before it\n' + logFile(home));
    await page.click('#verifyLogBtn');
    await S.notice(page, 'altered at record 2', { bad: true });
    await S.shot(page, 'chromium-logs-altered');
  });
});

test('with the keychain tool: a session opened and closed, "… unaltered", and the end of the log cut off', async t => {
  const keychain = S.fakeKeychain();
  const app = await S.plainApp('logs-anchored', {}, { env: { ...keychain.env, SHELL: '/bin/bash' } });
  const home = app.home;
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({ clock: true }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=logs]');
    await page.locator('#logList .empty', { hasText: 'No sessions yet' }).waitFor();
    assert.equal(await page.locator('#logList .empty').textContent(), 'No sessions yetEvery connection is recorded here, and kept across restarts.');

    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    // Its length counts from the "open" record, written once the shell has
    // started: over a second from there.
    await S.until('no "open" record', () => records(home).some(r => r.event === 'open'));
    await S.sleep(1100);
    await page.keyboard.press('Meta+w');
    await page.click('#sidebar [data-view=logs]');
    await rows(page).first().locator('.l2', { hasText: 'closed' }).waitFor();
    const [, user, host, length] = await cells(rows(page).first());
    const me = os.userInfo().username;
    assert.equal(user[0], me.charAt(0).toUpperCase() + me);
    assert.deepEqual(host, ['Local Terminal', 'local, /bin/bash']);
    assert.match(length[0], /^[1-9]\d*s$/);
    assert.equal(length[1], 'closed');

    await badge(page).filter({ hasText: '2 records, unaltered' }).waitFor();
    assert.equal(await badge(page).getAttribute('class'), 'badge ok');
    assert.equal(await badge(page).getAttribute('title'),
      'Each record carries the digest of the one before it, and the last digest is held in the OS keyring.\n' +
      'This catches the file being edited. It does not stop someone who controls this machine.\n' + logFile(home));
    const lines = fs.readFileSync(logFile(home), 'utf8').split('\n').filter(Boolean);
    assert.equal(keychain.item('session-log-head'), sha256(lines[1]));
    await page.click('#verifyLogBtn');
    await S.notice(page, 'No record has been altered');

    // The last record removed: the chain itself still holds, its end does
    // not match the digest kept outside the file.
    fs.writeFileSync(logFile(home), lines[0] + '\n');
    await S.pollOnce(page);
    await badge(page).filter({ hasText: 'altered at record 1' }).waitFor();
    await page.clock.resume();
    assert.equal(await badge(page).getAttribute('title'), 'the last record does not match the anchor held outside the file\n' + logFile(home));
  });
});

test('an SSH tab: its row leads to the tab while open, then reads "closed" with its length and leads to a new tab', async t => {
  const { home, app } = await S.boxApp('logs-ssh');
  await withPage({ clock: true }, async page => {
    const sockets = [];
    page.on('websocket', ws => sockets.push(new URL(ws.url()).pathname));
    await S.boot(page, app);
    await page.click('#hostDetail button:text-is("Connect")');
    await page.locator('#tabs .tab.live').waitFor();
    await page.locator('.conn-card').waitFor({ state: 'detached' });
    const tab = await page.evaluate(() => activeTabId);

    await page.click('#vaultChip');
    await page.click('#sidebar [data-view=logs]');
    const row = rows(page).first();
    await row.waitFor();
    assert.equal(await row.getAttribute('title'), 'Go to this session');
    const open = await cells(row);
    assert.match(open[0][1], new RegExp(`^${TIME} – now$`));
    assert.deepEqual(open[2], ['box', 'ssh, 127.0.0.1']);
    assert.equal(open[3][1], 'open');
    assert.equal(await row.locator('.cell').last().locator('.live').count(), 1);
    await S.shot(page, 'chromium-logs-live');
    await row.click();
    assert.equal(await page.locator('.view.active').getAttribute('data-view'), 'terminals');
    assert.equal(await page.evaluate(() => activeTabId), tab);

    await page.keyboard.press('Meta+w');
    await page.click('#sidebar [data-view=logs]');
    // The server writes the "close" record once it has ended the session;
    // the view shows it from its next reload on.
    await S.until('no "close" record', () => records(home).some(r => r.event === 'close'));
    await S.pollOnce(page);
    await row.locator('.l2', { hasText: 'closed' }).waitFor();
    await page.clock.resume();
    const closed = await cells(row);
    assert.match(closed[0][1], new RegExp(`^${TIME} – ${TIME}$`));
    assert.match(closed[3][0], /^\d+s$/);
    assert.equal(await row.getAttribute('title'), 'Connect to box again');

    sockets.length = 0;
    await row.click();
    await page.locator('#tabs .tab').waitFor();
    await S.until('no terminal socket', () => sockets.length > 0);
    assert.deepEqual(sockets, ['/api/terminal/box']);
  });
});

test('lengths: seconds, minutes and hours; an open session grows', async () => {
  const app = await S.plainApp('logs-length');
  await withPage({}, async page => {
    await S.boot(page, app);
    const t0 = Date.parse('2026-03-01T09:00:00Z');
    const at = s => new Date(t0 + s * 1000).toISOString();
    const cases = [
      [{ started: at(0), ended: at(59), status: 'closed' }, '59s'],
      [{ started: at(0), ended: at(61), status: 'closed' }, '1m 1s'],
      [{ started: at(0), ended: at(3599), status: 'closed' }, '59m 59s'],
      [{ started: at(0), ended: at(3661), status: 'closed' }, '1h 1m'],
      [{ started: at(0), ended: at(90061), status: 'closed' }, '25h 1m'],
      [{ started: at(0), status: 'interrupted' }, '—'],
    ];
    for (const [row, want] of cases) assert.equal(await page.evaluate(r => logLength(r), row), want, JSON.stringify(row));
    const growing = { started: new Date(Date.now() - 5000).toISOString(), status: 'connected' };
    const first = await page.evaluate(r => logLength(r), growing);
    assert.match(first, /^[5-9]s$/);
    await S.sleep(1100);
    assert.notEqual(await page.evaluate(r => logLength(r), growing), first);
  });
});

test('a reload with nothing new draws no row again; a new or changed session is drawn in its place', async () => {
  const home = S.tempHome('logs-redraw');
  S.writeVault(home, { hosts: [{ id: 'web', address: 'web.example', label: 'web' }] });
  const t0 = Date.parse('2026-03-01T09:00:00Z');
  const log = [];
  for (let i = 1; i <= 300; i++) {
    const at = new Date(t0 + i * 60000).toISOString();
    log.push({ event: 'open', id: 2 * i - 1, at, host: 'web', address: 'web.example', proto: 'ssh', host_id: 'web' });
    if (i % 3) log.push({ event: 'close', id: 2 * i - 1, at: new Date(t0 + i * 60000 + 5000).toISOString(), status: 'closed' });
  }
  S.writeSessionLog(home, log);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await withPage({ clock: true }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=logs]');
    await rows(page).nth(299).waitFor();
    // Each row drawn is marked; a row drawn again has no mark.
    const mark = () => page.evaluate(() => $$('#logList .tr:not(.th)').forEach((r, i) => { r.dataset.mark = 'm' + i; }));
    const marks = () => rows(page).evaluateAll(rs => rs.map(r => r.dataset.mark || ''));
    await mark();
    await page.evaluate(() => {
      window.__changes = 0;
      new MutationObserver(ms => { window.__changes += ms.length; }).observe($('#logList'), { childList: true, subtree: true, characterData: true });
    });
    const reload = async () => {
      const answered = page.waitForResponse(r => new URL(r.url()).pathname === '/api/sessions/verify');
      await S.pollOnce(page);
      await answered;
    };
    await reload();
    assert.equal(await page.evaluate(() => window.__changes), 0);
    const before = await marks();
    assert.deepEqual(before, Array.from({ length: 300 }, (_, i) => 'm' + i));
    await page.clock.resume();

    // A session opened: its row comes first, live; every other row stays.
    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    await S.until('no "open" record', () => fs.readFileSync(logFile(home), 'utf8').includes('"proto":"local"'));
    await page.click('#vaultChip');
    await page.click('#sidebar [data-view=logs]');
    await rows(page).nth(300).waitFor();
    assert.deepEqual((await marks()).slice(1), before);
    assert.equal(await rows(page).first().getAttribute('title'), 'Go to this session');
    await mark();
    const opened = await marks();

    // It ends: that row alone is drawn again, now closed; the rest stay.
    await page.click('#tabs .tab.live');
    await page.keyboard.press('Meta+w');
    await page.locator('#tabs .tab').waitFor({ state: 'detached' });
    await page.click('#sidebar [data-view=logs]');
    await S.until('no "close" record', () => records(home).filter(r => r.event === 'close').length === 201);
    await reload();
    await rows(page).first().locator('.l2', { hasText: 'closed' }).waitFor();
    const after = await marks();
    assert.equal(after[0], '');
    assert.deepEqual(after.slice(1), opened.slice(1));
    assert.equal(await rows(page).first().getAttribute('title'), null);
    await page.clock.resume();
  });
});

test('a sealed log that this vault\'s key does not open is kept aside, and the view says so', async () => {
  const home = S.tempHome('logs-aside');
  S.writeVault(home, {});
  S.sealVault(home, 'right passphrase');
  // Sealed lines of another vault: blobs that no key of this vault opens.
  const foreign = [1, 2, 3].map(i => JSON.stringify({ seq: i, prev: '', ct: crypto.randomBytes(90).toString('base64') })).join('\n') + '\n';
  const sealedLog = path.join(S.configDir(home), 'sessions.enc');
  fs.writeFileSync(sealedLog, foreign);
  const app = await S.startApp(home);
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.locator('#lockGate').waitFor();
    await page.fill('#gatePass', 'right passphrase');
    await page.locator('#gatePass').press('Enter');
    await page.locator('#lockGate').waitFor({ state: 'hidden' });
    await page.click('#sidebar [data-view=logs]');
    await page.locator('#logAside').waitFor();
    const kept = fs.readdirSync(S.configDir(home)).filter(n => n.startsWith('sessions.enc.unreadable-'));
    assert.equal(kept.length, 1);
    assert.equal(fs.readFileSync(path.join(S.configDir(home), kept[0]), 'utf8'), foreign);
    assert.equal(fs.existsSync(sealedLog), false);
    assert.equal(await page.locator('#logAside').textContent(),
      `The session log did not open with this vault's key. It is kept as ~/.config/quillot/${kept[0]}, and a new one was started.`);
    await page.locator('#logList .empty', { hasText: 'No sessions yet' }).waitFor();
    await badge(page).filter({ hasText: '0 records, end unverified' }).waitFor();
    await S.shot(page, 'chromium-logs-kept-aside');
  });
});
