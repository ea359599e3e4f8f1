// Command capture and completion in headless Chromium against the real
// program, in local bash tabs: the popup of subcommands and options, the
// ghost text from the history, the lines recorded (and those never recorded,
// typed at a password prompt), and the engine's pure functions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

const { withPage } = S;

const catalogue = name => JSON.parse(fs.readFileSync(new URL(`../../internal/gui/catalogue/${name}.json`, import.meta.url), 'utf8'));
// The name an option is offered by: its first long form, else its first name.
const offered = o => o.n.find(n => n.startsWith('--')) || o.n[0];

async function shellApp(name, doc = {}) {
  const home = S.tempHome(name);
  S.writeVault(home, doc);
  const app = await S.startApp(home, { env: { SHELL: '/bin/bash' } });
  const skip = await S.needRoutes(app, 'GET /api/local-terminal');
  return { app, skip };
}

// The text of the row the cursor stands on, trailing blanks cut.
const cursorRow = (page, id) => page.evaluate(i => {
  const b = terms.get(i).term.buffer.active;
  return b.getLine(b.baseY + b.cursorY).translateToString(true).trimEnd();
}, id);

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
  const { app, skip } = await shellApp(name, doc);
  if (skip) return t.skip(skip);
  if (before) await before(app);
  await withPage({ allow: [...allow, ...await S.missingAllowances(app)] }, async page => {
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
    buf: e.buf,
  };
}, id);

const focusInTerminal = (page, id) => page.evaluate(i => terms.get(i).el.contains(document.activeElement) &&
  document.activeElement.classList.contains('xterm-helper-textarea'), id);

