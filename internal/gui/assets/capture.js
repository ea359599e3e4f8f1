'use strict';
// Command capture: the lines a terminal tab's shell runs, for the history.
//
// The shell does not say what it runs. A tab's `Capture` follows from the
// terminal's output where the shell's prompt stands and keeps what is typed
// for the line at it. When the shell takes a line that was typed at its
// prompt, the capture reads that line from the screen, from the prompt to the
// end of the line with its wrapped rows, and records it only when what was
// typed for it shows there: input the terminal did not echo is never
// recorded, nor an answer typed at a program's question, and a line the
// capture cannot read is not recorded at all, never in part. Its work for a
// write of the terminal is bounded by the screen, never by what was typed.
//
// It is a state machine fed with the terminal's events, each a method: what
// goes to the terminal, typed, pasted or sent (`input`, `snippet`), the
// output once parsed (`written`), its line feeds (`lineFed`), a screen
// cleared (`cleared`) and the bracketed paste mode turned on or off (`mode`).
// `Capture.attach` wires one to a terminal; a test may feed one by hand. It
// tells the tab through its hooks: `record` with a line, `changed` after the
// line being typed changed, `close` when the completion popup must close.

// A prompt for a credential at the end of the text before a line: a
// password, passphrase, passcode, PIN, token, secret, key, credential or
// one-time code (or several), in English or in the words that common locales
// use, ending in a colon, an angle bracket, a question mark or an equals
// sign. A line typed after it is never recorded. Short words count on their
// own only, not inside another word nor as a folder of a path ("~/code>").
const word = w => '(?:^|[^\\p{L}\\p{N}/\\\\~.])(?:' + w + ')(?![\\p{L}\\p{N}])';
const SECRET_WORDS = [
  'pass ?(?:word|wd|phrase|code)', word('pins?'), 'passwort', 'kennwort', 'mot de passe', 'phrase secr[eè]te',
  'contrase[nñ]a', 'senha', 'wachtwoord', 'has[lł]o', 'l[oö]senord', 'passord', 'adgangskode', 'salasana',
  'heslo', 'jelsz[oó]', 'parola', '[sş]ifre', 'пароль', 'парол', 'κωδικ', '密码', '密碼', '口令', 'パスワード',
  '暗証', '비밀번호', '암호',
  word('otps?|totps?|2fa|mfa'), '(?:verification|one[- ]time|security|authentication|auth|access|token) ?code',
  // Tokens, secrets, keys, codes and credentials.
  word('tokens?|secrets?|keys?|codes?|credentials?|creds|pats?|bearer'),
  'schl[uü]ssel', 'geheim', word('jeton|cl[eé]f?|code secret'),
  word('clave|secreto|c[oó]digo|chave|segredo|chiave|segreto|codice'), 'sleutel', word('klucz|kod|sekret|tajn\\p{L}*'),
  word('nyckel|hemlig|kod'), word('n[oø]kkel|n[oø]gle|kode|hemmelig'), word('avain|koodi|salaisuus'),
  word('kl[ií][cč]|k[oó]d|kulcs|titk\\p{L}*|cheie|cod|anahtar|gizli'), word('ключ\\p{L}*|код\\p{L}*|токен|секрет\\p{L}*'),
  'κλειδ', 'μυστικ', '令牌', '密钥', '密鑰', '验证码', '驗證碼', '秘密', 'トークン', '鍵', 'キー', 'コード', '토큰', '코드', '인증',
];
const SECRET_PROMPT = new RegExp('(?:' + SECRET_WORDS.join('|') + ').*[:：>?=＝]$', 'iu');

// True when the text before a line ends with a prompt for a credential.
function secretPrompt(text) {
  return SECRET_PROMPT.test(text.trimEnd());
}

// True when the text ends like a question or a field that a program asks:
// in a colon, a question mark or an equals sign, maybe followed by the
// choices ("[y/N]", "(yes/no)").
const questionEnd = text => /[:?=：？＝]\s*(?:[[(][^\])]*[\])])?$/u.test(text.trimEnd());

// True when a program asks at a prompt, not a shell. `text` is the prompt's
// own text; `printed`, whether output came since the last line the shell
// ran; `known`, the texts of the shell's own prompts seen so far. A program
// asks a question or for a field, for a credential, with no text at all, or
// with a bare mark ("> ") after printing something, unless the shell's own
// prompt looks just so; any other prompt is a shell's ("$ ", "% ", "> ",
// "❯ ", "bob@box:~$ ", "box% ", "bob@box ~> ").
function programAsks(text, printed, known) {
  const own = text.trim();
  if (own === '' || questionEnd(own) || secretPrompt(own)) return true;
  return printed && !/[\p{L}\p{N}]/u.test(own) && !known.includes(own);
}

