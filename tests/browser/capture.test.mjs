// Command capture as a state machine, in headless Chromium with the page's
// own terminal emulator and capture script and no shell: each case feeds a
// terminal what a shell writes (its bytes as bash, dash, zsh and fish write
// them, recorded) and the keys typed and pasted between, and says which lines
// are recorded.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import * as S from './support.mjs';

after(S.cleanup);

let page;
before(async () => {
  const app = await S.plainApp('capture');
  page = await S.newPage();
  await S.boot(page, app);
});

// Feeds a fresh terminal (80 by 24 unless asked) with a capture attached:
// ['o', text] is output written to it, ['k', text] keys typed, ['p', text]
// a paste (bracketed when the mode is on, as the page's own is). Answers
// the lines recorded, and the longest time one step took, in ms.
async function feed(steps, { cols = 80, rows = 24, scrollback = 1000 } = {}) {
  const fed = await page.evaluate(async ([steps, opts]) => {
    const el = document.createElement('div');
    el.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:600px;z-index:99';
    document.body.append(el);
    const term = new Terminal({ ...opts, allowProposedApi: true });
    term.open(el);
    const recorded = [];
    const capture = Capture.attach(term, { record: line => recorded.push(line) });
    term.onData(data => capture.input(data));
    let slowest = 0;
    for (const [kind, text] of steps) {
      const t0 = performance.now();
      if (kind === 'o') await new Promise(done => term.write(text, done));
      else if (kind === 'k') term.input(text, true);
      else term.paste(text);
      slowest = Math.max(slowest, performance.now() - t0);
    }
    capture.dispose();
    term.dispose();
    el.remove();
    return { recorded, slowest };
  }, [steps, { cols, rows, scrollback }]);
  assert.deepEqual(page.problems, [], 'page errors');
  return fed;
}

// What the shells write, as recorded on a terminal 80 columns wide: the
// prompt (and what comes before it), and what follows when the line editor
// takes a line. bash and fish turn bracketed paste on before their prompt,
// zsh after it; dash never does.
const ZSH_SP = '\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m' + ' '.repeat(79) + '\r \r';
const FISH_SP = '\x1b[2m⏎\x1b(B\x1b[m' + ' '.repeat(79) + '\r⏎ \r\x1b[K';
const SHELLS = {
  bash: { prompt: '\x1b[?2004hbash-5.2$ ', take: '\r\n\x1b[?2004l\r' },
  dash: { prompt: '$ ', take: '\r\n' },
  zsh: { prompt: ZSH_SP + '\r\x1b[0m\x1b[27m\x1b[24m\x1b[Jvm% \x1b[K\x1b[?1h\x1b=\x1b[?2004h', take: '\x1b[?1l\x1b>\x1b[?2004l\r\r\n' },
  fish: { prompt: FISH_SP + '\x1b[?2004h\x1b]0;~\x07\x1b[30m\x1b(B\x1b[m\rbob@vm ~> \x1b[K', take: '\r\n\x1b[30m\x1b(B\x1b[m\x1b[?2004l' },
};

// Steps: a line typed at the shell's prompt and echoed, then Enter and
// what the shell writes when it takes the line, then the command's output.
const typed = text => [['k', text], ['o', text]];
const entered = (sh, text, output = '') => [...typed(text), ['k', '\r'], ['o', SHELLS[sh].take + output]];

test('a long pasted line costs each write no more than the screen it shows: 1 MB into cat, echoed by the terminal up to its line limit', { timeout: 120000 }, async t => {
  const line = 'x'.repeat(1 << 20);
  // The terminal's line discipline echoes the first 4095 characters.
  const echo = line.slice(0, 4095);
  const echoed = [0, 1, 2, 3].map(n => ['o', echo.slice(n * 1024, (n + 1) * 1024)]);
  for (const sh of ['bash', 'dash']) {
    const { recorded, slowest } = await feed([
      ['o', SHELLS[sh].prompt], ...entered(sh, 'cat'),
      ['p', line], ...echoed, ['k', 'y'],
      ['k', '\r'], ['o', '\r\n' + echo + '\r\n'], ['k', '\x04'], ['o', SHELLS[sh].prompt],
      ...entered(sh, 'echo after'),
    ]);
    t.diagnostic(`${sh}: the slowest step took ${slowest.toFixed(1)} ms`);
    assert.deepEqual(recorded, ['cat', 'echo after'], sh);
  }
});

