// The hosts view in headless Chromium against the real program: the New host
// dialog, the host editor and what it saves, groups, the host menu, the
// command bar and the icon colours.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { XSS, withPage } = S;

const vaultText = app => fs.readFileSync(S.vaultFile(app.home), 'utf8');
const editor = page => page.locator('#hostDetail');
const fieldOf = (page, label) => S.fieldControl(editor(page), label);
const cardNames = page => page.locator('#hostList .card .name').allTextContents();

// Changes a field as a user does: new text, then the focus moves on.
async function edit(page, label, value) {
  await fieldOf(page, label).fill(value);
  await fieldOf(page, label).press('Tab');
}

// A change that the server takes: done once the editor is drawn afresh
// from the answer and shows "saved".
async function saved(page, change) {
  await page.evaluate(() => { window.__body = document.querySelector('#hostDetail .body'); });
  await change();
  await page.waitForFunction(() => !window.__body.isConnected && document.querySelector('#hostDetail .saved')?.hidden === false);
}

async function menuItem(page, text) {
  await editor(page).locator('.menu-btn').click();
  await editor(page).locator('.menu .item', { hasText: text }).click();
}

const WEB = {
  groups: [{ id: 'ops', name: 'Ops' }],
  hosts: [
    { id: 'web', address: 'web.example.com', label: 'web-1', tags: ['prod', 'eu'], group: 'ops', identity: 'id_web', jump: 'db', startup_snippet: 'df' },
    { id: 'db', address: 'db.example.com' },
  ],
  identities: [{ id: 'id_web', username: 'deploy', key_path: '/Users/ada/.ssh/id_ed25519' }],
  snippets: [{ id: 'df', name: 'Disk', command: 'df -h' }],
};

test('New host (meta+n) adds a host; an editor change sends what changed and shows "saved"', async () => {
  const app = await S.plainApp('host-editor', WEB);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);

    await page.keyboard.press('Control+n');
    await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
    await page.locator('.modal').getByLabel('Address').fill('cache.example.com');
    await page.locator('.modal').getByLabel('Label').fill('cache');
    await page.click('.modal button:text-is("Add host")');
    await S.notice(page, 'Host added');
    assert.deepEqual(await cardNames(page), ['web-1', 'db.example.com', 'cache']);
    // The host added is selected, for the rest to be filled in.
    assert.equal(await page.locator('#hostList .card.selected .name').textContent(), 'cache');
    assert.equal(await editor(page).locator('.field.address input').inputValue(), 'cache.example.com');
    await page.locator('#hostList .card[data-host="web"]').click();
    calls.length = 0;

    // The editor shows the host's every field; the key path through tilde.
    assert.equal(await page.locator('#hostList .card.selected .name').textContent(), 'web-1');
    assert.equal(await editor(page).locator('.head .sub').textContent(), 'websaved');
    assert.equal(await editor(page).locator('.saved').isVisible(), false);
    assert.equal(await editor(page).locator('.field.address input').inputValue(), 'web.example.com');
    assert.equal(await fieldOf(page, 'SSH key file').inputValue(), '~/.ssh/id_ed25519');
    assert.equal(await fieldOf(page, 'Parent group').inputValue(), 'ops');
    assert.equal(await fieldOf(page, 'Tags').inputValue(), 'prod, eu');
    assert.equal(await editor(page).locator('.port-line input').inputValue(), '22');
    assert.equal(await fieldOf(page, 'Password').inputValue(), '');
    await S.shot(page, 'chromium-host-editor');

    // One change sends the member changed alone; the key path stays as
    // stored, not as the page shortened it, and the hidden jump and startup
    // fields keep their values.
    await saved(page, () => edit(page, 'Label', 'web-2'));
    assert.deepEqual(calls, [{ method: 'PUT', path: '/api/hosts/web', query: '', body: { label: 'web-2' } }]);
    assert.equal(await page.locator('#hostList .card.selected .name').textContent(), 'web-2');
    assert.match(vaultText(app), /key_path: \/Users\/ada\/\.ssh\/id_ed25519\n/);
    assert.match(vaultText(app), /jump: db\n {6}startup_snippet: df\n/);
    await page.waitForFunction(() => document.querySelector('#hostDetail .saved').hidden, null, { timeout: 3000 });

    // Fields read trimmed; a port that is 0 is 22; the jump and startup
    // lists, once shown, are what is sent.
    await page.click('#hostDetail .link.more');
    assert.equal(await editor(page).locator('.link.more').textContent(), 'Show less');
    assert.deepEqual(await fieldOf(page, 'Jump host').locator('option').allTextContents(), ['—', 'db.example.com', 'cache']);
    await saved(page, () => fieldOf(page, 'Startup snippet').selectOption(''));
    // (A port of 0 where 22 is saved would change nothing and send nothing.)
    for (const port of ['2222', '0']) {
      await saved(page, async () => {
        await editor(page).locator('.port-line input').fill(port);
        await editor(page).locator('.port-line input').press('Tab');
      });
    }
    await saved(page, () => edit(page, 'Tags', '  a, b  '));
    await saved(page, () => edit(page, 'SSH key file', ' ~/.ssh/other '));
    assert.deepEqual(calls.slice(1).map(c => c.body), [
      { startup: '' },
      { port: 2222 },
      { port: 22 },
      { tags: 'a, b' },
      { key_path: '~/.ssh/other' },
    ]);
    assert.equal(await fieldOf(page, 'SSH key file').inputValue(), '~/.ssh/other');

    // An empty address is refused by the page.
    calls.length = 0;
    await editor(page).locator('.field.address input').fill('  ');
    await editor(page).locator('.field.address input').press('Tab');
    await S.notice(page, 'A host needs an address.', { bad: true });
    assert.deepEqual(calls, []);
  });
});

test('groups: "＋ New group…" cancelled saves nothing, and a new one is chosen and saved', async () => {
  const app = await S.plainApp('host-groups', WEB);
  await withPage({ allow: [{ path: '/api/groups', status: 409 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const before = vaultText(app);
    const group = () => fieldOf(page, 'Parent group');
    assert.deepEqual(await group().locator('option').allTextContents(), ['—', 'Ops', '＋ New group…']);

    // Cancelled, closed with Escape, closed on the scrim: nothing is sent
    // and the list shows the host's group.
    for (const close of ['Cancel', 'Escape', 'scrim']) {
      await group().selectOption('__new');
      await page.locator('.modal h2', { hasText: 'New group' }).waitFor();
      assert.equal(await page.locator('.modal .hint').textContent(), 'Hosts in a group inherit its user, key and jump host.');
      if (close === 'Cancel') await page.click('.modal button:text-is("Cancel")');
      else if (close === 'Escape') await page.keyboard.press('Escape');
      else await page.mouse.click(5, 400);
      assert.equal(await page.locator('#modalRoot > *').count(), 0);
      assert.equal(await group().inputValue(), 'ops', close);
    }
    assert.deepEqual(calls, []);
    assert.equal(vaultText(app), before);
    // A later change sends no group, and the host keeps its own.
    await saved(page, () => edit(page, 'Label', 'web-1b'));
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]), [['PUT', '/api/hosts/web', { label: 'web-1b' }]]);
    assert.match(vaultText(app), /group: ops\n/);

    const typeName = async name => {
      await group().selectOption('__new');
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await page.keyboard.type(name);
      await page.keyboard.press('Enter');
    };
    await saved(page, () => typeName('  Web Servers '));
    assert.deepEqual(calls.slice(1).map(c => [c.method, c.path, c.body]), [
      ['POST', '/api/groups', { name: 'Web Servers' }],
      ['PUT', '/api/hosts/web', { group: 'web-servers' }],
    ]);
    assert.equal(await group().inputValue(), 'web-servers');
    assert.equal(await group().locator('option:checked').textContent(), 'Web Servers');

    // A refused group is a bad notice and the list is drawn again.
    await typeName('web servers');
    await S.notice(page, 'A group called web-servers already exists.', { bad: true });
    assert.equal(await group().inputValue(), 'web-servers');
  });
});

test('references that name nothing show "(missing)" and stay as they are', async () => {
  const app = await S.plainApp('host-missing', {
    hosts: [
      { id: 'lone', address: 'lone.example', jump: 'nowhere', startup_snippet: 'nothing' },
      { id: 'lost', address: 'lost.example', group: 'gone' },
      { id: 'evil', address: 'evil.example', label: XSS },
    ],
  });
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.click('#hostDetail .link.more');
    for (const [label, want] of [['Jump host', 'nowhere'], ['Startup snippet', 'nothing']]) {
      assert.equal(await fieldOf(page, label).inputValue(), want, label);
      assert.equal(await fieldOf(page, label).locator('option:checked').textContent(), want + ' (missing)', label);
    }
    assert.deepEqual(await fieldOf(page, 'Jump host').locator('option').allTextContents(), ['—', 'lost.example', XSS, 'nowhere (missing)']);
    assert.equal(await fieldOf(page, 'Parent group').inputValue(), '');
    await saved(page, () => edit(page, 'Label', 'lone'));
    assert.deepEqual(calls.map(c => c.body), [{ label: 'lone' }]);
    assert.match(vaultText(app), /label: lone\n {6}jump: nowhere\n {6}startup_snippet: nothing\n/);

    // A group that is gone: the host does not resolve, and says why.
    await page.locator('#hostList .card', { hasText: 'lost.example' }).click();
    assert.equal(await fieldOf(page, 'Parent group').locator('option:checked').textContent(), 'gone (missing)');
    assert.match(await editor(page).locator('.problem').textContent(), /gone/);
    await S.shot(page, 'chromium-host-missing');
    assert.equal(await page.evaluate(() => window.__x), undefined);
  });
});

