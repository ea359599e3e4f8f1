// The page in headless Chromium against the program built beside it:
//  - from loading the URL to the hosts view drawn with 1,000 hosts (goal:
//    under 300 ms);
//  - from opening an SSH tab to its "ready" against the loopback sshd,
//    beside `ssh host true` for the same host (goal: no slower).
// Run by bench_page; QUILLOT_APP names the program. With --smoke, each runs
// once.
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

try {
  await hostsView();
  await sshTab();
} finally {
  await S.cleanup();
}