// How a shell's own prompt ends, for a tab whose shell brackets pastes: a
// program's question ("Name: ") is not taken for a nested shell's prompt.
const SHELL_PROMPT = /[$#%>❯]$/;

// True when the text (a row of the screen, without its trailing blanks)
// ends with the start of the line, as its echo would. Only as much of the
// line as the text can show is looked at: the work is bounded by the screen,
// never by what was typed or pasted.
function echoes(text, line) {
  const lead = line.slice(0, 4096).search(/\S/);
  if (lead < 0) return false;
  const head = line.slice(lead, lead + text.length);
  for (let j = Math.min(text.length, head.length); j > 0; j--) {
    if (head.startsWith(text.slice(text.length - j))) return true;
  }
  return false;
}

// The text without its last character (code point).
function dropLast(text) {
  const last = text.codePointAt(text.length - 2);
  return text.slice(0, last > 0xffff ? -2 : -1);
}

// The text before the cursor on its row.
function beforeCursor(term) {
  const b = term.buffer.active;
  const row = b.getLine(b.baseY + b.cursorY);
  return row ? row.translateToString(true, 0, b.cursorX) : '';
}

// True when row y goes on in the next row: the terminal wrapped it there,
// or it is filled to its last column (a line editor that redraws a long line
// may move down a row with a line feed, which the terminal does not mark as
// a wrap).
function goesOn(b, y) {
  const next = b.getLine(y + 1);
  if (!next) return false;
  if (next.isWrapped) return true;
  const last = b.getLine(y).getCell(b.getLine(y).length - 1);
  return !!last && (last.getWidth() === 0 || last.getChars().trim() !== '');
}

// The first and the last row of the line (wrapped rows included) that holds
// row y.
function lineStart(b, y) {
  while (y > 0 && goesOn(b, y - 1)) y--;
  return y;
}
function lineEnd(b, y) {
  while (goesOn(b, y)) y++;
  return y;
}

// The screen's text from column x0 of row y0 to column x1 of row y1 (to its
// end when x1 is left out): wrapped rows joined as they are, other rows
// joined by line breaks, each line without its trailing blanks.
function readScreen(b, y0, x0, y1, x1) {
  const lines = [];
  let cur = '';
  for (let y = y0; y <= y1; y++) {
    const row = b.getLine(y);
    if (!row) break;
    if (y > y0 && !goesOn(b, y - 1)) {
      lines.push(cur.trimEnd());
      cur = '';
    }
    cur += row.translateToString(false, y === y0 ? x0 : 0, y === y1 ? x1 : undefined);
  }
  lines.push(cur.trimEnd());
  return lines.join('\n');
}

// What the screen holds from the row of a place to the screen's last row,
// cell by cell, with the terminal's width then.
function snapshot(term, at) {
  const b = term.buffer.active;
  const rows = [];
  const cell = b.getNullCell();
  for (let y = at.y; y < b.baseY + term.rows; y++) {
    const row = b.getLine(y);
    const cells = [];
    for (let x = 0; x < term.cols; x++) cells.push(row && row.getCell(x, cell) ? cell.getChars() : '');
    rows.push(cells);
  }
  return { cols: term.cols, rows };
}

// The screen's text from a place to the end of row y1, as readScreen reads
// it, up to the last cell that differs from what the snapshot taken at that
// place held: what was drawn since, not older text left on its rows.
function readDrawn(b, at, y1, snap) {
  const cell = b.getNullCell();
  for (let y = y1; y >= at.y; y--) {
    const row = b.getLine(y);
    const was = snap.rows[y - at.y];
    for (let x = snap.cols - 1; x >= (y === at.y ? at.x : 0); x--) {
      const now = row && row.getCell(x, cell) ? cell.getChars() : '';
      if (!was || now !== was[x]) return readScreen(b, at.y, at.x, y, x + (now !== '' && cell.getWidth() > 1 ? 2 : 1));
    }
  }
  return '';
}

// The text of its line before a place.
function textBefore(b, at) {
  return readScreen(b, lineStart(b, at.y), 0, at.y, at.x);
}

// A place on the screen (the cursor's, when it is taken), kept as a marker
// on the first row of its line, which follows that row as the scrollback
// grows, and the cells from there: it stays right when the terminal's width
// changes and the line is wrapped anew. Only the normal buffer has places.
function placeHere(term) {
  const b = term.buffer.active;
  if (b.type !== 'normal') return null;
  const y = b.baseY + b.cursorY;
  const first = lineStart(b, y);
  const marker = term.registerMarker(first - y);
  if (!marker) return null;
  return { marker, off: (y - first) * term.cols + b.cursorX };
}

// Where a place stands now, as row and column; null once its row has left
// the scrollback.
function resolve(term, place) {
  if (!place || place.marker.isDisposed || place.marker.line < 0) return null;
  return { y: place.marker.line + Math.floor(place.off / term.cols), x: place.off % term.cols };
}

// True when a place stands where the cursor is.
function atCursor(term, place) {
  const at = resolve(term, place);
  const b = term.buffer.active;
  return !!at && at.y === b.baseY + b.cursorY && at.x === b.cursorX;
}

function unplace(place) {
  if (place) place.marker.dispose();
}

// What is known of the line being typed: whether a key has been typed for it
// and, when it was typed at the prompt, where it begins, whether a program
// asks there, and what its rows held then (`before`); whether a
// key the capture does not follow (the line editor's own keys, an escape
// sequence, Tab) changed it, and whether one may have moved the cursor from
// the line's end; the text typed since the last such key (`run`) and the
// last such text that was not blank (`shown`), which its echo must show; the
// control keys sent, which a terminal without a line editor shows as "^X";
// whether a snippet sent it. When keys were typed before its prompt came,
// `ahead` holds their text and whether they were edited, and `since` the
// text typed at the prompt; `lost`: what the shell has of the line cannot be
// known.
function newLine() {
  return { started: false, start: null, before: null, program: false, edited: false, moved: false, unknown: false,
    run: '', shown: '', controls: new Set(), snippet: false, ahead: null, since: '', lost: false };
}

function dropAhead(line) {
  line.ahead = null;
  line.since = '';
}

function unplaceLine(line) {
  unplace(line.start);
  dropAhead(line);
}

// The text after the last line break.
const lastLine = text => text.slice(text.lastIndexOf('\n') + 1);

// How the text before a line ends where a prompt ends: in a blank or in a
// prompt's mark.
const PROMPT_END = /(?:^|\s|[$#%>❯»)\]])$/u;

// True when a line goes on in the next one: it ends in a backslash that is
// not itself escaped.
const continues = line => /(?:^|[^\\])(?:\\\\)*\\$/.test(line.trimEnd());

// The typed text as the screen shows it: each line without trailing blanks,
// no empty lines at the end.
const tidy = text => text.split('\n').map(l => l.trimEnd()).join('\n').replace(/\n+$/, '');

const PASTE_START = '\x1b[200~';
const PASTE_END = '\x1b[201~';
// ArrowRight in normal and in application cursor mode.
const CURSOR_RIGHT = ['\x1b[C', '\x1bOC'];
// Keys of a line editor that leave the cursor at the end of the line when it
// stood there: Tab, Ctrl-E, Ctrl-L, Ctrl-W, and as escape sequences the
// history keys and End. Ctrl-U then empties the whole line.
const AT_END = new Set([9, 5, 12, 23]);
const AT_END_KEYS = ['\x1b[A', '\x1b[B', '\x1bOA', '\x1bOB', '\x1b[F', '\x1bOF', '\x1b[4~', '\x1b[8~'];
// Keys that, typed while a program runs, are that program's: end of input,
// suspend and quit.
const PROGRAM_KEYS = new Set([4, 26, 28]);

// Where the shell's prompt stands (`at`, a place; none while a command runs)
// is followed from the output.
//
// A shell that brackets pastes (bash from 5.1, zsh, fish) turns that mode on
// when its line editor starts reading a line and off when it has one: a
// prompt is where the cursor stands when the mode goes on again after it went
// off. Where the shell at the cursor does not bracket pastes (dash, older
// bash, a nested shell, a shell told not to), after the Enter of a line,
// the last output before a key is typed that leaves the cursor after text is
// taken for the prompt, unless that text is the echo of keys typed since,
// or, before the output moved to a new row (or cleared the screen), the late
// echo of the line itself; in a tab whose shell has bracketed pastes before,
// it must also end as a shell's prompt does.
//
// Either way the prompt may be a program's: a line is recorded only when its
// echo shows after the prompt, and the prompt is then judged, from its own
// text and what came before it, as a shell's or a program's (programAsks).
class Capture {
  constructor(term, hooks = {}) {
    this.term = term;
    this.hooks = hooks;
    // The text typed for the line (`buf`) and what else is known of it.
    this.buf = '';
    this.line = newLine();
    // The line entered at the prompt, until the shell has taken it.
    this.pending = null;
    // at: the prompt's place; sign: the shell has bracketed pastes; off: the
    // mode went off since it last went on for a prompt, or since a line was
    // entered while it was on; fed: a new row since the last line was
    // entered; entered: that line, whose late echo is no prompt; cont: the
    // last line went on in the next one.
    this.at = null;
    this.sign = false;
    this.off = true;
    this.fed = true;
    this.entered = '';
    this.cont = false;
    // The lines entered so far.
    this.count = 0;
    // Where insert mode was turned on, while it is on.
    this.insertAt = null;
    // The texts of the shell's own prompts, newest first, and the last row
    // of the last line it ran (a place).
    this.known = [];
    this.lastCommand = null;
    this.disposables = [];
  }

  // A capture fed by the terminal's own events; what goes to the terminal
  // is the caller's to pass to `input`.
  static attach(term, hooks) {
    const c = new Capture(term, hooks);
    c.disposables.push(
      term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, params => { c.mode(params, true); return false; }),
      term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, params => { c.mode(params, false); return false; }),
      term.parser.registerCsiHandler({ final: 'J' }, () => { c.cleared(); return false; }),
      // Cells inserted or deleted at the cursor (ICH, DCH), and text written
      // in insert mode (IRM), shift the rest of the row.
      term.parser.registerCsiHandler({ final: '@' }, params => { c.shifted(params[0] || 1); return false; }),
      term.parser.registerCsiHandler({ final: 'P' }, params => { c.shifted(-(params[0] || 1)); return false; }),
      term.parser.registerCsiHandler({ final: 'h' }, params => { c.inserting(params, true); return false; }),
      term.parser.registerCsiHandler({ final: 'l' }, params => { c.inserting(params, false); return false; }),
      term.onLineFeed(() => c.lineFed()),
      term.onWriteParsed(() => c.written()));
    return c;
  }

  dispose() {
    for (const d of this.disposables) d.dispose();
    this.disposables = [];
  }

  normal() {
    return this.term.buffer.active.type === 'normal';
  }

  changed() {
    if (this.hooks.changed) this.hooks.changed();
  }

  close() {
    if (this.hooks.close) this.hooks.close();
  }

  // ---- Events from the terminal ----

  // A mode set (CSI ? h) or reset (CSI ? l).
  mode(params, on) {
    if (!params.includes(2004)) return;
    if (!on) {
      // The line editor has the line: it ends on the cursor's row, or on the
      // row above when the cursor went on to the next one.
      const q = this.pending;
      if (q && q.bracketed && this.normal()) {
        const b = this.term.buffer.active;
        this.settle(b.baseY + b.cursorY - (b.cursorX === 0 ? 1 : 0));
      }
      this.off = true;
      unplace(this.at);
      this.at = null;
    } else if (this.normal() && (this.off || (this.pending && this.pending.bracketed) || this.line.started)) {
      // A line editor that had the line turns the mode off once it has it;
      // one that turns the mode on again without (fish's read) had an
      // answer, not a command, or was left without one (read -n1).
      if (!this.off && this.pending) this.finish(null);
      this.sign = true;
      this.off = false;
      this.found(true);
    }
  }

  cleared() {
    this.fed = true;
  }

  // The shell inserted (n > 0) or deleted (n < 0) cells on the cursor's row
  // at column x (the cursor's): the older text on the rest of the row moves
  // with them, for the line being typed and for the one the shell has yet
  // to take.
  shifted(n, x = this.term.buffer.active.cursorX) {
    const term = this.term;
    const b = term.buffer.active;
    for (const line of [this.line, this.pending]) {
      const snap = line && line.before;
      const start = snap && resolve(term, line.start);
      if (!start || snap.cols !== term.cols || x >= snap.cols) continue;
      const row = snap.rows[b.baseY + b.cursorY - start.y];
      if (!row) continue;
      const count = Math.min(Math.abs(n), snap.cols - x);
      if (n > 0) {
        row.splice(x, 0, ...new Array(count).fill(''));
        row.length = snap.cols;
      } else {
        row.splice(x, count);
        while (row.length < snap.cols) row.push('');
      }
    }
  }

  // Insert mode (IRM) turned on or off: what was written meanwhile on the
  // cursor's row was inserted there.
  inserting(params, on) {
    if (!params.includes(4)) return;
    const b = this.term.buffer.active;
    const y = b.baseY + b.cursorY;
    const at = this.insertAt;
    this.insertAt = on ? { y, x: b.cursorX } : null;
    if (!on && at && at.y === y && b.cursorX > at.x) this.shifted(b.cursorX - at.x, at.x);
  }

  lineFed() {
    this.fed = true;
    const q = this.pending;
    if (q && !q.bracketed && this.normal()) {
      const b = this.term.buffer.active;
      this.settle(b.baseY + b.cursorY - 1);
    }
  }

  written() {
    const term = this.term;
    if (!this.normal() || term.modes.bracketedPasteMode) return;
    // A prompt known by its sign stands until the mode goes off. One found
    // from the output goes on with the output until a key is typed at it,
    // unless it asks a question (a key typed there goes to a program), and
    // is gone once it has left the scrollback.
    if (this.at && resolve(term, this.at) && (this.at.sign || (this.line.started && !this.at.question))) return;
    const text = beforeCursor(term).trimEnd();
    if (text.trim() === '' || echoes(text, this.buf)) return;
    if (this.sign && !SHELL_PROMPT.test(text)) return;
    if (this.fed || !echoes(text, this.entered)) this.found(false, questionEnd(text));
  }

  // A prompt where the cursor stands: at its sign, before the prompt's
  // text, or after that text.
  found(sign, question = false) {
    const was = this.at;
    // zsh turns the mode on only after drawing its prompt: keys typed in
    // between, found there from the output and not yet echoed (the cursor
    // has not moved), were typed at this very prompt, now known by its sign.
    if (sign && was && !was.sign && this.line.start && atCursor(this.term, was) && atCursor(this.term, this.line.start)) {
      Object.assign(was, { sign, question });
      return;
    }
    this.at = placeHere(this.term);
    if (this.at) Object.assign(this.at, { sign, question });
    // A new prompt starts a new line. Keys typed at a program's question
    // were its answer. Other keys typed before the prompt came went to a
    // program, or the terminal holds them for the shell: a line editor then
    // shows them after the prompt, which is weighed at the line's first key
    // (see startLine); without one, the line is known only when the screen
    // shows all of it after the prompt (see settle).
    const line = this.line;
    const answered = !!(was && line.start && (was.question || line.program));
    unplace(was);
    if (!line.started) return;
    const before = line.ahead;
    const ahead = answered ? null : {
      text: this.buf,
      edited: line.edited || line.lost || !!(before && before.edited),
    };
    unplaceLine(line);
    if (!ahead) this.buf = '';
    this.line = newLine();
    this.line.ahead = ahead;
    this.changed();
  }

  // ---- What goes to the terminal ----

  // Feeds text that goes to the terminal into the line, one code point at a
  // time. A pasted piece (bracketed by the terminal when the shell asked for
  // it) is part of the line, line breaks included: the shell holds them
  // until Enter and then runs each line. Keys typed into a full-screen
  // program are no part of any line.
  input(data) {
    const line = () => this.line;
    const forget = () => {
      this.close();
      unplaceLine(line());
      this.buf = '';
      this.line = newLine();
    };
    if (!this.normal()) {
      if (line().started) forget();
      return;
    }
    const begin = () => { if (!line().started) this.startLine(); };
    const typed = text => {
      begin();
      this.buf += text;
      line().since += text;
      line().run += text;
      if (/\S/.test(text)) line().shown = line().run;
    };
    // A key the capture does not follow: what the line holds is read from
    // the screen when it is entered.
    const edited = (caret, atEnd) => {
      begin();
      this.close();
      const l = line();
      l.edited = true;
      l.moved = l.moved || !atEnd;
      l.run = '';
      l.controls.add(caret);
    };
    for (let i = 0; i < data.length;) {
      if (data.startsWith(PASTE_START, i)) {
        const end = data.indexOf(PASTE_END, i + PASTE_START.length);
        const text = data.slice(i + PASTE_START.length, end < 0 ? data.length : end);
        i = end < 0 ? data.length : end + PASTE_END.length;
        // Line breaks stay; tabs are text there; other controls are not.
        const pasted = text.replace(/\r\n?/g, '\n').replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
        if (pasted !== '') typed(pasted);
        continue;
      }
      const c = data.codePointAt(i);
      const ch = String.fromCodePoint(c);
      i += ch.length;
      const running = !this.at && !line().start;
      if (c === 13 || c === 10) {
        this.close();
        this.lineEntered();
      } else if (c === 127 || c === 8) {
        begin();
        this.buf = dropLast(this.buf);
        line().since = dropLast(line().since);
        line().run = dropLast(line().run);
        if (/\S/.test(line().run)) line().shown = line().run;
      } else if (c === 3 || (running && PROGRAM_KEYS.has(c))) {
        // The line is given up; at the prompt, the shell shows it again.
        forget();
        this.cont = false;
      } else if (c === 21) {
        // The line is emptied, before the cursor when that was moved.
        this.close();
        begin();
        const l = line();
        this.buf = '';
        l.run = '';
        l.since = '';
        if (!l.moved) {
          Object.assign(l, { edited: false, unknown: false, shown: '', controls: new Set() });
          dropAhead(l);
        }
      } else if (c === 27) {
        // ArrowRight at the end of a line moves nothing.
        const key = data.slice(i - 1);
        if (!line().edited && CURSOR_RIGHT.includes(key)) break;
        // A key's whole escape sequence comes as one piece: the rest of it is
        // no text.
        edited('[', AT_END_KEYS.includes(key));
        break;
      } else if (c < 32) {
        // Tab completes in a line editor; where the shell does not bracket
        // pastes there may be none, and the tab is text that shows as blanks.
        if (c === 9 && !this.term.modes.bracketedPasteMode) line().unknown = true;
        edited(String.fromCharCode(c + 64), AT_END.has(c));
      } else {
        // A run of text (a paste the terminal did not bracket, say) goes in
        // at once.
        let j = i;
        for (let d = data.charCodeAt(j); j < data.length && d >= 32 && d !== 127; d = data.charCodeAt(++j));
        typed(data.slice(i - ch.length, j));
        i = j;
      }
    }
    this.changed();
  }

  // A snippet sent to the shell: its lines are one piece typed at the prompt,
  // like a paste, each recorded when the shell shows the first one there.
  snippet(command) {
    this.input(PASTE_START + command + PASTE_END);
    this.line.snippet = true;
    this.input('\r');
  }

  // The line that completion works on: the last line of the typed one, while
  // that was typed at the shell's prompt (not a program's), with no key the
  // capture does not follow; else nothing.
  completion() {
    const line = this.line;
    if (!line.start || line.edited || line.program || line.ahead || line.lost) return '';
    return this.buf.slice(this.buf.lastIndexOf('\n') + 1);
  }

  // ---- The line ----

  // The first key of a line: typed at the prompt, the line begins where the
  // cursor stands.
  startLine() {
    const line = this.line;
    line.started = true;
    const term = this.term;
    const at = resolve(term, this.at);
    const b = term.buffer.active;
    if (b.type !== 'normal') return;
    const y = b.baseY + b.cursorY;
    if (!at || y < at.y || (y === at.y && b.cursorX < at.x)) return;
    line.start = placeHere(term);
    const between = readScreen(b, at.y, at.x, y, b.cursorX);
    line.program = this.promptAt(this.at, at, between, line.ahead).asks;
    // What the rows hold before the shell draws the line: text left there
    // by older output, or a right prompt.
    line.before = snapshot(term, { y, x: b.cursorX });
    const ahead = line.ahead;
    if (!ahead || !this.at.sign) return;
    // Keys typed before the prompt: the line editor shows those it has after
    // the prompt, and the line goes on from them; when it shows none there
    // (the text before the cursor ends as a prompt does), a program took
    // them and the line begins here; else what the shell has is not known.
    const blank = /\s$/.test(b.getLine(y).translateToString(false, y === at.y ? at.x : 0, b.cursorX));
    if (!ahead.edited && this.buf !== '' && between.endsWith(lastLine(this.buf).trimEnd())) return;
    if (blank || PROMPT_END.test(between)) {
      dropAhead(line);
      this.buf = '';
    } else {
      line.lost = true;
    }
  }

  // Enter: a line typed at the prompt waits for the shell to take it, and is
  // then read from the screen (see settle); a line whose Enter comes before
  // the prompt, or goes to a program, is not followed.
  lineEntered() {
    const line = this.line;
    const typed = this.buf;
    this.buf = '';
    this.line = newLine();
    // The line's late echo is no prompt, wherever it was typed.
    this.fed = false;
    this.entered = typed;
    this.count++;
    if (!this.at || !this.normal()) {
      unplace(line.start);
      this.cont = continues(typed);
      return;
    }
    if (this.pending) this.finish(null);
    // A line that a line editor shows going on from keys typed before its
    // prompt is read from the prompt.
    if (line.ahead && this.at.sign) {
      unplace(line.start);
      line.start = null;
    }
    const edited = line.edited || !!(line.ahead && this.at.sign && line.ahead.edited);
    this.pending = { at: this.at, start: line.start, buf: typed, edited, unknown: line.unknown, lost: line.lost,
      shown: line.shown, controls: line.controls, snippet: line.snippet, ahead: line.ahead, since: line.since,
      before: line.before, bracketed: this.term.modes.bracketedPasteMode, count: this.count };
    this.at = null;
    // A line editor that brackets pastes turns the mode off once it has the
    // line; only then does a new prompt turn it on.
    if (this.term.modes.bracketedPasteMode) this.off = false;
  }

  // The line waiting for the shell is done with: the lines read are recorded,
  // or, when none could be read, nothing is.
  finish(lines) {
    const q = this.pending;
    this.pending = null;
    unplace(q.at);
    unplace(q.start);
    if (!lines) {
      // Unless a later line was entered meanwhile (fish goes on with a line
      // in its editor).
      if (q.count === this.count) this.cont = continues(q.buf);
      return;
    }
    for (const text of lines) {
      // A line that goes on in the next one is half a command, and so is the
      // next one.
      const going = continues(text);
      if (this.cont || going) {
        this.cont = going;
        continue;
      }
      const command = text.trim();
      if (command === '') continue;
      if (this.hooks.record) this.hooks.record(command);
    }
  }

  // The shell has taken the line waiting for it: a line editor that brackets
  // pastes turns that mode off once it has the line, which then ends on the
  // cursor's row (or the row above, when the cursor went on to the next one);
  // elsewhere the line ends on the row the first line feed leaves; or on a
  // row below either that the line goes on to (zsh leaves the cursor where
  // it was in the line). The line is read
  // from where it began (from the prompt when it was typed ahead) to its end,
  // without older text that the shell did not draw over (text left on its
  // rows by earlier output, a right prompt), and recorded only as the screen
  // shows it:
  // - typed without editing keys: when the screen shows exactly the typed
  //   text there (after the prompt's text, for a line typed ahead at a prompt
  //   known by its sign); pasted line breaks show as rows of their own;
  // - edited with the line editor's keys: the text the shell drew there,
  //   when it is one line and holds the last text typed;
  // - a snippet, sent as typed lines: all of them, when the first one shows.
  // Never at a program's prompt.
  settle(left) {
    const q = this.pending;
    const term = this.term;
    const b = term.buffer.active;
    const at = resolve(term, q.at);
    let start = resolve(term, q.start);
    if (q.lost || !at || left < at.y || (start && left < start.y)) return this.finish(null);
    const end = lineEnd(b, left);
    let buf = q.buf;
    if (q.ahead && !q.at.sign) {
      // Keys typed before a prompt that no line editor redraws: the terminal
      // holds them for the shell, and echoed them before or around the
      // prompt. The line is known only when the screen shows all that was
      // typed after the prompt.
      const whole = tidy(buf);
      const shows = () => !q.edited && !q.ahead.edited && whole.trim() !== '' && readScreen(b, at.y, at.x, end) === whole;
      if (q.ahead.text.trim() === '') buf = q.since;
      else if (shows()) start = null;
      else return this.finish(null);
    }
    // A line typed at a program's question is its answer, never a command.
    // `between` is the text from the prompt's place to where the line begins.
    const shellRan = between => {
      const prompt = this.promptAt(q.at, at, between, q.ahead);
      if (prompt.asks) return false;
      this.ran(prompt.text, end);
      return true;
    };
    // Only what the shell drew for the line counts, not older text on its
    // rows (while the terminal has the width it had).
    const drawn = start && q.before && q.before.cols === term.cols ? readDrawn(b, start, end, q.before) : null;
    if (q.edited) {
      if (q.unknown || !start || lineStart(b, start.y) !== lineStart(b, end)) return this.finish(null);
      if (!shellRan(readScreen(b, at.y, at.x, start.y, start.x))) return this.finish(null);
      const line = (drawn === null ? readScreen(b, start.y, start.x, end) : drawn).trim();
      const typed = q.shown.trim();
      const caret = [...q.controls].some(c => line.includes('^' + c));
      const ok = line !== '' && typed !== '' && line.includes(typed) && !caret;
      return this.finish(ok ? [line] : null);
    }
    const want = tidy(buf);
    if (want.trim() === '') {
      shellRan(readScreen(b, at.y, at.x, end));
      return this.finish(null);
    }
    const wanted = want.split('\n');
    const from = start || at;
    const shown = readScreen(b, from.y, from.x, end);
    const first = q.snippet ? wanted[0] : want;
    // Typed ahead, the line follows the prompt's text after its sign, where
    // that text ends (in a blank or a prompt's mark); else it is all there is.
    // Where older text follows the line, its last characters may be the
    // same as what was there.
    const ahead = !start && q.at.sign;
    let between = '';
    if (ahead) between = shown.slice(0, shown.length - first.length);
    else if (start) between = readScreen(b, at.y, at.x, start.y, start.x);
    const over = drawn !== null && drawn !== '' && shown.startsWith(first) && first.startsWith(drawn);
    const match = ahead ? shown.endsWith(first) && PROMPT_END.test(between) : shown === first || over;
    if (!match || !shellRan(between)) return this.finish(null);
    this.finish(wanted);
  }

  // The prompt at `at` (a place, standing at `pos`), whose line begins after
  // `between`, the text from the prompt's place to the line: its own text,
  // and whether a program asks there (see programAsks). A line editor that
  // turns bracketed paste on before it draws its prompt (bash, fish) has the
  // prompt there, and what stands before it on its row was printed before
  // it. zsh turns the mode on after drawing, and a prompt known from the
  // output stands before its place: the prompt is then the text before that
  // on its line, without keys typed ahead that the terminal echoed there.
  promptAt(at, pos, between, ahead) {
    const b = this.term.buffer.active;
    let text = at.sign ? between : '';
    let printed = false;
    if (text.trim() === '') {
      text = textBefore(b, pos);
      const typed = ahead ? ahead.text.split('\n', 1)[0].trim() : '';
      if (typed !== '' && text.startsWith(typed)) text = text.slice(typed.length);
    } else {
      printed = textBefore(b, pos).trim() !== '';
    }
    printed = printed || this.printedSince(lineStart(b, pos.y));
    return { text: text.trim(), asks: programAsks(text, printed, this.known) };
  }

  // True when output came since the last line the shell ran: text on a row
  // below that line's last one and above row `top`.
  printedSince(top) {
    if (!this.lastCommand) return false;
    const last = resolve(this.term, this.lastCommand);
    if (!last) return true;
    const b = this.term.buffer.active;
    for (let y = top - 1; y > last.y; y--) {
      const row = b.getLine(y);
      if (row && row.translateToString(true).trim() !== '') return true;
    }
    return false;
  }

  // The shell ran a line typed at its prompt, whose text is kept among the
  // shell's own, and which ended on row y.
  ran(prompt, y) {
    this.known = [prompt, ...this.known.filter(p => p !== prompt)].slice(0, 16);
    unplace(this.lastCommand);
    const b = this.term.buffer.active;
    const marker = this.term.registerMarker(y - (b.baseY + b.cursorY));
    this.lastCommand = marker ? { marker, off: 0 } : null;
  }
}

// The tab's capture, fed by its terminal, recording through the tab.
function watchCapture(entry) {
  entry.capture = Capture.attach(entry.term, {
    record: line => {
      entry.record(line);
      Complete.noteCommand(line);
    },
    changed: () => { if (entry.refreshComplete) entry.refreshComplete(); },
    close: () => { if (entry.closeComplete) entry.closeComplete(); },
  });
}

// Text that goes to a tab's terminal, typed, pasted or sent by the overlay.
function captureCommand(entry, data) {
  if (entry.capture) entry.capture.input(data);
}

// A snippet sent to a tab's shell.
function captureSnippet(entry, command) {
  if (entry.capture) entry.capture.snippet(command);
}