test('the password field: the passphrase first, then stored and removed; the placeholder is never sent', async () => {
  const app = await S.plainApp('host-password', { hosts: [{ id: 'web', address: 'web.example', identity: 'id_web' }],
    identities: [{ id: 'id_web', username: 'deploy' }] });
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const pw = () => fieldOf(page, 'Password');
    assert.equal(await pw().getAttribute('type'), 'text');

    // No password anywhere yet: the master passphrase is asked first.
    await edit(page, 'Password', 'first try');
    await page.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
    await page.click('.modal button:text-is("Cancel")');
    assert.equal(await pw().inputValue(), '');
    assert.deepEqual(calls, []);

    // No secrets file yet: the passphrase is being chosen, so it is typed
    // twice, and two that differ are refused in the dialog: nothing is
    // sent and no secrets file is made. No keychain here: no box offers to
    // remember it.
    const secrets = path.join(S.configDir(app.home), 'secrets.age');
    await edit(page, 'Password', 's3cret pw');
    const passphrases = page.locator('.modal input[type=password]');
    assert.equal(await passphrases.count(), 2);
    assert.equal(await page.locator('.modal input[type=checkbox]').count(), 0);
    assert.equal(await page.locator('.modal').textContent().then(t => t.includes('Keychain')), false);
    await passphrases.nth(0).fill('master passphrase');
    await passphrases.nth(1).fill('master passphrasE');
    await page.click('.modal button:text-is("Set passphrase")');
    assert.equal(await page.locator('.modal .err').textContent(), 'The two passphrases differ. Type the same one twice.');
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelectorAll('.modal input')[1]), true);
    await S.sleep(200);
    assert.deepEqual(calls, []);
    assert.equal(fs.existsSync(secrets), false);
    await passphrases.nth(1).fill('master passphrase');
    await page.click('.modal button:text-is("Set passphrase")');
    await S.notice(page, 'Password stored, encrypted');
    assert.deepEqual(calls.map(c => [c.path, c.body]), [
      ['/api/unlock', { passphrase: 'master passphrase', remember: false }],
      ['/api/hosts/web/password', { password: 's3cret pw' }],
    ]);
    assert.equal(fs.existsSync(secrets), true);
    assert.equal(await pw().inputValue(), '••••••••••••');
    assert.equal(await pw().getAttribute('type'), 'password');
    assert.equal(await page.locator('#hostList .card .pill').last().textContent(), 'password');
    assert.doesNotMatch(vaultText(app), /s3cret/);

    // The eye shows the text and swaps its icon.
    await editor(page).locator('.eye').click();
    assert.equal(await pw().getAttribute('type'), 'text');
    assert.equal(await editor(page).locator('.eye').getAttribute('title'), 'Hide');

    // Typing after the bullets sends nothing; clearing removes it.
    calls.length = 0;
    await edit(page, 'Password', '••••••••••••more');
    await S.sleep(200);
    assert.deepEqual(calls, []);
    await edit(page, 'Password', '');
    await S.notice(page, 'Password removed');
    assert.deepEqual(calls.map(c => [c.path, c.body]), [['/api/hosts/web/password', { password: '' }]]);
  });
});

test('the passphrase question closed without an answer: the field shows what it showed and nothing is sent; after a failed unlock, leaving the field asks again', async () => {
  const app = await S.plainApp('host-password-unanswered', { hosts: [{ id: 'web', address: 'web.example', label: 'web', identity: 'id_web' }],
    identities: [{ id: 'id_web', username: 'deploy' }] });
  await withPage({ allow: [{ path: '/api/unlock', status: 500 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const pw = () => fieldOf(page, 'Password');
    const focusedLabel = () => page.evaluate(() => {
      const el = document.activeElement;
      const card = el.closest('#hostList .card');
      if (card) return 'card:' + card.querySelector('.name').textContent;
      return el.closest('.field')?.querySelector('.label')?.textContent || el.tagName;
    });
    // Keys alone: a password typed, the field left with Tab, the question
    // closed as the case says; then where the focus went.
    const cases = [
      ['Escape', () => page.keyboard.press('Escape'), 'Password'],
      ['Cancel', async () => {
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Enter');
      }, 'Password'],
      ['a press on the scrim', () => page.mouse.click(5, 400), 'Password'],
      // The field went with the editor drawn again: the host list.
      ['the New host dialog in its place', async () => {
        await page.keyboard.press('Control+n');
        await page.locator('.modal h2', { hasText: 'New host' }).waitFor();
        await page.keyboard.press('Escape');
      }, 'card:web'],
    ];
    for (const [how, close, focus] of cases) {
      await pw().focus();
      await page.keyboard.type('typed ' + how);
      await page.keyboard.press('Tab');
      await page.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await close();
      assert.equal(await page.locator('#modalRoot > *').count(), 0, how);
      assert.equal(await pw().inputValue(), '', how);
      assert.equal(await pw().getAttribute('type'), 'text', how);
      assert.equal(await focusedLabel(), focus, how);
    }
    assert.deepEqual(calls, []);

    // Answered, and the unlock fails: the password stays in its field and
    // leaving the field again asks again; answered then, it is stored.
    let unlockFails = true;
    await page.route('**/api/unlock', route => (unlockFails
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"save secrets: disk full"}' })
      : route.continue()));
    // No secrets file yet: the passphrase is typed twice, Enter going on
    // from the first field to the second.
    const answer = async () => {
      await page.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
      await page.waitForFunction(() => document.activeElement.closest('.modal') !== null);
      await page.keyboard.type('master passphrase');
      await page.keyboard.press('Enter');
      await page.keyboard.type('master passphrase');
      await page.keyboard.press('Enter');
    };
    await pw().focus();
    await page.keyboard.type('s3cret pw');
    await page.keyboard.press('Tab');
    await answer();
    await S.notice(page, 'save secrets: disk full', { bad: true });
    assert.equal(await pw().inputValue(), 's3cret pw');
    unlockFails = false;
    await pw().focus();
    await page.keyboard.press('Tab');
    await answer();
    await S.notice(page, 'Password stored, encrypted');
    assert.deepEqual(calls.map(c => [c.path, c.body]), [
      ['/api/unlock', { passphrase: 'master passphrase', remember: false }],
      ['/api/unlock', { passphrase: 'master passphrase', remember: false }],
      ['/api/hosts/web/password', { password: 's3cret pw' }],
    ]);
    assert.equal(await pw().inputValue(), '••••••••••••');
  });
});

test('the host menu: Duplicate without a label, Copy ssh command, Escape on the delete question, Delete', async () => {
  const app = await S.plainApp('host-menu', {
    hosts: [
      { id: 'bare', address: '10.1.2.3', endpoints: [{ type: 'ssh', port: 2222 }], identity: 'id_bare', tags: ['a', 'b'] },
      { id: 'odd', address: 'my host;touch /tmp/x', identity: 'id_odd' },
      { id: 'dash', address: 'h.example', identity: 'id_dash', endpoints: [{ type: 'ssh', port: 2200 }] },
      { id: 'plain', address: 'plain.example', label: 'plain' },
    ],
    identities: [{ id: 'id_bare', username: 'ops', key_path: '~/.ssh/id_ops' }, { id: 'id_odd', username: "o'brien" },
      { id: 'id_dash', username: '-oProxyCommand=touch /tmp/x' }],
  });
  await withPage({}, async page => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    const calls = S.recordCalls(page);
    await S.boot(page, app);

    // The menu opens in the editor and closes on a press outside it.
    await editor(page).locator('.menu-btn').click();
    assert.deepEqual(await editor(page).locator('.menu .item').allTextContents(),
      ['Connect', 'Connect with Mosh', 'Duplicate', 'Copy ssh command', 'Delete host']);
    await S.shot(page, 'chromium-host-menu');
    await page.mouse.click(400, 600);
    assert.equal(await editor(page).locator('.menu').count(), 0);

    await menuItem(page, 'Duplicate');
    await S.notice(page, 'Duplicated');
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]), [['POST', '/api/hosts', {
      address: '10.1.2.3', label: '10.1.2.3 copy', user: 'ops', port: 2222, key_path: '~/.ssh/id_ops', group: '', tags: 'a, b', jump: '' }]]);
    assert.deepEqual(await cardNames(page), ['10.1.2.3', 'my host;touch /tmp/x', 'h.example', 'plain', '10.1.2.3 copy']);
    assert.equal(await page.locator('#hostList .card').last().locator('.sub').textContent(), 'ssh, ops, :2222');

    // The copied command: the exact text for ordinary hosts; words that the
    // shell would read otherwise are quoted, and it hands ssh back exactly
    // the user and address.
    const copied = {};
    for (const [i, name] of [[0, 'bare'], [1, 'odd'], [2, 'dash'], [3, 'plain']]) {
      await page.locator('#hostList .card').nth(i).click();
      await menuItem(page, 'Copy ssh command');
      await page.locator('#toast.show', { hasText: 'Copied: ' }).waitFor();
      copied[name] = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(await page.locator('#toast').textContent(), 'Copied: ' + copied[name]);
      await page.evaluate(() => document.querySelector('#toast').classList.remove('show'));
    }
    assert.deepEqual(copied, {
      bare: 'ssh ops@10.1.2.3 -p 2222',
      odd: "ssh 'o'\\''brien'@'my host;touch /tmp/x'",
      dash: "ssh -p 2200 -- '-oProxyCommand=touch /tmp/x'@h.example",
      plain: 'ssh plain.example',
    });
    const words = text => execFileSync('sh', ['-c', text.replace(/^ssh/, "printf '%s\\n'")]).toString().split('\n').slice(0, -1);
    assert.deepEqual(words(copied.odd), ["o'brien@my host;touch /tmp/x"]);
    assert.deepEqual(words(copied.dash), ['-p', '2200', '--', '-oProxyCommand=touch /tmp/x@h.example']);

    // A clipboard that refuses: the notice shows the text alone.
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
    await menuItem(page, 'Copy ssh command');
    await S.notice(page, 'ssh plain.example');

    // mosh missing: its hint, or the fixed sentence.
    await page.evaluate(() => { mosh = { available: false, hint: '' }; });
    await menuItem(page, 'Connect with Mosh');
    await S.notice(page, 'mosh is not installed.', { bad: true });
    await page.evaluate(() => { mosh = { available: false, hint: 'Install mosh with your package manager.' }; });
    await menuItem(page, 'Connect with Mosh');
    await S.notice(page, 'Install mosh with your package manager.', { bad: true });
    assert.equal(await page.locator('#tabs .tab').count(), 0);

    // Escape on the delete question deletes nothing; "Delete" does.
    calls.length = 0;
    await menuItem(page, 'Delete host');
    await page.locator('.modal h2', { hasText: 'Delete plain?' }).waitFor();
    assert.equal(await page.locator('.modal .hint').textContent(), 'The host is removed from your vault. Keys and known_hosts are untouched.');
    await page.keyboard.press('Escape');
    await S.sleep(200);
    assert.deepEqual(calls, []);
    assert.match(vaultText(app), /- id: plain\n/);
    await menuItem(page, 'Delete host');
    await page.click('.modal button:text-is("Delete")');
    await S.notice(page, 'Deleted');
    assert.deepEqual(calls.map(c => [c.method, c.path]), [['DELETE', '/api/hosts/plain']]);
    assert.doesNotMatch(vaultText(app), /- id: plain\n/);
    assert.equal((await cardNames(page)).includes('plain'), false);
  });
});