test('in dash, the prompt after output longer than the scrollback is found, however the output was cut into writes', async () => {
  let seq = '';
  for (let n = 1; n <= 3000; n++) seq += n + '\r\n';
  // Writes that end in the middle of a number leave the cursor after text.
  const writes = [];
  for (let i = 0; i < seq.length; i += 997) writes.push(['o', seq.slice(i, i + 997)]);
  const { recorded } = await feed([
    ['o', SHELLS.dash.prompt], ...entered('dash', 'seq 3000'), ...writes, ['o', SHELLS.dash.prompt],
    ...entered('dash', 'echo next'),
  ], { scrollback: 1000 });
  assert.deepEqual(recorded, ['seq 3000', 'echo next']);
});

// Runs each case of a table in a fresh terminal; a case's steps come from
// its shell's recording (see SHELLS).
async function table(cases, opts) {
  const seen = [];
  for (const c of cases) seen.push([c.name, (await feed(c.steps, opts)).recorded]);
  assert.deepEqual(seen, cases.map(c => [c.name, c.want]), JSON.stringify(seen, null, 1));
}

// The rows of `seq 1 100` that fill a screen, and less's own prompt.
const PAGE = Array.from({ length: 23 }, (_, n) => `${n + 1}\r\n`).join('') + ':';