test('the engine: items, ghost and typedWord, as a table', async t => {
  const { app, skip } = await shellApp('complete-pure');
  if (skip) return t.skip(skip);
  const git = catalogue('git');
  const install = catalogue('npm').s.find(s => s.n.includes('i'));
  const aws = catalogue('aws');

  await withPage({ allow: await S.missingAllowances(app) }, async page => {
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

    // The cursor row when Enter is pressed, and the line typed: a secret
    // prompt with the answer hidden, echoed, or echoed only in part.
    const prompts = [
      ['Password: ', 'hunter2', true],
      ['Password: hunter2', 'hunter2', true],
      ['Password: hunt', 'hunter2', true],
      ['[sudo] password for bob: ', 'x', true],
      ["bob@db's password: ", 'x', true],
      ["Password for 'https://bob@example.com': ", 'x', true],
      ['Enter passphrase (empty for no passphrase): ', 'x', true],
      ["Enter passphrase for key '/home/bob/.ssh/id_ed25519': ", 'x', true],
      ['Enter PEM pass phrase:', 'x', true],
      ['Enter PIN: ', '1234', true],
      ['ENTER PASSWORD:', 'x', true],
      ['root@vm:~# ls', 'ls', false],
      ['root@vm:~# ', 'ls', false],
      ['Password: root@vm:~# echo', 'echo', false],
      ['root@vm:~/passwords# ls', 'ls', false],
      ['Name: alice', 'alice', false],
      ['Spin: ', 'x', false],
    ];
    const secret = await page.evaluate(rows => rows.map(([row, line]) => atSecretPrompt({ term: { buffer: { active: {
      baseY: 3, cursorY: 2, getLine: i => (i === 5 ? { translateToString: () => row } : undefined) } } } }, line)), prompts);
    assert.deepEqual(secret.map((v, i) => [prompts[i][0], v]), prompts.map(([row, , want]) => [row, want]));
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
    await page.keyboard.press('Enter');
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
    await page.keyboard.press('Enter');
    sent = await sentBy(page, w, async () => {
      await page.keyboard.type('echo g');
      assert.equal((await ghost()).text, 'host-42');
      await page.keyboard.type('x');
      assert.equal((await ghost()).text, '');
      await page.keyboard.press('ArrowRight');
    });
    assert.match(sent, /^echo gx\x1b[[O]C$/);
  }));

// Keys as typed: names of keys are pressed, other strings typed.
const KEYS = new Set(['Enter', 'Backspace', 'ArrowUp', 'ArrowLeft', 'Control+u', 'Control+c', 'Tab']);
async function keys(page, list) {
  for (const k of list) {
    if (KEYS.has(k)) await page.keyboard.press(k);
    else await page.keyboard.type(k);
  }
}

// Runs each case, then a marker line, and answers the lines posted between.
async function recordedBy(page, w, id, n, run) {
  const from = w.posts.length;
  await run();
  const marker = ': mark-' + n;
  await keys(page, [marker, 'Enter']);
  await waitFor(`marker ${n} not recorded`, () => w.posts.slice(from).some(p => p.command === marker));
  return w.posts.slice(from).map(p => p.command).filter(c => c !== marker);
}

test('capture: what each way of typing records, under "Local Terminal", and the history panel follows', t =>
  inShell(t, 'complete-capture', {
    doc: { hosts: [{ id: 'box', address: '10.0.0.1', label: 'Box One' }, { id: 'bare', address: '10.0.0.2' }] },
  }, async ({ app, page, w, id }) => {

    const cases = [
      { keys: ['abc', 'Backspace', 'd', 'Enter'], want: ['abd'] },
      { keys: ['echo up', 'ArrowUp', 'Enter'], want: [] },
      { keys: ['ls -l', 'ArrowLeft', 'a', 'Enter'], want: ['a'] },
      { keys: ['echo gone', 'Control+u', 'Enter'], want: [] },
      { keys: ['echo gone', 'Control+u', 'pwd', 'Enter'], want: ['pwd'] },
      { keys: ['sleep 9', 'Control+c', 'Enter'], want: [] },
      { keys: ['  echo   spaced  ', 'Enter'], want: ['echo   spaced'] },
      { keys: ['ech', 'Tab', 'o tab', 'Enter'], want: ['echo tab'] },
      { keys: ['echo café привет ✓', 'Enter'], want: ['echo café привет ✓'] },
      { keys: ['echo 😀😀', 'Backspace', 'Enter'], want: ['echo 😀'] },
      { keys: ['Enter'], want: [] },
      { snippet: 'echo s1\necho s2', want: ['echo s1', 'echo s2'] },
    ];
    for (const [n, c] of cases.entries()) {
      const got = await recordedBy(page, w, id, n, async () => {
        if (c.snippet) await page.evaluate(command => sendSnippet({ command }), c.snippet);
        else await keys(page, c.keys);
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
    await page.locator('#sideBody .side-row', { hasText: 'mark-11' }).waitFor();
    await page.locator('.xterm-helper-textarea').focus();
    await keys(page, ['echo panel-line', 'Enter']);
    await page.locator('#sideBody .side-row .one', { hasText: /^echo panel-line$/ }).waitFor();

    // A host's tab records under the host's label, else its ID.
    const from = w.posts.length;
    await page.evaluate(() => Promise.all([recordCommand('uptime', 'box'), recordCommand('uptime', 'bare')]));
    assert.deepEqual(w.posts.slice(from), [{ command: 'uptime', host: 'Box One' }, { command: 'uptime', host: 'bare' }]);
  }));

test('a line typed at a password, passphrase or PIN prompt is never recorded', t =>
  inShell(t, 'complete-secret', {}, async ({ app, page, w, id }) => {

    const cases = [
      { read: 'read -s -p "Password: " v', prompt: 'Password:', secret: 'hunter2-plain' },
      { read: 'read -s -p "[sudo] password for bob: " v', prompt: '[sudo] password for bob:', secret: 'hunter2-sudo' },
      { read: 'read -s -p "bob@db\'s password: " v', prompt: 'bob@db\'s password:', secret: 'hunter2-ssh' },
      { read: 'read -s -p "Password for \'https://bob@example.com\': " v', prompt: 'Password for \'https://bob@example.com\':', secret: 'hunter2-url' },
      { read: 'read -s -p "Enter passphrase for key \'/home/bob/.ssh/id_ed25519\': " v', prompt: 'Enter passphrase for key', secret: 'hunter2-key' },
      { read: 'read -s -p "Enter PIN: " v', prompt: 'Enter PIN:', secret: '123456' },
      { read: 'read -s -p "ENTER PASSWORD:" v', prompt: 'ENTER PASSWORD:', secret: 'hunter2-caps' },
      { read: 'read -p "Password: " v', prompt: 'Password:', secret: 'hunter2-echoed', echoed: true },
      // A prompt that asks for no secret: the answer is an ordinary line.
      { read: 'read -p "Name: " v', prompt: 'Name:', secret: 'alice', kept: true },
    ];
    for (const [n, c] of cases.entries()) {
      const got = await recordedBy(page, w, id, n, async () => {
        await keys(page, [c.read]);
        await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith(c.read));
        await keys(page, ['Enter']);
        await waitFor(`no prompt "${c.prompt}"`, async () => (await cursorRow(page, id)).startsWith(c.prompt));
        await keys(page, [c.secret]);
        if (c.echoed) await waitFor('the answer is not echoed', async () => (await cursorRow(page, id)).endsWith(c.secret));
        await keys(page, ['Enter']);
        // A hidden answer leaves the cursor on the prompt's row, where the
        // shell's next prompt follows it.
        if (!c.echoed && !c.kept) {
          await waitFor('no prompt after the answer', async () => /[#$]$/.test(await cursorRow(page, id)));
          await keys(page, ['echo']);
          await waitFor('the command is not echoed', async () => (await cursorRow(page, id)).endsWith('echo'));
          await keys(page, ['Enter']);
        }
      });
      const want = c.kept ? [c.read, c.secret] : c.echoed ? [c.read] : [c.read, 'echo'];
      assert.deepEqual(got, want, JSON.stringify(c));
    }
    const secrets = cases.filter(c => !c.kept).map(c => c.secret);
    assert.deepEqual(await page.evaluate(s => Complete.history.filter(c => s.includes(c)), secrets), []);
    const stored = (await app.call('GET', '/api/history')).text;
    for (const s of secrets) assert.ok(!stored.includes(s), s);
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
    await keys(page, ['echo only-here', 'Enter']);
    await sentBy(page, w, async () => {
      await page.keyboard.type('echo o');
      assert.equal(await page.evaluate(i => terms.get(i).cmp.ghost, id), 'nly-here');
    });
  }));