test('the command bar: parseSSH, "Nothing matches", and ssh user@host:port adds the host and opens an SSH tab to it', async t => {
  const sshd = await S.startSshd();
  const app0 = await S.plainApp('cmdbar-parse', { hosts: [{ id: 'other', address: 'other.example' }] });
  await withPage({}, async page => {
    await S.boot(page, app0);
    const cases = [
      ['ssh bob@box.example:2222', { user: 'bob', address: 'box.example', port: 2222 }],
      ['ssh bob@box', { user: 'bob', address: 'box', port: 22 }],
      ['  bob@box  ', { user: 'bob', address: 'box', port: 22 }],
      ['box', undefined],
      ['ssh box', undefined],
      ['box.example:0', { user: '', address: 'box.example', port: 22 }],
      ['ssh\t  db.lan', { user: '', address: 'db.lan', port: 22 }],
      ['sshdb.lan', { user: '', address: 'sshdb.lan', port: 22 }],
      ['SSH bob@box', undefined],
      ['ssh', undefined],
      ['ssh bob@', undefined],
      ['@box.example', undefined],
      ['a@b@c.example', undefined],
      ['ssh b:o@box.x:99999', { user: 'b:o', address: 'box.x', port: 99999 }],
      ['ssh bob@box.example:22x', undefined],
      ['ssh bob@box example', undefined],
      ['ssh -p 22 box.example', undefined],
    ];
    for (const [text, want] of cases) assert.deepEqual(await page.evaluate(x => parseSSH(x), text), want, JSON.stringify(text));

    // Typing filters and lights Connect; text that matches nothing and is
    // no destination is refused.
    await page.fill('#cmd', 'zzz');
    assert.equal(await page.locator('#hostList').textContent(), 'Nothing matches “zzz”.');
    assert.equal(await page.locator('#cmdGo.lit').count(), 0);
    await page.press('#cmd', 'Enter');
    await S.notice(page, 'Nothing matches. Type a host name, or ssh user@hostname.', { bad: true });
    await page.fill('#cmd', 'oth');
    assert.equal(await page.locator('#cmdGo.lit').count(), 1);
    assert.deepEqual(await cardNames(page), ['other.example']);
  });

  const home = S.tempHome('cmdbar-ssh');
  S.writeVault(home, { hosts: [{ id: 'other', address: 'other.example' }] });
  // The new host has a user and no key: the agent signs in.
  const sock = path.join(S.tempDir('agent'), 'agent.sock');
  const agent = spawn('ssh-agent', ['-D', '-a', sock], { stdio: 'ignore' });
  S.onExit(() => agent.kill('SIGKILL'));
  after(() => agent.kill());
  for (let i = 0; i < 100 && !fs.existsSync(sock); i++) await S.sleep(20);
  execFileSync('ssh-add', [sshd.key], { env: { ...process.env, SSH_AUTH_SOCK: sock }, stdio: 'ignore' });
  const app = await S.startApp(home, { env: { SSH_AUTH_SOCK: sock } });
  await S.requireRoutes(app, 'GET /api/terminal/{id}');
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    const sockets = [];
    page.on('websocket', ws => sockets.push(new URL(ws.url()).pathname));
    await S.boot(page, app);
    await page.fill('#cmd', `ssh ${sshd.user}@127.0.0.1:${sshd.port}`);
    assert.equal(await page.locator('#cmdGo.lit').count(), 1);
    await page.press('#cmd', 'Enter');
    await page.locator('.conn-card button:text-is("Trust and connect")').click();
    await page.locator('.conn-card').waitFor({ state: 'detached' });
    assert.deepEqual(calls.filter(c => c.path === '/api/hosts'),
      [{ method: 'POST', path: '/api/hosts', query: '', body: { address: '127.0.0.1', user: sshd.user, port: sshd.port } }]);
    assert.deepEqual(sockets, ['/api/terminal/127.0.0.1']);
    assert.equal(await page.locator('#tabs .tab .label').textContent(), '127.0.0.1');
    await page.keyboard.type('echo made-$((6*7))');
    await page.keyboard.press('Enter');
    await page.waitForFunction(id => {
      const b = terms.get(id).term.buffer.active;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true) === 'made-42') return true;
      return false;
    }, await page.evaluate(() => activeTabId), { timeout: 20000 });
    // The bar and the filter are empty again, the new host is listed.
    await page.keyboard.press('Meta+k');
    assert.equal(await page.inputValue('#cmd'), '');
    assert.deepEqual(await cardNames(page), ['other.example', '127.0.0.1']);
    assert.equal(await page.locator('#hostList .card').last().locator('.sub').textContent(), `ssh, ${sshd.user}, :${sshd.port}`);

    // With an empty bar, Enter connects the selected host.
    await page.locator('#hostList .card').last().click();
    sockets.length = 0;
    await page.focus('#cmd');
    await page.press('#cmd', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#tabs .tab').length === 2);
    for (let i = 0; i < 50 && sockets.length === 0; i++) await S.sleep(20);
    assert.deepEqual(sockets, ['/api/terminal/127.0.0.1']);
  });
});

test('Import adds the hosts of ~/.ssh/config once', async () => {
  const home = S.tempHome('import');
  S.writeVault(home, {});
  fs.writeFileSync(path.join(home, '.ssh', 'config'), 'Host build\n  HostName build.example\n  User ci\n  Port 2022\n');
  const app = await S.startApp(home);
  await withPage({}, async page => {
    await S.boot(page, app);
    assert.equal(await page.locator('#hostList .empty').textContent(),
      'No hosts yetAdd one with “New host”, or import what is already in ~/.ssh/config.');
    assert.equal(await editor(page).textContent(), '');
    await page.click('#importBtn');
    await S.notice(page, 'Imported 1 host(s) from ~/.ssh/config');
    assert.deepEqual(await cardNames(page), ['build.example']);
    assert.equal(await page.locator('#hostList .card .sub').textContent(), 'ssh, ci, :2022');
    await page.click('#importBtn');
    await S.notice(page, 'Nothing new in ~/.ssh/config');
    assert.deepEqual(await cardNames(page), ['build.example']);
  });
});

