// Shared pieces of the browser tests: the program started with -serve in a
// throw-away HOME, vault files written into it, a real sshd on a loopback
// port, and headless Chromium whose page fails the test on any page error or
// console error.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const APP = process.env.QUILLOT_APP;
export const SEAL = process.env.QUILLOT_SEAL_VAULT;
// Where screenshots are kept.
export const OUT = process.env.QUILLOT_TEST_OUT || path.join(os.tmpdir(), 'quillot-browser-out');
fs.mkdirSync(OUT, { recursive: true });

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls until probe answers something true and answers that; fails the test
// with `what` and the last answer when the time is up.
export async function until(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const last = await probe();
    if (last) return last;
    if (Date.now() > deadline) assert.fail(`${what}; last seen: ${JSON.stringify(last)}`);
    await sleep(20);
  }
}

// Clean-ups, newest first: cleanups may wait; killers run at once, also
// when the run is ended by a signal.
const cleanups = [];
const killers = [];
export function onExit(kill) { killers.push(kill); }
export async function cleanup() {
  while (cleanups.length) {
    try { await cleanups.pop()(); } catch { /* best effort */ }
  }
}
function killAll() {
  while (killers.length) {
    try { killers.pop()(); } catch { /* exiting */ }
  }
}
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => { killAll(); process.exit(1); });

export function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `quillot-${name}-`));
  const remove = () => fs.rmSync(dir, { recursive: true, force: true });
  cleanups.push(remove);
  onExit(remove);
  return dir;
}

// A HOME with an empty ~/.ssh and the vault's folder.
export function tempHome(name) {
  const home = tempDir(name);
  fs.mkdirSync(path.join(home, '.ssh'), { mode: 0o700 });
  fs.mkdirSync(path.join(home, '.config', 'quillot'), { recursive: true, mode: 0o700 });
  return home;
}

export const configDir = home => path.join(home, '.config', 'quillot');
export const vaultFile = home => path.join(configDir(home), 'vault.yaml');

// Writes the vault document (a JSON text is a YAML document too).
export function writeVault(home, doc) {
  fs.writeFileSync(vaultFile(home), JSON.stringify({ version: 1, ...doc }, null, 1));
}

// Seals the vault just written with the passphrase: key file and sealed
// vault beside it, the plain file gone.
export function sealVault(home, passphrase) {
  execFileSync(SEAL, [vaultFile(home), passphrase]);
}

// Appends records to the plain session log, chained as the program chains them.
export function writeSessionLog(home, records) {
  const file = path.join(configDir(home), 'sessions.jsonl');
  let prev = '';
  let text = '';
  records.forEach((r, i) => {
    const line = JSON.stringify({ seq: i + 1, prev, ...r });
    text += line + '\n';
    prev = crypto.createHash('sha256').update(line).digest('hex');
  });
  fs.writeFileSync(file, text);
}

function childEnv(home, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k === 'HOME' || k === 'PATH' || k.startsWith('QUILLOT_') || k.startsWith('XDG_') || k === 'SSH_AUTH_SOCK' ||
        k === 'DISPLAY' || k === 'WAYLAND_DISPLAY') continue;
    env[k] = v;
  }
  return { ...env, HOME: home, PATH: '/usr/local/bin:/usr/bin:/bin', XDG_CONFIG_HOME: path.join(home, '.config'), ...extra };
}

// Reads a child's standard output until the first line.
function firstLine(child, what, ms = 30000) {
  return new Promise((resolve, reject) => {
    let buf = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing within ${ms} ms: ${err}`)), ms);
    child.stderr.on('data', d => { err += d; });
    child.stdout.on('data', d => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl));
      }
    });
    child.on('exit', code => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with ${code}: ${err}`));
    });
  });
}

