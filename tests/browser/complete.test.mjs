// Command capture and completion in headless Chromium against the real
// program, in local bash tabs (and, for what a line records, in local dash,
// zsh and fish tabs and an SSH tab too): the popup of subcommands and options
// and where it stands, the ghost text from the history, the lines recorded
// (typed, pasted, edited, sent as snippets) and those never recorded (hidden
// answers, answers to a program's question, lines typed ahead of the shell's
// prompt or into a running program, parts of a line), and the engine's pure
// functions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const catalogue = name => JSON.parse(fs.readFileSync(new URL(`../../internal/gui/catalogue/${name}.json`, import.meta.url), 'utf8'));
// The name an option is offered by: its first long form, else its first name.
const offered = o => o.n.find(n => n.startsWith('--')) || o.n[0];

async function shellApp(name, doc = {}, shell = '/bin/bash') {
  const home = S.tempHome(name);
  S.writeVault(home, doc);
  const app = await S.startApp(home, { env: { SHELL: shell } });
  await S.requireRoutes(app, 'GET /api/local-terminal');
  return { app };
}

// The cursor's row in the whole buffer and its text, trailing blanks cut.
const cursorAt = (page, id) => page.evaluate(i => {
  const b = terms.get(i).term.buffer.active;
  const y = b.baseY + b.cursorY;
  return { y, text: b.getLine(y).translateToString(true).trimEnd() };
}, id);
const cursorRow = async (page, id) => (await cursorAt(page, id)).text;

// Polls until probe answers something true; a failure shows the last answer
// and the open terminal's text.
let debugText;
async function waitFor(what, probe, ms = 15000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await S.sleep(50);
  }
  assert.fail(`${what}; last seen: ${JSON.stringify(last)}${debugText ? '\n' + await debugText() : ''}`);
}

// What the page sends: the terminal socket's bytes, and the lines posted to
// the history, in order.
function watch(page) {
  const w = { sent: '', posts: [] };
  page.on('websocket', ws => ws.on('framesent', f => {
    if (typeof f.payload !== 'string') w.sent += Buffer.from(f.payload).toString('utf8');
  }));
  page.on('request', r => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/history') w.posts.push(r.postDataJSON());
  });
  return w;
}

// Opens a local bash tab and waits for its prompt and its overlay.
async function openShell(page) {
  await page.click('#localChip');
  const id = await page.evaluate(() => activeTabId);
  await page.locator('#tabs .tab.live').waitFor();
  await page.waitForFunction(i => terms.get(i).cmp !== undefined, id);
  debugText = () => S.bufferText(page, id);
  await waitFor('no prompt', () => cursorRow(page, id));
  return id;
}

// A fresh program with a local bash tab in a fresh page, for body({ page,
// w, id }). `before` runs against the program before the page loads;
// `setup` on the page before it boots.
async function inShell(t, name, { doc, before, setup, allow = [] }, body) {
  const { app } = await shellApp(name, doc);
  if (before) await before(app);
  await withPage({ allow: [...allow] }, async page => {
    if (setup) await setup(page);
    const w = watch(page);
    await S.boot(page, app);
    const id = await openShell(page);
    await body({ app, page, w, id });
  });
}

// Ctrl-U empties the shell's line and the buffer; waits until it reached the
// socket and answers where the bytes after it begin.
async function clearLine(page, w) {
  const from = w.sent.length;
  await page.keyboard.press('Control+u');
  const at = await waitFor('Ctrl-U never reached the socket', () => w.sent.indexOf('\x15', from) + 1);
  return at;
}

// Runs the action on an empty line and answers exactly what reached the
// socket during it: bytes sent before it are kept out by a Ctrl-U before,
// and the action's own are all in by the Ctrl-U after.
async function sentBy(page, w, action) {
  const mark = await clearLine(page, w);
  await action();
  const end = await clearLine(page, w);
  return w.sent.slice(mark, end - 1);
}

// The overlay's state and the popup as drawn.
const popup = (page, id) => page.evaluate(i => {
  const e = terms.get(i);
  const pop = e.el.querySelector('.cmp-pop');
  return {
    open: e.cmp.open,
    shown: pop.style.display !== 'none',
    sel: e.cmp.sel,
    rows: [...pop.querySelectorAll('.cmp-row')].map(r => (r.classList.contains('option') ? 'o:' : 'c:') + r.querySelector('.v').textContent),
    selected: [...pop.querySelectorAll('.cmp-row.sel .v')].map(v => v.textContent),
    buf: e.capture.buf,
  };
}, id);

const focusInTerminal = (page, id) => page.evaluate(i => terms.get(i).el.contains(document.activeElement) &&
  document.activeElement.classList.contains('xterm-helper-textarea'), id);

// How the test shells' prompts end: bash and dash in "$" or, for root, "#";
// zsh in "%" or "#"; fish in ">" or "#".
const PROMPT = /[#$%>]$/;

// Marks the cursor's row; the probe answers the cursor's row text once the
// cursor is on a row below it (also once the scrollback is full, when the
// cursor's row in the whole buffer no longer grows), else null.
async function markCursor(page, id) {
  const n = await page.evaluate(i => {
    const t = terms.get(i).term;
    window.cursorMarks = window.cursorMarks || [];
    return window.cursorMarks.push(t.registerMarker(0)) - 1;
  }, id);
  return () => page.evaluate(([i, n]) => {
    const b = terms.get(i).term.buffer.active;
    const m = window.cursorMarks[n];
    const y = b.baseY + b.cursorY;
    return m.isDisposed || m.line < y ? b.getLine(y).translateToString(true).trimEnd() : null;
  }, [id, n]);
}

// Presses a key that brings the shell back to its prompt and waits for that
// prompt on a row below: lines typed ahead of a prompt are not commands.
async function toPrompt(page, id, key) {
  const below = await markCursor(page, id);
  await page.keyboard.press(key);
  await waitFor(`no prompt after ${key}`, async () => PROMPT.test(await below()));
}

// Keys as typed: names of keys are pressed, other strings typed; Enter and
// Ctrl-C wait for the shell's next prompt.
const KEYS = new Set(['Backspace', 'ArrowUp', 'ArrowLeft', 'ArrowRight', 'Home', 'Control+a', 'Control+u', 'Control+w', 'Tab']);
const PROMPTING = new Set(['Enter', 'Control+c']);
async function keys(page, id, list) {
  for (const k of list) {
    if (PROMPTING.has(k)) await toPrompt(page, id, k);
    else if (KEYS.has(k)) await page.keyboard.press(k);
    else await page.keyboard.type(k);
  }
}

// Runs each case, then a marker line at the prompt, and answers the lines
// posted between.
async function recordedBy(page, w, id, n, run) {
  const from = w.posts.length;
  await run();
  const marker = ': mark-' + n;
  await keys(page, id, [marker, 'Enter']);
  await waitFor(`marker ${n} not recorded`, () => w.posts.slice(from).some(p => p.command === marker));
  return w.posts.slice(from).map(p => p.command).filter(c => c !== marker);
}

// Types a command and, once it is echoed, presses Enter; then waits until
// the shell has taken the line (the cursor left its row), without waiting
// for a prompt.
async function launch(page, id, command) {
  await page.keyboard.type(command);
  // fish may suggest more after it.
  await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).includes(command));
  const below = await markCursor(page, id);
  await page.keyboard.press('Enter');
  await waitFor(`"${command}" was not taken`, async () => (await below()) !== null);
}

// A command that runs until the test lets it end, so that keys typed
// meanwhile stay ahead of the shell's next prompt however slowly they go.
// It says "held", then waits for a file that release() makes, and removes
// it; both files are in the program's HOME, named from the shell's folder
// (the program's HOME for a local shell) or, with `absolute`, by full path.
function holder(app, { absolute = false } = {}) {
  const at = absolute ? app.home + '/' : '';
  fs.writeFileSync(path.join(app.home, 'hold'), `echo held\nuntil [ -e ${at}released ]; do sleep 0.05; done\nrm ${at}released\n`);
  return { command: `sh ${at}hold`, release: () => fs.writeFileSync(path.join(app.home, 'released'), '') };
}

// Launches a command line that runs a held command and waits until that has
// started: from then on the terminal echoes what is typed, ahead of the
// shell's prompt.
async function launchHeld(page, id, command) {
  await launch(page, id, command);
  await waitFor('the held command did not start', async () => (await S.bufferText(page, id)).trimEnd().endsWith('\nheld'));
}

// Waits until a line typed ahead, its Enter included, has reached the
// shell's terminal: the terminal's echo shows it on a row of its own, and
// the Enter's echo has taken the cursor to the start of the next row (were
// the Enter still on its way, a program turning the echo off meanwhile would
// leave its question on the line's row).
const echoedAhead = (page, id, line) =>
  waitFor(`"${line}" typed ahead is not echoed`, () => page.evaluate(([i, l]) => {
    const b = terms.get(i).term.buffer.active;
    const y = b.baseY + b.cursorY;
    return b.cursorX === 0 && y > 0 && b.getLine(y - 1).translateToString(true) === l && (y < 2 || b.getLine(y - 2).translateToString(true) === 'held');
  }, [id, line]));