// An alias that no host ID can hold is not imported; the notice says which
// and why.
test('Import names the aliases it leaves out, with the reason', async () => {
  const home = S.tempHome('import-dots');
  S.writeVault(home, {});
  fs.writeFileSync(path.join(home, '.ssh', 'config'), 'Host . ..\n  User dots\nHost build\n  User ci\n');
  const app = await S.startApp(home);
  await withPage({}, async page => {
    await S.boot(page, app);
    const why = ' Skipped “.”: A host ID cannot be "." or "..". Skipped “..”: A host ID cannot be "." or "..".';
    await page.click('#importBtn');
    await S.notice(page, 'Imported 1 host(s) from ~/.ssh/config.' + why, { bad: true });
    assert.deepEqual(await cardNames(page), ['build']);
    await page.click('#importBtn');
    await S.notice(page, 'Nothing new in ~/.ssh/config.' + why, { bad: true });
    assert.deepEqual(await cardNames(page), ['build']);
  });
});

test('icon colours: the patterns in their order, then the palette', async () => {
  const app = await S.plainApp('colours');
  await withPage({}, async page => {
    await S.boot(page, app);
    const cases = [
      [{ label: 'web', address: 'web', id: 'web' }, '#4a9eff'],
      [{ label: 'db-search', address: 'x', id: 'x' }, '#1793d1'],
      [{ label: 'Archive' }, '#1793d1'],
      [{ label: 'recent-backups', address: 'x' }, '#ee0000'],
      [{ label: 'box', tags: ['Ubuntu', 'prod'] }, '#e95420'],
      [{ label: 'ubuntu on aws' }, '#e95420'],
      [{ address: 'red hat.example' }, '#ee0000'],
      [{ address: 'redhat.example' }, '#ee0000'],
      [{ id: 'gitlab-runner' }, '#fc6d26'],
    ];
    for (const [host, want] of cases) assert.equal(await page.evaluate(x => hostColour(x), host), want, JSON.stringify(host));
  });
});

// The vault text split around one host's record, change stamps left out:
// [what comes before it, the record, what follows it].
function aroundHost(text, id) {
  text = text.replace(/^ *updated_at: .*\n/gm, '');
  const start = text.indexOf(`\n    - id: ${id}\n`) + 1;
  assert.ok(start > 0, `host ${id} in the vault`);
  const next = /\n(?: {4}- |\S)/.exec(text.slice(start + 1));
  const end = next ? start + 1 + next.index + 1 : text.length;
  return [text.slice(0, start), text.slice(start, end), text.slice(end)];
}

// One change in the editor: the vault file then differs from what it was
// exactly in the host's record (and, when given, in what follows it).
async function changesOnly(page, app, id, change, record, follows) {
  const [head, , tail] = aroundHost(vaultText(app), id);
  await saved(page, change);
  const [headAfter, recordAfter, tailAfter] = aroundHost(vaultText(app), id);
  assert.equal(headAfter, head, `before ${id}`);
  assert.equal(recordAfter, record, `record of ${id}`);
  assert.equal(tailAfter, follows === undefined ? tail : follows(tail), `after ${id}`);
}

const INHERIT = {
  groups: [{ id: 'ops', name: 'Ops', identity: 'ops', jump: 'bastion' }, { id: 'loop', name: 'Loop', parent: 'loop' }],
  hosts: [
    { id: 'bastion', address: 'b.example', label: 'bastion' },
    { id: 'inh', address: 'inh.example', label: 'inh', group: 'ops' },
    { id: 'lost', address: 'l.example', label: 'lost', group: 'gone', jump: 'bastion', endpoints: [{ type: 'ssh', port: 2222 }] },
    { id: 'looped', address: 'lp.example', label: 'looped', group: 'loop', identity: 'ops', endpoints: [{ type: 'ssh', port: 2022 }] },
    { id: 'second', address: 's.example', label: 'second', group: 'ops' },
  ],
  identities: [{ id: 'ops', username: 'deploy', key_path: '~/.ssh/ops_key' }],
};

test('an edit changes in the vault only what the user changed; inherited and unresolved fields keep their stored form', async () => {
  const app = await S.plainApp('host-inherit', INHERIT);
  // The program writes the vault in its own form once, so that each step
  // below shows as a difference of text.
  assert.equal((await app.call('POST', '/api/groups', { name: 'spare' })).status, 200);
  await withPage({}, async page => {
    await S.boot(page, app);
    const pick = name => page.locator('#hostList .card', { hasText: name }).click();

    // Tags alone on a host that inherits its user, key and jump host: no
    // identity of its own, no jump host, no port is pinned on it.
    await pick('inh');
    assert.equal(await fieldOf(page, 'Username').inputValue(), 'deploy');
    await changesOnly(page, app, 'inh', () => edit(page, 'Tags', 'web'),
      '    - id: inh\n      address: inh.example\n      label: inh\n      group: ops\n      tags:\n        - web\n');
    assert.equal(await page.locator('#hostList .card.selected .sub').textContent(), 'ssh, deploy');

    // Hosts whose group chain fails show the port and jump host they store
    // themselves; their label alone keeps them, also with the jump list
    // shown.
    await pick('lost');
    assert.equal(await editor(page).locator('.port-line input').inputValue(), '2222');
    await page.click('#hostDetail .link.more');
    assert.equal(await fieldOf(page, 'Jump host').inputValue(), 'bastion');
    await changesOnly(page, app, 'lost', () => edit(page, 'Label', 'lost-2'),
      '    - id: lost\n      address: l.example\n      label: lost-2\n      group: gone\n      endpoints:\n        - type: ssh\n' +
      '          port: 2222\n      jump: bastion\n');
    await pick('looped');
    await changesOnly(page, app, 'looped', () => edit(page, 'Label', 'looped-2'),
      '    - id: looped\n      address: lp.example\n      label: looped-2\n      group: loop\n      endpoints:\n' +
      '        - type: ssh\n          port: 2022\n      identity: ops\n');

    // What the user really changes is stored as given: a port on the
    // broken host, a user (with the key the host showed) and a jump host on
    // the inheriting one.
    await pick('lost-2');
    await changesOnly(page, app, 'lost', async () => {
      await editor(page).locator('.port-line input').fill('2200');
      await editor(page).locator('.port-line input').press('Tab');
    }, '    - id: lost\n      address: l.example\n      label: lost-2\n      group: gone\n      endpoints:\n        - type: ssh\n' +
      '          port: 2200\n      jump: bastion\n');
    await pick('inh');
    await changesOnly(page, app, 'inh', () => fieldOf(page, 'Jump host').selectOption('looped'),
      '    - id: inh\n      address: inh.example\n      label: inh\n      group: ops\n      tags:\n        - web\n      jump: looped\n');
    await changesOnly(page, app, 'inh', () => edit(page, 'Username', 'alice'),
      '    - id: inh\n      address: inh.example\n      label: inh\n      group: ops\n      tags:\n        - web\n' +
      '      identity: id_inh\n      jump: looped\n',
      tail => tail + '    - id: id_inh\n      username: alice\n      key_path: ~/.ssh/ops_key\n');

    // A change made while a save is on its way goes out after its answer,
    // against the state that brought: a host taken out of its group and
    // relabelled at once gets no user or jump host of the group it left.
    await pick('second');
    const calls = S.recordCalls(page);
    const release = await holdAnswers(page, '**/api/hosts/second');
    await fieldOf(page, 'Parent group').selectOption('');
    await edit(page, 'Label', 'second-2');
    await S.sleep(200);
    assert.equal(calls.length, 1);
    release();
    for (let i = 0; i < 250 && calls.length < 2; i++) await S.sleep(20);
    await saved(page, release);
    assert.deepEqual(calls.map(c => c.body), [{ group: '' }, { label: 'second-2' }]);
    assert.equal(aroundHost(vaultText(app), 'second')[1], '    - id: second\n      address: s.example\n      label: second-2\n');
  });
});

// Holds the answers to the page's PUTs (the server has done the work) until
// release() lets the next one through, in the order they came. A test may
// end with answers still held.
async function holdAnswers(page, pattern) {
  let arrived = 0;
  let released = 0;
  const waiting = new Map();
  await page.route(pattern, async route => {
    if (route.request().method() !== 'PUT') return route.continue();
    try {
      const res = await route.fetch();
      const n = arrived++;
      if (n >= released) await new Promise(r => waiting.set(n, r));
      await route.fulfill({ response: res });
    } catch (e) {
      // An answer still held when the test ends goes with its page.
      if (!page.isClosed() && !/has been disposed|has been closed/.test(String(e))) throw e;
    }
  });
  return () => {
    const n = released++;
    if (waiting.has(n)) waiting.get(n)();
  };
}