function stopChild(child) {
  return new Promise(resolve => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      for (const s of [child.stdin, child.stdout, child.stderr]) if (s) s.destroy();
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// The program with -serve in HOME; its URL, token and a fetch of its API.
export async function startApp(home, { env = {} } = {}) {
  if (!APP) throw new Error('QUILLOT_APP is not set');
  const child = spawn(APP, ['-serve'], { env: childEnv(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(() => stopChild(child));
  onExit(() => child.kill('SIGKILL'));
  const url = await firstLine(child, 'the program');
  const u = new URL(url);
  const app = {
    url,
    base: u.origin,
    token: u.searchParams.get('t'),
    home,
    child,
    stop: () => stopChild(child),
    async call(method, route, body, { token = true } = {}) {
      const headers = { 'Content-Type': 'application/json' };
      if (token) headers['X-Quillot-Token'] = app.token;
      const res = await fetch(app.base + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      return { status: res.status, text: await res.text() };
    },
  };
  return app;
}

// Fails the test when a route it drives is not served: every route is
// registered, so one that answers as the page files do for an unknown path
// (404 for a GET, 405 for another method) has been lost.
export async function requireRoutes(app, ...routes) {
  for (const route of routes) {
    const [method, p] = route.split(' ');
    const res = await fetch(app.base + p.replace('{id}', 'probe'), { method });
    await res.text();
    const lost = method === 'GET' ? res.status === 404 : res.status === 405;
    assert.ok(!lost, `route ${route} is not served (${res.status})`);
  }
}

// ---- sshd ----

// Starts a server listening on a free loopback port; the port.
export function listen(server) {
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A loopback port that was free a moment ago.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function answersSSH(port) {
  return new Promise(resolve => {
    const sock = net.connect(port, '127.0.0.1');
    let data = '';
    const done = ok => { sock.destroy(); resolve(ok); };
    sock.setTimeout(2000, () => done(false));
    sock.on('data', d => { data += d; if (data.length >= 4) done(data.startsWith('SSH-')); });
    sock.on('error', () => done(false));
  });
}

function canUnshare() {
  if (process.getuid() !== 0) return false;
  try {
    execFileSync('unshare', ['-m', '--propagation', 'private', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The processes under pid, children first (read from /proc).
function descendants(pid) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  for (const [p] of parent) {
    for (let q = parent.get(p), depth = 0; q && depth < 8; q = parent.get(q), depth++) {
      if (q === pid) { out.push(p); break; }
    }
  }
  return out;
}

// OpenSSH's sshd on a loopback high port with its own host key, config and
// authorized_keys, and a client key pair for the vault's host. Run as root,
// the session's home folder is an empty one of the fixture's. forwarding:
// false switches TCP forwarding off. endSessions() ends every session it
// holds, as an administrator's kill of its per-connection processes does.
export async function startSshd({ forwarding = true } = {}) {
  const dir = tempDir('sshd');
  const keygen = (file, comment) => execFileSync('ssh-keygen', ['-q', '-N', '', '-t', 'ed25519', '-C', comment, '-f', file]);
  keygen(path.join(dir, 'host_ed25519'), 'host');
  keygen(path.join(dir, 'id_ed25519'), 'fixture');
  fs.writeFileSync(path.join(dir, 'authorized_keys'), fs.readFileSync(path.join(dir, 'id_ed25519.pub')));
  fs.mkdirSync(path.join(dir, 'home'), { mode: 0o700 });
  fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
  const user = os.userInfo();
  const isolate = canUnshare();
  for (let attempt = 0; attempt < 10; attempt++) {
    const port = await freePort();
    const cfg = [
      `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${path.join(dir, 'host_ed25519')}`, 'PidFile none',
      `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`, 'PermitRootLogin yes', 'StrictModes no', 'UsePAM no',
      'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'PubkeyAuthentication yes', 'PermitTTY yes',
      'PrintMotd no', 'PrintLastLog no', 'LogLevel VERBOSE', `AllowTcpForwarding ${forwarding ? 'yes' : 'no'}`, '',
    ].join('\n');
    fs.writeFileSync(path.join(dir, 'sshd_config'), cfg);
    const sshd = `/usr/sbin/sshd -D -e -f ${path.join(dir, 'sshd_config')}`;
    const argv = isolate
      ? ['unshare', '-m', '--propagation', 'private', '/bin/sh', '-c', `mount --bind ${path.join(dir, 'home')} ${user.homedir} && exec ${sshd}`]
      : sshd.split(' ');
    const log = fs.openSync(path.join(dir, 'sshd.log'), 'a');
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', log, log], detached: true });
    fs.closeSync(log);
    const stop = () => new Promise(resolve => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve();
      child.once('exit', () => resolve());
      try { process.kill(-child.pid, 'SIGTERM'); } catch { resolve(); }
    });
    cleanups.push(stop);
    onExit(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } });
    for (let i = 0; i < 250 && child.exitCode === null; i++) {
      if (await answersSSH(port)) {
        const hostKey = fs.readFileSync(path.join(dir, 'host_ed25519.pub'), 'utf8').split(' ').slice(0, 2).join(' ');
        const endSessions = () => {
          const pids = descendants(child.pid);
          for (const p of pids) { try { process.kill(p, 'SIGTERM'); } catch { /* gone */ } }
          return pids.length;
        };
        return { port, user: user.username, key: path.join(dir, 'id_ed25519'), hostKey, dir, stop, endSessions,
          log: () => fs.readFileSync(path.join(dir, 'sshd.log'), 'utf8') };
      }
      await sleep(20);
    }
    await stop();
  }
  throw new Error('sshd did not start: ' + fs.readFileSync(path.join(dir, 'sshd.log'), 'utf8'));
}

// A vault host (and its own identity) for the fixture sshd.
export function sshHost(sshd, id, extra = {}) {
  return {
    host: { id, address: '127.0.0.1', endpoints: [{ type: 'ssh', port: sshd.port }], identity: 'id_' + id, ...extra },
    identity: { id: 'id_' + id, username: sshd.user, key_path: sshd.key },
  };
}

// The program with one host, "box" (labelled so), on a fresh fixture sshd
// that its known_hosts trusts.
export async function boxApp(name) {
  const sshd = await startSshd();
  const home = tempHome(name);
  const box = sshHost(sshd, 'box', { label: 'box' });
  writeVault(home, { hosts: [box.host], identities: [box.identity] });
  trustSshd(home, sshd);
  const app = await startApp(home);
  await requireRoutes(app, 'GET /api/terminal/{id}');
  return { sshd, home, app };
}

// ---- the browser ----

export const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let browser;
// Debian's Chromium through playwright-core; every launch gets a fresh
// --user-data-dir of playwright's making.
export async function launchBrowser() {
  if (!browser) {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
    cleanups.push(() => browser.close());
  }
  return browser;
}

// A page of its own context. Page errors and console errors are collected;
// a failed request shows up as a console error too and is let through only
// when the test expects it: {path, status}; allowConsole lists other
// messages a test provokes on purpose.
export async function newPage({ allow = [], allowConsole = [], viewport = { width: 1280, height: 800 }, clock = false } = {}) {
  const b = await launchBrowser();
  const context = await b.newContext({ viewport });
  if (clock) await context.clock.install();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', e => problems.push('page error: ' + (e.stack || e.message)));
  page.on('console', m => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (allowConsole.some(re => re.test(text))) return;
    const status = /status of (\d{3})/.exec(text);
    if (status) {
      let p = '';
      try { p = new URL(m.location().url).pathname; } catch { /* no url */ }
      if (allow.some(a => a.status === Number(status[1]) && (a.path instanceof RegExp ? a.path.test(p) : a.path === p))) return;
    }
    problems.push('console error: ' + text + ' (' + m.location().url + ')');
  });
  page.problems = problems;
  // Requests sent and not yet answered: one sent before page.route is set
  // up is not routed, and may still be answered after it.
  let pending = 0;
  page.on('request', () => pending++);
  page.on('requestfinished', () => pending--);
  page.on('requestfailed', () => pending--);
  page.pendingRequests = () => pending;
  page.closeAll = () => context.close();
  return page;
}

// An installed clock goes on with real time until it is paused: this stops
// it where it is, so that only runFor moves it (a slow machine then changes
// nothing).
export async function pauseClock(page) {
  // The page's time may pass the chosen moment before the call arrives on a
  // busy machine: choose again, a little further ahead.
  for (let ahead = 5; ; ahead *= 4) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
      return;
    } catch (e) {
      if (!/to the past/.test(String(e)) || ahead > 5000) throw e;
    }
  }
}

// Runs one tick of the page's 2-second poll, with no other one in flight:
// the shown view reloads once, after whatever changed before the call. The
// page's clock (newPage's clock option) stands still afterwards until
// page.clock.resume().
export async function pollOnce(page) {
  await pauseClock(page);
  await page.waitForFunction(() => !pollBusy);
  await page.clock.runFor(2000);
}

// Waits until every request the page has sent is answered, so that a route
// set up next sees all that follows.
export async function requestsSettled(page, ms = 10000) {
  await until('the page\'s requests answered', () => page.pendingRequests() === 0, ms);
}

// The window regains the focus, as when the user comes back to it. A reread
// of the state still on its way takes the event without reading again, so
// the event waits for it: the page then reads the state anew, after
// whatever the test changed.
export async function regainFocus(page) {
  await page.evaluate(async () => {
    while (stateRereading) await new Promise(r => setTimeout(r, 10));
    window.dispatchEvent(new Event('focus'));
  });
}

// Runs body(page) on a fresh page (newPage's options) and fails the test on
// any page or console error it collected.
export async function withPage(opts, body) {
  const page = await newPage(opts);
  try {
    await body(page);
    assert.deepEqual(page.problems, [], 'page or console errors');
  } finally {
    await page.closeAll();
  }
}

// Markup that would run a script if it were ever taken for markup.
export const XSS = '<img src=x onerror="window.__x=1">';

// Loads the page of the program and waits for its first state document.
export async function boot(page, app, { token = true, missing = [] } = {}) {
  await page.goto(token ? app.url : app.base + '/');
  await page.waitForFunction(() => typeof state === 'object');
  if (token) await page.waitForFunction(() => document.querySelector('#vaultPath').textContent !== '' || !document.querySelector('#lockGate').hidden);
}

// Saves a screenshot under OUT and returns its path.
export async function shot(page, name) {
  const file = path.join(OUT, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// The text in a terminal tab's buffer (every line, trailing blanks cut).
export function bufferText(page, tabId) {
  return page.evaluate(id => {
    const b = terms.get(id).term.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines.join('\n');
  }, tabId);
}

// ---- what the views' tests share ----

// The program on a plain vault of its own (app.home is its HOME).
export async function plainApp(name, doc = {}, opts = {}) {
  const home = tempHome(name);
  writeVault(home, doc);
  return startApp(home, opts);
}

// known_hosts in HOME trusts the fixture sshd, as a first connection would
// have left it.
export function trustSshd(home, sshd) {
  fs.appendFileSync(path.join(home, '.ssh', 'known_hosts'), `[127.0.0.1]:${sshd.port} ${sshd.hostKey}\n`);
}

// The stand-in `security` tool in a folder of its own, for startApp's env:
// keychain items live beside it; item(account) reads one, or undefined.
export function fakeKeychain() {
  const bin = tempDir('keychain');
  fs.copyFileSync(new URL('../support/security', import.meta.url), path.join(bin, 'security'));
  fs.chmodSync(path.join(bin, 'security'), 0o700);
  const file = account => path.join(bin, 'items', Buffer.from('quillot').toString('hex') + '_' + Buffer.from(account).toString('hex'));
  return {
    env: { PATH: `${bin}:/usr/local/bin:/usr/bin:/bin` },
    item(account) {
      if (!fs.existsSync(file(account))) return undefined;
      return Buffer.from(JSON.parse(fs.readFileSync(file(account), 'utf8')).value, 'hex').toString();
    },
  };
}

// The API calls the page makes, as {method, path, query, body}; GETs left out
// unless asked for. A save of a host or of its password names the host it
// is for: its "host_id" must be the ID in its path (else the page's test
// fails), and it is listed without it.
export function recordCalls(page, { gets = false } = {}) {
  const calls = [];
  page.on('request', r => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/') || (r.method() === 'GET' && !gets)) return;
    let body;
    try { body = r.postDataJSON(); } catch { body = r.postData(); }
    const save = /^\/api\/hosts\/([^/]+)(\/password)?$/.exec(u.pathname);
    if (save && (r.method() === 'PUT' || save[2]) && body && typeof body === 'object') {
      const id = decodeURIComponent(save[1]);
      if (body.host_id !== id) page.problems.push(`${r.method()} ${u.pathname} names the host ${JSON.stringify(body.host_id)}`);
      delete body.host_id;
    }
    calls.push({ method: r.method(), path: u.pathname, query: u.search, body: body === null ? undefined : body });
  });
  return calls;
}

// Waits for the notice with exactly this text; bad or not as asked.
export async function notice(page, text, { bad = false } = {}) {
  const t = page.locator('#toast.show');
  await t.filter({ hasText: text }).waitFor();
  assert.equal(await t.textContent(), text);
  assert.equal(await t.evaluate(e => e.classList.contains('bad')), bad, `notice "${text}" bad=${bad}`);
}

// Presses the key n times and lists what see(page) answers after each press.
export async function pressing(page, key, n, see) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await see(page));
  }
  return seen;
}

// Waits until see(page) answers want; fails with what it answered last.
export async function seeing(page, see, want, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const last = await see(page);
    if (last === want) return;
    if (Date.now() > deadline) assert.equal(last, want, what);
    await sleep(20);
  }
}

// The input, list or box of the labelled field under root.
export function fieldControl(root, label) {
  return root.locator('.field').filter({ has: root.page().locator(`> .label:text-is(${JSON.stringify(label)})`) })
    .locator('input, select, textarea').first();
}