// Pastes text as the browser does: a paste event on the terminal's input.
const paste = (page, id, text) => page.evaluate(([i, t]) => {
  const data = new DataTransfer();
  data.setData('text/plain', t);
  const input = terms.get(i).el.querySelector('.xterm-helper-textarea');
  input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
}, [id, text]);

// Where the pane, the terminal's text area, the popup and the ghost stand,
// in the page's pixels.
const boxes = (page, id) => page.evaluate(i => {
  const e = terms.get(i);
  const r = el => {
    const b = el.getBoundingClientRect();
    return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height };
  };
  const pop = e.el.querySelector('.cmp-pop');
  const ghost = e.el.querySelector('.cmp-ghost');
  return {
    pane: r(e.el), screen: r(e.el.querySelector('.xterm-screen')),
    pop: pop.style.display === 'none' ? null : r(pop),
    ghost: ghost.style.display === 'none' ? null : r(ghost),
    cursorY: e.term.buffer.active.cursorY, rows: e.term.rows,
  };
}, id);
const inside = (box, pane) => box.left >= pane.left - 0.5 && box.top >= pane.top - 0.5 &&
  box.right <= pane.right + 0.5 && box.bottom <= pane.bottom + 0.5;

test('the engine: items, ghost and typedWord, as a table', async t => {
  const { app } = await shellApp('complete-pure');
  const git = catalogue('git');
  const install = catalogue('npm').s.find(s => s.n.includes('i'));
  const aws = catalogue('aws');

  await withPage({}, async page => {
    await S.boot(page, app);
    assert.deepEqual(await page.evaluate(() => Complete.items('git ')), [], 'items before the catalogue is loaded');
    const loaded = await page.evaluate(async () => {
      const [a, b] = await Promise.all([Complete.load(), Complete.load()]);
      return a === b && a === Complete.catalogue && Object.keys(a).length;
    });
    assert.equal(loaded, 56);
    // Sorted as the page's locale sorts.
    const collator = new Intl.Collator(await page.evaluate(() => Intl.Collator().resolvedOptions().locale));

    const lines = ['git ', 'git -', 'git --', 'GIT ', ' git ', '', 'git', 'git ST', 'git AD', 'git add -', 'git -C dir --no-p',
      'npm i ', 'npm install --SAV', 'aws ', 'curl ', 'kill ', 'kill -', 'constructor ', 'toString ', 'git\tst'];
    const got = Object.fromEntries(await page.evaluate(ls => ls.map(l => [l, Complete.items(l)]), lines));
    const flat = items => items.map(i => (i.kind === 'option' ? 'o:' : 'c:') + i.value);
    const sorted = values => [...values].sort(collator.compare);

    const gitSubs = git.s.map(s => s.n[0]);
    assert.equal(gitSubs.length, 39);
    assert.deepEqual(flat(got['git ']), [...sorted(gitSubs).map(v => 'c:' + v), 'o:' + sorted(git.o.map(offered))[0]]);
    assert.deepEqual(flat(got['git -']), sorted(git.o.map(offered).filter(v => v.startsWith('-'))).map(v => 'o:' + v));
    assert.ok(flat(got['git -']).includes('o:--paginate') && !flat(got['git -']).includes('o:-p'));
    assert.ok(flat(got['git -']).includes('o:-C') && flat(got['git -']).includes('o:-c'));
    assert.deepEqual(flat(got['git --']), sorted(git.o.map(offered).filter(v => v.startsWith('--'))).map(v => 'o:' + v));
    for (const none of ['GIT ', ' git ', '', 'git', 'constructor ', 'toString ']) assert.deepEqual(got[none], [], JSON.stringify(none));
    assert.deepEqual(flat(got['git ST']), ['c:stash', 'c:status']);
    assert.deepEqual(flat(got['git AD']), ['c:add']);
    assert.deepEqual(flat(got['git\tst']), ['c:stash', 'c:status']);
    const add = git.s.find(s => s.n[0] === 'add');
    assert.deepEqual(flat(got['git add -']), sorted(add.o.map(offered).filter(v => v.startsWith('-'))).slice(0, 40).map(v => 'o:' + v));
    // Options in the middle are skipped by the walk; their values are not.
    assert.deepEqual(flat(got['git -C dir --no-p']), ['o:--no-pager']);
    const installOpts = sorted(install.o.map(offered)).slice(0, 40).map(v => 'o:' + v);
    assert.ok(installOpts.length > 0);
    assert.deepEqual(flat(got['npm i ']), installOpts);
    assert.deepEqual(flat(got['npm install --SAV']), installOpts.filter(v => v.toLowerCase().startsWith('o:--sav')));
    assert.equal(aws.s.length, 409);
    assert.deepEqual(flat(got['aws ']), sorted(aws.s.map(s => s.n[0])).slice(0, 40).map(v => 'c:' + v));
    assert.equal(got['curl '].length, 40);
    assert.ok(got['curl '].every(i => i.kind === 'option'));
    assert.deepEqual(flat(got['kill ']), ['o:--list', 'o:--signal']);
    assert.deepEqual(got['kill -'], got['kill ']);
    assert.equal(got['git AD'][0].description, add.d);

    const typed = await page.evaluate(() => ['', 'git', 'git ', 'git st', 'git  --ver', 'git st\t', 'echo é'].map(l => Complete.typedWord(l)));
    assert.deepEqual(typed, ['', 'git', '', 'st', '--ver', '', 'é']);

    const ghosts = await page.evaluate(() => {
      Complete.history = ['git stash', 'git status', 'ls -la'];
      const g = ls => ls.map(l => Complete.ghost(l));
      const before = g(['g', 'gi', 'git stat', 'git stash', 'GI', 'l', 'ls', 'x', '']);
      Complete.noteCommand('git status');
      const after = g(['gi']);
      const order = Complete.history.slice();
      for (let i = 0; i < 450; i++) Complete.noteCommand('cmd ' + i);
      Complete.noteCommand('cmd 100');
      return { before, after, order, size: Complete.history.length, front: Complete.history.slice(0, 2), last: Complete.history.at(-1),
        copies: Complete.history.filter(c => c === 'cmd 100').length };
    });
    assert.deepEqual(ghosts.before, ['', 't stash', 'us', '', '', '', ' -la', '', '']);
    assert.deepEqual(ghosts.after, ['t status']);
    assert.deepEqual(ghosts.order, ['git status', 'git stash', 'ls -la']);
    assert.deepEqual([ghosts.size, ghosts.front, ghosts.last, ghosts.copies], [400, ['cmd 100', 'cmd 449'], 'cmd 50', 1]);

    // The text before a line typed, as the screen shows it: a prompt for a
    // credential or not.
    const prompts = [
      ['Password: ', true],
      ['[sudo] password for bob: ', true],
      ["bob@db's password: ", true],
      ["Password for 'https://bob@example.com': ", true],
      ['Enter passphrase (empty for no passphrase): ', true],
      ["Enter passphrase for key '/home/bob/.ssh/id_ed25519': ", true],
      ['Enter PEM pass phrase:', true],
      ['Enter PIN: ', true],
      ['ENTER PASSWORD:', true],
      // Without a colon, in other languages, and for one-time codes.
      ['password> ', true],
      ['Passwort: ', true],
      ['[sudo] Passwort für bob: ', true],
      ['Kennwort:', true],
      ['Mot de passe : ', true],
      ['[sudo] Mot de passe de bob : ', true],
      ['[sudo] contraseña para bob: ', true],
      ['Senha: ', true],
      ['Hasło: ', true],
      ['Пароль: ', true],
      ['密码：', true],
      ['Verification code: ', true],
      ['OTP: ', true],
      ['One-time code: ', true],
      ['Enter passcode: ', true],
      // Tokens, secrets, keys and codes, in English and in other languages.
      ['Token: ', true],
      ['API token: ', true],
      ['Secret: ', true],
      ['Client secret? ', true],
      ['Key: ', true],
      ['Access key ID: ', true],
      ['Enter the code from your authenticator app: ', true],
      ['Passphrase: ', true],
      ['Schlüssel: ', true],
      ['Geheimnis: ', true],
      ['Clé : ', true],
      ['Jeton : ', true],
      ['Código de verificación: ', true],
      ['Chave secreta: ', true],
      ['Sleutel: ', true],
      ['Klucz: ', true],
      ['Ключ API: ', true],
      ['Введите код: ', true],
      ['令牌：', true],
      ['验证码：', true],
      ['トークン: ', true],
      ['인증 코드: ', true],
      // Plural and other wordings, and a field.
      ['Backup codes: ', true],
      ['API tokens: ', true],
      ['SSH keys: ', true],
      ['Secrets: ', true],
      ['PINs: ', true],
      ['Credentials: ', true],
      ['Enter your PAT: ', true],
      ['Bearer: ', true],
      ['API_KEY=', true],
      // The shell's prompt, also after a hidden answer on its row; other questions.
      ['root@vm:~# ', false],
      ['Password: root@vm:~# ', false],
      ['root@vm:~/passwords# ', false],
      ['bob@keyserver:~$ ', false],
      ['~/code> ', false],
      ['~/tokens> ', false],
      ['Name: ', false],
      ['Spin: ', false],
      ['Postcode: ', false],
      ['Keyboard layout: ', false],
      ['Secretary? ', false],
      ['Topping? ', false],
      ['mysql> ', false],
    ];
    const secret = await page.evaluate(rows => rows.map(([text]) => secretPrompt(text)), prompts);
    assert.deepEqual(secret.map((v, i) => [prompts[i][0], v]), prompts.map(([text, want]) => [text, want]));
  });
});