test('a save keeps the field the user went on to, its text and caret; nothing is sent when nothing changed', async () => {
  const app = await S.plainApp('host-focus', WEB);
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const release = await holdAnswers(page, '**/api/hosts/web');
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      const label = el.closest('.field')?.querySelector('.label')?.textContent;
      let caret = null;
      try { caret = el.selectionStart; } catch { /* a number field has none */ }
      return { label, value: el.value, caret, inEditor: el.closest('#hostDetail') !== null };
    });
    const redrawn = async () => {
      await page.evaluate(() => { window.__body = document.querySelector('#hostDetail .body'); });
      release();
      await page.waitForFunction(() => !window.__body.isConnected);
    };

    // Label changed, then Tab on to Tags, typing there while the save is
    // on its way, the caret moved back one place.
    await fieldOf(page, 'Label').fill('web-2');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('abc');
    await page.keyboard.press('ArrowLeft');
    await redrawn();
    assert.deepEqual(await focused(), { label: 'Tags', value: 'abc', caret: 2, inEditor: true });
    await page.keyboard.type('X');
    assert.equal(await fieldOf(page, 'Tags').inputValue(), 'abXc');
    await page.keyboard.press('Tab');
    await redrawn();
    assert.deepEqual(calls.map(c => c.body), [{ label: 'web-2' }, { tags: 'abXc' }]);
    assert.match(vaultText(app), /tags:\n {8}- abXc\n/);

    // A click into the next field and typing at once: one PUT for the
    // change, the typed text kept, the editor scrolled where it was.
    calls.length = 0;
    await fieldOf(page, 'Username').fill('root');
    await fieldOf(page, 'SSH key file').click();
    await page.keyboard.press('End');
    await page.keyboard.type('_x');
    const scrolled = () => page.evaluate(() => document.querySelector('#hostDetail .body').scrollTop);
    const scroll = await scrolled();
    assert.ok(scroll > 0, 'the key file field lies below the editor\'s first screen');
    await redrawn();
    assert.deepEqual(await focused(), { label: 'SSH key file', value: '~/.ssh/id_ed25519_x', caret: 19, inEditor: true });
    assert.equal(await scrolled(), scroll);
    await S.shot(page, 'chromium-editor-kept-800x600');
    assert.deepEqual(calls.map(c => c.body), [{ user: 'root' }]);

    // The typed key path is saved when the field is left; a field left
    // with what it held (or that with blanks around it) sends nothing.
    await page.keyboard.press('Tab');
    await redrawn();
    assert.deepEqual(calls.map(c => c.body), [{ user: 'root' }, { key_path: '~/.ssh/id_ed25519_x' }]);
    calls.length = 0;
    await fieldOf(page, 'Label').fill('web-2 ');
    await fieldOf(page, 'Label').press('Tab');
    await editor(page).locator('.port-line input').fill('022');
    await editor(page).locator('.port-line input').press('Tab');
    await S.sleep(300);
    assert.deepEqual(calls, []);

    // Text saved with Enter shows, still in focus, as the app keeps it, and
    // is not sent again when left.
    await fieldOf(page, 'Tags').fill('p,q');
    await fieldOf(page, 'Tags').press('Enter');
    await redrawn();
    assert.deepEqual(await focused(), { label: 'Tags', value: 'p, q', caret: 3, inEditor: true });
    await page.keyboard.press('Tab');
    await edit(page, 'Label', 'web-3');
    await redrawn();
    assert.deepEqual(calls.map(c => c.body), [{ tags: 'p,q' }, { label: 'web-3' }]);
  });
});

test('a change made while a save is on its way is sent for its own host, even when another host is chosen meanwhile', async () => {
  const app = await S.plainApp('host-switch', WEB);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const release = await holdAnswers(page, '**/api/hosts/web');
    await fieldOf(page, 'Label').fill('web-2');
    await fieldOf(page, 'Label').press('Tab');
    await S.until('the first save did not leave', () => calls.length === 1);
    // Typed while the first save waits for its answer; choosing "db" leaves
    // the field, and the editor shows "db" from then on.
    await fieldOf(page, 'Username').fill('root');
    await page.locator('#hostList .card[data-host="db"]').click();
    const shown = () => page.evaluate(() => editor.host.id);
    await S.until('the editor does not show db', async () => (await shown()) === 'db');
    release();
    await S.until('the change was not sent', () => calls.length === 2);
    release();
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]),
      [['PUT', '/api/hosts/web', { label: 'web-2' }], ['PUT', '/api/hosts/web', { user: 'root' }]]);
    await S.until('the vault does not hold the new user', () => /username: root/.test(vaultText(app)));
    assert.equal(await shown(), 'db');
  });
});

// The program's text of one record of the vault (a host or an identity),
// change stamps left out.
const recordOf = (app, id) => aroundHost(vaultText(app), id)[1];

// The editor's control for a field: its label, or "port".
const controlOf = (page, name) => (name === 'port' ? editor(page).locator('.port-line input') : fieldOf(page, name));

const ORPHANS = {
  groups: [{ id: 'orph', name: 'Orph', parent: 'nosuch' }],
  hosts: [
    { id: 'orphan1', address: 'o1.example', label: 'orphan1', group: 'orph', identity: 'id_orphan1', endpoints: [{ type: 'ssh', port: 2222 }] },
    { id: 'orphan2', address: 'o2.example', label: 'orphan2', group: 'orph', identity: 'shared' },
  ],
  identities: [
    { id: 'id_orphan1', username: 'alice', key_path: '~/.ssh/alice_key' },
    { id: 'shared', username: 'carol', key_path: '~/.ssh/carol_key' },
  ],
};
const ORPHAN1 = '    - id: orphan1\n      address: o1.example\n      label: orphan1\n      group: orph\n      endpoints:\n        - type: ssh\n' +
  '          port: 2222\n      identity: id_orphan1\n';
const ORPHAN2 = '    - id: orphan2\n      address: o2.example\n      label: orphan2\n      group: orph\n      identity: shared\n';
const ALICE = '    - id: id_orphan1\n      username: alice\n      key_path: ~/.ssh/alice_key\n';
const CAROL = '    - id: shared\n      username: carol\n      key_path: ~/.ssh/carol_key\n';

test('a host whose group chain is broken shows what it stores, and one change keeps every other stored value', async () => {
  const cases = [
    ['own identity: the user', 'orphan1', 'Username', 'bob', { orphan1: ORPHAN1, id_orphan1: ALICE.replace('alice\n', 'bob\n'), shared: CAROL }],
    ['own identity: the key', 'orphan1', 'SSH key file', '~/.ssh/other',
      { orphan1: ORPHAN1, id_orphan1: ALICE.replace('alice_key', 'other'), shared: CAROL }],
    ['port 22 where 2222 is stored', 'orphan1', 'port', '22', { orphan1: ORPHAN1.replace('2222', '22'), id_orphan1: ALICE, shared: CAROL }],
    ['the label', 'orphan1', 'Label', 'one', { orphan1: ORPHAN1.replace('label: orphan1', 'label: one'), id_orphan1: ALICE, shared: CAROL }],
    ['shared identity: the user', 'orphan2', 'Username', 'bob', {
      orphan2: ORPHAN2.replace('identity: shared', 'identity: id_orphan2'), shared: CAROL,
      id_orphan2: '    - id: id_orphan2\n      username: bob\n      key_path: ~/.ssh/carol_key\n',
    }],
    ['shared identity: the key', 'orphan2', 'SSH key file', '~/.ssh/mine', {
      orphan2: ORPHAN2.replace('identity: shared', 'identity: id_orphan2'), shared: CAROL,
      id_orphan2: '    - id: id_orphan2\n      username: carol\n      key_path: ~/.ssh/mine\n',
    }],
  ];
  const shows = { orphan1: { Username: 'alice', 'SSH key file': '~/.ssh/alice_key', port: '2222' },
    orphan2: { Username: 'carol', 'SSH key file': '~/.ssh/carol_key', port: '22' } };
  for (const [name, host, field, value, records] of cases) {
    const app = await S.plainApp('host-orphan', ORPHANS);
    await withPage({}, async page => {
      await S.boot(page, app);
      await page.locator(`#hostList .card[data-host="${host}"]`).click();
      for (const [f, want] of Object.entries(shows[host])) assert.equal(await controlOf(page, f).inputValue(), want, `${name}: ${f} shown`);
      await saved(page, async () => {
        await controlOf(page, field).fill(value);
        await controlOf(page, field).press('Tab');
      });
      for (const [id, want] of Object.entries(records)) assert.equal(recordOf(app, id), want, `${name}: ${id}`);
    });
    await app.stop();
  }

  // A copy of such a host takes what it stores itself.
  const app = await S.plainApp('host-orphan-copy', ORPHANS);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await menuItem(page, 'Duplicate');
    await S.notice(page, 'Duplicated');
    assert.deepEqual(calls.map(c => c.body), [{ address: 'o1.example', label: 'orphan1 copy', user: 'alice', port: 2222,
      key_path: '~/.ssh/alice_key', group: 'orph', tags: '', jump: '' }]);
  });
});

