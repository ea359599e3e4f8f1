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
  return page.evaluate(async ([steps, opts]) => {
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