test('the popup: Tab opens it, keys move and accept, only the missing tail is typed, Enter and Tab stay out of the shell', t =>
  inShell(t, 'complete-popup', {}, async ({ page, w, id }) => {

    // "git " and Tab: 40 items, the 39 subcommands then one option; the
    // focus stays in the terminal and no Tab reaches the shell.
    const echoed = text => waitFor(`"${text}" is not echoed`, async () => (await cursorRow(page, id)).endsWith(text));
    let sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git ');
      await echoed('git');
      await page.keyboard.press('Tab');
      const p = await popup(page, id);
      assert.equal(p.open && p.shown, true);
      assert.equal(p.rows.length, 40);
      assert.deepEqual(p.rows.map(r => r[0]), [...Array(39).fill('c'), 'o']);
      assert.deepEqual(p.selected, [p.rows[0].slice(2)]);
      assert.equal(await focusInTerminal(page, id), true);
      await S.shot(page, 'chromium-complete-popup');

      // Placement, sizes and colours.
      const look = await page.evaluate(i => {
        const e = terms.get(i);
        const pane = e.el.getBoundingClientRect();
        const screen = e.el.querySelector('.xterm-screen').getBoundingClientRect();
        const b = e.term.buffer.active;
        const cw = screen.width / e.term.cols;
        const ch = screen.height / e.term.rows;
        const pop = e.el.querySelector('.cmp-pop');
        const r = pop.getBoundingClientRect();
        const colour = (sel, prop) => getComputedStyle(pop.querySelector(sel))[prop];
        return {
          left: r.left - pane.left, top: r.top - pane.top, width: r.width, height: r.height,
          cursorLeft: screen.left - pane.left + b.cursorX * cw, cursorBottom: screen.top - pane.top + (b.cursorY + 1) * ch,
          scrolls: pop.scrollHeight > pop.clientHeight,
          command: colour('.cmp-row.command:not(.sel) .v', 'color'), option: colour('.cmp-row.option .v', 'color'),
          selBack: colour('.cmp-row.sel', 'backgroundColor'), selText: colour('.cmp-row.sel .v', 'color'),
          font: colour('.cmp-row .v', 'fontFamily'),
          ellipsis: colour('.cmp-row .d', 'textOverflow'),
        };
      }, id);
      assert.ok(Math.abs(look.left - Math.max(0, look.cursorLeft - 4)) < 1, JSON.stringify(look));
      assert.ok(Math.abs(look.top - (look.cursorBottom + 2)) < 1, JSON.stringify(look));
      assert.ok(look.width >= 230 && look.width <= 460, JSON.stringify(look));
      assert.ok(look.height <= 210 && look.scrolls, JSON.stringify(look));
      assert.deepEqual([look.command, look.option, look.selBack, look.selText, look.ellipsis],
        ['rgb(232, 236, 242)', 'rgb(240, 179, 87)', 'rgb(74, 158, 255)', 'rgb(255, 255, 255)', 'ellipsis']);
      assert.match(look.font, /monospace/);

      // The arrows wrap both ways; Escape closes and is kept from the shell.
      await page.keyboard.press('ArrowUp');
      assert.equal((await popup(page, id)).sel, 39);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal((await popup(page, id)).sel, 1);
      await page.keyboard.press('Escape');
      assert.deepEqual(await popup(page, id), { open: false, shown: false, sel: 0, rows: [], selected: [], buf: 'git ' });
    });
    assert.equal(sent, 'git ');

    // ArrowDown and Enter type only the missing tail and a blank; the Enter
    // itself never reaches the shell, and nothing is recorded.
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git st');
      await page.keyboard.press('Tab');
      assert.deepEqual((await popup(page, id)).rows, ['c:stash', 'c:status']);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      const p = await popup(page, id);
      assert.deepEqual([p.open, p.shown, p.buf], [false, false, 'git status ']);
      await echoed('git status');
    });
    assert.equal(sent, 'git st' + 'atus ');

    // Tab accepts too; typed letters are not re-cased.
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git AD');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal((await popup(page, id)).buf, 'git ADd ');
      assert.equal(await focusInTerminal(page, id), true);
    });
    assert.equal(sent, 'git AD' + 'd ');
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git ADD');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
    });
    assert.equal(sent, 'git ADD' + ' ');

    // Typing narrows the popup; with nothing left it hides but stays open,
    // and the next Enter only closes it.
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git ');
      await page.keyboard.press('Tab');
      await page.keyboard.type('sta');
      assert.deepEqual((await popup(page, id)).rows, ['c:stash', 'c:status']);
      await page.keyboard.type('zz');
      let p = await popup(page, id);
      assert.deepEqual([p.open, p.shown, p.rows], [true, false, []]);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      p = await popup(page, id);
      assert.deepEqual([p.open, p.buf], [false, 'git stazz']);
    });
    assert.equal(sent, 'git stazz');

    // 'git -': options only. 'GIT ': nothing, and the Tab goes to the shell.
    await sentBy(page, w, async () => {
      await page.keyboard.type('git -');
      await page.keyboard.press('Tab');
      const p = await popup(page, id);
      assert.equal(p.rows.length, 16);
      assert.ok(p.rows.every(r => r.startsWith('o:')), p.rows.join(' '));
      await page.keyboard.press('Escape');
    });
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('GIT ');
      await page.keyboard.press('Tab');
      assert.equal((await popup(page, id)).open, false);
    });
    assert.equal(sent, 'GIT \t');

    // An alias in the middle is walked into: "npm i " offers install's options.
    const install = catalogue('npm').s.find(s => s.n.includes('i'));
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('npm i ');
      await page.keyboard.press('Tab');
      const p = await popup(page, id);
      assert.ok(p.rows.length > 0 && p.rows.every(r => r.startsWith('o:') && install.o.some(o => offered(o) === r.slice(2))), p.rows.join(' '));
      await page.keyboard.press('Enter');
    });
    assert.equal(sent, 'npm i ' + (await page.evaluate(() => Complete.items('npm i ')))[0].value + ' ');

    // "aws ": 40 of 409; the selection wraps to the last row, scrolled into view.
    await sentBy(page, w, async () => {
      await page.keyboard.type('aws ');
      await page.keyboard.press('Tab');
      assert.equal((await popup(page, id)).rows.length, 40);
      await page.keyboard.press('ArrowUp');
      const inView = await page.evaluate(i => {
        const pop = terms.get(i).el.querySelector('.cmp-pop');
        const a = pop.getBoundingClientRect();
        const r = pop.querySelector('.cmp-row.sel').getBoundingClientRect();
        return r.top >= a.top - 1 && r.bottom <= a.bottom + 1 && pop.scrollTop > 0;
      }, id);
      assert.equal(inView, true);
      await page.keyboard.press('Escape');
    });

    // A press on a row accepts it; the terminal keeps the focus.
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git s');
      await page.keyboard.press('Tab');
      await page.locator('.cmp-row', { hasText: /^switch/ }).click();
      assert.equal((await popup(page, id)).buf, 'git switch ');
      assert.equal(await focusInTerminal(page, id), true);
    });
    assert.equal(sent, 'git switch ');

    // Tab with nothing to offer reaches the shell, which completes by itself.
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('ech');
      await page.keyboard.press('Tab');
      await waitFor('bash did not complete "ech"', async () => /echo ?$/.test(await cursorRow(page, id)));
      assert.equal((await popup(page, id)).open, false);
    });
    assert.equal(sent, 'ech\t');

    // Near the bottom of the pane the popup opens upwards.
    await page.keyboard.type('seq 200');
    await toPrompt(page, id, 'Enter');
    await waitFor('seq did not run', async () => (await S.bufferText(page, id)).includes('\n200\n'));
    await sentBy(page, w, async () => {
      await page.keyboard.type('git ');
      await echoed('git');
      await page.keyboard.press('Tab');
      const look = await page.evaluate(i => {
        const e = terms.get(i);
        const pane = e.el.getBoundingClientRect();
        const screen = e.el.querySelector('.xterm-screen').getBoundingClientRect();
        const ch = screen.height / e.term.rows;
        const top = screen.top - pane.top + e.term.buffer.active.cursorY * ch;
        const r = e.el.querySelector('.cmp-pop').getBoundingClientRect();
        return { bottom: r.bottom - pane.top, cursorTop: top, below: pane.height - (top + ch) };
      }, id);
      assert.ok(look.cursorTop > 160 && look.below < 160, JSON.stringify(look));
      assert.ok(Math.abs(look.bottom - (look.cursorTop - 2)) < 1, JSON.stringify(look));
      await S.shot(page, 'chromium-complete-popup-up');
      await page.keyboard.press('Escape');
    });
    assert.deepEqual(w.posts.map(p => p.command), ['seq 200']);
  }));