test('a new prompt starts a new line: a key a program took on the normal screen is no part of the next line, keys the shell holds are', () => table([
  ...['bash', 'dash'].flatMap(sh => [
    { name: `${sh}: q to less -FRX`, want: ['seq 100 | less -FRX', 'echo next'], steps: [
      ['o', SHELLS[sh].prompt], ...entered(sh, 'seq 100 | less -FRX', PAGE), ['k', 'q'], ['o', '\r\x1b[K'],
      ['o', SHELLS[sh].prompt], ...entered(sh, 'echo next', 'next\r\n')] },
    { name: `${sh}: a key and q to less -FRX`, want: ['seq 100 | less -FRX', 'echo next'], steps: [
      ['o', SHELLS[sh].prompt], ...entered(sh, 'seq 100 | less -FRX', PAGE), ['k', '\x1b[B'], ['o', '\r\x1b[K24\r\n:'], ['k', 'q'],
      ['o', '\r\x1b[K'], ['o', SHELLS[sh].prompt], ...entered(sh, 'echo next', 'next\r\n')] },
  ]),
  { name: 'bash: y to read -n1', want: ["read -n1 -p 'Continue? [y/n] '", 'echo next'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', "read -n1 -p 'Continue? [y/n] '", 'Continue? [y/n] '), ...typed('y'),
    ['o', SHELLS.bash.prompt], ...entered('bash', 'echo next', 'next\r\n')] },
  // Typed while a command runs, echoed by the terminal, then shown by the
  // line editor after its prompt: the whole line.
  { name: 'bash: a line typed ahead', want: ['sleep 1', 'echo typed-ahead'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', 'sleep 1'), ...typed('echo typed-'),
    ['o', SHELLS.bash.prompt + 'echo typed-'], ...entered('bash', 'ahead', 'typed-ahead\r\n')] },
  // The line editor shows a line recalled by a key typed ahead: what the
  // shell has is not known, and its tail is not recorded.
  { name: 'bash: ArrowUp typed ahead', want: ['sleep 1'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', 'sleep 1'), ['k', '\x1b[A'], ['o', '^[[A'],
    ['o', SHELLS.bash.prompt + 'sleep 1'], ...entered('bash', '; echo x', '\r\nx\r\n')] },
  // Keys typed as a quick command ends, echoed after dash's prompt: the
  // whole line.
  { name: 'dash: a line typed fast', want: ['true', 'echo fast'], steps: [
    ['o', SHELLS.dash.prompt], ...entered('dash', 'true'), ['k', 'ec'], ['o', SHELLS.dash.prompt], ['o', 'ec'],
    ...entered('dash', 'ho fast', 'fast\r\n')] },
  // ... or echoed around the prompt, that came between two keys.
  { name: 'dash: a line typed fast, the prompt amid its echo', want: ['true'], steps: [
    ['o', SHELLS.dash.prompt], ...entered('dash', 'true'), ['k', 'ec'], ['o', 'e'], ['o', SHELLS.dash.prompt], ['o', 'c'],
    ...entered('dash', 'ho fast', 'fast\r\n')] },
  // zsh draws its prompt, then turns bracketed paste on: a key typed
  // between the two, echoed after it, was typed at that prompt.
  ...[[], [['o', ':']]].map((echoed, n) => ({
    name: `zsh: a key typed before the mode goes on, echoed ${n ? 'before' : 'after'} the next key`,
    want: ['true', ': mark'], steps: [
      ['o', SHELLS.zsh.prompt], ...entered('zsh', 'true'), ['o', SHELLS.zsh.prompt.replace('\x1b[?2004h', '')], ['k', ':'],
      ['o', '\x1b[?2004h'], ...echoed, ['k', ' mark'], ['o', n ? ' mark' : ': mark'], ['k', '\r'], ['o', SHELLS.zsh.take]] })),
  // dash's terminal holds keys typed ahead for it, echoed before the
  // prompt: the line is not known, and its tail is not recorded.
  { name: 'dash: a line typed ahead', want: ['sleep 1'], steps: [
    ['o', SHELLS.dash.prompt], ...entered('dash', 'sleep 1'), ...typed('echo typed-'),
    ['o', SHELLS.dash.prompt], ...entered('dash', 'ahead', 'typed-ahead\r\n')] },
]));

// A row of older output that a command leaves under the next prompt, as a
// progress display does: 60 X's, the cursor moved back up to them.
const LEFT = "printf '%060d\\n\\n\\n' 0 | tr 0 X; printf '\\033[3A'";
const leftBehind = sh => [['o', SHELLS[sh].prompt], ...entered(sh, LEFT, 'X'.repeat(60) + '\r\n\r\n\r\n\x1b[3A'), ['o', SHELLS[sh].prompt]];

test('a line is read as the shell drew it, without older text left on its row or a right prompt', () => table([
  { name: 'bash: typed', want: [LEFT, 'echo wrld'], steps: [...leftBehind('bash'), ...entered('bash', 'echo wrld', 'wrld\r\n')] },
  // bash as recorded: three ArrowLeft and "o" redraw the rest of the line.
  { name: 'bash: edited', want: [LEFT, 'echo world'], steps: [...leftBehind('bash'), ...typed('echo wrld'),
    ...[1, 2, 3].flatMap(() => [['k', '\x1b[D'], ['o', '\b']]), ['k', 'o'], ['o', 'orld\b\b\b'],
    ['k', '\r'], ['o', SHELLS.bash.take + 'world\r\n']] },
  // The same over SSH, where bash inserts with ICH, or in insert mode, and
  // deletes with DCH: the older text moves along the row.
  ...[['ICH', '\x1b[1@o'], ['insert mode', '\x1b[4ho\x1b[4l']].map(([how, insert]) => ({
    name: `bash: edited with ${how}`, want: [LEFT, 'echo world'], steps: [...leftBehind('bash'), ...typed('echo wrld'),
      ...[1, 2, 3].flatMap(() => [['k', '\x1b[D'], ['o', '\b']]), ['k', 'o'], ['o', insert],
      ['k', '\r'], ['o', SHELLS.bash.take + 'world\r\n']] })),
  // Typed fast: the Enter leaves before the shell's redraw comes.
  { name: 'bash: edited with ICH, drawn after the Enter', want: [LEFT, 'echo world'], steps: [...leftBehind('bash'), ...typed('echo wrld'),
    ['k', '\x1b[D'], ['k', '\x1b[D'], ['k', '\x1b[D'], ['k', 'o'], ['k', '\r'],
    ['o', '\b\b\b\x1b[1@o' + SHELLS.bash.take + 'world\r\n']] },
  { name: 'bash: edited with DCH', want: [LEFT, 'echo world!'], steps: [...leftBehind('bash'), ...typed('echo xworld'),
    ...[1, 2, 3, 4, 5].flatMap(() => [['k', '\x1b[D'], ['o', '\b']]), ['k', '\x7f'], ['o', '\b\x1b[1P'],
    ['k', '\x1b[F'], ['o', '\x1b[5C'], ...entered('bash', '!', 'world!\r\n')] },
  { name: 'bash: Tab completion', want: [LEFT, 'echo tab'], steps: [...leftBehind('bash'), ...typed('ech'),
    ['k', '\t'], ['o', 'o '], ...entered('bash', 'tab', 'tab\r\n')] },
  // The last characters typed are those the row held.
  { name: 'bash: typed over the same text', want: [LEFT, 'echo wrldXX'], steps: [...leftBehind('bash'), ...entered('bash', 'echo wrldXX')] },
  // dash's terminal erases a word with a blank over each character.
  { name: 'dash: Ctrl-W', want: [LEFT, 'echo foo baz'], steps: [...leftBehind('dash'), ...typed('echo foo barbar'),
    ['k', '\x17'], ['o', '\b \b'.repeat(6)], ...entered('dash', 'baz', 'foo baz\r\n')] },
  // A line typed where the row held text, with the echo off: nothing drawn.
  { name: 'dash: not echoed', want: [LEFT], steps: [...leftBehind('dash'), ['k', 'XXXX'], ['k', '\r'], ['o', '\r\n']] },
  // zsh as recorded with RPROMPT='%n@%m': the right prompt stands at the
  // row's end while the line is typed and edited.
  ...[['typed', 'echo hi', []], ['edited', 'echo hXi', [['k', '\x1b[D'], ['o', '\b'], ['k', 'X'], ['o', 'Xi\b']]]].map(([how, want, edit]) => ({
    name: `zsh with a right prompt: ${how}`, want: [want], steps: [
      ['o', SHELLS.zsh.prompt.replace('\x1b[K', '\x1b[K\x1b[68Croot@vm\x1b[75D')], ['k', 'echo hi'], ['o', 'e\becho hi'], ...edit,
      ['k', '\r'], ['o', SHELLS.zsh.take]] })),
]));

// A program's question in each shell: the command that asks it, what the
// terminal shows until the answer is typed, and what the shell writes when
// the answer is entered. bash's read -e, zsh's vared and fish's read draw it
// with the shell's own line editor, bracketed paste and all; fish's read
// does not turn the mode off after the answer.
const ASKS = {
  bash: { command: q => `read -e -p '${q}' v`, asks: q => '\x1b[?2004h' + q, answered: SHELLS.bash.take },
  dash: { command: q => `printf '%s' '${q}'; read v`, asks: q => q, answered: '\r\n' },
  zsh: { command: q => `v=; vared -p '${q}' v`, asks: q => `\r\x1b[0m\x1b[27m\x1b[24m\x1b[J${q}\x1b[K\x1b[?1h\x1b=\x1b[?2004h`,
    answered: SHELLS.zsh.take },
  fish: { command: q => `read -P '${q}' v`, asks: q => `\x1b[?2004h\x1b]0;read ~\x07\x1b[30m\x1b(B\x1b[m\r${q}\x1b[K`,
    answered: '\r\n\x1b[30m\x1b(B\x1b[m' },
};
// Asks the question, answers it, then runs one more command.
const answering = (sh, question, answer, { before = '', ahead = false } = {}) => {
  const ask = ASKS[sh];
  const command = ask.command(question);
  const typedAhead = ahead ? typed(answer) : [];
  return [['o', SHELLS[sh].prompt], ...entered(sh, command, before), ...typedAhead, ['o', ask.asks(question)],
    ...(ahead ? [['o', answer]] : typed(answer)), ['k', '\r'], ['o', ask.answered], ['o', SHELLS[sh].prompt],
    ...entered(sh, 'echo next', 'next\r\n')];
};

test('an answer typed at a program\'s question is never recorded, whatever its wording; lines at a shell\'s prompt are', () => table([
  ...['bash', 'dash', 'zsh', 'fish'].flatMap(sh => [
    ...['Backup codes: ', 'API tokens: ', 'SSH keys: ', 'Secrets: ', 'PINs: ', 'Credentials: ', 'Enter your PAT: ', 'Bearer: ',
      'API_KEY=', 'Name: ', 'Continue? [y/N] ', 'token> '].map(question => ({
      name: `${sh}: "${question}"`, want: [ASKS[sh].command(question), 'echo next'], steps: answering(sh, question, 'S3cr3t'),
    })),
    // A bare prompt after the question printed above it.
    { name: `${sh}: a bare prompt below a question`, want: [ASKS[sh].command('> '), 'echo next'],
      steps: answering(sh, '> ', 'S3cr3t', { before: 'Paste the access token below\r\n' }) },
  ]),
  // The answer typed during a command before the question: the terminal
  // echoes it, then bash's line editor shows it after the question.
  { name: 'bash: an answer typed ahead', want: ['sleep 2; read -e -p "Token: " v', 'echo next'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', 'sleep 2; read -e -p "Token: " v'), ...typed('S3cr3t'),
    ['o', '\x1b[?2004hToken: S3cr3t'], ['k', '\r'], ['o', SHELLS.bash.take], ['o', SHELLS.bash.prompt],
    ...entered('bash', 'echo next', 'next\r\n')] },
  // fish's read with its own prompt, which ends like a shell's.
  { name: 'fish: read', want: ['read v', 'echo next'], steps: [
    ['o', SHELLS.fish.prompt], ...entered('fish', 'read v'), ['o', '\x1b[?2004h\x1b[32mread\x1b(B\x1b[m> \x1b[K'], ...typed('S3cr3t'),
    ['k', '\r'], ['o', '\r\n'], ['o', SHELLS.fish.prompt], ...entered('fish', 'echo next', 'next\r\n')] },
  // fish's read of one key, which ends without Enter and leaves the mode on.
  { name: 'fish: read -n1', want: ["read -n1 -P 'Continue? [y/n] ' x", 'echo next'], steps: [
    ['o', SHELLS.fish.prompt], ...entered('fish', "read -n1 -P 'Continue? [y/n] ' x", ASKS.fish.asks('Continue? [y/n] ')),
    ...typed('y'), ['o', '\r\n' + SHELLS.fish.prompt], ...entered('fish', 'echo next', 'next\r\n')] },
  // Nested shells and their lines, after output or not.
  { name: 'bash: a nested dash', want: ['dash', 'echo in-dash', 'ls', 'echo again'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', 'dash', SHELLS.dash.prompt), ...entered('dash', 'echo in-dash', 'in-dash\r\n'),
    ['o', SHELLS.dash.prompt], ...entered('dash', 'ls', 'a  b  c\r\n'), ['o', SHELLS.dash.prompt], ...entered('dash', 'echo again')] },
  { name: 'bash: a nested bash after output', want: ['echo hi; bash --norc', 'echo in-bash'], steps: [
    ['o', SHELLS.bash.prompt], ...entered('bash', 'echo hi; bash --norc', 'hi\r\n' + SHELLS.bash.prompt),
    ...entered('bash', 'echo in-bash', 'in-bash\r\n')] },
  { name: 'dash: a command after output', want: ['ls', 'echo after'], steps: [
    ['o', SHELLS.dash.prompt], ...entered('dash', 'ls', 'a  b  c\r\n'), ['o', SHELLS.dash.prompt], ...entered('dash', 'echo after')] },
]));

test('who asks at a prompt, from its text, what was printed since the last command, and the shell\'s own prompts', async () => {
  // [prompt, printed since the last command, known shell prompts, a program asks]
  const prompts = [
    // The test shells' own prompts, and common others.
    ['bash-5.2$ ', true, [], false], ['root@vm:~# ', true, [], false], ['bob@box:~/code$ ', true, [], false],
    ['vm% ', true, [], false], ['vm# ', true, [], false], ['bob@box ~> ', true, [], false], ['root@box /# ', true, [], false],
    ['➜  ~ ', true, ['➜  ~'], false], ['❯ ', false, [], false], ['$ ', false, [], false], ['# ', true, ['#'], false],
    ['> ', false, [], false], ['[bob@box ~]$ ', true, [], false], ['PS C:\\> ', true, [], false],
    // A bare mark after output, that is no shell prompt seen before.
    ['> ', true, [], true], ['> ', true, ['$'], true], ['>>> ', true, [], true], ['❯ ', true, [], true],
    // Questions and fields, with or without their choices.
    ['Name: ', false, [], true], ['Continue? [y/N] ', false, [], true], ['Overwrite (y/n)? ', false, [], true],
    ['Proceed ([y]/n)? ', false, [], true], ['API_KEY=', false, [], true], ['Pick one [1-3]: ', false, [], true],
    ['名前：', false, [], true], ['', false, [], true], ['   ', false, [], true],
    // Credentials, even where they end like a shell's prompt.
    ['token> ', false, [], true], ['password> ', false, [], true], ['Secrets> ', false, [], true],
  ];
  const got = await page.evaluate(rows => rows.map(([text, printed, known]) => programAsks(text, printed, known)), prompts);
  assert.deepEqual(got.map((v, i) => [prompts[i][0], prompts[i][1], v]), prompts.map(([text, printed, , want]) => [text, printed, want]));
});
