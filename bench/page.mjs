// The page in headless Chromium against the program built beside it:
//  - from loading the URL to the hosts view drawn with 1,000 hosts (goal:
//    under 300 ms);
//  - from opening an SSH tab to its "ready" against the loopback sshd,
//    beside `ssh host true` for the same host (goal: no slower);
//  - the page's busy time after a line of 50 KB or 1 MB is pasted into `cat`
//    in a local tab, beside the same paste into a bare terminal emulator on a
//    local-terminal socket of its own in the same page (goal: no more than
//    twice).
// Run by bench_page; QUILLOT_APP names the program. With --smoke, each runs
// once, the paste at its smallest size.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import * as S from '../tests/browser/support.mjs';

const smoke = process.argv.includes('--smoke');
const RUNS = smoke ? 1 : 7;
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = xs => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)} ms (${xs.length} runs)`;

// Marks, in the page's own clock (0 = the start of the navigation), the
// frame after the host list holds `want` cards, and the first "ready" event
// of a terminal socket.
function marks(want) {
  window.__marks = {};
  new MutationObserver((_, obs) => {
    const list = document.getElementById('hostList');
    if (list && list.querySelectorAll('.card').length === want) {
      obs.disconnect();
      // After the frame that shows them: its callbacks, then layout and paint.
      requestAnimationFrame(() => setTimeout(() => { window.__marks.hosts = performance.now(); }, 0));
    }
  }).observe(document, { childList: true, subtree: true });
  const Native = window.WebSocket;
  window.WebSocket = function (...args) {
    const ws = new Native(...args);
    ws.addEventListener('message', e => {
      if (typeof e.data === 'string' && e.data.includes('"event":"ready"') && !window.__marks.ready) window.__marks.ready = performance.now();
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
}

async function hostsView() {
  const home = S.tempHome('bench-hosts');
  const hosts = [];
  for (let i = 0; i < 1000; i++) {
    hosts.push({ id: `host-${i}`, address: `10.${i >> 8}.${i & 255}.7`, label: `server ${i}`, tags: i % 3 ? ['prod', 'eu'] : [] });
  }
  S.writeVault(home, { hosts });
  const app = await S.startApp(home);
  const times = [];
  for (let r = 0; r < RUNS; r++) {
    const page = await S.newPage();
    await page.addInitScript(marks, 1000);
    await page.goto(app.url);
    await page.waitForFunction(() => window.__marks.hosts !== undefined, null, { timeout: 30000 });
    times.push(await page.evaluate(() => window.__marks.hosts));
    await page.closeAll();
  }
  await app.stop();
  console.log(`hosts view, 1000 hosts, URL to drawn: ${fmt(times)}` + (smoke ? '' : `; goal under 300 ms: ${median(times) < 300 ? 'met' : 'MISSED'}`));
}

async function sshTab() {
  const sshd = await S.startSshd();
  const home = S.tempHome('bench-ssh');
  const box = S.sshHost(sshd, 'box', { label: 'box' });
  S.writeVault(home, { hosts: [box.host], identities: [box.identity] });
  const known = path.join(home, '.ssh', 'known_hosts');
  fs.writeFileSync(known, `[127.0.0.1]:${sshd.port} ${sshd.hostKey}\n`);
  const app = await S.startApp(home);
  await S.requireRoutes(app, 'GET /api/terminal/{id}');
  const tab = [];
  for (let r = 0; r < RUNS; r++) {
    const page = await S.newPage();
    await page.addInitScript(marks, 1);
    await page.goto(app.url);
    await page.waitForFunction(() => window.__marks.hosts !== undefined);
    const opened = await page.evaluate(() => { const t = performance.now(); openTerminal('box'); return t; });
    await page.waitForFunction(() => window.__marks.ready !== undefined, null, { timeout: 30000 });
    tab.push(await page.evaluate(() => window.__marks.ready) - opened);
    await page.closeAll();
  }
  const ssh = [];
  for (let r = 0; r < RUNS; r++) {
    const t0 = process.hrtime.bigint();
    const res = spawnSync('ssh', ['-F', '/dev/null', '-i', sshd.key, '-p', String(sshd.port), '-o', `UserKnownHostsFile=${known}`,
      '-o', 'StrictHostKeyChecking=yes', '-o', 'BatchMode=yes', `${sshd.user}@127.0.0.1`, 'true']);
    ssh.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (res.status !== 0) throw new Error('ssh host true: ' + res.stderr);
  }
  console.log(`ssh tab, open to "ready": ${fmt(tab)}`);
  console.log(`ssh host true:            ${fmt(ssh)}` + (smoke ? '' : `; goal tab no slower: ${median(tab) <= median(ssh) ? 'met' : 'MISSED'}`));
}

// A terminal of its own in the page, with the page's terminal options, on a
// local-terminal socket of its own, and nothing else: no capture, no overlay.
function bareTerminal(token) {
  const el = document.createElement('div');
  el.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:600px;z-index:1000;background:#000';
  document.body.append(el);
  const term = new Terminal({ fontFamily: TERM_FONT, fontSize: 13, lineHeight: 1.3, scrollback: 10000, allowProposedApi: true });
  term.open(el);
  const ws = new WebSocket(`ws://${location.host}/api/local-terminal?t=${token}&rows=${term.rows}&cols=${term.cols}`);
  ws.binaryType = 'arraybuffer';
  const utf8 = new TextEncoder();
  ws.addEventListener('message', ev => { if (typeof ev.data !== 'string') term.write(new Uint8Array(ev.data)); });
  term.onData(data => { if (ws.readyState === 1) ws.send(utf8.encode(data)); });
  window.bare = { term, el, ws };
  return new Promise(resolve => ws.addEventListener('open', () => resolve()));
}