test('the ghost: the rest of a history line, drawn at the cursor; ArrowRight accepts it', t =>
  inShell(t, 'complete-ghost', {
    before: async app => assert.equal((await app.call('POST', '/api/history', { command: 'git status --short', host: 'box' })).status, 204),
  }, async ({ page, w, id }) => {
    const ghost = () => page.evaluate(i => {
      const e = terms.get(i);
      const g = e.el.querySelector('.cmp-ghost');
      const style = getComputedStyle(g);
      const screen = e.el.querySelector('.xterm-screen').getBoundingClientRect();
      const b = e.term.buffer.active;
      const r = g.getBoundingClientRect();
      return {
        text: g.style.display === 'none' ? '' : g.textContent,
        at: [r.left - screen.left - b.cursorX * (screen.width / e.term.cols), r.top - screen.top - b.cursorY * (screen.height / e.term.rows)],
        colour: style.color, opacity: style.opacity, pointer: style.pointerEvents, space: style.whiteSpace,
        font: style.fontFamily === getComputedStyle(e.el.querySelector('.xterm-rows')).fontFamily,
      };
    }, id);

    let sent = await sentBy(page, w, async () => {
      await page.keyboard.type('g');
      assert.equal((await ghost()).text, '');
      await page.keyboard.type('i');
      assert.equal((await ghost()).text, 't status --short');
      // Placed again when the terminal renders the echo.
      const g = await waitFor('the ghost is not at the cursor', async () => {
        const at = await ghost();
        return Math.abs(at.at[0]) < 1 && Math.abs(at.at[1]) < 1 && at;
      });
      assert.deepEqual([g.colour, g.opacity, g.pointer, g.space, g.font], ['rgb(111, 120, 137)', '0.72', 'none', 'pre', true]);
      await S.shot(page, 'chromium-complete-ghost');
      await page.keyboard.press('ArrowRight');
      assert.equal((await ghost()).text, '');
      assert.equal((await popup(page, id)).buf, 'git status --short');
    });
    assert.equal(sent, 'gi' + 't status --short');

    // A line typed in this page is offered at once; without a ghost,
    // ArrowRight goes to the shell.
    await page.keyboard.type('echo ghost-42');
    await toPrompt(page, id, 'Enter');
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('echo g');
      assert.equal((await ghost()).text, 'host-42');
      await page.keyboard.type('x');
      assert.equal((await ghost()).text, '');
      await page.keyboard.press('ArrowRight');
    });
    assert.match(sent, /^echo gx\x1b[[O]C$/);
  }));