test('a host whose group chain is broken: its card, the filter and the copied ssh command take what it stores itself', async () => {
  const app = await S.plainApp('host-orphan-shown', ORPHANS);
  await withPage({}, async page => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    await S.boot(page, app);
    const sub = id => page.locator(`#hostList .card[data-host="${id}"] .sub`).textContent();
    assert.equal(await sub('orphan1'), 'ssh, alice, :2222');
    assert.equal(await sub('orphan2'), 'ssh, carol');
    for (const [text, want] of [['alice', ['orphan1']], ['CAROL', ['orphan2']]]) {
      await page.fill('#cmd', text);
      assert.deepEqual(await cardNames(page), want, text);
    }
    await page.fill('#cmd', '');
    await page.locator('#hostList .card[data-host="orphan1"]').click();
    await menuItem(page, 'Copy ssh command');
    await S.notice(page, 'Copied: ssh alice@o1.example -p 2222');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ssh alice@o1.example -p 2222');
  });
});

test('two pages: a save changes only what its page changed, and a page shows the other\'s changes once it has the focus again', async () => {
  const app = await S.plainApp('host-two-pages', {
    groups: [{ id: 'ops', name: 'Ops', identity: 'ops', jump: 'bastion' }, { id: 'dev', name: 'Dev' }],
    hosts: [{ id: 'bastion', address: 'b.example', label: 'bastion' }, { id: 'inh', address: 'inh.example', label: 'inh', group: 'ops' }],
    identities: [{ id: 'ops', username: 'deploy', key_path: '~/.ssh/ops_key' }],
  });
  await withPage({}, a => withPage({}, async b => {
    for (const page of [a, b]) {
      await S.boot(page, app);
      await page.locator('#hostList .card[data-host="inh"]').click();
    }
    const inh = () => recordOf(app, 'inh');
    const head = '    - id: inh\n      address: inh.example\n';

    // B's tags, then A's label: both stay, and A's answer shows B's tags.
    await saved(b, () => edit(b, 'Tags', 'b-tag'));
    await saved(a, () => edit(a, 'Label', 'inh-a'));
    assert.equal(inh(), head + '      label: inh-a\n      group: ops\n      tags:\n        - b-tag\n');
    assert.equal(await fieldOf(a, 'Tags').inputValue(), 'b-tag');

    // B's user, then A's label: the user stays, with the group's key.
    await saved(b, () => edit(b, 'Username', 'bob'));
    await saved(a, () => edit(a, 'Label', 'inh-a2'));
    assert.equal(inh(), head + '      label: inh-a2\n      group: ops\n      tags:\n        - b-tag\n      identity: id_inh\n');
    assert.equal(recordOf(app, 'id_inh'), '    - id: id_inh\n      username: bob\n      key_path: ~/.ssh/ops_key\n');

    // B moves the host to another group, then A (still showing the first
    // group) changes the tags: the group stays, and the jump host of the
    // group it left is not pinned on it.
    await saved(b, () => fieldOf(b, 'Parent group').selectOption('dev'));
    assert.equal(await fieldOf(a, 'Parent group').inputValue(), 'ops');
    await saved(a, () => edit(a, 'Tags', 'a-tag'));
    assert.equal(inh(), head + '      label: inh-a2\n      group: dev\n      tags:\n        - a-tag\n      identity: id_inh\n');

    // A shows what B changed once it has the focus again, sending nothing.
    const callsOfA = S.recordCalls(a);
    await saved(b, () => edit(b, 'Label', 'from-b'));
    await S.regainFocus(a);
    await a.waitForFunction(() => document.querySelector('#hostList .card.selected .name').textContent === 'from-b');
    assert.equal(await fieldOf(a, 'Label').inputValue(), 'from-b');
    assert.equal(await fieldOf(a, 'Tags').inputValue(), 'a-tag');
    assert.deepEqual(callsOfA, []);

    // Both change the tags: the later one wins and nothing else is lost. A
    // is typing when B saves; A, back in focus, keeps its text and caret
    // and shows B's label, and its tags win when it leaves the field.
    await fieldOf(a, 'Tags').fill('a-late');
    await a.keyboard.press('ArrowLeft');
    await saved(b, () => edit(b, 'Tags', 'b-late'));
    await saved(b, () => edit(b, 'Label', 'b-label'));
    await S.regainFocus(a);
    await a.waitForFunction(() => document.querySelector('#hostList .card.selected .name').textContent === 'b-label');
    assert.deepEqual(await a.evaluate(() => [document.activeElement.value, document.activeElement.selectionStart]), ['a-late', 5]);
    await saved(a, () => a.keyboard.press('Tab'));
    assert.deepEqual(callsOfA.map(c => c.body), [{ tags: 'a-late' }]);
    assert.equal(inh(), head + '      label: b-label\n      group: dev\n      tags:\n        - a-late\n      identity: id_inh\n');
    await S.shot(a, 'chromium-two-pages-a');
  }));
});

test('slow saves: the change of every host goes out, one save at a time, and the vault ends with each', async () => {
  const cases = [
    ['one host\'s change, its next change typed, another host chosen and changed', async page => {
      await edit(page, 'Label', 'web-2');
      await fieldOf(page, 'Tags').fill('a-tag');
      await page.locator('#hostList .card[data-host="db"]').click();
      await edit(page, 'Label', 'db-2');
    }, [['web', { label: 'web-2' }], ['web', { tags: 'a-tag' }], ['db', { label: 'db-2' }]],
    { web: /label: web-2\n.*tags:\n {8}- a-tag\n/s, db: /label: db-2\n/ }],
    ['away and back: a change on each host, the first host changed again with Enter', async page => {
      await edit(page, 'Label', 'web-2');
      await page.locator('#hostList .card[data-host="db"]').click();
      await edit(page, 'Username', 'root');
      await page.locator('#hostList .card[data-host="web"]').click();
      await fieldOf(page, 'Tags').fill('x');
      await fieldOf(page, 'Tags').press('Enter');
    }, [['web', { label: 'web-2' }], ['web', { tags: 'x' }], ['db', { user: 'root' }]],
    { web: /label: web-2\n.*tags:\n {8}- x\n/s, db: /identity: id_db\n/ }],
    ['one field changed twice', async page => {
      await edit(page, 'Label', 'web-2');
      await edit(page, 'Label', 'web-3');
    }, [['web', { label: 'web-2' }], ['web', { label: 'web-3' }]], { web: /label: web-3\n/ }],
    ['one field changed and changed back', async page => {
      await edit(page, 'Label', 'web-2');
      await edit(page, 'Label', 'web-1');
    }, [['web', { label: 'web-2' }], ['web', { label: 'web-1' }]], { web: /label: web-1\n/ }],
  ];
  for (const [name, steps, sent, records] of cases) {
    const app = await S.plainApp('host-slow', WEB);
    await withPage({}, async page => {
      const calls = S.recordCalls(page);
      await S.boot(page, app);
      // Every answer waits until the steps are done.
      const release = await holdAnswers(page, '**/api/hosts/*');
      await steps(page);
      assert.equal(calls.length, 1, `${name}: one save on its way at a time`);
      for (let i = 0; i < 10; i++) release();
      await S.until(`${name}: every change sent`, () => calls.length >= sent.length);
      await page.waitForFunction(() => !hostSaving && hostSaves.size === 0);
      assert.deepEqual(calls.map(c => [decodeURIComponent(c.path.split('/').pop()), c.body]), sent, name);
      for (const [id, want] of Object.entries(records)) assert.match(recordOf(app, id), want, `${name}: ${id}`);
      assert.equal(await page.locator('#hostList .pill', { hasText: 'not saved' }).count(), 0);
    });
    await app.stop();
  }
});

