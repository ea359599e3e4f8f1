// The port forwarding and snippets views in headless Chromium against the
// real program: a local forward through a real sshd to an echo server with
// its counters on screen, and snippets written, run on several hosts and
// sent into a session.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const vaultText = home => fs.readFileSync(S.vaultFile(home), 'utf8');

function listen(server) {
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise(r => s.close(r));
  return port;
}

// Sends text through a connection and reads it back.
function echoOnce(sock, text) {
  return new Promise((resolve, reject) => {
    let got = '';
    const onData = d => {
      got += d;
      if (got.length >= text.length) {
        sock.off('data', onData);
        resolve(got);
      }
    };
    sock.on('data', onData);
    sock.once('error', reject);
    sock.write(text);
  });
}

// A test sshd, the host "box" that logs into it, and an echo server on
// this machine to forward to.
async function boxAndEcho() {
  const sshd = await S.startSshd();
  const echo = net.createServer(sock => sock.pipe(sock));
  const echoPort = await listen(echo);
  after(() => echo.close());
  return { sshd, echoPort, box: S.sshHost(sshd, 'box', { label: 'box' }) };
}

test('a local forward through sshd to an echo server: Start, a connection counted on screen, Stop, Delete', async () => {
  const { sshd, echoPort, box } = await boxAndEcho();
  const home = S.tempHome('forward');
  S.writeVault(home, { hosts: [{ id: 'first', address: 'first.example' }, box.host], identities: [box.identity] });
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  const localPort = await freePort();

  await withPage({ allow: [{ path: '/api/tunnels', status: 400 }] }, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.click('#sidebar [data-view=tunnels]');
    assert.equal(await page.locator('#tunnelList .empty').textContent(),
      'No port forwardsBring a database or a web port from any host to this machine.');

    await page.click('#newTunnelBtn');
    const dialog = page.locator('.modal');
    const ctl = label => S.fieldControl(dialog, label);
    await dialog.locator('h2', { hasText: 'New port forward' }).waitFor();
    assert.deepEqual(await ctl('Through host').locator('option').allTextContents(), ['first.example', 'box']);
    assert.equal(await ctl('Through host').inputValue(), 'first');
    assert.deepEqual(await ctl('Kind').locator('option').allTextContents(), ['local', 'dynamic (SOCKS5)', 'remote']);
    // The server refuses a port of 0; the dialog keeps its sentence.
    await dialog.locator('button:text-is("Add")').click();
    assert.equal(await dialog.locator('.err').textContent(), 'Local port must be between 1 and 65535.');

    // Dynamic hides the destination and sends none, whatever was typed.
    await ctl('Destination host').fill('typed.example');
    await ctl('Destination port').fill('99');
    await ctl('Kind').selectOption('dynamic');
    assert.equal(await ctl('Destination host').isVisible(), false);
    await dialog.locator('button:text-is("Add")').click();
    await page.waitForFunction(() => true);
    await ctl('Kind').selectOption('local');
    assert.equal(await ctl('Destination host').isVisible(), true);
    await ctl('Name').fill(' echo ');
    await ctl('Through host').selectOption('box');
    await ctl('Local port').fill(String(localPort));
    await ctl('Destination host').fill(' 127.0.0.1 ');
    await ctl('Destination port').fill(String(echoPort));
    await S.shot(page, 'chromium-tunnel-form');
    await dialog.locator('button:text-is("Add")').click();
    await S.notice(page, 'Rule added');
    assert.equal(await page.locator('#modalRoot > *').count(), 0);
    assert.deepEqual(calls.map(c => c.body), [
      { name: '', host: 'first', kind: 'local', local_port: 0, remote_host: '', remote_port: 0 },
      { name: '', host: 'first', kind: 'dynamic', local_port: 0, remote_host: '', remote_port: 0 },
      { name: 'echo', host: 'box', kind: 'local', local_port: localPort, remote_host: '127.0.0.1', remote_port: echoPort },
    ]);

    const row = page.locator('#tunnelList .tr[data-tunnel=echo]');
    const cells = () => row.locator('.cell').allTextContents();
    assert.deepEqual(await cells(), ['echo', `127.0.0.1:${localPort} → 127.0.0.1:${echoPort}`, 'box', '—', 'StartDelete']);
    assert.equal(await row.locator('.dot.on').count(), 0);

    // A read of the state that the toggle's answer overtakes shows nothing
    // older: the page reads again. The read is answered before the toggle
    // and handed to the page after it.
    let held;
    let release, answered;
    const released = new Promise(r => { release = r; });
    const staleRead = new Promise(r => { answered = r; });
    await page.route('**/api/state', async route => {
      if (held) return route.continue();
      held = route.request();
      const stale = await route.fetch();
      answered();
      await released;
      await route.fulfill({ response: stale });
    });
    await page.evaluate(() => { refresh(); });
    await staleRead;
    await row.locator('button:text-is("Start")').click();
    await row.locator('button:text-is("Stop")').waitFor();
    const readAgain = page.waitForRequest(r => r !== held && new URL(r.url()).pathname === '/api/state');
    release();
    const outcome = await Promise.race([
      row.locator('button:text-is("Start")').waitFor().then(() => 'the older state shown'),
      readAgain.then(() => 'read again'),
    ]);
    assert.equal(outcome, 'read again');
    await page.waitForResponse(r => r.request() !== held && new URL(r.url()).pathname === '/api/state');
    await page.unroute('**/api/state');
    assert.equal(await row.locator('button').first().textContent(), 'Stop');
    assert.equal(await row.locator('.dot.on').count(), 1);
    assert.equal(await row.locator('.counters').textContent(), '0 active · 0 total');

    // One connection: the counters on screen change within two polls.
    const sock = net.connect(localPort, '127.0.0.1');
    assert.equal(await echoOnce(sock, 'ping'), 'ping');
    const t0 = Date.now();
    await row.locator('.counters', { hasText: '1 active · 1 total' }).waitFor({ timeout: 4500 });
    const waited = Date.now() - t0;
    await S.shot(page, 'chromium-tunnel-running');
    sock.destroy();
    await row.locator('.counters', { hasText: '0 active · 1 total' }).waitFor({ timeout: 4500 });
    assert.ok(waited <= 4500, `counters took ${waited} ms`);

    await row.locator('button:text-is("Stop")').click();
    await row.locator('button:text-is("Start")').waitFor();
    assert.equal(await row.locator('.counters').textContent(), '—');
    const refused = await new Promise(resolve => {
      const s = net.connect(localPort, '127.0.0.1');
      s.on('error', () => resolve(true));
      s.on('connect', () => { s.destroy(); resolve(false); });
    });
    assert.equal(refused, true, 'the forward still listens after Stop');

    await row.locator('button:text-is("Delete")').click();
    await page.locator('.modal h2', { hasText: 'Delete this rule?' }).waitFor();
    assert.equal(await page.locator('.modal .hint').textContent(), 'It stops if it is running.');
    await page.click('.modal button:text-is("Delete")');
    await page.locator('#tunnelList .empty').waitFor();
    assert.doesNotMatch(vaultText(home), /tunnels:/);
  });
});

