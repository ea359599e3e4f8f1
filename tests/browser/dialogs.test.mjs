// Dialogs in headless Chromium against the real program: an open dialog
// holds the keyboard (Tab cycles inside it, nothing behind it takes the
// focus or a key) and gives the focus back where it was when it closes, or,
// after a confirmed delete in any view, to the place in the view of what
// was deleted; Enter in a dialog's field does what its main button does.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const vaultText = app => fs.readFileSync(S.vaultFile(app.home), 'utf8');

const VAULT = {
  hosts: [
    { id: 'web', address: 'web.example.com', label: 'web-1', identity: 'id_web' },
    { id: 'db', address: 'db.example.com' },
  ],
  identities: [{ id: 'id_web', username: 'deploy' }],
};

// What has the focus: where it is, and its text or label.
function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    const card = el.closest('.list .card');
    if (card) return 'card:' + card.querySelector('.name').textContent;
    const row = el.closest('.tr');
    if (row) return 'row:' + row.querySelector('.cell').textContent + ':' + el.textContent;
    const where = el.closest('.modal') ? 'dialog' : el.closest('#hostDetail') ? 'editor' : 'page';
    const label = el.closest('.field')?.querySelector('.label')?.textContent || el.getAttribute('title') || el.textContent || el.id;
    return where + ':' + label;
  });
}

// Presses the key n times and lists what has the focus after each press.
const walk = (page, key, n) => S.pressing(page, key, n, focusedName);

// Waits until the focus is on what want names; fails with where it is.
const focusGoes = (page, want, what) => S.seeing(page, focusedName, want, what);

test('a confirmation and the New host dialog hold the focus, and give it back when they close', async () => {
  const app = await S.plainApp('dialog-focus', VAULT);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const before = vaultText(app);

    // The delete question, opened from the host menu: its safe button has
    // the focus, Tab and Shift+Tab go round its two buttons only, and
    // typing reaches nothing behind the scrim.
    await page.locator('#hostDetail .menu-btn').click();
    await page.locator('#hostDetail .menu .item', { hasText: 'Delete host' }).click();
    await page.locator('.modal h2', { hasText: 'Delete web-1?' }).waitFor();
    await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
    assert.equal(await focusedName(page), 'dialog:Cancel');
    assert.deepEqual(await walk(page, 'Tab', 4), ['dialog:Delete', 'dialog:Cancel', 'dialog:Delete', 'dialog:Cancel']);
    assert.deepEqual(await walk(page, 'Shift+Tab', 3), ['dialog:Delete', 'dialog:Cancel', 'dialog:Delete']);
    assert.equal(await page.evaluate(() => ['#topbar', '#sidebar', '#main'].every(s => document.querySelector(s).inert)), true);
    await S.shot(page, 'chromium-dialog-confirm');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.type('zzz');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.equal(await focusedName(page), 'editor:More');
    assert.equal(await page.evaluate(() => ['#topbar', '#sidebar', '#main'].some(s => document.querySelector(s).inert)), false);
    assert.deepEqual(calls, []);
    assert.equal(vaultText(app), before);

    // New host: the address first; Tab runs through the fields and the
    // buttons and comes round again; Escape gives the focus back.
    await page.focus('#newHostBtn');
    await page.keyboard.press('Enter');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
    assert.equal(await focusedName(page), 'dialog:Address');
    assert.deepEqual(await walk(page, 'Tab', 6),
      ['dialog:Label', 'dialog:User', 'dialog:Port', 'dialog:Cancel', 'dialog:Add host', 'dialog:Address']);
    assert.deepEqual(await walk(page, 'Shift+Tab', 2), ['dialog:Add host', 'dialog:Cancel']);
    await page.keyboard.press('Escape');
    assert.equal(await focusedName(page), 'page:New host');

    // The New group prompt, opened from the editor's list: the focus goes
    // back to the list.
    const group = S.fieldControl(page.locator('#hostDetail'), 'Parent group');
    await group.focus();
    await group.selectOption('__new');
    await page.locator('.modal h2', { hasText: 'New group' }).waitFor();
    await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
    assert.deepEqual(await walk(page, 'Tab', 3), ['dialog:Cancel', 'dialog:Create', 'dialog:Group name']);
    await page.click('.modal button:text-is("Cancel")');
    assert.equal(await focusedName(page), 'editor:Parent group');
    assert.deepEqual(calls, []);
  });
});

