// The page once in WebKitGTK, the engine of the program's window: driven
// through WebKitWebDriver (MiniBrowser in automation mode) under Xvfb. The
// boot, an SSH tab, a link printed in a terminal, a theme change and the
// terminal's Control+Shift copy and paste, with screenshots of the hosts
// view and of the terminal tab kept as output.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

function findMiniBrowser() {
  for (const lib of ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib', '/usr/libexec']) {
    const p = path.join(lib, 'webkit2gtk-4.1', 'MiniBrowser');
    if (fs.existsSync(p)) return p;
  }
  return null;
}

const which = name => process.env.PATH.split(':').map(d => path.join(d, name)).find(p => fs.existsSync(p));

// A virtual X server on a display number of its own choosing. It never
// resets: by default the server resets when its last client leaves, and a
// client connecting meanwhile is dropped.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x900x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let timer;
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdio[3].on('data', d => { buf += d; if (buf.includes('\n')) resolve(':' + buf.trim()); });
    child.on('exit', c => reject(new Error('Xvfb ended with ' + c)));
    timer = setTimeout(() => reject(new Error('Xvfb reported no display')), 30000);
  }).finally(() => clearTimeout(timer));
  child.stdio[3].destroy();
  S.onExit(() => child.kill('SIGKILL'));
  return { display, stop: () => child.kill('SIGTERM') };
}