// The table is drawn again every 2 seconds; a press and its release may come
// on either side of that. Here the redraw comes between them every time:
// once with nothing changed, once with the row's counters changed.
test('a forward\'s buttons take a click whose press and release straddle the table\'s redraw', async () => {
  const { sshd, echoPort, box } = await boxAndEcho();
  const home = S.tempHome('forward-redraw');
  const localPort = await freePort();
  S.writeVault(home, {
    hosts: [box.host],
    identities: [box.identity],
    tunnels: [{ id: 'web', host: 'box', kind: 'local', local_port: localPort, remote_host: '127.0.0.1', remote_port: echoPort }],
  });
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=tunnels]');
    const row = page.locator('#tunnelList .tr[data-tunnel=web]');
    const button = row.locator('button').first();
    const redrawOnPress = counted => page.evaluate(counted => {
      document.addEventListener('mousedown', () => {
        if (counted) for (const t of state.tunnels) t.total += 1;
        renderTunnels();
      }, { capture: true, once: true });
    }, counted);

    await redrawOnPress(false);
    await button.click();
    assert.notEqual(await button.textContent(), 'Start', 'the press was no click');
    await row.locator('button:text-is("Stop")').waitFor();
    assert.equal(await row.locator('.counters').textContent(), '0 active · 0 total');

    await redrawOnPress(true);
    await button.click();
    assert.notEqual(await button.textContent(), 'Stop', 'the press was no click');
    await row.locator('button:text-is("Start")').waitFor();

    await redrawOnPress(false);
    await row.locator('button:text-is("Delete")').click();
    await page.locator('.modal h2', { hasText: 'Delete this rule?' }).waitFor();
  });
});

test('a forward that cannot start: the server\'s sentence, and the table drawn again', async () => {
  const home = S.tempHome('forward-fail');
  const port = await freePort();
  S.writeVault(home, {
    hosts: [{ id: 'closed', address: '127.0.0.1', endpoints: [{ type: 'ssh', port }] }],
    tunnels: [{ id: 'x', host: 'closed', kind: 'local', local_port: await freePort(), remote_host: 'db', remote_port: 5432 }],
  });
  const app = await S.startApp(home);
  await withPage({ allow: [{ path: '/api/tunnels/x/toggle', status: 502 }] }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=tunnels]');
    const row = page.locator('#tunnelList .tr[data-tunnel=x]');
    await row.locator('button:text-is("Start")').click();
    await page.locator('#toast.show.bad').waitFor();
    assert.notEqual(await page.locator('#toast').textContent(), '');
    assert.equal(await row.locator('button').first().textContent(), 'Start');
    assert.equal(await row.locator('button').first().isEnabled(), true);
    assert.equal(await row.locator('.cell').first().textContent(), 'x');
  });
});