test('capture: what each way of typing records, under "Local Terminal", and the history panel follows', t =>
  inShell(t, 'complete-capture', {
    doc: { hosts: [{ id: 'box', address: '10.0.0.1', label: 'Box One' }, { id: 'bare', address: '10.0.0.2' }] },
  }, async ({ app, page, w, id }) => {

    const cases = [
      { keys: ['abc', 'Backspace', 'd', 'Enter'], want: ['abd'] },
      { keys: ['echo up', 'ArrowUp', 'Enter'], want: [] },
      // The line as the shell has it once edited.
      { keys: ['ls -l', 'ArrowLeft', 'a', 'Enter'], want: ['ls -al'] },
      { keys: ['echo gone', 'Control+u', 'Enter'], want: [] },
      { keys: ['echo gone', 'Control+u', 'pwd', 'Enter'], want: ['pwd'] },
      { keys: ['sleep 9', 'Control+c', 'Enter'], want: [] },
      { keys: ['  echo   spaced  ', 'Enter'], want: ['echo   spaced'] },
      { keys: ['ech', 'Tab', 'o tab', 'Enter'], want: ['echo o tab'] },
      { keys: ['echo café привет ✓', 'Enter'], want: ['echo café привет ✓'] },
      { keys: ['echo 😀😀', 'Enter'], want: ['echo 😀😀'] },
      { keys: ['echo 漢字漢字', 'Backspace', 'Enter'], want: ['echo 漢字漢'] },
      // The terminal draws this emoji one cell wide where the shell counts
      // two: once the shell redraws the line, the screen does not show it.
      { keys: ['echo 😀😀', 'Backspace', 'Enter'], want: [] },
      { keys: ['Enter'], want: [] },
      // ArrowRight at the end of the line moves nothing and keeps it.
      { keys: ['echo right', 'ArrowRight', 'Enter'], want: ['echo right'] },
      { keys: ['echo lef', 'ArrowRight', 't', 'Enter'], want: ['echo left'] },
      { snippet: 'echo s1\necho s2', want: ['echo s1', 'echo s2'] },
    ];
    for (const [n, c] of cases.entries()) {
      const got = await recordedBy(page, w, id, n, async () => {
        if (c.snippet) {
          await page.evaluate(command => sendSnippet({ command }), c.snippet);
          // The shell runs both lines before its prompt is back.
          await waitFor('the snippet did not run', async () => /\ns2\n[^\n]*[#$]$/.test((await S.bufferText(page, id)).trimEnd()));
        } else {
          await keys(page, id, c.keys);
        }
      });
      assert.deepEqual(got, c.want, JSON.stringify(c));
    }
    assert.ok(w.posts.every(p => p.host === 'Local Terminal'), JSON.stringify(w.posts));
    assert.equal(await page.evaluate(() => Complete.history[0]), ': mark-' + (cases.length - 1));

    // The server keeps them; the open history tab is drawn again after each.
    const stored = JSON.parse((await app.call('GET', '/api/history')).text).map(r => r.host + ' | ' + r.command);
    for (const c of cases.flatMap(c => c.want)) assert.ok(stored.includes('Local Terminal | ' + c), c);
    await page.keyboard.press('Meta+i');
    await page.click('#termSide [data-side=history]');
    await page.locator('#sideBody .side-row', { hasText: 'mark-' + (cases.length - 1) }).waitFor();
    await page.locator('.xterm-helper-textarea').focus();
    await keys(page, id, ['echo panel-line', 'Enter']);
    await page.locator('#sideBody .side-row .one', { hasText: /^echo panel-line$/ }).waitFor();

    // A host's tab records under the host's label, else its ID.
    const from = w.posts.length;
    await page.evaluate(() => Promise.all([recordCommand('uptime', 'box'), recordCommand('uptime', 'bare')]));
    assert.deepEqual(w.posts.slice(from), [{ command: 'uptime', host: 'Box One' }, { command: 'uptime', host: 'bare' }]);
  }));

// Prompts of programs that read a line, and what is typed at them.
const READS = [
  { read: 'read -s -p "Password: " v', prompt: 'Password:', secret: 'hunter2-plain' },
  { read: 'read -s -p "[sudo] password for bob: " v', prompt: '[sudo] password for bob:', secret: 'hunter2-sudo' },
  { read: 'read -s -p "bob@db\'s password: " v', prompt: 'bob@db\'s password:', secret: 'hunter2-ssh' },
  { read: 'read -s -p "Password for \'https://bob@example.com\': " v', prompt: 'Password for \'https://bob@example.com\':', secret: 'hunter2-url' },
  { read: 'read -s -p "Enter passphrase for key \'/home/bob/.ssh/id_ed25519\': " v', prompt: 'Enter passphrase for key', secret: 'hunter2-key' },
  { read: 'read -s -p "Enter PIN: " v', prompt: 'Enter PIN:', secret: '123456' },
  { read: 'read -s -p "ENTER PASSWORD:" v', prompt: 'ENTER PASSWORD:', secret: 'hunter2-caps' },
  { read: 'read -s -p "password> " v', prompt: 'password>', secret: 'hunter2-angle' },
  { read: 'read -s -p "[sudo] Passwort für bob: " v', prompt: '[sudo] Passwort für bob:', secret: 'hunter2-de' },
  { read: 'read -s -p "[sudo] Mot de passe de bob : " v', prompt: '[sudo] Mot de passe de bob :', secret: 'hunter2-fr' },
  { read: 'read -s -p "Verification code: " v', prompt: 'Verification code:', secret: '314159' },
  { read: 'read -p "OTP: " v', prompt: 'OTP:', secret: '271828', echoed: true },
  { read: 'read -p "Password: " v', prompt: 'Password:', secret: 'hunter2-echoed', echoed: true },
  // A question for no secret: its answer is no command either.
  { read: 'read -p "Name: " v', prompt: 'Name:', secret: 'alice', echoed: true },
];

// Bash told not to bracket pastes: it then gives no sign of its prompt, and
// only what the output looks like tells it from a program's.
const withoutBracketedPaste = app => fs.writeFileSync(path.join(app.home, '.inputrc'), 'set enable-bracketed-paste off\n');

// Runs every prompt of READS in the tab: the program's command at the
// shell's prompt, the answer at the program's prompt, and after a hidden
// answer (the shell's prompt then follows on the same row) one more command.
// `answered(c)` says which answers are recorded besides the commands.
async function readAll({ app, page, w, id }, answered) {
  for (const [n, c] of READS.entries()) {
    const got = await recordedBy(page, w, id, n, async () => {
      await keys(page, id, [c.read]);
      await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith(c.read));
      await page.keyboard.press('Enter');
      await waitFor(`no prompt "${c.prompt}"`, async () => (await cursorRow(page, id)).startsWith(c.prompt));
      await keys(page, id, [c.secret]);
      if (c.echoed) await waitFor('the answer is not echoed', async () => (await cursorRow(page, id)).endsWith(c.secret));
      if (c.echoed) return keys(page, id, ['Enter']);
      await page.keyboard.press('Enter');
      await waitFor('no prompt after the answer', async () => /[#$]$/.test(await cursorRow(page, id)));
      await keys(page, id, ['echo']);
      await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith('echo'));
      await keys(page, id, ['Enter']);
    });
    const want = [c.read, ...(answered(c) ? [c.secret] : []), ...(c.echoed ? [] : ['echo'])];
    assert.deepEqual(got, want, JSON.stringify(c));
  }
  const secrets = READS.filter(c => !answered(c)).map(c => c.secret);
  assert.deepEqual(await page.evaluate(s => Complete.history.filter(c => s.includes(c)), secrets), []);
  const stored = (await app.call('GET', '/api/history')).text;
  for (const s of secrets) assert.ok(!stored.includes(s), s);
}

test('in a shell that does not bracket pastes, a line typed at a password, passphrase, PIN or code prompt, or any other question, is never recorded', t =>
  inShell(t, 'complete-secret', {
    before: withoutBracketedPaste,
  }, async ctx => {
    assert.equal(await ctx.page.evaluate(i => terms.get(i).term.modes.bracketedPasteMode, ctx.id), false);
    await readAll(ctx, () => false);
  }));

test('in a shell that brackets pastes, nothing typed into a program that reads a line is recorded', t =>
  inShell(t, 'complete-read', {}, async ctx => {
    assert.equal(await ctx.page.evaluate(i => terms.get(i).term.modes.bracketedPasteMode, ctx.id), true);
    await readAll(ctx, () => false);
  }));

test('only lines typed at the shell\'s prompt are recorded: not typed ahead of it, nor into a running or full-screen program', t =>
  inShell(t, 'complete-ahead', {}, async ({ app, page, w, id }) => {
    // A sudo password typed ahead of its prompt.
    const secret = 'hunter2-ahead';
    const hold = holder(app);
    const read = `${hold.command}; read -s -p "[sudo] password for root: " x`;
    let got = await recordedBy(page, w, id, 0, async () => {
      await launchHeld(page, id, read);
      await page.keyboard.type(secret);
      await page.keyboard.press('Enter');
      await echoedAhead(page, id, secret);
      hold.release();
      await waitFor('read did not take the answer', async () => /^\[sudo\] password for root: .*[#$]$/.test(await cursorRow(page, id)));
      // The shell's prompt follows on the row of the hidden answer.
      await keys(page, id, ['echo']);
      await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith('echo'));
      await keys(page, id, ['Enter']);
    });
    assert.deepEqual(got, [read, 'echo']);
    await sentBy(page, w, async () => {
      await page.keyboard.type(secret.slice(0, 4));
      assert.equal(await page.evaluate(i => terms.get(i).cmp.ghost, id), '');
    });

    // A command typed ahead runs, but only the one typed at the prompt counts.
    got = await recordedBy(page, w, id, 1, async () => {
      await launchHeld(page, id, hold.command);
      await page.keyboard.type('echo typed-ahead');
      await page.keyboard.press('Enter');
      await echoedAhead(page, id, 'echo typed-ahead');
      hold.release();
      await waitFor('the line typed ahead did not run', async () => /\ntyped-ahead\n[^\n]*[#$]$/.test((await S.bufferText(page, id)).trimEnd()));
    });
    assert.deepEqual(got, [hold.command]);

    // Lines read by a program: cat, and a line editor of a full-screen one.
    got = await recordedBy(page, w, id, 2, async () => {
      await launch(page, id, 'cat');
      await page.keyboard.type('into-cat');
      await page.keyboard.press('Enter');
      await waitFor('cat did not answer', async () => /\ninto-cat\ninto-cat\n?$/.test((await S.bufferText(page, id)).trimEnd() + '\n'));
      // The prompt follows on the row cat left empty.
      await page.keyboard.press('Control+d');
      await waitFor('cat did not end', async () => /[#$]$/.test(await cursorRow(page, id)));
    });
    assert.deepEqual(got, ['cat']);
    got = await recordedBy(page, w, id, 3, async () => {
      await launch(page, id, 'less /etc/services');
      await waitFor('less did not start', () => page.evaluate(i => terms.get(i).term.buffer.active.type === 'alternate', id));
      await page.keyboard.type('/tcp');
      await page.keyboard.press('Enter');
      await page.keyboard.type('q');
      await waitFor('less did not end', async () => /[#$]$/.test(await cursorRow(page, id)));
    });
    assert.deepEqual(got, ['less /etc/services']);

    const lines = ['into-cat', '/tcp', 'tcp', 'q', secret, 'echo typed-ahead'];
    assert.deepEqual(await page.evaluate(l => Complete.history.filter(c => l.includes(c)), lines), []);
    const stored = (await app.call('GET', '/api/history')).text;
    for (const l of [secret, 'typed-ahead', 'into-cat']) assert.ok(!stored.includes(l), l);
  }));

// The terminal's socket through the test: everything the shell writes
// reaches the page `late` ms late, and nothing while the link is held, so
// that what the page does before some output arrives does not hang on how
// fast keys go. heldText() is the text held so far.
function termLink(late = 0) {
  let toPage;
  let held = null;  // what came while held, in order
  return {
    route: page => page.routeWebSocket(/\/api\/(?:local-terminal|terminal\/)/, ws => {
      const server = ws.connectToServer();
      ws.onMessage(m => server.send(m));
      toPage = m => (held ? held.push(m) : ws.send(m));
      server.onMessage(m => setTimeout(() => toPage(m), late));
    }),
    hold() { held = []; },
    heldText: () => held.map(m => m.toString()).join(''),
    release() {
      const kept = held;
      held = null;
      for (const m of kept) toPage(m);
    },
  };
}

for (const plain of [false, true]) {
  // Everything the shell writes reaches the page a second late.
  const link = termLink(1000);
  test(`on a slow link, in a shell that ${plain ? 'does not bracket' : 'brackets'} pastes: a line typed at the prompt counts once its late echo shows it, the next one typed ahead does not, nor keys typed into a program`, t =>
    inShell(t, 'complete-slow', {
      before: plain ? withoutBracketedPaste : undefined,
      setup: link.route,
    }, async ({ page, w, id }) => {
      assert.equal(await page.evaluate(i => terms.get(i).term.modes.bracketedPasteMode, id), !plain);
      let got = await recordedBy(page, w, id, 0, async () => {
        link.hold();
        await page.keyboard.type('echo slow-a');
        await page.keyboard.press('Enter');
        await page.keyboard.type('echo slow-b');
        await page.keyboard.press('Enter');
        assert.doesNotMatch(await S.bufferText(page, id), /slow/);
        link.release();
        await waitFor('the lines did not run', async () => /\nslow-b\n[^\n]*[#$]$/.test((await S.bufferText(page, id)).trimEnd()));
      });
      assert.deepEqual(got, ['echo slow-a']);

      // The late echo of keys typed into cat is no prompt.
      got = await recordedBy(page, w, id, 1, async () => {
        await launch(page, id, 'cat');
        await page.keyboard.type('into-cat');
        await waitFor('the keys are not echoed', async () => (await cursorRow(page, id)) === 'into-cat');
        await page.keyboard.type('-more');
        await page.keyboard.press('Enter');
        await waitFor('cat did not answer', async () => /\ninto-cat-more\ninto-cat-more\n?$/.test((await S.bufferText(page, id)).trimEnd() + '\n'));
        await page.keyboard.press('Control+d');
        await waitFor('cat did not end', async () => /[#$]$/.test(await cursorRow(page, id)));
      });
      assert.deepEqual(got, ['cat']);
    }));
}

test('keys typed ahead that reach the shell after its prompt, their echo still on its way when the page has the prompt, are recorded with the whole line, never its tail alone', t => {
  const link = termLink();
  return inShell(t, 'complete-late-echo', { setup: link.route }, async ({ app, page, w, id }) => {
    const hold = holder(app);
    const got = await recordedBy(page, w, id, 0, async () => {
      await launchHeld(page, id, hold.command);
      await page.keyboard.type('echo typed-');
      await waitFor('the keys are not echoed', async () => (await cursorRow(page, id)) === 'echo typed-');
      // The command ends and the shell's line editor starts; two more keys
      // leave before the page has the prompt, and reach the line editor.
      link.hold();
      hold.release();
      await waitFor('the shell did not start reading a line', () => link.heldText().includes('\x1b[?2004h'));
      await page.keyboard.type('ah');
      link.release();
      await waitFor('no prompt with the line', async () => /[#$] echo typed-ah$/.test(await cursorRow(page, id)));
      await page.keyboard.type('ead');
      await waitFor('the line is not echoed', async () => /[#$] echo typed-ahead$/.test(await cursorRow(page, id)));
      await page.keyboard.press('Enter');
      await waitFor('the line did not run', async () => /\ntyped-ahead\n[^\n]*[#$]$/.test((await S.bufferText(page, id)).trimEnd()));
    });
    assert.deepEqual(got, [hold.command, 'echo typed-ahead']);
  });
});

test('pasted text is part of the line, before, between and after typed text, and over several lines', t =>
  inShell(t, 'complete-paste', {}, async ({ page, w, id }) => {
    assert.equal(await page.evaluate(i => terms.get(i).term.modes.bracketedPasteMode, id), true);
    const cases = [
      { steps: [['paste', 'echo pasted-line']], want: ['echo pasted-line'] },
      { steps: [['type', 'echo '], ['paste', 'PASTED'], ['type', ' tail']], want: ['echo PASTED tail'] },
      { steps: [['paste', 'echo '], ['type', 'mid'], ['paste', ' end']], want: ['echo mid end'] },
      // The shell holds a pasted line break until Enter, then runs each line.
      { steps: [['paste', 'echo p1\necho p2\n']], want: ['echo p1', 'echo p2'], out: /\np1\n[^\n]*\n?p2\n[^\n]*[#$]$/ },
      { steps: [['type', 'git st'], ['paste', 'atus\r\n  echo p3  ']], want: ['git status', 'echo p3'], out: /\np3\n[^\n]*[#$]$/ },
    ];
    for (const [n, c] of cases.entries()) {
      const got = await recordedBy(page, w, id, n, async () => {
        for (const [how, text] of c.steps) {
          if (how === 'paste') await paste(page, id, text);
          else await page.keyboard.type(text);
        }
        if (!c.out) return keys(page, id, ['Enter']);
        await page.keyboard.press('Enter');
        await waitFor('the pasted lines did not run', async () => c.out.test((await S.bufferText(page, id)).trimEnd()));
      });
      assert.deepEqual(got, c.want, JSON.stringify(c));
    }
    // The popup and the ghost follow a pasted line.
    await sentBy(page, w, async () => {
      await paste(page, id, 'git sta');
      await page.keyboard.press('Tab');
      assert.deepEqual((await popup(page, id)).rows, ['c:stash', 'c:status']);
      await page.keyboard.press('Escape');
    });
    await sentBy(page, w, async () => {
      await paste(page, id, 'echo pasted-l');
      assert.equal(await page.evaluate(i => terms.get(i).cmp.ghost, id), 'ine');
    });
  }));

// ---- What a line records, in local bash and dash tabs and in an SSH tab ----

// A program that reads an answer with the terminal's echo off, asking as
// `question` says (POSIX sh; fish's own read draws what is typed itself, so
// in fish it runs in sh).
const hiddenRead = question => `stty -echo; printf '%s' '${question}'; read x; stty echo; echo`;
const inSh = (c, command) => (c.kind === 'fish' ? `sh -c "${command}"` : command);
const GETPASS = 'python3 -c \'import getpass; getpass.getpass("Key: ")\'';

// Steps of the rows below, on c = { page, id, kind, link, hold }.
// Runs a command that asks a question and waits for it on the cursor's row.
async function asked(c, command, question) {
  await launch(c.page, c.id, command);
  await waitFor(`no question "${question}"`, async () => (await cursorRow(c.page, c.id)).endsWith(question.trimEnd()));
}
// Types or pastes an answer, waits for its echo unless it is hidden, then
// presses Enter and waits for the shell's prompt on a row below.
async function answer(c, text, { hidden = true, pasted = false } = {}) {
  if (pasted) await paste(c.page, c.id, text);
  else await c.page.keyboard.type(text);
  if (!hidden) await waitFor('the answer is not echoed', async () => (await cursorRow(c.page, c.id)).endsWith(text));
  await toPrompt(c.page, c.id, 'Enter');
}
// Waits until the shell's prompt follows the answer's row.
const promptAfter = (c, question) => waitFor('no prompt after the answer', async () =>
  new RegExp(`\n${question.trimEnd()}\\s*\n[^\n]*[#$%>]$`).test((await S.bufferText(c.page, c.id)).trimEnd()));

// Each row types or pastes at the shell's prompt and says what is recorded
// then: the same in every tab, or by tab (an SSH tab runs bash and records
// as a bash tab does). `maybe` lists lines that may be recorded besides, and
// `secret` the text that must never be recorded nor stored.
const secretOf = n => `S3cr3t${n}x`;
// Leaves a row of 60 X's under the next prompt.
const LEFT = "printf '%060d\\n\\n\\n' 0 | tr 0 X; printf '\\033[3A'";
const TOKEN_READ = { bash: 'read -e -p "API token: " x', ssh: 'read -e -p "API token: " x', dash: "printf '%s' 'API token: '; read x",
  zsh: 'read "x?API token: "', fish: 'read -P "API token: " x' };
// A program that asks the question and reads a visible answer, with the
// shell's line editor where it has one.
const READ_AT = {
  bash: q => `read -e -p '${q}' x`, ssh: q => `read -e -p '${q}' x`, dash: q => `printf '%s' '${q}'; read x`,
  zsh: q => `x=; vared -p '${q}' x`, fish: q => `read -P '${q}' x`,
};
const KEY_READ = { bash: "read -n1 -p 'Continue? [y/n] ' x", ssh: "read -n1 -p 'Continue? [y/n] ' x",
  zsh: "read -k1 'x?Continue? [y/n] '", fish: "read -n1 -P 'Continue? [y/n] ' x" };
const CAPTURE_ROWS = [
  { name: 'a plain line', run: c => keys(c.page, c.id, ['echo plain-row', 'Enter']), want: ['echo plain-row'] },
  { name: 'a pasted line', run: async c => {
    await paste(c.page, c.id, 'echo pasted-row');
    await keys(c.page, c.id, ['Enter']);
  }, want: ['echo pasted-row'] },

  // Hidden answers, whatever the question says, typed or pasted at it.
  ...['Token: ', 'Secret: ', 'Enter the code from your authenticator app: ', 'Favourite colour: '].map((question, n) => ({
    name: `a hidden answer to "${question}"`, secret: secretOf(n),
    run: async c => {
      await asked(c, inSh(c, hiddenRead(question)), question);
      await answer(c, secretOf(n));
    },
    want: c => [inSh(c, hiddenRead(question))],
  })),
  { name: 'a hidden answer pasted', secret: secretOf(4), run: async c => {
    await asked(c, inSh(c, hiddenRead('Token: ')), 'Token: ');
    await answer(c, secretOf(4), { pasted: true });
  }, want: c => [inSh(c, hiddenRead('Token: '))] },
  { name: 'python\'s getpass', secret: secretOf(5), run: async c => {
    await asked(c, GETPASS, 'Key: ');
    await answer(c, secretOf(5));
  }, want: [GETPASS] },
  // Typed ahead, while the terminal still echoes, of a question that hides
  // the answer: with its Enter, and with the Enter pressed at the question.
  { name: 'a hidden answer typed ahead with its Enter', secret: secretOf(6), run: async c => {
    await launchHeld(c.page, c.id, `${c.hold.command}; ${inSh(c, hiddenRead('Secret: '))}`);
    await c.page.keyboard.type(secretOf(6));
    await c.page.keyboard.press('Enter');
    await echoedAhead(c.page, c.id, secretOf(6));
    c.hold.release();
    await promptAfter(c, 'Secret:');
  }, want: c => [`${c.hold.command}; ${inSh(c, hiddenRead('Secret: '))}`] },
  { name: 'a hidden answer typed ahead, Enter at the question', secret: secretOf(7), run: async c => {
    await launchHeld(c.page, c.id, `${c.hold.command}; ${inSh(c, hiddenRead('Secret: '))}`);
    await c.page.keyboard.type(secretOf(7));
    await waitFor('the answer is not echoed', async () => (await cursorRow(c.page, c.id)) === secretOf(7));
    c.hold.release();
    await waitFor('no question', async () => (await cursorRow(c.page, c.id)).endsWith('Secret:'));
    await toPrompt(c.page, c.id, 'Enter');
  }, want: c => [`${c.hold.command}; ${inSh(c, hiddenRead('Secret: '))}`] },

  // A program's own visible prompt for a credential (bash's read -e and
  // fish's read turn bracketed paste on as the shell does).
  { name: 'a visible token prompt', secret: secretOf(8), run: async c => {
    await asked(c, TOKEN_READ[c.kind], 'API token: ');
    await answer(c, secretOf(8), { hidden: false });
  }, want: c => [TOKEN_READ[c.kind]] },

  // Visible answers at a program's question, whatever it asks for.
  ...['Backup codes: ', 'API tokens: ', 'Enter your PAT: ', 'API_KEY=', 'Name: '].map((question, n) => ({
    name: `a visible answer to "${question}"`, secret: secretOf(10 + n), run: async c => {
      await asked(c, READ_AT[c.kind](question), question);
      await answer(c, secretOf(10 + n), { hidden: false });
    }, want: c => [READ_AT[c.kind](question)] })),
  // A bare prompt below the question, and an answer typed before its
  // question came, which the line editor shows after it.
  { name: 'a visible answer at a bare prompt below a question', secret: secretOf(15), run: async c => {
    const command = `echo 'Paste the access token below'; ${READ_AT[c.kind]('> ')}`;
    await asked(c, command, '> ');
    await answer(c, secretOf(15), { hidden: false });
  }, want: c => [`echo 'Paste the access token below'; ${READ_AT[c.kind]('> ')}`] },
  { name: 'a visible answer typed ahead of its question', only: ['bash', 'ssh', 'zsh', 'fish'], secret: secretOf(16), run: async c => {
    await launchHeld(c.page, c.id, `${c.hold.command}; ${READ_AT[c.kind]('Token: ')}`);
    await c.page.keyboard.type(secretOf(16));
    await waitFor('the answer is not echoed', async () => (await cursorRow(c.page, c.id)) === secretOf(16));
    c.hold.release();
    await waitFor('no question', async () => (await cursorRow(c.page, c.id)).endsWith('Token: ' + secretOf(16)));
    await toPrompt(c.page, c.id, 'Enter');
  }, want: c => [`${c.hold.command}; ${READ_AT[c.kind]('Token: ')}`] },

  // A line typed fast after a quick command: its first keys leave before the
  // page sees the prompt, the rest after. bash shows the whole line after
  // its prompt; dash's terminal echoes the keys where they come, before or
  // around the prompt.
  { name: 'a line typed fast after a quick command', run: async c => {
    // The text on the cursor's row after the prompt (for dash, with the
    // prompt anywhere on the row).
    // fish suggests the rest of a line from its history after it.
    const shown = text => waitFor(`"${text}" is not shown`, async () => {
      const row = await cursorRow(c.page, c.id);
      if (c.kind === 'dash') return row.replace(/[#$] ?/, '') === text && row !== text;
      return c.kind === 'fish' ? row.includes('# ' + text) : /[#$%] $/.test(row.slice(0, -text.length)) && row.endsWith(text);
    });
    c.link.hold();
    await c.page.keyboard.type('true');
    await c.page.keyboard.press('Enter');
    await c.page.keyboard.type('ec');
    c.link.release();
    await shown('ec');
    await c.page.keyboard.type('ho second-line-3');
    await shown('echo second-line-3');
    await toPrompt(c.page, c.id, 'Enter');
  }, want: { bash: ['true', 'echo second-line-3'], dash: ['true'] }, maybe: { dash: ['echo second-line-3'] } },

  // Keys of the shell's line editor: the line as the screen shows it. dash
  // has none; its terminal shows such keys as "^X" or blanks, and nothing is
  // recorded, except where the terminal itself edits (Ctrl-W). The lines keep
  // what dash makes of them behind a "#", so that it prints none of them.
  { name: 'ArrowLeft', run: c => keys(c.page, c.id, ['echo wrld #', ...Array(5).fill('ArrowLeft'), 'o', 'Enter']),
    want: { bash: ['echo world #'], dash: [] } },
  { name: 'Home', run: c => keys(c.page, c.id, ['# home', 'Home', 'echo x ', 'Enter']), want: { bash: ['echo x # home'], dash: [] } },
  { name: 'Ctrl-A', run: c => keys(c.page, c.id, ['# ctrl-a', 'Control+a', 'echo x ', 'Enter']),
    want: { bash: ['echo x # ctrl-a'], dash: [] } },
  // A line longer than a row, edited in its first row: the shell redraws
  // its rows, and records the line whole.
  { name: 'a long line edited in its first row', run: c => keys(c.page, c.id, [
    `: ${'w'.repeat(200)} #`, 'Home', ...Array(5).fill('ArrowRight'), 'X', 'Enter']),
  want: { bash: [`: wwwX${'w'.repeat(197)} #`], dash: [] } },
  { name: 'Ctrl-W', run: c => keys(c.page, c.id, ['echo foo bar', 'Control+w', 'baz', 'Enter']), want: ['echo foo baz'] },
  // zsh completes "ech" without a blank after it.
  { name: 'Tab completion', run: c => keys(c.page, c.id, ['ech', 'Tab', 'o tab', 'Enter']),
    want: { bash: ['echo o tab'], dash: [], zsh: ['echoo tab'] } },
  // fish recalls the last line that holds what was typed.
  { name: 'ArrowUp, then typing', run: c => keys(c.page, c.id, ['echo up-1', 'Enter', '# ', 'ArrowUp', ' # again', 'Enter']),
    want: { bash: ['echo up-1', 'echo up-1 # again'], dash: ['echo up-1'], fish: ['echo up-1', 'echo x # ctrl-a # again'] } },
  // Half a command: a backslash carries it on to the next line.
  { name: 'a backslash continuation', run: async c => {
    await c.page.keyboard.type('echo a \\');
    await waitFor('the line is not echoed', async () => (await cursorRow(c.page, c.id)).endsWith('echo a \\'));
    const { y } = await cursorAt(c.page, c.id);
    await c.page.keyboard.press('Enter');
    // fish goes on with the line in its editor, without a prompt.
    await waitFor('no continuation prompt', async () => {
      const r = await cursorAt(c.page, c.id);
      return r.y > y && (c.kind === 'fish' || r.text === '>');
    });
    await keys(c.page, c.id, ['b', 'Enter']);
  }, want: [] },

  // Older text that a command left on the prompt's row, as progress
  // displays do: the line is what the shell drew, edited with the keys of
  // its line editor, or of its terminal where it has none.
  { name: 'older text left on the prompt\'s row', run: async c => {
    await launch(c.page, c.id, LEFT);
    // zsh and fish clear the rest of the row as they draw the prompt.
    await waitFor('no prompt over the older text', async () => /[#$%>](?: X{20,})?$/.test(await cursorRow(c.page, c.id)));
    if (c.kind === 'dash') await keys(c.page, c.id, ['echo foo barbar', 'Control+w', 'baz', 'Enter']);
    else await keys(c.page, c.id, ['echo wrld', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'o', 'Enter']);
  }, want: c => [LEFT, c.kind === 'dash' ? 'echo foo baz' : 'echo world'] },

  // zsh's right prompt is no part of a line, typed or edited.
  { name: 'a right prompt', only: ['zsh'], run: async c => {
    const enter = async () => {
      const below = await markCursor(c.page, c.id);
      await c.page.keyboard.press('Enter');
      await waitFor('no prompt with its right prompt', async () => /[#%] +\S+@\S+$/.test(await below() || ''));
    };
    await keys(c.page, c.id, ["RPROMPT='%n@%m'"]);
    await enter();
    await keys(c.page, c.id, ['echo right-typed']);
    await enter();
    await keys(c.page, c.id, ['echo rigt-edited', ...Array(8).fill('ArrowLeft'), 'h']);
    await enter();
    await keys(c.page, c.id, ['unset RPROMPT', 'Enter']);
  }, want: ["RPROMPT='%n@%m'", 'echo right-typed', 'echo right-edited', 'unset RPROMPT'] },

  // A key typed into a program on the normal screen is no part of the next
  // line: the new prompt starts it.
  { name: 'q to less -FRX', run: async c => {
    await launch(c.page, c.id, 'seq 100 | less -FRX');
    await waitFor('less did not start', async () => (await cursorRow(c.page, c.id)) === ':');
    await c.page.keyboard.press('q');
    await waitFor('less did not end', async () => PROMPT.test(await cursorRow(c.page, c.id)));
    await keys(c.page, c.id, ['echo after-less', 'Enter']);
  }, want: ['seq 100 | less -FRX', 'echo after-less'] },
  { name: 'y to read -n1', only: ['bash', 'ssh', 'zsh', 'fish'], run: async c => {
    await asked(c, KEY_READ[c.kind], 'Continue? [y/n]');
    await c.page.keyboard.press('y');
    await waitFor('read did not end', async () => PROMPT.test(await cursorRow(c.page, c.id)));
    await keys(c.page, c.id, ['echo after-read', 'Enter']);
  }, want: c => [KEY_READ[c.kind], 'echo after-read'] },

  // Output longer than the scrollback, cut into writes anywhere: the next
  // prompt is still found.
  { name: 'output longer than the scrollback', run: c => keys(c.page, c.id, ['seq 1 20000', 'Enter', 'echo after-seq', 'Enter']),
    want: ['seq 1 20000', 'echo after-seq'] },

  // Nested shells that do not bracket pastes.
  { name: 'a nested dash', run: c => keys(c.page, c.id, ["PS1='nested$ ' dash", 'Enter', 'echo in-nested', 'Enter', 'exit', 'Enter']),
    want: ["PS1='nested$ ' dash", 'echo in-nested', 'exit'] },
  { name: 'bash told not to bracket pastes', only: ['bash', 'ssh'], run: c => keys(c.page, c.id, [
    "bind 'set enable-bracketed-paste off'", 'Enter', 'echo after-bind', 'Enter', "bind 'set enable-bracketed-paste on'", 'Enter']),
  want: ["bind 'set enable-bracketed-paste off'", 'echo after-bind', "bind 'set enable-bracketed-paste on'"] },
];

// Opens an SSH tab to the host "box" and waits for its shell's prompt.
async function openBox(page) {
  await page.evaluate(() => openTerminal('box'));
  const id = await page.evaluate(() => activeTabId);
  await page.locator('#tabs .tab.live').waitFor();
  await page.waitForFunction(i => terms.get(i).cmp !== undefined && !terms.get(i).card, id);
  debugText = () => S.bufferText(page, id);
  await waitFor('no prompt', async () => /[#$]$/.test(await cursorRow(page, id)));
  return id;
}

for (const kind of ['bash', 'dash', 'zsh', 'fish', 'ssh']) {
  const where = kind === 'ssh' ? 'an SSH tab' : `a local ${kind} tab`;
  test(`in ${where}, a line is recorded as the screen shows it after the prompt, or not at all: never a hidden answer, a credential or a part of a line`, async () => {
    const { app } = kind === 'ssh' ? await S.boxApp('capture-ssh') : await shellApp('capture-' + kind, {}, '/bin/' + kind);
    const link = termLink();
    const hold = holder(app, { absolute: true });
    await withPage({}, async page => {
      await link.route(page);
      const w = watch(page);
      await S.boot(page, app);
      const id = kind === 'ssh' ? await openBox(page) : await openShell(page);
      const c = { page, id, kind, link, hold };
      const byTab = v => (Array.isArray(v) || typeof v === 'function' ? v : v && (v[kind] || v.bash));
      const rows = CAPTURE_ROWS.filter(r => !r.only || r.only.includes(kind));
      const seen = [];
      const wanted = [];
      for (const [n, row] of rows.entries()) {
        const got = await recordedBy(page, w, id, n, () => row.run(c));
        const want = byTab(row.want);
        const maybe = byTab(row.maybe) || [];
        seen.push([row.name, got.filter(l => !maybe.includes(l))]);
        wanted.push([row.name, typeof want === 'function' ? want(c) : want]);
      }
      assert.deepEqual(seen, wanted);

      // No secret was posted, noted for ghost text, stored or logged.
      const secrets = rows.filter(r => r.secret).map(r => r.secret);
      const posted = JSON.stringify(w.posts);
      const noted = JSON.stringify(await page.evaluate(() => Complete.history));
      const stored = (await app.call('GET', '/api/history')).text;
      assert.ok(stored.includes('mark-' + (rows.length - 1)), stored);
      const files = ['history.json', 'sessions.jsonl'].map(f => path.join(S.configDir(app.home), f));
      const [historyFile, sessionLog] = files.map(f => fs.readFileSync(f, 'utf8'));
      assert.ok(historyFile.includes('mark-' + (rows.length - 1)) && sessionLog.includes('"open"'), sessionLog);
      for (const s of secrets) {
        for (const [what, text] of [['posted', posted], ['noted', noted], ['listed', stored], ['history file', historyFile], ['session log', sessionLog]]) {
          assert.ok(!text.includes(s), `${s} ${what}`);
        }
      }
    });
  });
}

test('the popup stays inside a small pane on every side, on every row and far right', t =>
  inShell(t, 'complete-edges', {}, async ({ page, w, id }) => {
    await page.setViewportSize({ width: 700, height: 330 });
    await waitFor('the terminal did not shrink', () => page.evaluate(i => terms.get(i).term.rows < 20, id));

    // Far right: "git" and 70 blanks.
    await sentBy(page, w, async () => {
      await page.keyboard.type('git' + ' '.repeat(70));
      await page.keyboard.press('Tab');
      const b = await boxes(page, id);
      assert.ok(b.pop && inside(b.pop, b.pane), JSON.stringify(b));
      assert.ok(b.pop.width >= 230, JSON.stringify(b));
      await S.shot(page, 'chromium-complete-popup-right');
      await page.keyboard.press('Escape');
    });

    // Each row of the pane, from the top to the bottom.
    const rows = await page.evaluate(i => terms.get(i).term.rows, id);
    for (let row = 0; row < rows; row++) {
      // The prompt the command is typed at may stand on that row already:
      // the one that counts comes after the command's echo and holds no
      // command.
      const command = `clear; tput cup ${row} 0`;
      await page.keyboard.type(command);
      await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith(command));
      await page.keyboard.press('Enter');
      await waitFor(`no prompt on row ${row}`, async () => {
        const b = await page.evaluate(i => terms.get(i).term.buffer.active.cursorY, id);
        const text = await cursorRow(page, id);
        return b === row && /[#$]$/.test(text) && !text.includes(command);
      });
      await sentBy(page, w, async () => {
        await page.keyboard.type('git ');
        await page.keyboard.press('Tab');
        const b = await boxes(page, id);
        assert.ok(b.pop && inside(b.pop, b.pane), `row ${row}: ${JSON.stringify(b)}`);
        // It covers neither the cursor's row nor its neighbour's text.
        const ch = b.screen.height / b.rows;
        const cursorTop = b.screen.top + row * ch;
        assert.ok(b.pop.bottom <= cursorTop + 0.5 || b.pop.top >= cursorTop + ch - 0.5, `row ${row}: ${JSON.stringify(b)}`);
        if (row === rows - 1) await S.shot(page, 'chromium-complete-popup-small');
        await page.keyboard.press('Escape');
      });
    }
  }));

test('the ghost and the popup are hidden while the view is scrolled back; the ghost never runs past the terminal\'s right edge', t =>
  inShell(t, 'complete-ghost-edges', {}, async ({ page, w, id }) => {
    await page.keyboard.type('seq 300');
    await toPrompt(page, id, 'Enter');
    const long = 'echo ' + 'y'.repeat(3000);
    await page.evaluate(l => Complete.noteCommand(l), long);
    await sentBy(page, w, async () => {
      await page.keyboard.type('echo y');
      let b = await waitFor('no ghost', async () => { const x = await boxes(page, id); return x.ghost && x; });
      assert.equal(await page.evaluate(i => terms.get(i).cmp.ghost.length, id), 2999);
      assert.ok(b.ghost.right <= b.screen.right + 0.5 && inside(b.ghost, b.pane), JSON.stringify(b));
      await S.shot(page, 'chromium-complete-ghost-long');

      // Scrolled back by the wheel: the ghost goes; back at the bottom it returns.
      await page.mouse.move(b.screen.left + 50, b.screen.top + 50);
      await page.mouse.wheel(0, -400);
      await waitFor('the view did not scroll back', () => page.evaluate(i => {
        const a = terms.get(i).term.buffer.active;
        return a.viewportY < a.baseY;
      }, id));
      b = await waitFor('the ghost is still shown', async () => { const x = await boxes(page, id); return !x.ghost && x; });
      await S.shot(page, 'chromium-complete-ghost-scrolled');
      await page.mouse.wheel(0, 4000);
      await waitFor('the ghost did not come back', async () => (await boxes(page, id)).ghost);
    });

    // So does the popup, which stays open meanwhile.
    await sentBy(page, w, async () => {
      await page.keyboard.type('git sta');
      await page.keyboard.press('Tab');
      const b = await boxes(page, id);
      assert.ok(b.pop, JSON.stringify(b));
      await page.mouse.move(b.screen.left + 50, b.screen.top + 50);
      await page.mouse.wheel(0, -400);
      await waitFor('the popup is still shown', async () => !(await boxes(page, id)).pop);
      assert.deepEqual((await popup(page, id)).open, true);
      await S.shot(page, 'chromium-complete-popup-scrolled');
      await page.mouse.wheel(0, 4000);
      await waitFor('the popup did not come back', async () => (await boxes(page, id)).pop);
      assert.deepEqual((await popup(page, id)).rows, ['c:stash', 'c:status']);
      await page.keyboard.press('Escape');
    });
  }));

test('without a catalogue Tab goes to the shell and the ghost still learns from typed lines', t =>
  inShell(t, 'complete-none', {
    allow: [{ path: '/specs.json', status: 500 }],
    setup: page => page.route('**/specs.json', r => r.fulfill({ status: 500, body: 'down' })),
  }, async ({ page, w, id }) => {
    assert.deepEqual(await page.evaluate(() => Complete.catalogue), {});
    const sent = await sentBy(page, w, async () => {
      await page.keyboard.type('git ');
      await page.keyboard.press('Tab');
      assert.equal((await popup(page, id)).open, false);
    });
    assert.equal(sent, 'git \t');
    await keys(page, id, ['echo only-here', 'Enter']);
    await sentBy(page, w, async () => {
      await page.keyboard.type('echo o');
      assert.equal(await page.evaluate(i => terms.get(i).cmp.ghost, id), 'nly-here');
    });
  }));
