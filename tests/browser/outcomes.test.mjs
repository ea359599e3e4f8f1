// Runs and forwards say what happened, in headless Chromium against the real
// program and real sshd servers: a run's long output cut to its start and end
// in a block of bounded height, hosts whose turn never came named in the
// run's result, and a forward's row while its host refuses what it carries,
// once its SSH connection is gone, and while its start waits on a host that
// does not answer.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage, listen, freePort } = S;

// Sends text through a fresh connection to the port and reads the same length
// back; what came back, or null when the connection was refused or closed
// first.
function echoThrough(port, text) {
  return new Promise(resolve => {
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const done = v => { sock.destroy(); resolve(v); };
    sock.on('connect', () => sock.write(text));
    sock.on('data', d => { got += d; if (got.length >= text.length) done(got); });
    sock.on('error', () => done(null));
    sock.on('close', () => done(got.length >= text.length ? got : null));
  });
}

// Whether the port refuses connections.
function refuses(port) {
  return new Promise(resolve => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => resolve(true));
    s.on('connect', () => { s.destroy(); resolve(false); });
  });
}

test('a run\'s long output: its start and its end in a block of bounded height, with what was left out between them', async () => {
  const sshd = await S.startSshd();
  const home = S.tempHome('run-cut');
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  const two = S.sshHost(sshd, 'two', { label: 'two' });
  S.writeVault(home, {
    hosts: [box.host, two.host],
    identities: [box.identity, two.identity],
    // About 6.9 MB of numbers, one per line, and a last line.
    snippets: [{ id: 'long', name: 'long', command: 'seq 1 1000000; echo the end', hosts: ['box', 'two'] }],
  });
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=snippets]');
    const ed = page.locator('#snippetDetail');
    await ed.locator('.foot button:text-is("Run")').click();
    await S.notice(page, 'Ran on 2 hosts');
    const blocks = ed.locator('.run-result');
    assert.equal(await blocks.count(), 2);
    for (let i = 0; i < 2; i++) {
      const out = blocks.nth(i).locator('.out');
      const parts = await out.locator('> div').allTextContents();
      assert.equal(parts.length, 3, parts.map(p => p.slice(0, 30)).join(' | '));
      assert.ok(parts[0].startsWith('1\n2\n3\n'), parts[0].slice(0, 30));
      assert.ok(parts[0].endsWith('\n'), 'the start ends with a whole line');
      assert.match(parts[1], /^… 6\.\d MB left out …$/);
      assert.ok(parts[2].endsWith('999999\n1000000\nthe end\n'), parts[2].slice(-40));
      assert.ok(/^\d+\n/.test(parts[2]), 'the end begins with a whole line');
      const box = await out.evaluate(e => ({ client: e.clientHeight, scroll: e.scrollHeight, tab: e.tabIndex }));
      assert.ok(box.client > 100 && box.client <= 300, `the block is ${box.client} px tall`);
      assert.ok(box.scroll > box.client, 'the block scrolls');
      assert.equal(box.tab, 0, 'the block takes the focus');
    }
    // The second host's block comes right after the first one.
    const [first, second] = [await blocks.nth(0).boundingBox(), await blocks.nth(1).boundingBox()];
    assert.ok(second.y - (first.y + first.height) < 20, `${second.y} after ${first.y + first.height}`);
    await blocks.nth(0).scrollIntoViewIfNeeded();
    await S.shot(page, 'chromium-run-cut-output');

    // The keys scroll the block to its end.
    const out = blocks.nth(0).locator('.out');
    await out.focus();
    await page.keyboard.press('End');
    await page.waitForFunction(() => {
      const e = document.querySelector('#snippetDetail .run-result .out');
      return e.scrollTop + e.clientHeight >= e.scrollHeight - 1;
    });
  });
});

test('hosts whose turn never came are named in the run\'s result with "not run: the run\'s time ran out", and counted', async () => {
  const sshd = await S.startSshd();
  const home = S.tempHome('run-not-run');
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  const late = S.sshHost(sshd, 'late', { label: 'Late one' });
  const later = S.sshHost(sshd, 'later', { label: '' });
  const closedPort = await freePort();
  S.writeVault(home, {
    hosts: [box.host, { id: 'closed', address: '127.0.0.1', label: 'closed', endpoints: [{ type: 'ssh', port: closedPort }], identity: 'id_box' },
      late.host, later.host],
    identities: [box.identity, late.identity, later.identity],
    snippets: [{ id: 'slow', name: 'slow', command: 'echo done', hosts: ['box', 'late', 'closed', 'later'] }],
  });
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  await withPage({}, async page => {
    // The program's own answer, without the rows of the hosts whose turn
    // never came: what it answers once the run's 180 seconds are over before
    // their turn.
    await page.route('**/api/run', async route => {
      const real = await route.fetch();
      const doc = await real.json();
      assert.equal(doc.results.length, 4);
      doc.results = doc.results.filter(r => r.host !== 'late' && r.host !== 'later');
      await route.fulfill({ response: real, json: doc });
    });
    await S.boot(page, app);
    await page.click('#sidebar [data-view=snippets]');
    const ed = page.locator('#snippetDetail');
    await ed.locator('.foot button:text-is("Run")').click();
    await S.notice(page, '1 ok, 1 failed, 2 not run', { bad: true });
    const blocks = ed.locator('.run-result');
    // In the order they were sent: the ticked hosts in the list's order.
    assert.deepEqual(await blocks.locator('b').allTextContents(), ['box', 'closed', 'Late one', '127.0.0.1']);
    assert.deepEqual(await blocks.evaluateAll(bs => bs.map(b => b.className)),
      ['run-result', 'run-result failed', 'run-result notrun', 'run-result notrun']);
    for (const i of [2, 3]) {
      assert.equal(await blocks.nth(i).locator('.faint').textContent(), "not run: the run's time ran out");
      assert.equal(await blocks.nth(i).locator('.out').count(), 0);
    }
    assert.equal(await blocks.nth(0).locator('.out').textContent(), 'done\n');
    await S.shot(page, 'chromium-run-not-run');
  });
});