// The page's busy time, in ms, after a line of `size` characters is pasted
// into `cat` running in the terminal that `which` names in the page: from
// the paste until the page is quiet again (no output and no work for half a
// second), as the main thread's task time that Chromium counts.
async function pasteBusy(page, cdp, which, size) {
  const taskMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'TaskDuration').value * 1000;
  const state = () => page.evaluate(w => {
    const t = w === 'bare' ? window.bare.term : terms.get(activeTabId).term;
    const b = t.buffer.active;
    return `${b.length}:${b.baseY}:${b.cursorY}:${b.cursorX}:${b.getLine(b.baseY + b.cursorY).translateToString(true)}`;
  }, which);
  const quiet = async () => {
    let last = await state();
    let stable = 0;
    while (stable < 5) {
      await S.sleep(100);
      const now = await state();
      stable = now === last ? stable + 1 : 0;
      last = now;
    }
  };
  const input = data => page.evaluate(([w, d]) => (w === 'bare' ? window.bare.term : terms.get(activeTabId).term).input(d, true), [which, data]);
  await input('cat\r');
  await quiet();
  const before = await taskMs();
  await page.evaluate(([w, n]) => (w === 'bare' ? window.bare.term : terms.get(activeTabId).term).paste('x'.repeat(n)), [which, size]);
  await quiet();
  const busy = await taskMs() - before;
  await input('\x03');
  await quiet();
  return busy;
}

async function pasteIntoCat() {
  const home = S.tempHome('bench-paste');
  S.writeVault(home, {});
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  const page = await S.newPage();
  await S.boot(page, app);
  await page.click('#localChip');
  await page.waitForFunction(() => activeTabId && terms.get(activeTabId).cmp !== undefined);
  await page.evaluate(bareTerminal, app.token);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  for (const size of smoke ? [50_000] : [50_000, 1_000_000]) {
    const tab = [], bare = [];
    for (let r = 0; r < (smoke ? 1 : 3); r++) {
      tab.push(await pasteBusy(page, cdp, 'tab', size));
      bare.push(await pasteBusy(page, cdp, 'bare', size));
    }
    const label = size >= 1e6 ? `${size / 1e6} MB` : `${size / 1e3} KB`;
    console.log(`paste of ${label} into cat, page tab:    ${fmt(tab)}`);
    console.log(`paste of ${label} into cat, xterm alone: ${fmt(bare)}; ratio ${(median(tab) / median(bare)).toFixed(2)}` +
      (smoke ? '' : `; goal no more than twice: ${median(tab) <= 2 * median(bare) ? 'met' : 'MISSED'}`));
  }
  assert.deepEqual(page.problems, [], 'page or console errors');
  await page.closeAll();
  await app.stop();
}

try {
  await hostsView();
  await sshTab();
  await pasteIntoCat();
} finally {
  await S.cleanup();
}
