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
  await withPage({ allow: await S.missingAllowances(app) }, async page => {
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
  await withPage({ allow: await S.missingAllowances(app) }, async page => {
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
  await withPage({ allowConsole: UNREACHABLE, allow: await S.missingAllowances(app) }, async page => {
    await S.boot(page, app);
    // The forwarding view reads the state every 2 seconds by itself.
    await page.click('#sidebar [data-view=tunnels]');
    const notices = await recordNotices(page);
    let reads = 0;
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
    if (await S.needRoutes(app, 'GET /api/local-terminal')) return t.skip('no local terminals in this build');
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
