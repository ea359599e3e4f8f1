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
