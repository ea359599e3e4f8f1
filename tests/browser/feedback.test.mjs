// What the page says and does when things are slow or go wrong, in headless
// Chromium against the real program: a slow unlock, the app gone and back,
// a slow start, a session that ended, the panel without an active tab, the
// session info after a tab switch and the connection card's step line.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

test('the lock gate sends one unlock at a time, whatever Enter and the button do meanwhile', async () => {
  const home = S.tempHome('slow-unlock');
  S.writeVault(home, { hosts: [{ id: 'inside', address: 'inside.example', label: 'inside' }] });
  S.sealVault(home, 'right passphrase');
  const app = await S.startApp(home);
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.locator('#lockGate').waitFor();
    const sent = [];
    let release;
    const held = new Promise(r => { release = r; });
    // A slow unlock: the server's answer is held back until released.
    await page.route('**/api/unlock', async route => {
      sent.push(route.request().postDataJSON());
      await held;
      await route.continue();
    });
    await page.fill('#gatePass', 'right passphrase');
    for (let i = 0; i < 3; i++) await page.locator('#gatePass').press('Enter');
    await page.click('#gateBtn', { force: true });
    await S.sleep(200);
    assert.equal(sent.length, 1, 'unlocks sent while one was on its way');
    assert.equal(await page.locator('#gateBtn').isDisabled(), true);
    assert.equal(await page.locator('#gateBtn').textContent(), 'Unlocking…');
    release();
    await page.locator('#lockGate').waitFor({ state: 'hidden' });
    assert.equal(sent.length, 1);
    assert.equal(await page.locator('#hostList .card .name').textContent(), 'inside');
    assert.equal(await page.locator('#gateBtn').isEnabled(), true);
  });
});

test('a slow start shows that the hosts are loading until the first state document', async () => {
  const app = await S.plainApp('slow-start', { hosts: [{ id: 'web', address: 'web.example.com', label: 'web' }] });
  await withPage({}, async page => {
    let release;
    const held = new Promise(r => { release = r; });
    await page.route('**/api/state', async route => { await held; await route.continue(); });
    await page.goto(app.url);
    const loading = page.locator('#hostList .loading');
    await loading.waitFor();
    assert.equal(await loading.textContent(), 'Loading hosts…');
    assert.equal(await loading.isVisible(), true);
    await S.shot(page, 'chromium-hosts-loading');
    release();
    await page.locator('#hostList .card .name', { hasText: 'web' }).waitFor();
    assert.equal(await loading.count(), 0);
  });
});