test('a save that did not reach the app is kept, marked "not saved" and sent again at the next leave or Enter', async () => {
  const LOST = 'The connection to the app is lost. Trying to reconnect…';
  const cases = [];
  for (const failure of ['500', 'gone']) for (const again of ['leave', 'Enter', 'another host']) cases.push([failure, again]);
  for (const [failure, again] of cases) {
    const name = `${failure}, then ${again}`;
    const app = await S.plainApp('host-unsent', WEB);
    const allow = ['web', 'db'].map(id => ({ path: '/api/hosts/' + id, status: 500 }));
    await withPage({ allow, allowConsole: [/ERR_CONNECTION_REFUSED/, /ERR_FAILED/] }, async page => {
      const calls = S.recordCalls(page);
      await S.boot(page, app);
      const before = vaultText(app);
      // Saves fail (the app cannot write the vault, or is gone altogether)
      // until failing is cleared. What the page asked at its start is
      // answered first: an answer let through later would say the app is back.
      await S.requestsSettled(page);
      let failing = true;
      await page.route('**/api/**', route => {
        const path = new URL(route.request().url()).pathname;
        if (!failing || (failure === '500' && !path.startsWith('/api/hosts/'))) return route.continue();
        if (failure === 'gone') return route.abort('connectionrefused');
        return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"save vault: no space left on device"}' });
      });
      await edit(page, 'Tags', 'kept');
      await S.notice(page, failure === '500' ? 'save vault: no space left on device' : LOST, { bad: true });
      // Unsent: the host's card and its editor say so, the field keeps the change.
      const mark = () => page.locator('#hostList .card[data-host="web"] .pill', { hasText: 'not saved' });
      await mark().waitFor();
      assert.equal(await editor(page).locator('.head .unsaved').textContent(), 'not saved');
      assert.equal(await fieldOf(page, 'Tags').inputValue(), 'kept');
      await S.shot(page, `chromium-unsent-${failure}`);
      if (again === 'another host') {
        // Another host chosen (the field left, the change tried and failing
        // again): the change stays with its host.
        await page.locator('#hostList .card[data-host="db"]').click();
        await S.until(`${name}: the editor shows db`, () => page.evaluate(() => editor.host.id === 'db'));
        await page.waitForFunction(() => !hostSaving);
        assert.equal(await mark().count(), 1, name);
      }
      assert.equal(vaultText(app), before);

      failing = false;
      if (failure === 'gone') await page.locator('#toast.show', { hasText: 'The connection to the app is back.' }).waitFor({ timeout: 10000 });
      await page.waitForFunction(() => !hostSaving);
      const sentBefore = calls.length;
      await fieldOf(page, 'Label').focus();
      await page.keyboard.press(again === 'Enter' ? 'Enter' : 'Tab');
      await S.until(`${name}: sent again`, () => /tags:\n {8}- kept\n/.test(vaultText(app)));
      await mark().waitFor({ state: 'detached' });
      assert.deepEqual(calls.slice(sentBefore).map(c => [c.path, c.body]), [['/api/hosts/web', { tags: 'kept' }]], name);
      if (again === 'another host') {
        await page.locator('#hostList .card[data-host="web"]').click();
        assert.equal(await fieldOf(page, 'Tags').inputValue(), 'kept');
      }
      assert.equal(await editor(page).locator('.head .unsaved').count(), 0);
    });
    await app.stop();
  }
});

test('the command bar opens the host that already has the typed user, address and port, and adds one only when none has', async t => {
  const { sshd, app } = await S.boxApp('cmdbar-same');
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    const sockets = [];
    page.on('websocket', ws => sockets.push(new URL(ws.url()).pathname));
    await S.boot(page, app);
    const run = async text => {
      sockets.length = 0;
      await page.keyboard.press('Meta+k');
      await page.fill('#cmd', text);
      await page.press('#cmd', 'Enter');
      await page.waitForFunction(() => document.querySelector('#cmd').value === '');
      for (let i = 0; i < 100 && sockets.length === 0; i++) await S.sleep(20);
    };

    // The same destination as "box", twice: "box" is opened, nothing added.
    for (let i = 0; i < 2; i++) {
      await run(`ssh ${sshd.user}@127.0.0.1:${sshd.port}`);
      assert.deepEqual(sockets, ['/api/terminal/box']);
    }
    assert.deepEqual(calls, []);
    assert.deepEqual(await cardNames(page), ['box']);

    // Another user: a host is added and it, not "box", is opened; the same
    // text again opens it.
    for (let i = 0; i < 2; i++) {
      await run(`ssh nobody@127.0.0.1:${sshd.port}`);
      assert.deepEqual(sockets, ['/api/terminal/127.0.0.1']);
    }
    assert.deepEqual(calls.map(c => [c.method, c.path, c.body]),
      [['POST', '/api/hosts', { address: '127.0.0.1', user: 'nobody', port: sshd.port }]]);
    assert.deepEqual(await cardNames(page), ['box', '127.0.0.1']);
    assert.equal(await page.locator('#tabs .tab').count(), 4);
  });
});

// Two hosts with one address: the first has the address as its ID, as a
// host added by its address (or a copy) has. (The vault file quotes these
// IDs.)
const SAME_ADDRESS = {
  hosts: [
    { id: '10.20.0.5', address: '10.20.0.5' },
    { id: '10.20.0.5-2', address: '10.20.0.5', label: 'second', tags: ['own'], identity: 'id_second' },
    { id: 'db', address: 'db.example.com', label: 'db' },
  ],
  identities: [{ id: 'id_second', username: 'second-user' }],
};
const GONE = title => `The changes to “${title}” were not saved: the host is no longer in the vault.`;

// The program with a vault it has written in its own form once, so that
// its records can be read (recordOf).
async function writtenApp(name, doc) {
  const app = await S.plainApp(name, doc);
  assert.equal((await app.call('POST', '/api/groups', { name: 'spare' })).status, 200);
  return app;
}

// Deletes the host shown in the editor through its menu.
async function deleteShown(page, title) {
  await menuItem(page, 'Delete host');
  await page.locator('.modal h2', { hasText: `Delete ${title}?` }).waitFor();
  await page.click('.modal button:text-is("Delete")');
  await S.notice(page, 'Deleted');
}

