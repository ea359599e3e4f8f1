// The keychain and known hosts views in headless Chromium against the real
// program: keys generated and imported into ~/.ssh and read back by
// ssh-keygen, the hosts that use a key, and known_hosts entries forgotten.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const detail = page => page.locator('#keyDetail');
const control = (page, label) => S.fieldControl(detail(page), label);
const keyCards = page => page.locator('#keyList .card');
const keygen = (...args) => execFileSync('ssh-keygen', args).toString();
const newKey = (file, type = 'ed25519', comment = 'test') => keygen('-q', '-N', '', '-t', type, '-C', comment, '-f', file);

test('generate: "Key created in ~/.ssh", and ssh-keygen reads the files', async () => {
  const app = await S.plainApp('keys-generate');
  const home = app.home;
  await withPage({ allow: [{ path: '/api/keys', status: 409 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.click('#sidebar [data-view=keychain]');
    await page.locator('#keyList .empty', { hasText: 'No keys in ~/.ssh' }).waitFor();

    await page.click('#newKeyBtn');
    assert.equal(await detail(page).locator('.head').textContent(), 'Generate keywritten to ~/.ssh');
    assert.deepEqual(await page.locator('[data-view=keychain] .btn.lit').allTextContents(), ['Ed25519']);
    assert.deepEqual(await control(page, 'Algorithm').locator('option').allTextContents(), ['Ed25519', 'ECDSA', 'RSA']);
    assert.deepEqual(await control(page, 'Key size').locator('option').allTextContents(), ['256']);

    // The typed name survives a change of algorithm; each algorithm starts
    // at its first size.
    await control(page, 'Name').fill('Work Laptop');
    await control(page, 'Algorithm').selectOption('rsa');
    assert.deepEqual(await control(page, 'Key size').locator('option').allTextContents(), ['3072', '4096']);
    assert.equal(await control(page, 'Key size').inputValue(), '3072');
    assert.equal(await control(page, 'Name').inputValue(), 'Work Laptop');
    assert.deepEqual(await page.locator('[data-view=keychain] .btn.lit').allTextContents(), ['RSA']);
    await control(page, 'Key size').selectOption('4096');
    await control(page, 'Algorithm').selectOption('ecdsa');
    assert.equal(await control(page, 'Key size').inputValue(), '256');
    await control(page, 'Algorithm').selectOption('ed25519');
    await control(page, 'Comment').fill('  me@test  ');
    await control(page, 'Passphrase').fill('x');
    await detail(page).locator('.eye').click();
    assert.equal(await control(page, 'Passphrase').getAttribute('type'), 'text');
    await control(page, 'Passphrase').fill('');
    await S.shot(page, 'chromium-key-generate');
    await detail(page).locator('button:text-is("Generate")').click();
    await S.notice(page, 'Key created in ~/.ssh');
    assert.deepEqual(calls.map(c => [c.path, c.body]),
      [['/api/keys', { label: 'Work Laptop', type: 'ed25519', bits: 256, comment: 'me@test', passphrase: '' }]]);

    const file = path.join(home, '.ssh', 'work-laptop');
    assert.match(keygen('-l', '-f', file), /^256 SHA256:\S+ me@test \(ED25519\)\n$/);
    const pub = keygen('-y', '-f', file).split(' ').slice(0, 2).join(' ');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    // The new key is selected and shown.
    assert.equal(await page.locator('#keyList .card.selected .name').textContent(), 'work-laptop');
    assert.equal(await page.locator('#keyList .card.selected .sub').textContent(), 'Ed25519 · 256');
    assert.equal(await detail(page).locator('.head .sub').textContent(), '~/.ssh/work-laptop');
    assert.equal(await detail(page).locator('code').first().textContent(), pub);
    const rows = await detail(page).locator('.kv').allTextContents();
    assert.deepEqual(rows.slice(0, 4), ['TypeEd25519', 'Key size256', 'Passphraseno', 'Commentme@test']);
    assert.match(rows[4], /^Created\d{4}-\d\d-\d\d$/);
    assert.match(await detail(page).locator('.body').textContent(),
      /No host points at this key yet\. Put its path in a host's SSH key field\.Install it on a server with:ssh-copy-id -i .*\/\.ssh\/work-laptop\.pub user@host$/);
    await S.shot(page, 'chromium-key-detail');

    // "Copy to clipboard": copied, or selected for the user when refused.
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    await detail(page).locator('button:text-is("Copy to clipboard")').click();
    await S.notice(page, 'Public key copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pub);
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
    await detail(page).locator('button:text-is("Copy to clipboard")').click();
    await S.notice(page, 'Selected — press Ctrl+C');
    assert.equal(await page.evaluate(() => String(window.getSelection())), pub);

    // An encrypted ECDSA key of another size; a name without letters is
    // refused by the page; a taken one by the server, and the form stays.
    await page.click('[data-gen=ecdsa]');
    assert.equal(await control(page, 'Name').inputValue(), '');
    await detail(page).locator('button:text-is("Generate")').click();
    await S.notice(page, 'Give the key a name.', { bad: true });
    await control(page, 'Name').fill('deploy');
    await control(page, 'Key size').selectOption('384');
    await control(page, 'Passphrase').fill('secret phrase');
    await detail(page).locator('button:text-is("Generate")').click();
    await S.notice(page, 'Key created in ~/.ssh');
    assert.equal(await page.locator('#keyList .card.selected .sub').textContent(), 'ECDSA · 384 · passphrase');
    assert.match(keygen('-l', '-f', path.join(home, '.ssh', 'deploy.pub')), /^384 SHA256:/);
    assert.equal(spawnSync('ssh-keygen', ['-y', '-P', '', '-f', path.join(home, '.ssh', 'deploy')]).status, 255);

    await detail(page).locator('button:text-is("Generate another")').click();
    await control(page, 'Name').fill('deploy');
    await detail(page).locator('button:text-is("Generate")').click();
    await S.notice(page, 'deploy already exists in ~/.ssh — choose another name.', { bad: true });
    const go = detail(page).locator('.foot button');
    assert.deepEqual([await go.textContent(), await go.isEnabled()], ['Generate', true]);
    assert.deepEqual(await keyCards(page).locator('.name').allTextContents(), ['deploy', 'work-laptop']);
    assert.equal(await page.locator('#keyList .card.selected').count(), 0, 'no card is outlined while a form is open');

    // A click on a card closes the form.
    await keyCards(page).nth(1).click();
    assert.equal(await detail(page).locator('.head h2').textContent(), 'work-laptop');
    assert.equal(await page.locator('[data-view=keychain] .btn.lit').count(), 0);
  });
});

test('import by path only, refusal with neither, and the hosts that use each key', async () => {
  const home = S.tempHome('keys-import');
  const ssh = path.join(home, '.ssh');
  for (const name of ['shared', 'solo']) newKey(path.join(ssh, name));
  newKey(path.join(ssh, 'spare'), 'ed25519', S.XSS);
  const outside = path.join(S.tempDir('downloads'), 'id_ed25519');
  newKey(outside, 'ed25519', 'from-downloads');
  S.writeVault(home, {
    hosts: ['a', 'b', 'c', 'd'].map(id => ({ id, address: id + '.example', label: id === 'd' ? S.XSS : 'host-' + id, identity: 'id_' + id })),
    identities: [
      ...['a', 'b', 'c'].map(id => ({ id: 'id_' + id, username: 'me', key_path: '~/.ssh/shared' })),
      { id: 'id_d', username: 'me', key_path: path.join(ssh, 'solo') },
    ],
  });
  const app = await S.startApp(home);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.click('#sidebar [data-view=keychain]');
    await keyCards(page).first().waitFor();
    assert.deepEqual(await keyCards(page).locator('.name').allTextContents(), ['shared', 'solo', 'spare']);
    assert.deepEqual(await keyCards(page).evaluateAll(cs => cs.map(c => c.querySelector('.pill')?.textContent ?? '')),
      ['3 hosts', '1 host', '']);
    assert.deepEqual(await detail(page).locator('.kv:has(> span:text-is("host"))').allTextContents(),
      ['hosthost-a', 'hosthost-b', 'hosthost-c']);
    await S.shot(page, 'chromium-keys');
    // Host names and key comments stay text.
    await keyCards(page).nth(1).click();
    assert.deepEqual(await detail(page).locator('.kv:has(> span:text-is("host"))').allTextContents(), ['host' + S.XSS]);
    await keyCards(page).nth(2).click();
    assert.equal(await detail(page).locator('.kv', { hasText: 'Comment' }).locator('span').last().textContent(), S.XSS);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.locator('img').count(), 0);

    await page.click('#importKeyBtn');
    assert.equal(await page.locator('#importKeyBtn.lit').count(), 1);
    await detail(page).locator('button:text-is("Import")').click();
    await S.notice(page, 'Paste a private key, or give a file to read it from.', { bad: true });
    await control(page, 'Path').fill('   ');
    await detail(page).locator('.field.bare textarea').first().fill('  \n\t ');
    await detail(page).locator('button:text-is("Import")').click();
    await S.notice(page, 'Paste a private key, or give a file to read it from.', { bad: true });
    assert.deepEqual(calls, []);
    await S.shot(page, 'chromium-key-import');

    await detail(page).locator('.field.bare textarea').first().fill('');
    await control(page, 'Path').fill(` ${outside} `);
    await detail(page).locator('button:text-is("Import")').click();
    await S.notice(page, 'Key imported into ~/.ssh');
    assert.deepEqual(calls.map(c => [c.path, c.body]),
      [['/api/keys/import', { label: '', private: '', public: '', passphrase: '', from: outside }]]);
    assert.equal(await page.locator('#keyList .card.selected .name').textContent(), 'id-ed25519');
    assert.equal(keygen('-l', '-f', path.join(ssh, 'id-ed25519')).split(' ')[1], keygen('-l', '-f', outside).split(' ')[1]);
    assert.equal(await page.locator('#importKeyBtn.lit').count(), 0);

    // Cancel closes the form.
    await page.click('#importKeyBtn');
    await detail(page).locator('button:text-is("Cancel")').click();
    assert.equal(await detail(page).locator('.head h2').textContent(), 'id-ed25519');

    // A key file gone from disk: the view shows the first key when shown again.
    fs.rmSync(path.join(ssh, 'id-ed25519'));
    await page.click('#sidebar [data-view=hosts]');
    await page.click('#sidebar [data-view=keychain]');
    await page.locator('#keyList .card.selected .name', { hasText: 'shared' }).waitFor();
  });
});

test('a listing without key types, and keys without a size', async () => {
  const app = await S.plainApp('keys-shapes');
  await withPage({}, async page => {
    await page.route('**/api/keys', route => route.fulfill({ contentType: 'application/json', body: JSON.stringify({
      keys: [{ name: 'odd', path: '/home/x/.ssh/odd', type: 'encrypted', bits: 0, public: '', comment: '', encrypted: true, created: '', used_by: [] }],
    }) }));
    await S.boot(page, app);
    await page.click('#sidebar [data-view=keychain]');
    await keyCards(page).first().waitFor();
    assert.equal(await keyCards(page).locator('.sub').textContent(), 'encrypted · passphrase');
    assert.deepEqual(await detail(page).locator('.kv').allTextContents(),
      ['Typeencrypted', 'Key size—', 'Passphraseyes', 'Comment—', 'Created—']);
    assert.equal(await detail(page).locator('code').first().textContent(), '—');
    await page.click('#newKeyBtn');
    assert.deepEqual(await control(page, 'Algorithm').locator('option').allTextContents(), []);
    assert.deepEqual(await control(page, 'Key size').locator('option').allTextContents(), ['256']);
  });
});

// known_hosts with a named entry, a hashed one and two marker lines.
function knownHostsFile(home, key, ecdsa) {
  const salt = Buffer.from('0123456789abcdef0123');
  const hashed = '|1|' + salt.toString('base64') + '|' + 'A'.repeat(27) + '=';
  const lines = [
    `old.example ssh-ed25519 ${key}`,
    `keep.example,10.0.0.9 ssh-ed25519 ${key}`,
    `${hashed} ssh-ed25519 ${key}`,
    `@revoked gone.corp ssh-ed25519 ${key}`,
    `@cert-authority *.corp ssh-ed25519 ${key}`,
    `old.example ecdsa-sha2-nistp256 ${ecdsa}`,
  ];
  const file = path.join(home, '.ssh', 'known_hosts');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

// The known hosts view, once it lists a row: its rows, and each one's host
// and the text of its button.
async function knownHostRows(page) {
  await page.click('#sidebar [data-view=known]');
  const rows = page.locator('#knownList .tr:not(.th)');
  await rows.first().waitFor();
  const listed = await rows.evaluateAll(rs => rs.map(r => [r.children[0].textContent, r.querySelector('button')?.textContent ?? '']));
  return { rows, listed };
}

test('known hosts: "Forget" removes the host\'s lines; marker and hashed rows offer none', async () => {
  const home = S.tempHome('known');
  S.writeVault(home, {});
  const keyFile = path.join(S.tempDir('known-key'), 'k');
  newKey(keyFile);
  newKey(keyFile + '-ecdsa', 'ecdsa');
  const blob = f => fs.readFileSync(f + '.pub', 'utf8').split(' ')[1];
  const file = knownHostsFile(home, blob(keyFile), blob(keyFile + '-ecdsa'));
  const app = await S.startApp(home);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const { rows, listed } = await knownHostRows(page);
    assert.equal(await page.locator('#knownPath').textContent(), '~/.ssh/known_hosts');
    assert.deepEqual(listed.sort(), [
      ['(hashed)', ''], ['@cert-authority', ''], ['@revoked', ''],
      ['keep.example,10.0.0.9', 'Forget'], ['old.example', 'Forget'], ['old.example', 'Forget'],
    ].sort());
    const fp = keygen('-l', '-f', keyFile).split(' ')[1];
    assert.equal(await rows.filter({ hasText: 'keep.example' }).locator('.cell').nth(2).textContent(), fp);
    await S.shot(page, 'chromium-known-hosts');

    const forget = rows.filter({ hasText: 'old.example' }).first().locator('button');
    await forget.click();
    await page.locator('.modal h2', { hasText: 'Forget old.example?' }).waitFor();
    assert.equal(await page.locator('.modal .hint').textContent(), 'You will be asked to verify its key again on the next connection.');
    await page.keyboard.press('Escape');
    assert.deepEqual(calls, []);
    await forget.click();
    await page.click('.modal button:text-is("Delete")');
    await S.notice(page, 'Forgotten');
    assert.deepEqual(calls.map(c => [c.method, c.path, c.query]), [['DELETE', '/api/known-hosts', '?host=old.example']]);
    assert.equal(spawnSync('ssh-keygen', ['-F', 'old.example', '-f', file]).status, 1);
    assert.equal(await rows.count(), 4);
    const left = fs.readFileSync(file, 'utf8');
    assert.match(left, /^@revoked gone\.corp /m);
    assert.match(left, /^@cert-authority \*\.corp /m);
    assert.match(left, /^\|1\|/m);
    assert.equal(spawnSync('ssh-keygen', ['-F', 'keep.example', '-f', file]).status, 0);
  });
});

