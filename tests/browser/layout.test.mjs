// How the page reads and fits, in headless Chromium against the real
// program: terminal colours in light themes, the tables' columns, every
// control within reach in a small window, the tab strip and the terminal's
// scroll bar.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

// WCAG's relative luminance and contrast ratio of two "#rrggbb" colours.
function luminance(hex) {
  const n = parseInt(hex.slice(1), 16);
  const lin = c => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(n >> 16) + 0.7152 * lin((n >> 8) & 255) + 0.0722 * lin(n & 255);
}
function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// The dark themes' terminal colours as they have always been, as a digest of
// [[key, colours], ...] in the table's order.
const DARK_DIGEST = '067882ed57dc94b074442541b0a684154adf2736de0c32d5cd675ab2ed01c3f5';

test('light themes keep black and white apart and bright white off the background; dark themes are unchanged', async t => {
  const app = await S.plainApp('light-themes', {}, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({}, async page => {
    await S.boot(page, app);
    const table = await page.evaluate(() => Object.entries(THEMES).map(([key, th]) => [key, th.bg, !!th.light]));
    // A theme is light when its background is: the flag must agree.
    const light = table.filter(([, bg]) => luminance(bg) > 0.5).map(([key]) => key);
    assert.deepEqual(table.filter(([, , flag]) => flag).map(([key]) => key), light);
    assert.deepEqual([...light].sort(), ['ghlight', 'latte', 'sollight']);

    const dark = await page.evaluate(() => JSON.stringify(Object.keys(THEMES).filter(k => !THEMES[k].light).map(k => [k, xtermTheme(k)])));
    assert.equal(crypto.createHash('sha256').update(dark).digest('hex'), DARK_DIGEST, 'a dark theme\'s colours changed');

    // The colours a real terminal takes when the theme is chosen. Bright
    // white must differ from the background by at least 1.5:1: the old
    // colours sat at 1.00 to 1.13, where bold white text cannot be told
    // from the background; 1.5:1 is a plainly visible step on any screen.
    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    await page.keyboard.press('Meta+i');
    for (const key of light) {
      const name = await page.evaluate(k => THEMES[k].name, key);
      await page.locator('#sideBody .theme-row', { hasText: new RegExp('^' + name + '$') }).click();
      const th = await page.evaluate(() => activeTerm().term.options.theme);
      assert.ok(contrast(th.black, th.white) >= 3, `${key}: black ${th.black} and white ${th.white} are ${contrast(th.black, th.white).toFixed(2)}:1`);
      assert.ok(contrast(th.brightWhite, th.background) >= 1.5,
        `${key}: bright white ${th.brightWhite} on ${th.background} is ${contrast(th.brightWhite, th.background).toFixed(2)}:1`);
      // Black stays the text colour, as light themes have it.
      assert.equal(th.black, th.foreground, key);
    }
    await page.click('#termHost .term-pane.active .xterm-screen');
    await page.keyboard.type('printf "\\033[30;47m black on white \\033[0m \\033[37;40m white on black \\033[0m \\033[1;37mbold white\\033[0m\\n"');
    await page.keyboard.press('Enter');
    await S.sleep(300);
    await S.shot(page, 'chromium-light-theme-ansi');
  });
});

// The left edge of each column, per row of the table under root: the head
// row first. Cells are the rows' children.
function columnEdges(page, root) {
  return page.locator(root + ' .tr').evaluateAll(rows => rows.map(r => [...r.children].map(c => Math.round(c.getBoundingClientRect().left))));
}

// A value shown whole: nothing of it is cut off, and the full text is on hover.
async function assertWhole(cell, text, what) {
  assert.equal(await cell.textContent(), text, what);
  assert.equal(await cell.getAttribute('title'), text, what + ': no full text on hover');
  const [scroll, client] = await cell.evaluate(e => [e.scrollWidth, e.clientWidth]);
  assert.ok(scroll <= client, `${what} is cut: ${scroll} px of text in ${client} px`);
}

test('tables: the head and every row share their columns; a forward and a fingerprint are never cut', async () => {
  const dest = 'reporting-replica.eu-central.internal.example.com';
  const app = await S.plainApp('tables', {
    hosts: [{ id: 'db', address: 'db.example.com' }],
    tunnels: [
      { id: 'pg', name: 'postgres', host: 'db', kind: 'local', local_port: 5433, remote_host: dest, remote_port: 54321 },
      { id: 'web', host: 'db', kind: 'local', local_port: 8080, remote_host: 'localhost', remote_port: 80 },
      { id: 'socks', name: 'socks', host: 'db', kind: 'dynamic', local_port: 1080 },
    ],
  });
  const key = 'AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl';
  fs.writeFileSync(path.join(app.home, '.ssh', 'known_hosts'),
    `build-agent-07.ci.internal.example.com,10.20.30.40 ssh-ed25519 ${key}\nshort.example ssh-ed25519 ${key}\n`);
  for (const [width, height] of [[1280, 800], [940, 560], [800, 600]]) {
    await withPage({ viewport: { width, height } }, async page => {
      await S.boot(page, app);
      await page.click('#sidebar [data-view=tunnels]');
      await page.locator('#tunnelList .tr[data-tunnel]').first().waitFor();
      const edges = await columnEdges(page, '#tunnelList');
      for (const row of edges.slice(1)) assert.deepEqual(row, edges[0], `${width}x${height}: forwarding columns`);
      const describe = JSON.parse((await app.call('GET', '/api/state')).text).tunnels.find(x => x.id === 'pg').describe;
      assert.match(describe, /54321$/);
      await assertWhole(page.locator('#tunnelList .tr[data-tunnel=pg] .cell').nth(1), describe, `${width}x${height}: the forward`);
      await S.shot(page, `chromium-tunnels-${width}x${height}`);

      await page.click('#sidebar [data-view=known]');
      await page.locator('#knownList .tr:not(.th)').first().waitFor();
      const known = await columnEdges(page, '#knownList');
      for (const row of known.slice(1)) assert.deepEqual(row, known[0], `${width}x${height}: known hosts columns`);
      for (const row of await page.locator('#knownList .tr:not(.th)').all()) {
        const cell = row.locator('.cell').nth(2);
        const fp = await cell.textContent();
        assert.match(fp, /^SHA256:[A-Za-z0-9+/]{43}$/);
        await assertWhole(cell, fp, `${width}x${height}: the fingerprint`);
      }
      await S.shot(page, `chromium-known-${width}x${height}`);
    });
  }
});

// A value cut to fit its cell: it ends in an ellipsis, and the full text is
// on hover.
async function assertCutReadable(el, text, what) {
  assert.equal(await el.textContent(), text, what);
  assert.equal(await el.getAttribute('title'), text, what + ': no full text on hover');
  const [past, scroll, client, overflow, ellipsis] = await el.evaluate(e => {
    const cs = getComputedStyle(e);
    const cell = e.closest('.cell').getBoundingClientRect();
    return [e.getBoundingClientRect().right - cell.right, e.scrollWidth, e.clientWidth, cs.overflowX, cs.textOverflow];
  });
  assert.ok(past <= 0.5, `${what} runs ${past} px past its cell, which cuts it mid-letter`);
  assert.ok(scroll > client, `${what} is not cut (${scroll} px in ${client} px): the case is not shown`);
  assert.deepEqual([overflow, ellipsis], ['hidden', 'ellipsis'], what + ': cut without an ellipsis');
}

test('at 800x600, long values cut in the tables end in an ellipsis and show whole on hover', async () => {
  const long = 'reporting-replica-eu-central-internal-example';
  const home = S.tempHome('cut-cells');
  S.writeVault(home, {
    hosts: [{ id: long, address: 'db.example.com' }],
    tunnels: [{ id: 'pg', name: 'postgres', host: long, kind: 'local', local_port: 5433, remote_host: 'localhost', remote_port: 5432 }],
  });
  const key = path.join(home, 'ecdsa');
  execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ecdsa', '-b', '521', '-f', key]);
  const [type, blob] = fs.readFileSync(key + '.pub', 'utf8').split(' ');
  assert.equal(type, 'ecdsa-sha2-nistp521');
  fs.writeFileSync(path.join(home, '.ssh', 'known_hosts'), `db.example.com ${type} ${blob}\n`);
  const user = 'deployment-automation-account';
  const address = 'db-primary.eu-central.example.com';
  S.writeSessionLog(home, [
    { event: 'open', id: 1, at: '2026-03-01T09:30:00Z', host: long + '.example.com', address, proto: 'ssh', user, tab: 't1' },
    { event: 'close', id: 1, at: '2026-03-01T09:31:01Z', status: 'closed' },
  ]);
  const app = await S.startApp(home);
  await withPage({ viewport: { width: 800, height: 600 } }, async page => {
    await S.boot(page, app);
    await page.click('#sidebar [data-view=tunnels]');
    await assertCutReadable(page.locator('#tunnelList .tr[data-tunnel=pg] .cell').nth(2), long, 'the forward\'s "Via"');

    await page.click('#sidebar [data-view=known]');
    await page.locator('#knownList .tr:not(.th)').waitFor();
    await assertCutReadable(page.locator('#knownList .tr:not(.th) .cell').nth(1), type, 'the known host\'s "Type"');

    await page.click('#sidebar [data-view=logs]');
    const row = page.locator('#logList .tr:not(.th)');
    await row.waitFor();
    await assertCutReadable(row.locator('.cell').nth(2).locator('.who > span'), long + '.example.com', 'the session\'s host');
    await assertCutReadable(row.locator('.cell').nth(2).locator('.l2'), 'ssh, ' + address, 'the session\'s address');
    await assertCutReadable(row.locator('.cell').nth(1).locator('.who > span:not(.avatar)'), user, 'the session\'s user');
    await S.shot(page, 'chromium-logs-cut-800x600');
  });
});

// A card's name cut with an ellipsis: the full text is its hover text.
async function assertNameReadable(el, text, what) {
  assert.equal(await el.textContent(), text, what);
  assert.equal(await el.getAttribute('title'), text, what + ': no full text on hover');
  const [scroll, client, overflow, ellipsis] = await el.evaluate(e => {
    const cs = getComputedStyle(e);
    return [e.scrollWidth, e.clientWidth, cs.overflowX, cs.textOverflow];
  });
  assert.ok(scroll > client, `${what} is not cut (${scroll} px in ${client} px): the case is not shown`);
  assert.deepEqual([overflow, ellipsis], ['hidden', 'ellipsis'], what + ': cut without an ellipsis');
}

test('names cut in the host, key and snippet cards and in the forwards\' Name column show whole on hover; snippet targets show every name whole', async () => {
  const long = 'reporting-replica-eu-central-internal-example';
  const nodes = ['rocky-node-1', 'rocky-node-12', 'rocky-node-12-' + long];
  const home = S.tempHome('cut-names');
  S.writeVault(home, {
    hosts: nodes.map((n, i) => ({ id: 'n' + i, address: n + '.cluster.example.internal', label: n })),
    snippets: [{ id: 'sn', name: 'collect the disk usage of every ' + long, command: 'df -h', hosts: ['n0'] }],
    tunnels: [{ id: 'pg', name: 'postgres-' + long, host: 'n0', kind: 'local', local_port: 5433, remote_host: 'localhost', remote_port: 5432 }],
  });
  const keyName = 'id_ed25519_' + long;
  execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-f', path.join(home, '.ssh', keyName)]);
  const app = await S.startApp(home);
  for (const viewport of [{ width: 800, height: 600 }, { width: 1280, height: 800 }]) {
    await withPage({ viewport }, async page => {
      const size = `${viewport.width}x${viewport.height}`;
      await S.boot(page, app);
      await assertNameReadable(page.locator('#hostList .card[data-host=n2] .name'), nodes[2], `${size}: the host card's name`);

      await page.click('#sidebar [data-view=keychain]');
      await page.locator('#keyList .card').waitFor();
      await assertNameReadable(page.locator('#keyList .card .name'), keyName, `${size}: the key card's name`);

      await page.click('#sidebar [data-view=snippets]');
      await assertNameReadable(page.locator('#snippetList .card .name'), 'collect the disk usage of every ' + long, `${size}: the snippet card's name`);
      // Every target's name and address whole, however long, inside its row.
      const targets = await page.locator('#snippetDetail .target').evaluateAll(rows => rows.map(row => {
        const box = row.getBoundingClientRect();
        const whole = e => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().right <= box.right + 0.5;
        const [name, addr] = [row.querySelector('.name'), row.querySelector('.addr')];
        return [name.textContent, whole(name), addr.textContent, whole(addr), row.title];
      }));
      assert.deepEqual(targets, nodes.map(n => [n, true, n + '.cluster.example.internal', true, n + ' · ' + n + '.cluster.example.internal']), size);
      await S.shot(page, `chromium-snippet-targets-${size}`);

      await page.click('#sidebar [data-view=tunnels]');
      await assertCutReadable(page.locator('#tunnelList .tr[data-tunnel=pg] .cell').nth(0), 'postgres-' + long, `${size}: the forward's Name`);
    });
  }
});

test('the side panel\'s rows keep their buttons inside them, in every tab of the panel, down to 800x600', async () => {
  const app = await S.plainApp('side-rows', {
    snippets: [{ id: 'greet', name: 'greet', command: 'echo hello' }],
  }, { env: { SHELL: '/bin/sh' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  assert.equal((await app.call('POST', '/api/history', { command: 'systemctl status nginx', host: 'box' })).status, 204);
  for (const [width, height] of [[800, 600], [1280, 800]]) {
    await withPage({ viewport: { width, height } }, async page => {
      await S.boot(page, app);
      await page.click('#localChip');
      await page.locator('#tabs .tab.live').waitFor();
      await page.click('#panelBtn');
      for (const [side, rows] of [['history', '#historyList .side-row'], ['snippets', '#sideBody .side-row'], ['themes', '#sideBody .theme-row']]) {
        await page.click(`#termSide [data-side=${side}]`);
        await page.locator(rows).first().waitFor();
        const out = await page.locator('#sideBody').evaluate(body => {
          const box = body.getBoundingClientRect();
          const bad = [];
          for (const el of body.querySelectorAll('button, .side-row, .theme-row')) {
            const r = el.getBoundingClientRect();
            const row = el.parentElement.closest('.side-row, .theme-row');
            const within = (row || body).getBoundingClientRect();
            if (r.left < within.left - 0.5 || r.right > within.right + 0.5 || r.right > box.right - body.clientLeft + 0.5) bad.push((el.textContent || el.className).trim().slice(0, 30));
          }
          return bad;
        });
        assert.deepEqual(out, [], `${width}x${height}, ${side}: sticking out of their row or the panel`);
        await S.shot(page, `chromium-side-${side}-${width}x${height}`);
      }
    });
  }
});

// The controls of the shown view, the top bar and the sidebar that a user
// cannot reach: outside the window, cut off by a box that does not scroll,
// or under something else. Boxes that scroll are scrolled as a user would;
// one that does not scroll must not need it.
function unreachable(page) {
  return page.evaluate(() => {
    const clips = el => {
      const out = [];
      for (let p = el.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (/hidden|clip/.test(cs.overflowX + cs.overflowY)) out.push(p);
      }
      return out;
    };
    const scrolls = p => { const cs = getComputedStyle(p); return /auto|scroll/.test(cs.overflowX + cs.overflowY); };
    const roots = ['#topbar', '#sidebar', '.view.active'].map(s => document.querySelector(s));
    const controls = roots.flatMap(r => [...r.querySelectorAll('button, input, select, textarea, a[href], #keyDir, #knownPath')])
      .filter(el => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
    const bad = [];
    for (const el of controls) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const name = (el.id ? '#' + el.id : el.tagName.toLowerCase()) + ' "' + (el.textContent || el.placeholder || el.title || '').trim().slice(0, 30) + '"';
      const moved = clips(el).filter(p => !scrolls(p) && (p.scrollLeft !== 0 || p.scrollTop !== 0));
      for (const p of moved) { p.scrollLeft = 0; p.scrollTop = 0; }
      if (moved.length) { bad.push(name + ': only by scrolling a box that does not scroll'); continue; }
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        bad.push(name + ': outside the window'); continue;
      }
      const cut = clips(el).find(p => {
        const b = p.getBoundingClientRect();
        return r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5;
      });
      if (cut) { bad.push(name + ': cut off'); continue; }
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!at || !(el === at || el.contains(at) || (el.labels && [...el.labels].some(l => l.contains(at))))) bad.push(name + ': covered');
    }
    return { count: controls.length, bad };
  });
}

// Clicks the middle of an element where it is on screen, as a mouse would,
// without scrolling anything first.
async function clickWhereShown(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, selector + ' is not shown');
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

test('small windows: every control can be reached and used down to 800x600', async () => {
  const app = await S.plainApp('small', {
    hosts: [{ id: 'db', address: 'db.example.com', label: 'db' }],
    snippets: [{ id: 'df', name: 'Disk', command: 'df -h /', hosts: ['db'] }],
    tunnels: [{ id: 'pg', name: 'postgres', host: 'db', kind: 'local', local_port: 5433, remote_host: 'localhost', remote_port: 5432 }],
  });
  const { execFileSync } = await import('node:child_process');
  execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-C', 'small', '-f', path.join(app.home, '.ssh', 'id_ed25519')]);
  for (const [width, height] of [[1280, 800], [940, 560], [800, 600]]) {
    await withPage({ viewport: { width, height } }, async page => {
      await S.boot(page, app);
      for (const view of ['hosts', 'keychain', 'tunnels', 'snippets', 'known', 'logs']) {
        await page.click(`#sidebar [data-view=${view}]`);
        if (view === 'keychain') await page.locator('#keyList .card').waitFor();
        if (view === 'known') await page.locator('#knownPath', { hasText: 'known_hosts' }).waitFor();
        const { count, bad } = await unreachable(page);
        assert.ok(count > 5, `${view}: ${count} controls found`);
        assert.deepEqual(bad, [], `${width}x${height}, ${view}`);
        await S.shot(page, `chromium-${view}-${width}x${height}`);
      }

      // The ones that used to be out of reach do what they say.
      await page.click('#sidebar [data-view=keychain]');
      await page.locator('#keyList .card').waitFor();
      await clickWhereShown(page, '[data-gen=rsa]');
      await page.locator('[data-gen=rsa].lit').waitFor();
      await clickWhereShown(page, '#importKeyBtn');
      await page.locator('#keyDetail h2', { hasText: 'Import key' }).waitFor();
      assert.equal(await page.locator('#keyDir').isVisible(), true);
      await page.click('#sidebar [data-view=hosts]');
      await clickWhereShown(page, '#serialBtn');
      await page.locator('.modal h2', { hasText: 'Serial console' }).waitFor();
      await page.keyboard.press('Escape');
      await clickWhereShown(page, '#importBtn');
      await page.locator('#toast.show').waitFor();
    });
  }
});

test('the tab strip keeps the active tab in view, also after the window shrinks, and scrolls with the mouse wheel', async t => {
  const app = await S.plainApp('tab-strip', {}, { env: { SHELL: '/bin/sh' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({}, async page => {
    await S.boot(page, app);
    for (let i = 0; i < 9; i++) await page.evaluate(() => openLocal());
    await page.waitForFunction(() => document.querySelectorAll('#tabs .tab.live').length === 9);
    const ids = await page.locator('#tabs .tab').evaluateAll(els => els.map(e => e.dataset.tab));
    // How much of a tab the strip shows: 1 is all of it.
    const inView = id => page.evaluate(i => {
      const s = document.querySelector('#tabs').getBoundingClientRect();
      const b = document.querySelector(`#tabs .tab[data-tab="${i}"]`).getBoundingClientRect();
      return Math.max(0, Math.min(s.right, b.right) - Math.max(s.left, b.left)) / b.width;
    }, id);
    const scrolled = () => page.locator('#tabs').evaluate(e => e.scrollLeft);
    assert.ok(await page.locator('#tabs').evaluate(e => e.scrollWidth > e.clientWidth + 200), 'the tabs do not overflow the strip');
    assert.equal(await inView(ids[8]), 1);

    // A tab activated from elsewhere (the session log, closing the tab
    // beside it) comes into view.
    await page.evaluate(id => setActiveTab(id), ids[0]);
    assert.equal(await inView(ids[0]), 1, 'the first tab, activated, is out of view');
    await page.evaluate(id => setActiveTab(id), ids[8]);
    assert.equal(await inView(ids[8]), 1, 'the last tab, activated, is out of view');

    await page.setViewportSize({ width: 800, height: 600 });
    await page.waitForFunction(() => true);
    await S.sleep(100);
    assert.equal(await inView(ids[8]), 1, 'the active tab left the view when the window shrank');
    await S.shot(page, 'chromium-tab-strip-800x600');

    // A plain wheel (vertical) scrolls the strip sideways, both ways.
    const strip = await page.locator('#tabs').boundingBox();
    await page.mouse.move(strip.x + strip.width / 2, strip.y + strip.height / 2);
    const end = await scrolled();
    await page.mouse.wheel(0, -300);
    await page.waitForFunction(x => document.querySelector('#tabs').scrollLeft < x, end);
    assert.ok(end - await scrolled() >= 250, `the wheel moved the strip ${end - await scrolled()} px`);
    await page.mouse.wheel(0, 300);
    await page.waitForFunction(x => document.querySelector('#tabs').scrollLeft === x, end);
    await page.mouse.click(strip.x + 20, strip.y + strip.height / 2);
    assert.equal(await inView(await page.evaluate(() => activeTabId)), 1);
  });
});

test('the terminal\'s scroll bar is the page\'s: 9 px, its thumb, no track', async t => {
  const app = await S.plainApp('term-scrollbar', {}, { env: { SHELL: '/bin/sh' } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  await withPage({}, async page => {
    await S.boot(page, app);
    await page.click('#localChip');
    await page.locator('#tabs .tab.live').waitFor();
    await page.keyboard.type('seq 1 300');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => activeTerm().term.buffer.active.baseY > 100);
    const pane = page.locator('#termHost .term-pane.active');
    const box = await pane.boundingBox();
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await page.mouse.wheel(0, -200);
    const bar = pane.locator('.xterm-scrollable-element > .scrollbar.vertical');
    const slider = bar.locator('.slider');
    await page.waitForFunction(() => document.querySelector('.term-pane.active .scrollbar.vertical').classList.contains('visible'));
    const look = await page.evaluate(() => {
      const b = document.querySelector('.term-pane.active .xterm-scrollable-element > .scrollbar.vertical');
      const s = b.querySelector('.slider');
      const cb = getComputedStyle(b);
      const cs = getComputedStyle(s);
      return { bar: b.getBoundingClientRect().width, thumb: s.getBoundingClientRect().width, track: cb.backgroundColor,
        colour: cs.backgroundColor, radius: cs.borderRadius };
    });
    assert.deepEqual(look, { bar: 9, thumb: 9, track: 'rgba(0, 0, 0, 0)', colour: 'rgb(47, 58, 73)', radius: '9px' });
    // Nothing else is drawn along it.
    assert.deepEqual(await pane.locator('.xterm-decoration-overview-ruler').evaluateAll(els => els.filter(e => e.getClientRects().length).length), 0);
    // The columns leave room for it: the text ends before the bar.
    const [screenRight, barLeft] = await page.evaluate(() => {
      const p = document.querySelector('.term-pane.active');
      return [p.querySelector('.xterm-rows').getBoundingClientRect().right, p.querySelector('.scrollbar.vertical').getBoundingClientRect().left];
    });
    assert.ok(screenRight <= barLeft + 0.5, `text to ${screenRight}, bar from ${barLeft}`);
    await S.shot(page, 'chromium-terminal-scrollbar');
  });
});