// Every notice the page shows, in order, as [text, bad].
async function recordNotices(page) {
  await page.evaluate(() => {
    window.__notices = [];
    const t = document.querySelector('#toast');
    new MutationObserver(() => window.__notices.push([t.textContent, t.classList.contains('bad')]))
      .observe(t, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__notices);
}

const LOST = 'The connection to the app is lost. Trying to reconnect…';
const BACK = 'The connection to the app is back.';
const UNREACHABLE = [/ERR_CONNECTION_REFUSED/, /ERR_FAILED/, /WebSocket connection to .* failed/];

test('the app gone: said once and held, retried quietly, said again when it is back; a tab opened meanwhile says why it is empty', async t => {
  const app = await S.plainApp('app-gone', {
    hosts: [{ id: 'db', address: 'db.example.com' }],
    tunnels: [{ id: 'pg', name: 'postgres', host: 'db', kind: 'local', local_port: 5433, remote_host: 'localhost', remote_port: 5432 }],
  }, { env: { SHELL: '/bin/sh' } });
  await withPage({ allowConsole: UNREACHABLE }, async page => {
    await S.boot(page, app);
    // The forwarding view reads the state every 2 seconds by itself.
    await page.click('#sidebar [data-view=tunnels]');
    const notices = await recordNotices(page);
    let reads = 0;
    await S.requestsSettled(page);
    await page.route('**/api/**', route => {
      if (new URL(route.request().url()).pathname === '/api/state') reads++;
      return route.abort('connectionrefused');
    });
    await S.sleep(7000);
    assert.deepEqual(await notices(), [[LOST, true]], 'notices while the app was gone');
    assert.ok(reads >= 3, `${reads} quiet reads in 7 s`);
    assert.equal(await page.locator('#toast.show').textContent(), LOST, 'the notice went away while the app was still gone');
    await S.shot(page, 'chromium-app-lost');

    // Meanwhile the vault changed; the app comes back.
    assert.equal((await app.call('POST', '/api/tunnels', { name: 'web', host: 'db', kind: 'local', local_port: 8080, remote_host: 'localhost', remote_port: 80 })).status, 200);
    await page.unroute('**/api/**');
    await page.locator('#toast.show', { hasText: BACK }).waitFor({ timeout: 5000 });
    await page.locator('#tunnelList .tr[data-tunnel]', { hasText: 'web' }).waitFor();
    assert.deepEqual((await notices()).slice(0, 2), [[LOST, true], [BACK, false]]);
    await S.sleep(2500);
    assert.deepEqual((await notices()).filter(([text]) => text === LOST).length, 1);

    // The app really gone: a new terminal tab says why it stays empty.
    await S.requireRoutes(app, 'GET /api/local-terminal');
    await page.click('#sidebar [data-view=hosts]');
    await app.stop();
    await page.click('#localChip');
    const id = await page.evaluate(() => activeTabId);
    await page.locator('#toast.show', { hasText: LOST }).waitFor();
    await page.waitForFunction(i => /could not be reached/.test(terms.get(i).term.buffer.active.getLine(0).translateToString(true)), id);
    assert.equal((await S.bufferText(page, id)).trimEnd(), '— The app could not be reached, so this terminal did not start. —');
    assert.equal(await page.locator('#tabs .tab.live').count(), 0);
    await S.shot(page, 'chromium-app-lost-tab');
  });
});

test('a view shown while the app is gone is drawn when it is back, and its failed load keeps the held notice', async () => {
  const app = await S.plainApp('app-gone-views', { hosts: [{ id: 'db', address: 'db.example.com' }] });
  await withPage({ allowConsole: UNREACHABLE, clock: true }, async page => {
    await S.boot(page, app);
    await S.pauseClock(page);
    const all = await recordNotices(page);
    for (const [view, list, empty] of [
      ['keychain', '#keyList', 'No keys in ~/.ssh'],
      ['known', '#knownList', 'No known hosts'],
    ]) {
      const from = (await all()).length;
      const notices = async () => (await all()).slice(from);
      await S.requestsSettled(page);
      await page.route('**/api/**', route => route.abort('connectionrefused'));
      await page.click(`#sidebar [data-view=${view}]`);
      await page.locator('#toast.show', { hasText: LOST }).waitFor();
      assert.equal(await page.locator(list).textContent(), '', `${view} drawn while the app is gone`);
      // Longer than any notice shows: the held one is still there.
      await page.clock.runFor(6000);
      assert.equal(await page.locator('#toast.show').textContent(), LOST, `${view}: the held notice went away`);
      assert.deepEqual(await notices(), [[LOST, true]], `${view}: notices while the app was gone`);

      await page.unroute('**/api/**');
      await page.clock.runFor(2000);
      await page.locator('#toast.show', { hasText: BACK }).waitFor();
      await page.locator(list + ' .empty', { hasText: empty }).waitFor();
      assert.deepEqual(await notices(), [[LOST, true], [BACK, false]], view);
      await S.shot(page, `chromium-app-back-${view}`);
    }
  });
});

test('a snippet or a history line sent into an ended session says that nothing was sent', async t => {
  const app = await S.plainApp('ended-send', { snippets: [{ id: 'greet', name: 'greet', command: 'echo hello' }] }, { env: { SHELL: '/bin/sh' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  assert.equal((await app.call('POST', '/api/history', { command: 'echo from-history', host: 'box' })).status, 204);
  await withPage({}, async page => {
    const sent = [];
    page.on('websocket', ws => ws.on('framesent', f => { if (typeof f.payload !== 'string') sent.push(String(f.payload)); }));
    await S.boot(page, app);
    await page.click('#localChip');
    const id = await page.evaluate(() => activeTabId);
    await page.locator('#tabs .tab.live').waitFor();
    await page.waitForFunction(i => /#/.test(terms.get(i).term.buffer.active.getLine(0).translateToString(true)), id);
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.waitForFunction(i => /— shell exited —/.test(terms.get(i).term.buffer.active.getLine(2).translateToString(true)), id);
    // The program keeps the socket until its next write to the shell fails:
    // the page's end of it closes as the program's would.
    await page.evaluate(() => activeTerm().ws.close());
    await page.locator('#tabs .tab.live').waitFor({ state: 'detached' });
    const ended = 'This session has ended, so nothing was sent. Open a new session to send it.';

    await page.click('#vaultChip');
    await page.click('#sidebar [data-view=snippets]');
    await page.click('#snippetDetail .foot button:text-is("Send to session")');
    await S.notice(page, ended, { bad: true });
    assert.equal(await page.evaluate(() => activeTabId), id);
    await S.shot(page, 'chromium-send-ended');

    await page.keyboard.press('Meta+i');
    await page.click('#termSide [data-side=history]');
    await page.locator('#sideBody .side-row', { hasText: 'from-history' }).locator('button:text-is("Send to this session")').click();
    await S.notice(page, ended, { bad: true });
    // Nothing was recorded for it either.
    const history = JSON.parse((await app.call('GET', '/api/history')).text);
    assert.deepEqual(history.filter(r => r.command === 'echo hello'), []);
    assert.deepEqual(sent.filter(p => /hello|from-history/.test(p)), []);
  });
});

test('the panel button with tabs open but none shown says what to do; the session info follows the tab', async t => {
  const app = await S.plainApp('panel-info', {
    hosts: [{ id: 'far', address: '127.0.0.1', label: 'far-away', endpoints: [{ type: 'ssh', port: 1 }], identity: 'id_far' }],
    identities: [{ id: 'id_far', username: 'ada' }],
  }, { env: { SHELL: '/bin/sh' } });
  await S.requireRoutes(app, 'GET /api/local-terminal', 'GET /api/terminal/{id}');
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#panelBtn');
    await S.notice(page, 'Open a session first.');
    await page.dblclick('#hostList .card');
    const ssh = await page.evaluate(() => activeTabId);
    await page.click('#localChip');
    const local = await page.evaluate(() => activeTabId);
    await page.click('#vaultChip');
    await page.click('#panelBtn');
    await S.notice(page, 'Switch to one of your terminal tabs first, then open the panel.');
    assert.equal(await page.locator('#termSide').isVisible(), false);

    await page.click(`#tabs .tab[data-tab="${ssh}"]`);
    await page.click('#panelBtn');
    await page.click('#termSide [data-side=info]');
    assert.equal(await page.locator('#sideBody .kv').first().textContent(), 'Hostfar-away');
    await page.click(`#tabs .tab[data-tab="${local}"]`);
    assert.equal(await page.locator('#sideBody').textContent(), 'SessionLocal shell.');
    await page.click(`#tabs .tab[data-tab="${ssh}"]`);
    assert.equal(await page.locator('#sideBody .kv').first().textContent(), 'Hostfar-away');
    await S.shot(page, 'chromium-side-info');
  });
});

test('the connection card\'s step line does not repeat a stage\'s title as its detail', async t => {
  const { app } = await S.boxApp('card-steps');
  await withPage({}, async page => {
    await S.boot(page, app);
    // Every step line the card shows, as it shows it.
    await page.evaluate(() => {
      window.__steps = [];
      new MutationObserver(() => {
        for (const s of document.querySelectorAll('.conn-card .step')) {
          if (window.__steps[window.__steps.length - 1] !== s.textContent) window.__steps.push(s.textContent);
        }
      }).observe(document.querySelector('#termHost'), { childList: true, subtree: true, characterData: true });
    });
    await page.dblclick('#hostList .card');
    await page.locator('#tabs .tab.live').waitFor();
    await page.waitForFunction(() => activeTerm().log.some(l => /\bsession\b/.test(l)));
    await page.locator('.conn-card').waitFor({ state: 'detached' });
    const steps = await page.evaluate(() => window.__steps);
    assert.ok(steps.includes('Opening a shell'), steps.join(' | '));
    for (const s of steps) {
      const [title, detail] = s.split(' · ');
      assert.notEqual(String(detail).toLowerCase(), title.toLowerCase(), `"${s}" says its title twice`);
    }
  });
});