test('known hosts: the entry that a trusted connection wrote, then forgotten', async t => {
  const sshd = await S.startSshd();
  const home = S.tempHome('known-trust');
  const box = S.sshHost(sshd, 'box');
  S.writeVault(home, { hosts: [box.host], identities: [box.identity] });
  const app = await S.startApp(home);
  await S.requireRoutes(app, 'GET /api/terminal/{id}');
  const file = path.join(home, '.ssh', 'known_hosts');
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=known]');
    await page.locator('#knownList .empty', { hasText: 'No known hosts' }).waitFor();
    await page.click('#sidebar [data-view=hosts]');
    await page.click('#hostDetail button:text-is("Connect")');
    await page.locator('.conn-card button:text-is("Trust and connect")').click();
    await page.locator('.conn-card').waitFor({ state: 'detached' });
    await page.keyboard.press('Meta+w');

    await page.click('#sidebar [data-view=known]');
    const row = page.locator('#knownList .tr:not(.th)');
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    const name = await row.locator('.cell').first().textContent();
    assert.equal(name, `[127.0.0.1]:${sshd.port}`);
    const fp = keygen('-l', '-f', path.join(sshd.dir, 'host_ed25519.pub')).split(' ')[1];
    assert.deepEqual(await row.locator('.cell').allTextContents(), [name, 'ssh-ed25519', fp]);
    assert.equal(spawnSync('ssh-keygen', ['-F', name, '-f', file]).status, 0);
    await row.locator('button:text-is("Forget")').click();
    await page.click('.modal button:text-is("Delete")');
    await S.notice(page, 'Forgotten');
    await page.locator('#knownList .empty', { hasText: 'No known hosts' }).waitFor();
    assert.equal(spawnSync('ssh-keygen', ['-F', name, '-f', file]).status, 1);
  });
});