test('snippets: run on two hosts gives "1 ok, 1 failed" and two "Last run" blocks; the page\'s refusals; deletion', async () => {
  const sshd = await S.startSshd();
  const home = S.tempHome('snippet-run');
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  const closedPort = await freePort();
  S.writeVault(home, {
    hosts: [box.host, { id: 'closed', address: '127.0.0.1', label: S.XSS, endpoints: [{ type: 'ssh', port: closedPort }], identity: 'id_box' }],
    identities: [box.identity],
    snippets: [{ id: 'uptime', name: 'uptime', command: 'uptime', hosts: ['box'] }],
  });
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  await withPage({}, async page => {
    const calls = S.recordCalls(page);
    await S.boot(page, app);
    await page.click('#sidebar [data-view=snippets]');
    const ed = page.locator('#snippetDetail');
    const ctl = label => S.fieldControl(ed, label);
    const button = text => ed.locator(`.foot button:text-is("${text}")`);
    assert.equal(await ed.locator('.head').textContent(), 'uptimeuptime');
    assert.deepEqual(await ed.locator('.target').evaluateAll(ts => ts.map(t => [t.querySelector('input').checked, t.textContent])),
      [[true, 'box127.0.0.1'], [false, S.XSS + '127.0.0.1']]);
    assert.deepEqual(await ed.locator('.foot button').allTextContents(), ['Delete', 'Send to session', 'Save', 'Run']);

    await page.click('#newSnippetBtn');
    assert.equal(await ed.locator('.head').textContent(), 'New snippetnot saved yet');
    assert.equal(await page.locator('#snippetList .card.selected').count(), 0);
    assert.deepEqual(await ed.locator('.foot button').allTextContents(), ['Cancel', 'Send to session', 'Save', 'Run']);
    // What the page refuses, it does not send.
    await button('Run').click();
    await S.notice(page, 'Tick at least one target host.', { bad: true });
    await ed.locator('.target input').nth(0).check();
    await ctl('Command').fill('  \n ');
    await button('Run').click();
    await S.notice(page, 'Nothing to run.', { bad: true });
    await ctl('Command').fill('echo hello-$((6*7))\nhostname >/dev/null');
    await button('Save').click();
    await S.notice(page, 'A snippet needs a name and a command.', { bad: true });
    assert.deepEqual(calls, []);

    // A named new snippet is saved with its targets, then run on both.
    await ctl('Name').fill(' hello ');
    await ed.locator('.target input').nth(1).check();
    await button('Run').click();
    await S.notice(page, '1 ok, 1 failed', { bad: true });
    assert.deepEqual(calls.map(c => [c.path, c.body]), [
      ['/api/snippets', { id: '', name: 'hello', command: 'echo hello-$((6*7))\nhostname >/dev/null', hosts: ['box', 'closed'] }],
      ['/api/run', { command: 'echo hello-$((6*7))\nhostname >/dev/null', hosts: ['box', 'closed'] }],
    ]);
    assert.equal(await page.locator('#snippetList .card.selected .name').textContent(), 'hello');
    assert.equal(await page.locator('#snippetList .card.selected .sub').textContent(), 'echo hello-$((6*7)) ⏎ hostname >/dev/null');
    assert.equal(await page.locator('#snippetList .card.selected .pill').textContent(), '2 targets');
    assert.equal(await ed.locator('.head').textContent(), 'hellohello');
    assert.equal(await ed.locator('.group-title', { hasText: 'Last run' }).count(), 1);
    const blocks = ed.locator('.run-result');
    assert.equal(await blocks.count(), 2);
    assert.match(await blocks.nth(0).textContent(), /^boxok · \d+\.\ds/);
    assert.equal(await blocks.nth(0).locator('.out').textContent(), 'hello-42\n');
    assert.equal(await blocks.nth(1).locator('b').textContent(), S.XSS);
    assert.match(await blocks.nth(1).textContent(), /failed · \d+\.\ds/);
    assert.notEqual(await blocks.nth(1).locator('.out .err').textContent(), '');
    assert.equal(await blocks.nth(1).evaluate(b => b.classList.contains('failed')), true);
    assert.match(vaultText(home), /name: hello\n/);
    await S.shot(page, 'chromium-snippet-last-run');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await page.locator('img').count(), 0);

    // Another snippet shows no results; back again, they are there.
    await page.locator('#snippetList .card', { hasText: 'uptime' }).click();
    assert.equal(await ed.locator('.run-result').count(), 0);
    await page.locator('#snippetList .card', { hasText: 'hello' }).click();
    assert.equal(await ed.locator('.run-result').count(), 2);

    // An unnamed new snippet runs without being saved, its results under it.
    calls.length = 0;
    await page.click('#newSnippetBtn');
    assert.equal(await ed.locator('.run-result').count(), 0);
    await ctl('Command').fill('echo once');
    await ed.locator('.target input').nth(0).check();
    await button('Run').click();
    await S.notice(page, 'Ran on 1 host');
    assert.deepEqual(calls.map(c => c.path), ['/api/run']);
    assert.equal(await ed.locator('.head').textContent(), 'New snippetnot saved yet');
    assert.equal(await ctl('Command').inputValue(), 'echo once');
    assert.equal(await ed.locator('.run-result .out').textContent(), 'once\n');
    await button('Cancel').click();
    assert.equal(await ed.locator('.head').textContent(), 'hellohello');

    // A saved snippet with changed targets is saved before it runs.
    calls.length = 0;
    await ed.locator('.target input').nth(0).uncheck();
    await ed.locator('.target input').nth(1).check();
    await button('Run').click();
    await S.notice(page, '0 ok, 1 failed', { bad: true });
    assert.deepEqual(calls.map(c => [c.path, c.body.hosts]), [['/api/snippets', ['closed']], ['/api/run', ['closed']]]);
    assert.equal(await ed.locator('.run-result').count(), 1);

    // Deleting the snippet whose results are shown drops them.
    await button('Delete').click();
    await page.locator('.modal h2', { hasText: 'Delete hello?' }).waitFor();
    assert.equal(await page.locator('.modal .hint').textContent(), 'Hosts that use it as a startup snippet stop running it.');
    await page.click('.modal button:text-is("Delete")');
    await page.waitForFunction(() => document.querySelectorAll('#snippetList .card').length === 1);
    assert.equal(await page.evaluate(() => runResults), null);
    assert.equal(await ed.locator('.head').textContent(), 'uptimeuptime');
    assert.equal(await ed.locator('.run-result').count(), 0);
    assert.doesNotMatch(vaultText(home), /name: hello\n/);
  });
});