async function freePort() {
  return new Promise(resolve => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Just enough of the W3C WebDriver protocol.
class Driver {
  constructor(base) { this.base = base; }
  async cmd(method, route, body) {
    const res = await fetch(this.base + route, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const out = await res.json();
    if (out.value && out.value.error) throw new Error(`${method} ${route}: ${out.value.error}: ${out.value.message}`);
    return out.value;
  }
  async start(binary) {
    const v = await this.cmd('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } } });
    this.s = '/session/' + v.sessionId;
  }
  quit() { return this.cmd('DELETE', this.s); }
  go(url) { return this.cmd('POST', this.s + '/url', { url }); }
  url() { return this.cmd('GET', this.s + '/url'); }
  js(fn, ...args) { return this.cmd('POST', this.s + '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args }); }
  handles() { return this.cmd('GET', this.s + '/window/handles'); }
  rect(width, height) { return this.cmd('POST', this.s + '/window/rect', { width, height }); }
  async find(css) {
    const v = await this.cmd('POST', this.s + '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  click(el) { return this.cmd('POST', `${this.s}/element/${el}/click`, {}); }
  keys(el, text) { return this.cmd('POST', `${this.s}/element/${el}/value`, { text }); }
  async pointerClick(x, y) {
    await this.cmd('POST', this.s + '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
      { type: 'pointerMove', x: Math.round(x), y: Math.round(y), duration: 0 },
      { type: 'pause', duration: 150 },
      { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 },
    ] }] });
    await this.cmd('DELETE', this.s + '/actions');
  }
  // WebKit shoots the last frame it composited: let the page paint first.
  async screenshot(name) {
    await this.cmd('POST', this.s + '/execute/async', {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()))', args: [] });
    await S.sleep(400);
    const data = await this.cmd('GET', this.s + '/screenshot');
    const file = path.join(S.OUT, name + '.png');
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
    return file;
  }
  async until(fn, what, ms = 20000, ...args) {
    const deadline = Date.now() + ms;
    let last;
    while (Date.now() < deadline) {
      last = await this.js(fn, ...args);
      if (last) return last;
      await S.sleep(100);
    }
    assert.fail(`${what}: still ${JSON.stringify(last)} after ${ms} ms`);
  }
}

// Page errors, console errors and policy violations from the moment the
// page has started; a failed start shows as a page that never draws.
function watchErrors() {
  window.__problems = [];
  const note = t => window.__problems.push(t);
  window.addEventListener('error', e => note('page error: ' + e.message));
  window.addEventListener('unhandledrejection', e => note('unhandled rejection: ' + (e.reason && e.reason.message)));
  document.addEventListener('securitypolicyviolation', e => note('policy violation: ' + e.violatedDirective));
  const error = console.error;
  console.error = (...a) => { note('console error: ' + a.join(' ')); error.apply(console, a); };
}

test('WebKitGTK: the boot, an SSH tab, a printed link, a theme change, copy and paste in a terminal', async t => {
  const mini = findMiniBrowser();
  if (!which('WebKitWebDriver') || !mini || !which('Xvfb')) return t.skip('WebKitWebDriver, MiniBrowser or Xvfb is missing (scripts/deps.sh)');

  const sshd = await S.startSshd();
  const home = S.tempHome('webkit');
  const box = S.sshHost(sshd, 'box', { label: 'box', tags: ['debian'] });
  S.writeVault(home, {
    hosts: [box.host, { id: 'web', address: 'web.example.com', label: 'web-1', tags: ['prod'] },
      { id: 'db', address: '10.0.0.5', endpoints: [{ type: 'ssh', port: 2222 }] }],
    identities: [box.identity],
  });
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  await S.requireRoutes(app, 'GET /api/terminal/{id}');

  // Any request here means a printed link was followed out of the page.
  let followed = 0;
  const elsewhere = http.createServer((req, res) => { followed++; res.end('elsewhere'); });
  await new Promise(r => elsewhere.listen(0, '127.0.0.1', r));
  t.after(() => elsewhere.close());

  const x = await startXvfb();
  t.after(x.stop);
  const port = await freePort();
  const wd = spawn('WebKitWebDriver', ['--port=' + port], { env: { ...process.env, DISPLAY: x.display, NO_AT_BRIDGE: '1' }, stdio: 'ignore' });
  S.onExit(() => wd.kill('SIGKILL'));
  t.after(() => wd.kill('SIGTERM'));
  const d = new Driver(`http://127.0.0.1:${port}`);
  for (let i = 0; i < 100; i++) {
    try { await fetch(d.base + '/status'); break; } catch { await S.sleep(100); }
  }
  await d.start(mini);
  t.after(() => d.quit().catch(() => {}));
  await d.rect(1280, 800);

  await d.go(app.url);
  await d.until(() => document.querySelectorAll('#hostList .card').length === 3, 'host cards');
  await d.js(watchErrors);
  assert.equal(await d.js(() => document.querySelector('#vaultPath').textContent), '~/.config/quillot/vault.yaml');
  assert.deepEqual(await d.js(() => [...document.querySelectorAll('#hostList .card .name')].map(e => e.textContent)), ['box', 'web-1', '10.0.0.5']);
  // Only the page's own scripts run: an inline one is refused.
  await d.js(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.body.append(s);
  });
  assert.equal(await d.js(() => window.__inline === undefined), true);
  await d.js(() => { window.__problems = window.__problems.filter(p => !p.startsWith('policy violation: script-src')); });
  await d.screenshot('webkit-hosts');

  // Lines of a tab's buffer, and a wait for one of them.
  const lines = id => d.js(tab => {
    const b = terms.get(tab).term.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out;
  }, id);
  const waitLine = async (id, want) => {
    for (let i = 0; i < 200; i++) {
      if ((await lines(id)).includes(want)) return;
      await S.sleep(100);
    }
    assert.fail(`no line ${JSON.stringify(want)} in the terminal:\n${(await lines(id)).join('\n')}`);
  };

  await t.test('an SSH tab', async () => {
    await d.js(() => document.querySelector('#hostList .card').dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    await d.until(() => document.querySelector('.conn-card button.primary'), 'the host-key question');
    await d.screenshot('webkit-ssh-hostkey');
    await d.click(await d.find('.conn-card button.primary'));
    await d.until(() => !document.querySelector('.conn-card') && document.querySelector('#tabs .tab.live'), 'the shell');
    const id = await d.js(() => activeTabId);
    await d.keys(await d.find('.term-pane.active .xterm-helper-textarea'), 'echo hi-from-$((6*7))\n');
    await waitLine(id, 'hi-from-42');
    await d.screenshot('webkit-ssh-tab');
  });

  await t.test('a dialog holds the keyboard; Enter in its field adds the host', async st => {
    // A dialog left open would stand in the way of the subtests after this one.
    st.after(() => d.js(() => { if (closeOpenModal) closeOpenModal(); }));
    const press = async (...keys) => {
      for (const key of keys) {
        await d.cmd('POST', d.s + '/actions', { actions: [{ type: 'key', id: 'keys', actions: [
          { type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
      }
      await d.cmd('DELETE', d.s + '/actions');
    };
    const focused = () => d.js(() => {
      const el = document.activeElement;
      const where = el.closest('.modal') ? 'dialog:' : '';
      return where + (el.closest('.field')?.querySelector('.label')?.textContent || el.textContent);
    });
    const TAB = '\uE004';
    const SHIFT = '\uE008';
    await d.js(() => showView('hosts'));
    await d.js(() => document.querySelector('#newHostBtn').focus());
    await press('\uE007');
    await d.until(() => document.activeElement.closest('.modal'), 'the focus in the New host dialog');
    assert.equal(await focused(), 'dialog:Address');
    assert.equal(await d.js(() => document.querySelector('#main').inert), true);
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await press(TAB);
      seen.push(await focused());
    }
    assert.deepEqual(seen, ['dialog:Label', 'dialog:User', 'dialog:Port', 'dialog:Cancel', 'dialog:Add host', 'dialog:Address']);
    await d.cmd('POST', d.s + '/actions', { actions: [{ type: 'key', id: 'keys', actions: [
      { type: 'keyDown', value: SHIFT }, { type: 'keyDown', value: TAB }, { type: 'keyUp', value: TAB }, { type: 'keyUp', value: SHIFT }] }] });
    await d.cmd('DELETE', d.s + '/actions');
    assert.equal(await focused(), 'dialog:Add host');
    await press('\uE00C');
    assert.equal(await focused(), 'New host');
    await d.js(() => document.querySelector('#newHostBtn').click());
    await d.until(() => document.activeElement.closest('.modal'), 'the focus in the New host dialog');
    await d.keys(await d.find('.modal input'), 'cache.example.com\uE007');
    await d.until(() => !document.querySelector('#modalRoot > *') && document.querySelector('#toast.show')?.textContent === 'Host added',
      'the host added');
    assert.equal((await d.js(() => state.hosts.map(h => h.address))).filter(a => a === 'cache.example.com').length, 1);
  });

  await S.requireRoutes(app, 'GET /api/local-terminal');
  await t.test('a printed link opens nothing, a theme recolours the terminal', async () => {
    await d.click(await d.find('#localChip'));
    await d.until(() => document.querySelector('#tabs .tab.live[data-tab^="l"]'), 'the local shell');
    const id = await d.js(() => activeTabId);
    const input = await d.find('.term-pane.active .xterm-helper-textarea');
    await d.keys(input, 'echo shell-$((6*7))\n');
    await waitLine(id, 'shell-42');

    // A link to another origin, printed by a program and clicked by a user
    // who would say yes to any question about it.
    const target = `http://127.0.0.1:${elsewhere.address().port}/x`;
    await d.keys(input, `clear; printf '\\033]8;;${target}\\033\\\\open-me\\033]8;;\\033\\\\\\n'\n`);
    await waitLine(id, 'open-me');
    const where = await d.js(tab => {
      const e = terms.get(tab);
      const b = e.term.buffer.active;
      for (let y = 0; y < b.length; y++) {
        if (b.getLine(y).translateToString(true) !== 'open-me') continue;
        const screen = e.el.querySelector('.xterm-screen').getBoundingClientRect();
        return { x: screen.left + 2.5 * screen.width / e.term.cols, y: screen.top + (y - b.viewportY + 0.5) * screen.height / e.term.rows };
      }
      return null;
    }, id);
    await d.js(() => { window.confirm = () => true; });
    await d.pointerClick(where.x, where.y);
    await S.sleep(1500);
    assert.equal(followed, 0, 'a printed link was followed');
    assert.equal((await d.handles()).length, 1, 'a window was opened');
    assert.equal(await d.url(), app.url);

    await d.click(await d.find('#panelBtn'));
    await d.until(() => document.querySelectorAll('#sideBody .theme-row').length === 17, 'the theme list');
    await d.js(() => [...document.querySelectorAll('#sideBody .theme-row')].find(r => r.textContent === 'Nord').click());
    assert.equal(await d.js(tab => terms.get(tab).term.options.theme.background, id), '#2e3440');
    assert.equal(await d.js(() => getComputedStyle(document.querySelector('.term-pane.active')).backgroundColor), 'rgb(46, 52, 64)');
    await d.screenshot('webkit-terminal');
  });

  // The window's engine: Control+Shift+C copies a terminal's selection and
  // Control+Shift+V pastes it back, through the clipboard of the display.
  await t.test('Control+Shift+C and Control+Shift+V in a terminal', async () => {
    const id = await d.js(() => activeTabId);
    const input = await d.find('.term-pane.active .xterm-helper-textarea');
    await d.keys(input, "clear; printf 'echo webkit-%s\\n' '$((3*4))'\n");
    await waitLine(id, 'echo webkit-$((3*4))');
    await d.js(tab => {
      const t = terms.get(tab).term;
      const b = t.buffer.active;
      for (let y = 0; y < b.length; y++) if (b.getLine(y).translateToString(true) === 'echo webkit-$((3*4))') t.select(0, y, 20);
    }, id);
    const chord = async letter => {
      await d.cmd('POST', d.s + '/actions', { actions: [{ type: 'key', id: 'keys', actions: [
        { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: '\uE008' }, { type: 'keyDown', value: letter },
        { type: 'keyUp', value: letter }, { type: 'keyUp', value: '\uE008' }, { type: 'keyUp', value: '\uE009' }] }] });
      await d.cmd('DELETE', d.s + '/actions');
    };
    await chord('C');
    await S.sleep(300);
    await chord('V');
    await S.sleep(300);
    await d.keys(input, '\n');
    await waitLine(id, 'webkit-12');
  });
  assert.deepEqual(await d.js(() => window.__problems), []);
});