test('after the passphrase dialog opened by leaving the password field, and after a confirmed delete, the focus is back where it was or on the host list', async () => {
  const app = await S.plainApp('dialog-focus-back', VAULT);
  await withPage({}, async page => {
    await S.boot(page, app);
    const password = S.fieldControl(page.locator('#hostDetail'), 'Password');
    // Types a password and leaves the field with Tab: the master passphrase
    // is asked first.
    const leavePassword = async text => {
      await password.focus();
      await page.keyboard.type(text);
      await page.keyboard.press('Tab');
      await page.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
    };

    await leavePassword('first');
    await page.keyboard.press('Escape');
    assert.equal(await focusedName(page), 'editor:Password');
    await leavePassword('second');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedName(page), 'dialog:Cancel');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.equal(await focusedName(page), 'editor:Password');

    // The editor drawn anew while the question is open: its field is gone,
    // and the host list takes the focus once the password is stored.
    await leavePassword('third');
    await page.evaluate(() => { editor = null; renderDetail(); });
    // (Chosen now: typed twice.)
    await page.keyboard.type('master passphrase');
    await page.keyboard.press('Enter');
    await page.keyboard.type('master passphrase');
    await page.keyboard.press('Enter');
    await S.notice(page, 'Password stored, encrypted');
    assert.equal(await focusedName(page), 'card:web-1');

    // Deleting by keys alone, from the host menu: the deleted host's
    // editor is gone, so the host list takes the focus; with no host left,
    // the command bar above it.
    for (const [name, then] of [['web-1', 'card:db.example.com'], ['db.example.com', 'page:cmd']]) {
      await page.locator('#hostDetail .menu-btn').focus();
      await page.keyboard.press('Enter');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await page.locator('.modal h2', { hasText: `Delete ${name}?` }).waitFor();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.locator('#hostList .card .name', { hasText: name }).waitFor({ state: 'detached' });
      await S.notice(page, 'Deleted');
      assert.equal(await focusedName(page), then, `after deleting ${name}`);
    }
  });
});

test('after a confirmed delete in any view, the focus stays in the view: on the row now in its place, the list, else the view\'s main control', async () => {
  const home = S.tempHome('dialog-delete-focus');
  S.writeVault(home, {
    hosts: [{ id: 'web', address: 'web.example.com', label: 'web' }],
    tunnels: ['a', 'b'].map((id, i) => ({ id, name: id, host: 'web', kind: 'local', local_port: 15500 + i, remote_host: 'db', remote_port: 5432 })),
    snippets: [{ id: 'one', name: 'one', command: 'true' }, { id: 'two', name: 'two', command: 'true' }],
  });
  const key = path.join(S.tempDir('dialog-delete-key'), 'k');
  execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-f', key]);
  const blob = fs.readFileSync(key + '.pub', 'utf8').split(' ').slice(0, 2).join(' ');
  fs.writeFileSync(path.join(home, '.ssh', 'known_hosts'), `one.example ${blob}\ntwo.example ${blob}\n`);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  assert.equal((await app.call('POST', '/api/history', { command: 'echo hi', host: 'web' })).status, 204);
  await withPage({}, async page => {
    await S.boot(page, app);
    // By keys alone: the view from the sidebar, Enter on the control the
    // case names, and "Delete" in the question.
    const view = async name => {
      await page.locator(`#sidebar [data-view=${name}]`).focus();
      await page.keyboard.press('Enter');
    };
    const confirm = async (control, title) => {
      await control.focus();
      await page.keyboard.press('Enter');
      await page.locator('.modal h2', { hasText: title }).waitFor();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
    };

    // Port forwarding: the next row's "Delete", then, with no row left, "New rule".
    await view('tunnels');
    const tunnel = id => page.locator(`#tunnelList .tr[data-tunnel=${id}]`);
    for (const [id, then] of [['a', 'row:b:Delete'], ['b', 'page:New rule']]) {
      await confirm(tunnel(id).locator('button:text-is("Delete")'), 'Delete this rule?');
      await tunnel(id).waitFor({ state: 'detached' });
      await focusGoes(page, then, `after deleting the rule ${id}`);
    }

    // Snippets: the editor's "Delete" goes with its snippet; the list takes
    // the focus, then "New snippet".
    await view('snippets');
    for (const [name, then] of [['one', 'card:two'], ['two', 'page:New snippet']]) {
      await confirm(page.locator('#snippetDetail button:text-is("Delete")'), `Delete ${name}?`);
      await page.locator('#snippetList .card', { hasText: name }).waitFor({ state: 'detached' });
      await focusGoes(page, then, `after deleting the snippet ${name}`);
    }

    // Known hosts: the next row's "Forget", then the view's sidebar entry.
    await view('known');
    const known = host => page.locator('#knownList .tr', { hasText: host });
    for (const [host, then] of [['one.example', 'row:two.example:Forget'], ['two.example', 'page:Known Hosts']]) {
      await confirm(known(host).locator('button'), `Forget ${host}?`);
      await known(host).waitFor({ state: 'detached' });
      await focusGoes(page, then, `after forgetting ${host}`);
    }

    // The terminal side panel's history: "Clear", drawn again, keeps it.
    await page.keyboard.press('Control+t');
    await page.locator('#tabs .tab.live').waitFor();
    await page.locator('#panelBtn').focus();
    await page.keyboard.press('Enter');
    await page.locator('#termSide [data-side=history]').focus();
    await page.keyboard.press('Enter');
    await page.locator('#sideBody .side-row', { hasText: 'echo hi' }).waitFor();
    await confirm(page.locator('#sideBody button:text-is("Clear")'), 'Clear command history?');
    await page.locator('#sideBody .note', { hasText: 'Nothing yet.' }).waitFor();
    await focusGoes(page, 'page:Clear', 'after clearing the history');
  });
});