test('a save made for a host that is gone lands on no other host: the page drops its changes and says so', async () => {
  // Page B deletes the host pages A and C still show; A then sets its
  // label, C its password.
  const gone = [{ path: /^\/api\/hosts\//, status: 404 }];
  let app = await writtenApp('gone-two-pages', SAME_ADDRESS);
  await withPage({ allow: gone }, a => withPage({}, b => withPage({ allow: gone }, async c => {
    for (const page of [a, b, c]) {
      await S.boot(page, app);
      await page.locator('#hostList .card[data-host="10.20.0.5"]').click();
    }
    const second = recordOf(app, '"10.20.0.5-2"');
    await deleteShown(b, '10.20.0.5');
    assert.doesNotMatch(vaultText(app), /- id: "10\.20\.0\.5"\n/);
    await edit(a, 'Label', 'from-a');
    await S.notice(a, GONE('10.20.0.5'), { bad: true });
    assert.equal(recordOf(app, '"10.20.0.5-2"'), second);
    assert.doesNotMatch(vaultText(app), /from-a/);
    // A shows the vault as it is, and nothing of the host is left to send.
    await a.waitForFunction(() => !state.hosts.some(x => x.id === '10.20.0.5'));
    assert.deepEqual(await cardNames(a), ['second', 'db']);
    assert.equal(await a.evaluate(() => hostSaves.size), 0);

    const password = S.fieldControl(editor(c), 'Password');
    await password.fill('for the gone host');
    await password.press('Tab');
    await c.locator('.modal h2', { hasText: 'Master passphrase' }).waitFor();
    await c.locator('.modal input[type=password]').nth(0).fill('master passphrase');
    await c.locator('.modal input[type=password]').nth(1).fill('master passphrase');
    await c.click('.modal button:text-is("Set passphrase")');
    await S.notice(c, 'The password for “10.20.0.5” was not saved: the host is no longer in the vault.', { bad: true });
    assert.equal(recordOf(app, '"10.20.0.5-2"'), second);
    assert.equal(recordOf(app, 'id_second'), '    - id: id_second\n      username: second-user\n');
    await c.waitForFunction(() => !state.hosts.some(x => x.id === '10.20.0.5'));
  })));
  await app.stop();

  // One page, answers held: a copy's label on its way, its tags typed,
  // the copy deleted. The tags, sent after, reach neither the copy nor the
  // host it was copied from.
  app = await writtenApp('gone-copy', WEB);
  await withPage({ allow: gone }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await menuItem(page, 'Duplicate');
    await S.notice(page, 'Duplicated');
    const copy = await page.evaluate(() => state.hosts[state.hosts.length - 1].id);
    assert.equal(copy, 'web.example.com');
    const web = recordOf(app, 'web');
    const release = await holdAnswers(page, '**/api/hosts/*');
    await page.locator(`#hostList .card[data-host="${copy}"]`).click();
    await edit(page, 'Label', 'the copy');
    await S.until('the label did not leave', () => calls.length === 2);
    await fieldOf(page, 'Tags').fill('copy-tag');
    await deleteShown(page, 'web-1 copy');
    assert.doesNotMatch(vaultText(app), /web\.example\.com\n {6}label: the copy/);
    for (let i = 0; i < 5; i++) release();
    await S.notice(page, GONE('web-1 copy'), { bad: true });
    await page.waitForFunction(() => !hostSaving && hostSaves.size === 0);
    assert.deepEqual(calls.slice(1).map(c => [c.method, decodeURIComponent(c.path), c.body]), [
      ['PUT', '/api/hosts/web.example.com', { label: 'the copy' }],
      ['DELETE', '/api/hosts/web.example.com', undefined],
      ['PUT', '/api/hosts/web.example.com', { tags: 'copy-tag' }],
    ]);
    assert.equal(recordOf(app, 'web'), web);
    assert.doesNotMatch(vaultText(app), /copy-tag/);
    await page.waitForFunction(c => !state.hosts.some(x => x.id === c), copy);
  });
  await app.stop();

  // A save that the app could not take (503), the host then deleted, and
  // another host edited: the change kept for the deleted host is dropped,
  // the other host's is stored.
  app = await writtenApp('gone-after-503', SAME_ADDRESS);
  await withPage({ allow: [...gone, { path: '/api/hosts/10.20.0.5', status: 503 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    let failing = true;
    await page.route('**/api/hosts/10.20.0.5', route => (failing && route.request().method() === 'PUT'
      ? route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"busy"}' })
      : route.continue()));
    const second = recordOf(app, '"10.20.0.5-2"');
    await edit(page, 'Tags', 'queued');
    await S.notice(page, 'busy', { bad: true });
    await page.locator('#hostList .card[data-host="10.20.0.5"] .pill', { hasText: 'not saved' }).waitFor();
    await deleteShown(page, '10.20.0.5');
    assert.equal(recordOf(app, '"10.20.0.5-2"'), second);
    failing = false;
    await page.locator('#hostList .card[data-host="db"]').click();
    await saved(page, () => edit(page, 'Label', 'db-2'));
    await S.notice(page, GONE('10.20.0.5'), { bad: true });
    assert.equal(recordOf(app, '"10.20.0.5-2"'), second);
    assert.doesNotMatch(vaultText(app), /queued/);
    assert.match(recordOf(app, 'db'), /label: db-2\n/);
    // Sent again (each time the focus left a field) until the host was
    // gone; the last one found it gone.
    const puts = calls.filter(c => c.method === 'PUT').map(c => [c.path, c.body]);
    assert.deepEqual(puts.pop(), ['/api/hosts/db', { label: 'db-2' }]);
    assert.ok(puts.length >= 2);
    assert.deepEqual(new Set(puts.map(p => JSON.stringify(p))), new Set([JSON.stringify(['/api/hosts/10.20.0.5', { tags: 'queued' }])]));
    assert.equal(await page.evaluate(() => hostSaves.size), 0);
  });
});

test('a refused change stays in its field, marked, and is not sent again until changed; the host\'s other changes are stored', async () => {
  const app = await writtenApp('host-refused', INHERIT);
  await withPage({ allow: [{ path: /^\/api\/hosts\//, status: 400 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const pick = name => page.locator(`#hostList .card[data-host="${name}"]`).click();
    const user = () => fieldOf(page, 'Username');
    const marked = () => user().evaluate(e => [e.value, e.classList.contains('refused'), e.getAttribute('aria-invalid'), e.title]);
    const REFUSED = ['', true, 'true', 'Not saved: a username is required'];
    await pick('inh');
    const before = vaultText(app);

    // The host's user and key come from its group: no user is refused.
    await edit(page, 'Username', '');
    await S.notice(page, 'a username is required', { bad: true });
    assert.deepEqual(await marked(), REFUSED);
    assert.equal(vaultText(app), before);
    await S.shot(page, 'chromium-editor-refused');

    // The label, changed next, is stored alone; the refused user stays
    // shown and marked, and leaving it unchanged sends nothing.
    await saved(page, () => edit(page, 'Label', 'inh-2'));
    assert.match(recordOf(app, 'inh'), /label: inh-2\n/);
    assert.deepEqual(await marked(), REFUSED);
    await user().focus();
    await user().press('Tab');
    await S.sleep(200);
    assert.deepEqual(calls.map(c => c.body), [{ user: '' }, { label: 'inh-2' }]);

    // Another host and back: the label is the stored one, the user still
    // the refused text.
    await pick('second');
    await pick('inh');
    assert.equal(await fieldOf(page, 'Label').inputValue(), 'inh-2');
    assert.deepEqual(await marked(), REFUSED);

    // Changed, it is sent and stored, and no longer marked.
    await saved(page, () => edit(page, 'Username', 'bob'));
    assert.deepEqual(await marked(), ['bob', false, null, '']);
    assert.match(recordOf(app, 'id_inh'), /username: bob\n/);

    // Changes that wait for a save on its way go out together; refused
    // together, each goes again alone (a user with its key path), and only
    // the refused one is held back.
    calls.length = 0;
    await pick('second');
    const release = await holdAnswers(page, '**/api/hosts/*');
    await edit(page, 'Label', 'second-2');
    await S.until('the label did not leave', () => calls.length === 1);
    await edit(page, 'Username', '');
    await edit(page, 'Tags', 'kept-tag');
    for (let i = 0; i < 10; i++) release();
    await S.notice(page, 'a username is required', { bad: true });
    await page.waitForFunction(() => !hostSaving);
    assert.deepEqual(calls.map(c => c.body), [{ label: 'second-2' }, { user: '', tags: 'kept-tag' }, { user: '' }, { tags: 'kept-tag' }]);
    assert.match(recordOf(app, 'second'), /label: second-2\n.*tags:\n {8}- kept-tag\n/s);
    assert.doesNotMatch(recordOf(app, 'second'), /identity/);
    assert.deepEqual(await marked(), REFUSED);
  });
});

test('a cleared value the app keeps is said to be kept, not "saved": a key file with no user, a jump host from the group', async () => {
  const app = await writtenApp('host-kept', {
    ...INHERIT,
    hosts: [...INHERIT.hosts, { id: 'keyonly', address: 'k.example', label: 'keyonly', identity: 'id_keyonly' }],
    identities: [...INHERIT.identities, { id: 'id_keyonly', username: '', key_path: '~/.ssh/k' }],
  });
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.locator('#hostList .card[data-host="keyonly"]').click();
    const before = recordOf(app, 'id_keyonly');
    await edit(page, 'SSH key file', '');
    await S.notice(page, 'The key file was kept: a host\'s username and key file cannot both be cleared.', { bad: true });
    assert.equal(await fieldOf(page, 'SSH key file').inputValue(), '~/.ssh/k');
    assert.equal(await editor(page).locator('.saved').isVisible(), false);
    assert.equal(recordOf(app, 'id_keyonly'), before);

    // "—" on a jump host the host takes from its group: said, and the
    // list shows it again.
    await page.locator('#hostList .card[data-host="inh"]').click();
    await page.click('#hostDetail .link.more');
    assert.equal(await fieldOf(page, 'Jump host').inputValue(), 'bastion');
    await fieldOf(page, 'Jump host').selectOption('');
    await S.notice(page, 'The host takes its jump host from its group; “—” keeps that one.', { bad: true });
    assert.equal(await fieldOf(page, 'Jump host').inputValue(), 'bastion');
    assert.doesNotMatch(recordOf(app, 'inh'), /jump/);

    // Moving through the list with the arrow keys saves each step; back
    // on the group's jump host, none is pinned on the host.
    calls.length = 0;
    await fieldOf(page, 'Jump host').focus();
    const jumps = await fieldOf(page, 'Jump host').locator('option').evaluateAll(os => os.map(o => o.value));
    assert.deepEqual(jumps, ['', 'bastion', 'lost', 'looped', 'second', 'keyonly']);
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => !hostSaving && hostSaves.size === 0);
    assert.match(recordOf(app, 'inh'), /jump: lost\n/);
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => !hostSaving && hostSaves.size === 0 && editor.jump.value === 'bastion');
    assert.deepEqual(calls.map(c => c.body), [{ jump: 'lost' }, { jump: 'bastion' }]);
    assert.doesNotMatch(recordOf(app, 'inh'), /jump/);
    assert.equal(await fieldOf(page, 'Jump host').inputValue(), 'bastion');
  });
});

test('the host menu stays open on its item when a state answer redraws the editor; a host added with New host is selected', async () => {
  const app = await S.plainApp('host-menu-redraw', WEB);
  await withPage({}, async page => {
    await S.boot(page, app);
    await editor(page).locator('.menu-btn').focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    const focused = () => page.evaluate(() => [document.activeElement.closest('.menu') !== null, document.activeElement.textContent]);
    assert.deepEqual(await focused(), [true, 'Duplicate']);
    // Another page's change arrives: the editor is drawn again.
    assert.equal((await app.call('PUT', '/api/hosts/web', { tags: 'elsewhere', host_id: 'web' })).status, 200);
    await page.evaluate(() => { window.__body = document.querySelector('#hostDetail .body'); });
    await S.regainFocus(page);
    await page.waitForFunction(() => !window.__body.isConnected);
    assert.equal(await fieldOf(page, 'Tags').inputValue(), 'elsewhere');
    assert.equal(await editor(page).locator('.menu').count(), 1);
    assert.deepEqual(await focused(), [true, 'Duplicate']);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focused(), [true, 'Copy ssh command']);
    await page.keyboard.press('Escape');
    assert.equal(await editor(page).locator('.menu').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('menu-btn')), true);

    // New host: the host added is the one selected, its editor shown.
    await page.click('#newHostBtn');
    await page.locator('.modal').getByLabel('Address').fill('added.example.com');
    await page.click('.modal button:text-is("Add host")');
    await S.notice(page, 'Host added');
    assert.equal(await page.locator('#hostList .card.selected .name').textContent(), 'added.example.com');
    assert.equal(await editor(page).locator('.head .sub .mono').textContent(), 'added.example.com');
  });
});