// Names that are not UTF-8 (Latin-1, written by other programs): each known
// host and each key is listed apart, in the shell's $'...' form, and what
// the page does with a row reaches that very name's lines or file.
test('names that are not UTF-8: listed apart, forgotten alone, keys shown with their own file', async () => {
  const home = S.tempHome('latin1');
  S.writeVault(home, {});
  const ssh = path.join(home, '.ssh');
  const made = S.tempDir('latin1-keys');
  for (const k of ['k1', 'k2']) newKey(path.join(made, k));
  const blob = k => fs.readFileSync(path.join(made, k + '.pub'), 'utf8').split(' ')[1];
  const latin1 = name => Buffer.from(name, 'latin1');
  const line = (name, k) => Buffer.concat([name, Buffer.from(` ssh-ed25519 ${blob(k)}\n`)]);
  const file = path.join(ssh, 'known_hosts');
  const written = [line(latin1('caf\xe9'), 'k1'), line(latin1('caf\xe8'), 'k2'), line(Buffer.from('caf\uFFFD'), 'k1')];
  fs.writeFileSync(file, Buffer.concat(written));
  // Two key files, caf\xe9 with k1 and caf\xe8 with k2.
  for (const [name, k] of [['caf\xe9', 'k1'], ['caf\xe8', 'k2']]) {
    fs.copyFileSync(path.join(made, k), Buffer.concat([Buffer.from(ssh + '/'), latin1(name)]));
    fs.chmodSync(Buffer.concat([Buffer.from(ssh + '/'), latin1(name)]), 0o600);
  }
  // What OpenSSH finds for a name given in shell words.
  const found = words => spawnSync('bash', ['-c', `ssh-keygen -F ${words} -f "$1"`, 'bash', file]).status === 0;
  const app = await S.startApp(home);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    const { rows, listed } = await knownHostRows(page);
    assert.deepEqual(listed, [["$'caf\\xe8'", 'Forget'], ["$'caf\\xe9'", 'Forget'], ['caf\uFFFD', 'Forget']]);
    for (const [host] of listed.slice(0, 2)) assert.ok(found(host), host);

    await rows.filter({ hasText: "$'caf\\xe9'" }).locator('button').click();
    await page.locator('.modal h2', { hasText: "Forget $'caf\\xe9'?" }).waitFor();
    await page.click('.modal button:text-is("Delete")');
    await S.notice(page, 'Forgotten');
    assert.deepEqual(calls.map(c => [c.method, c.path, decodeURIComponent(c.query)]),
      [['DELETE', '/api/known-hosts', "?host=$'caf\\xe9'"]]);
    await page.waitForFunction(() => document.querySelectorAll('#knownList .tr:not(.th)').length === 2);
    assert.deepEqual(fs.readFileSync(file), Buffer.concat(written.slice(1)));
    assert.ok(!found("$'caf\\xe9'"));
    assert.ok(found("$'caf\\xe8'"));

    // Keys: two cards; each shows its own file's public key and a path the
    // shell reads back to that file.
    await page.click('#sidebar [data-view=keychain]');
    await keyCards(page).nth(1).waitFor();
    assert.deepEqual(await keyCards(page).locator('.name').allTextContents(), ["$'caf\\xe8'", "$'caf\\xe9'"]);
    for (const [i, k] of [[0, 'k2'], [1, 'k1']]) {
      await keyCards(page).nth(i).click();
      const shown = await detail(page).locator('.head .sub').textContent();
      assert.equal(shown, '~/.ssh/' + (i === 0 ? "$'caf\\xe8'" : "$'caf\\xe9'"));
      assert.equal(await detail(page).locator('code').first().textContent(), 'ssh-ed25519 ' + blob(k));
      const copyId = await detail(page).locator('code').last().textContent();
      assert.equal(copyId, `ssh-copy-id -i ${shown}.pub user@host`);
      const derived = spawnSync('bash', ['-c', `ssh-keygen -y -f ${shown}`], { env: { ...process.env, HOME: home } });
      assert.equal(derived.status, 0, derived.stderr.toString());
      assert.equal(derived.stdout.toString().split(' ').slice(0, 2).join(' '), 'ssh-ed25519 ' + blob(k));
    }
  });
});