test('Enter in the New host and New port forward dialogs does what their main button does, once', async () => {
  const app = await S.plainApp('dialog-enter', VAULT);
  await withPage({ allow: [{ path: '/api/tunnels', status: 400 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);

    // New host: Enter in the Label field adds the host. A second Enter
    // while the first is on its way adds nothing more.
    let open;
    const held = new Promise(r => { open = r; });
    await page.route('**/api/hosts', async route => {
      const res = await route.fetch();
      await held;
      await route.fulfill({ response: res });
    });
    await page.click('#newHostBtn');
    const dialog = page.locator('.modal');
    await dialog.getByLabel('Address').fill('cache.example.com');
    await dialog.getByLabel('Label').fill('cache');
    await dialog.getByLabel('Label').press('Enter');
    await dialog.getByLabel('Label').press('Enter');
    await S.sleep(100);
    open();
    await S.notice(page, 'Host added');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]),
      [['POST', '/api/hosts', { address: 'cache.example.com', label: 'cache', user: '', port: 0 }]]);
    assert.deepEqual(await page.locator('#hostList .card .name').allTextContents(), ['web-1', 'db.example.com', 'cache']);

    // New port forward: Enter in the destination port adds the rule.
    calls.length = 0;
    await page.click('#sidebar .nav[data-view="tunnels"]');
    await page.click('#newTunnelBtn');
    await page.locator('.modal h2', { hasText: 'New port forward' }).waitFor();
    await S.fieldControl(dialog, 'Name').fill('pg');
    await S.fieldControl(dialog, 'Local port').fill('15432');
    await S.fieldControl(dialog, 'Destination host').fill('localhost');
    await S.fieldControl(dialog, 'Destination port').fill('5432');
    await S.fieldControl(dialog, 'Destination port').press('Enter');
    await S.notice(page, 'Rule added');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]), [['POST', '/api/tunnels',
      { name: 'pg', host: 'web', kind: 'local', local_port: 15432, remote_host: 'localhost', remote_port: 5432 }]]);
    assert.match(vaultText(app), /local_port: 15432\n/);

    // A refusal stays in the dialog; Enter on a button is that button's.
    await page.click('#newTunnelBtn');
    await S.fieldControl(dialog, 'Name').fill('nothing');
    await S.fieldControl(dialog, 'Name').press('Enter');
    assert.equal(await dialog.locator('.err').textContent(), 'Local port must be between 1 and 65535.');
    assert.equal(await page.locator('#modalRoot > *').count(), 1);
    // "Add" pressed by keys, refused: it has the focus again once it is
    // enabled again.
    await dialog.locator('button', { hasText: 'Add' }).focus();
    await page.evaluate(() => document.querySelector('.modal .err').remove());
    await page.keyboard.press('Enter');
    await dialog.locator('.err').waitFor();
    await focusGoes(page, 'dialog:Add', 'after a refused Add');
    await dialog.locator('button', { hasText: 'Cancel' }).focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
  });
});

test('dialogs at 800x600 in a dark and a light theme', async () => {
  for (const theme of ['kestrine', 'ghlight']) {
    const app = await S.plainApp('dialog-shots-' + theme, { ...VAULT, ui: { theme } });
    await withPage({ viewport: { width: 800, height: 600 } }, async page => {
      await S.boot(page, app);
      await page.click('#newHostBtn');
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('type')), 'text');
      await S.shot(page, `chromium-dialog-new-host-${theme}-800x600`);
      await page.keyboard.press('Escape');
      await page.locator('#hostDetail .menu-btn').click();
      await page.locator('#hostDetail .menu .item', { hasText: 'Delete host' }).click();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await S.shot(page, `chromium-dialog-delete-${theme}-800x600`);
      await page.keyboard.press('Escape');
      await S.shot(page, `chromium-editor-${theme}-800x600`);
    });
  }
});