test('a forward\'s row: the host\'s refusal, its SSH connection gone, and a start that waits on a host', async () => {
  const refusing = await S.startSshd({ forwarding: false });
  const sshd = await S.startSshd();
  const echo = net.createServer(sock => sock.pipe(sock));
  const echoPort = await listen(echo);
  after(() => echo.close());
  // A host that takes the TCP connection and never says a word.
  const held = [];
  const silent = net.createServer(sock => { held.push(sock); sock.on('error', () => {}); });
  const silentPort = await listen(silent);
  after(() => { for (const s of held) s.destroy(); silent.close(); });

  const home = S.tempHome('forward-rows');
  const nofwd = S.sshHost(refusing, 'nofwd', { label: 'nofwd' });
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  const [dbPort, webPort, slowPort] = [await freePort(), await freePort(), await freePort()];
  S.writeVault(home, {
    hosts: [nofwd.host, box.host, { id: 'mute', address: '127.0.0.1', endpoints: [{ type: 'ssh', port: silentPort }], identity: 'id_box' }],
    identities: [nofwd.identity, box.identity],
    tunnels: [
      { id: 'db', host: 'nofwd', kind: 'local', local_port: dbPort, remote_host: '127.0.0.1', remote_port: echoPort },
      { id: 'web', host: 'box', kind: 'local', local_port: webPort, remote_host: '127.0.0.1', remote_port: echoPort },
      { id: 'slow', host: 'mute', kind: 'dynamic', local_port: slowPort },
    ],
  });
  S.trustSshd(home, refusing);
  S.trustSshd(home, sshd);
  const app = await S.startApp(home);
  await withPage({ allow: [{ path: '/api/tunnels/slow/toggle', status: 502 }] }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=tunnels]');
    const row = id => page.locator(`#tunnelList .tr[data-tunnel=${id}]`);
    const dot = async id => (await row(id).locator('.dot').getAttribute('class')).replace('dot', '').trim();
    const why = id => row(id).locator('.counters .why');

    // A host whose sshd refuses forwarding: the forward runs, and once a
    // connection has been refused the row says so.
    await row('db').locator('button:text-is("Start")').click();
    await row('db').locator('button:text-is("Stop")').waitFor();
    assert.equal(await dot('db'), 'on');
    assert.equal(await why('db').count(), 0);
    assert.equal(await echoThrough(dbPort, 'ping'), null);
    await why('db').waitFor({ timeout: 4500 });
    assert.match(await why('db').textContent(), /^Refused by the host: administratively prohibited/);
    assert.equal(await why('db').getAttribute('title'), await why('db').textContent());
    assert.equal(await dot('db'), 'warn');
    assert.equal(await row('db').locator('button').first().textContent(), 'Stop');
    await S.shot(page, 'chromium-forward-refused');

    // A forward whose SSH connection is gone (the host's sshd ended the
    // session): not running, with why; Start connects again.
    await row('web').locator('button:text-is("Start")').click();
    await row('web').locator('button:text-is("Stop")').waitFor();
    assert.equal(await echoThrough(webPort, 'hello'), 'hello');
    assert.ok(sshd.endSessions() > 0);
    await row('web').locator('button:text-is("Start")').waitFor({ timeout: 4500 });
    assert.equal(await dot('web'), 'bad');
    assert.match(await why('web').textContent(), /^SSH connection lost: /);
    assert.match(await row('web').locator('.counters').textContent(), /^—SSH connection lost: /);
    assert.equal(await refuses(webPort), true, 'the forward still listens');
    await S.shot(page, 'chromium-forward-connection-lost');
    await row('web').locator('button:text-is("Start")').click();
    await row('web').locator('button:text-is("Stop")').waitFor();
    assert.equal(await dot('web'), 'on');
    assert.equal(await why('web').count(), 0);
    assert.equal(await echoThrough(webPort, 'again'), 'again');

    // A start that waits on a host that does not answer stays "starting"
    // across the 2-second redraws, its button held.
    await row('slow').locator('button:text-is("Start")').click();
    const redrawn = () => page.waitForResponse(r => new URL(r.url()).pathname === '/api/state');
    await redrawn();
    await redrawn();
    assert.equal(await dot('slow'), 'starting');
    assert.equal(await row('slow').locator('.counters').textContent(), 'starting…');
    const button = row('slow').locator('button').first();
    assert.equal(await button.textContent(), '…');
    assert.equal(await button.isDisabled(), true);
    await S.shot(page, 'chromium-forward-starting');
    for (const s of held) s.destroy();
    await page.locator('#toast.show.bad').waitFor();
    await row('slow').locator('button:text-is("Start")').waitFor();
    assert.equal(await row('slow').locator('button').first().isEnabled(), true);
    assert.equal(await dot('slow'), '');
    assert.equal(await row('slow').locator('.counters').textContent(), '—');
  });
});