test('"Send to session" types the editor\'s command, saved or not, into the tab that was active last', async t => {
  const home = S.tempHome('snippet-send');
  S.writeVault(home, { snippets: [{ id: 'greet', name: 'greet', command: 'echo saved' }] });
  const before = vaultText(home);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=snippets]');
    await page.click('#snippetDetail .foot button:text-is("Send to session")');
    await S.notice(page, 'Open a session first, then send a snippet into it.', { bad: true });

    await page.click('#localChip');
    await page.click('#localChip');
    await page.waitForFunction(() => document.querySelectorAll('#tabs .tab.live').length === 2);
    const [tab, other] = await page.locator('#tabs .tab').evaluateAll(ts => ts.map(x => x.dataset.tab));
    await page.click(`#tabs .tab[data-tab="${tab}"]`);
    await page.click('#vaultChip');
    assert.equal(await page.evaluate(() => activeTabId), null);
    await page.click('#sidebar [data-view=snippets]');
    await S.fieldControl(page.locator('#snippetDetail'), 'Command').fill('echo edited-$((40+2))');
    await page.click('#snippetDetail .foot button:text-is("Send to session")');
    assert.equal(await page.locator('.view.active').getAttribute('data-view'), 'terminals');
    for (let i = 0; i < 100 && !/^edited-42$/m.test(await S.bufferText(page, tab)); i++) await S.sleep(100);
    assert.match(await S.bufferText(page, tab), /^edited-42$/m);
    assert.equal(await page.evaluate(() => activeTabId), tab);
    assert.doesNotMatch(await S.bufferText(page, other), /edited/);
    assert.equal(vaultText(home), before, 'nothing was saved');
  });
});

test('oneLine: the card\'s one-line preview', async () => {
  const app = await S.plainApp('oneline');
  await withPage({}, async page => {
    await S.boot(page, app);
    const a = n => 'a'.repeat(n);
    const cases = [
      [a(69), a(69)],
      [a(70), a(70)],
      [a(71), a(69) + '…'],
      ['first\n\nthird', 'first ⏎ third'],
      ['  indented  \n\t\n  next ', 'indented ⏎ next'],
      ['x\r\ny', 'x ⏎ y'],
      [a(40) + '\n' + a(40), a(40) + ' ⏎ ' + a(26) + '…'],
      ['', ''],
    ];
    for (const [command, want] of cases) assert.equal(await page.evaluate(c => oneLine(c), command), want, JSON.stringify(command));
  });
});