// The master passphrase asked before the first saved password: while no
// secrets file exists (and no sealed vault's passphrase decides it), what
// is typed becomes the passphrase, so it is typed twice, and two that
// differ are refused in the dialog, making nothing. Unlocking what exists
// keeps one field. The box that remembers it, in the dialog and on the
// lock gate, is there only where the app has a keychain (here a stand-in
// `security` tool on its PATH), and then it is remembered there.
test('the master passphrase: typed twice while it is chosen, once to unlock; remembered only where a keychain is at hand', async () => {
  const PASS = 'master passphrase';
  const cases = [
    // name, a secrets file, a sealed vault, a keychain, fields, button
    ['chosen, no keychain', false, false, false, 2, 'Set passphrase'],
    ['chosen, a keychain', false, false, true, 2, 'Set passphrase'],
    ['an existing secrets file', true, false, false, 1, 'Unlock'],
    ['an existing secrets file, a keychain', true, false, true, 1, 'Unlock'],
    ['a sealed vault, no keychain', false, true, false, 1, 'Unlock'],
    ['a sealed vault, a keychain', false, true, true, 1, 'Unlock'],
  ];
  for (const [name, hasSecrets, sealed, hasKeychain, fields, button] of cases) {
    const home = S.tempHome('passphrase');
    S.writeVault(home, VAULT);
    const secretsFile = path.join(S.configDir(home), 'secrets.age');
    if (hasSecrets) {
      // Made by the program itself: a password saved for db's user.
      S.writeVault(home, { ...VAULT, hosts: [VAULT.hosts[0], { ...VAULT.hosts[1], identity: 'id_db' }],
        identities: [...VAULT.identities, { id: 'id_db', username: 'root' }] });
      const maker = await S.startApp(home);
      assert.equal((await maker.call('POST', '/api/unlock', { passphrase: PASS })).status, 200, name);
      assert.equal((await maker.call('POST', '/api/hosts/db/password', { password: 'db pw' })).status, 200, name);
      await maker.stop();
    }
    if (sealed) S.sealVault(home, PASS);
    const keychain = hasKeychain ? S.fakeKeychain() : null;
    const app = await S.startApp(home, { env: keychain ? keychain.env : {} });
    await withPage({}, async page => {
      const calls = S.recordCalls(page);
      await S.boot(page, app);
      if (sealed) {
        await page.locator('#lockGate').waitFor();
        assert.equal(await page.locator('#gateRemember').isVisible(), hasKeychain, `${name}: the gate's box`);
        await page.fill('#gatePass', PASS);
        await page.click('#gateBtn');
        await page.locator('#lockGate').waitFor({ state: 'hidden' });
      }
      const password = S.fieldControl(page.locator('#hostDetail'), 'Password');
      await password.fill('web pw');
      await password.press('Tab');
      await page.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
      const dialog = page.locator('.modal');
      const inputs = dialog.locator('input[type=password]');
      assert.equal(await inputs.count(), fields, `${name}: fields`);
      assert.deepEqual(await dialog.locator('.actions button').allTextContents(), ['Cancel', button], name);
      assert.equal(await dialog.locator('input[type=checkbox]').count(), hasKeychain ? 1 : 0, `${name}: the box`);
      assert.equal((await dialog.textContent()).includes('Remember it in the macOS Keychain'), hasKeychain, name);
      await S.shot(page, `chromium-passphrase-${fields}-${hasKeychain ? 'keychain' : 'none'}`);
      calls.length = 0;
      if (fields === 2) {
        // Two that differ: refused in the dialog, nothing sent or made.
        await inputs.nth(0).fill(PASS);
        await inputs.nth(1).fill(PASS + ' ');
        await inputs.nth(1).press('Enter');
        assert.equal(await dialog.locator('.err').textContent(), 'The two passphrases differ. Type the same one twice.', name);
        await S.sleep(200);
        assert.deepEqual(calls, [], name);
        assert.equal(fs.existsSync(secretsFile), false, name);
        await inputs.nth(1).fill(PASS);
      } else {
        await inputs.nth(0).fill(PASS);
      }
      await dialog.locator('button', { hasText: button }).click();
      await S.notice(page, 'Password stored, encrypted');
      assert.deepEqual(calls.map(c => [c.path, c.body]), [
        ['/api/unlock', { passphrase: PASS, remember: hasKeychain }],
        ['/api/hosts/web/password', { password: 'web pw' }],
      ], name);
      assert.equal(fs.existsSync(secretsFile), true, name);
      if (keychain) assert.equal(keychain.item('master-passphrase'), PASS, name);
    });
    await app.stop();
  }
});
