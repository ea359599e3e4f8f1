'use strict';
// Command capture and the completion overlay of a terminal pane.
//
// The shell does not say what it runs. Each tab follows from the terminal's
// output where the shell's prompt stands (`entry.prompt`) and keeps what is
// typed for the line at it (`entry.buf`, `entry.line`). When the shell takes
// a line that was typed at its prompt, the page reads that line from the
// screen, from the prompt to the end of the line with its wrapped rows, and
// records it through the tab's `entry.record` only when what was typed for it
// shows there: input the terminal did not echo is never recorded, and a line
// the page cannot read is not recorded at all, never in part. The overlay
// draws ghost text at the cursor and, on Tab, a popup of subcommands and
// options; it never writes into the session unless the user accepts
// something, and then through the tab's `entry.send`.

// A prompt for a credential at the end of the text before a line: a
// password, passphrase, passcode, PIN, token, secret, key or one-time code,
// in English or in the words that common locales use, ending in a colon, an
// angle bracket or a question mark. A line typed after it is never recorded.
// Short words count on their own only, not inside another word nor as a
// folder of a path ("~/code>").
const word = w => '(?:^|[^\\p{L}\\p{N}/\\\\~.])(?:' + w + ')(?![\\p{L}\\p{N}])';
const SECRET_WORDS = [
  'pass ?(?:word|wd|phrase|code)', word('pin'), 'passwort', 'kennwort', 'mot de passe', 'phrase secr[eè]te',
  'contrase[nñ]a', 'senha', 'wachtwoord', 'has[lł]o', 'l[oö]senord', 'passord', 'adgangskode', 'salasana',
  'heslo', 'jelsz[oó]', 'parola', '[sş]ifre', 'пароль', 'парол', 'κωδικ', '密码', '密碼', '口令', 'パスワード',
  '暗証', '비밀번호', '암호',
  word('otp|totp|2fa|mfa'), '(?:verification|one[- ]time|security|authentication|auth|access|token) ?code',
  // Tokens, secrets, keys and codes.
  word('token|secret|key|code'), 'schl[uü]ssel', 'geheim', word('jeton|cl[eé]f?|code secret'),
  word('clave|secreto|c[oó]digo|chave|segredo|chiave|segreto|codice'), 'sleutel', word('klucz|kod|sekret|tajn\\p{L}*'),
  word('nyckel|hemlig|kod'), word('n[oø]kkel|n[oø]gle|kode|hemmelig'), word('avain|koodi|salaisuus'),
  word('kl[ií][cč]|k[oó]d|kulcs|titk\\p{L}*|cheie|cod|anahtar|gizli'), word('ключ\\p{L}*|код\\p{L}*|токен|секрет\\p{L}*'),
  'κλειδ', 'μυστικ', '令牌', '密钥', '密鑰', '验证码', '驗證碼', '秘密', 'トークン', '鍵', 'キー', 'コード', '토큰', '코드', '인증',
];
const SECRET_PROMPT = new RegExp('(?:' + SECRET_WORDS.join('|') + ').*[:：>?]$', 'iu');

// True when the text before a line ends with a prompt for a credential.
function secretPrompt(text) {
  return SECRET_PROMPT.test(text.trimEnd());
}

// How a shell's own prompt ends, for a tab whose shell brackets pastes: a
// program's question ("Name: ") is not taken for a nested shell's prompt.
const SHELL_PROMPT = /[$#%>❯]$/;

// True when the text ends with the start of the line, as its echo would.
function echoes(text, line) {
  const chars = Array.from(line.trimStart());
  for (let k = chars.length; k > 0; k--) {
    const start = chars.slice(0, k).join('').trimEnd();
    if (start !== '' && text.endsWith(start)) return true;
  }
  return false;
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

function unplace(place) {
  if (place) place.marker.dispose();
}

// What is known of the line being typed: whether a key has been typed for it
// and, when it was typed at the prompt, where it begins and whether that
// prompt asks for a credential; whether a key the page does not follow (the
// line editor's own keys, an escape sequence, Tab) changed it, and whether
// one may have moved the cursor from the line's end; the text typed
// since the last such key (`run`) and the last such text that was not blank
// (`shown`), which its echo must show; the control keys sent, which a
// terminal without a line editor shows as "^X"; whether a snippet sent it.
function newLine() {
  return { started: false, start: null, secret: false, edited: false, moved: false, unknown: false, run: '',
    shown: '', controls: new Set(), snippet: false };
}

// True when a line goes on in the next one: it ends in a backslash that is
// not itself escaped.
const continues = line => /(?:^|[^\\])(?:\\\\)*\\$/.test(line.trimEnd());

// The typed text as the screen shows it: each line without trailing blanks,
// no empty lines at the end.
const tidy = text => text.split('\n').map(l => l.trimEnd()).join('\n').replace(/\n+$/, '');

// Follows from what the terminal shows where the shell's prompt stands
// (`entry.prompt.at`, a place, none while a command runs).
//
// A shell that brackets pastes (bash from 5.1, zsh, fish) turns that mode on
// when its line editor starts reading a line and off when it has one: a
// prompt is where the cursor stands when the mode goes on again after it went
// off. Where the shell at the cursor does not bracket pastes (dash, older
// bash, a nested shell, a shell told not to), after the Enter of a line,
// output that leaves the cursor after text is taken for the prompt, unless
// that text is the echo of keys typed since, or, before the output moved to
// a new row (or cleared the screen), the late echo of the line itself; in a
// tab whose shell has bracketed pastes before, it must also end as a shell's
// prompt does, so that a program's question is not taken for one.
//
// Taking a prompt for the shell's when it is a program's costs nothing
// secret: a line is recorded only when its echo shows after the prompt, and
// never after a prompt for a credential.
function watchPrompt(entry) {
  const term = entry.term;
  // at: the prompt's place; sign: the shell has bracketed pastes; off: the
  // mode went off since it last went on for a prompt, or since a line was
  // entered while it was on; fed: a new row since the last line was
  // entered; entered: that line, whose late echo is no prompt; cont: the
  // last line went on in the next one.
  const p = { at: null, sign: false, off: true, fed: true, entered: '', cont: false };
  entry.prompt = p;
  entry.line = newLine();
  const normal = () => term.buffer.active.type === 'normal';

  // A prompt where the cursor stands: at its sign, before the prompt's
  // text, or after that text.
  function found(sign) {
    unplace(p.at);
    p.at = placeHere(term);
    if (p.at) p.at.sign = sign;
    // A line begun before the prompt came: where it begins is not known.
    const line = entry.line;
    if (line.started && line.start) {
      unplace(line.start);
      line.start = null;
      if (entry.refreshComplete) entry.refreshComplete();
    }
  }
  function bracket(params, on) {
    if (!params.includes(2004)) return false;
    if (!on) {
      // The line editor has the line: it ends on the cursor's row, or on the
      // row above when the cursor went on to the next one.
      const q = entry.pending;
      if (q && q.bracketed && normal()) {
        const b = term.buffer.active;
        settle(entry, b.baseY + b.cursorY - (b.cursorX === 0 ? 1 : 0), true);
      }
      p.off = true;
      unplace(p.at);
      p.at = null;
    } else if (p.off && normal()) {
      p.sign = true;
      p.off = false;
      found(true);
    }
    return false;
  }
  term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, params => bracket(params, true));
  term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, params => bracket(params, false));
  term.parser.registerCsiHandler({ final: 'J' }, () => { p.fed = true; return false; });
  term.onLineFeed(() => {
    p.fed = true;
    const q = entry.pending;
    if (q && !q.bracketed && normal()) {
      const b = term.buffer.active;
      settle(entry, b.baseY + b.cursorY - 1, false);
    }
  });
  term.onWriteParsed(() => {
    if (p.at || !normal() || term.modes.bracketedPasteMode) return;
    const text = beforeCursor(term).trimEnd();
    if (text.trim() === '' || echoes(text, entry.buf)) return;
    if (p.sign && !SHELL_PROMPT.test(text)) return;
    if (p.fed || !echoes(text, p.entered)) found(false);
  });
}

// The first key of a line: typed at the prompt, the line begins where the
// cursor stands.
function startLine(entry) {
  const line = entry.line;
  line.started = true;
  const p = entry.prompt;
  const term = entry.term;
  const at = p && resolve(term, p.at);
  const b = term.buffer.active;
  if (!at || b.type !== 'normal') return;
  const y = b.baseY + b.cursorY;
  if (y < at.y || (y === at.y && b.cursorX < at.x)) return;
  line.start = placeHere(term);
  line.secret = secretPrompt(textBefore(b, { y, x: b.cursorX }));
}

// Enter: a line typed at the prompt waits for the shell to take it, and is
// then read from the screen (see settle); a line whose Enter comes before
// the prompt, or goes to a program, is not followed.
function lineEntered(entry) {
  const p = entry.prompt;
  const line = entry.line;
  const typed = entry.buf;
  entry.buf = '';
  entry.line = newLine();
  if (!p) return;
  // The line's late echo is no prompt, wherever it was typed.
  p.fed = false;
  p.entered = typed;
  if (!p.at || entry.term.buffer.active.type !== 'normal') {
    unplace(line.start);
    p.cont = continues(typed);
    return;
  }
  if (entry.pending) finish(entry, null);
  entry.pending = { at: p.at, start: line.start, buf: typed, edited: line.edited, unknown: line.unknown,
    shown: line.shown, controls: line.controls, snippet: line.snippet,
    bracketed: entry.term.modes.bracketedPasteMode };
  p.at = null;
  // A line editor that brackets pastes turns the mode off once it has the
  // line; only then does a new prompt turn it on.
  if (entry.term.modes.bracketedPasteMode) p.off = false;
}

// The line waiting for the shell is done with: the lines read are recorded,
// or, when none could be read, nothing is.
function finish(entry, lines) {
  const q = entry.pending;
  const p = entry.prompt;
  entry.pending = null;
  unplace(q.at);
  unplace(q.start);
  if (!lines) {
    p.cont = continues(q.buf);
    return;
  }
  for (const text of lines) {
    // A line that goes on in the next one is half a command, and so is the
    // next one.
    const going = continues(text);
    if (p.cont || going) {
      p.cont = going;
      continue;
    }
    const command = text.trim();
    if (command === '') continue;
    entry.record(command);
    Complete.noteCommand(command);
  }
}

// The shell has taken the line waiting for it: a line editor that brackets
// pastes turns that mode off once it has the line, and its last row is then
// known (`exact`); elsewhere the line ends on the row the first line feed
// leaves (or on a row below it that the line goes on to). The line is read
// from where it began (from the prompt when it was typed ahead) to its end,
// and recorded only as the screen shows it:
// - typed without editing keys: when the screen shows exactly the typed text
//   there (after the prompt's text, for a line typed ahead at a prompt known
//   by its sign); pasted line breaks show as rows of their own;
// - edited with the line editor's keys: the text there, when it is one line
//   and holds the last text typed;
// - a snippet, sent as typed lines: all of them, when the first one shows.
// Never after a prompt for a credential.
function settle(entry, left, exact) {
  const q = entry.pending;
  const term = entry.term;
  const b = term.buffer.active;
  const at = resolve(term, q.at);
  const start = resolve(term, q.start);
  if (!at || left < at.y || (start && left < start.y)) return finish(entry, null);
  const end = exact ? left : lineEnd(b, left);
  if (q.edited) {
    if (q.unknown || !start || lineStart(b, start.y) !== lineStart(b, end)) return finish(entry, null);
    const line = readScreen(b, start.y, start.x, end).trim();
    const typed = q.shown.trim();
    const caret = [...q.controls].some(c => line.includes('^' + c));
    const ok = line !== '' && typed !== '' && line.includes(typed) && !caret && !secretPrompt(textBefore(b, start));
    return finish(entry, ok ? [line] : null);
  }
  const want = tidy(q.buf);
  if (want.trim() === '') return finish(entry, null);
  const wanted = want.split('\n');
  const from = start || at;
  const shown = readScreen(b, from.y, from.x, end);
  const full = textBefore(b, from) + shown;
  const first = q.snippet ? wanted[0] : want;
  const before = full.slice(0, full.length - first.length);
  // Typed ahead, the line follows the prompt's text after its sign, where
  // that text ends (in a blank or a prompt's mark); else it is all there is.
  const match = start || !q.at.sign ? shown === first : shown.endsWith(first) && /(?:^|\s|[$#%>❯»)\]])$/u.test(before);
  if (!match || secretPrompt(before.slice(before.lastIndexOf('\n') + 1))) return finish(entry, null);
  finish(entry, wanted);
}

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

// Feeds text that goes to the terminal into the tab's line, one code point
// at a time. A pasted piece (bracketed by the terminal when the shell asked
// for it) is part of the line, line breaks included: the shell holds them
// until Enter and then runs each line. Keys typed into a full-screen program
// are no part of any line.
function captureCommand(entry, data) {
  if (typeof entry.buf !== 'string') entry.buf = '';
  if (!entry.line) entry.line = newLine();
  const close = () => { if (entry.closeComplete) entry.closeComplete(); };
  const line = () => entry.line;
  const forget = () => {
    close();
    unplace(line().start);
    entry.buf = '';
    entry.line = newLine();
  };
  if (entry.term.buffer.active.type !== 'normal') {
    if (line().started) forget();
    return;
  }
  const begin = () => { if (!line().started) startLine(entry); };
  const typed = text => {
    begin();
    entry.buf += text;
    line().run += text;
    if (line().run.trim() !== '') line().shown = line().run;
  };
  // A key the page does not follow: what the line holds is read from the
  // screen when it is entered.
  const edited = (caret, atEnd) => {
    begin();
    close();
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
    const running = !(entry.prompt && entry.prompt.at) && !line().start;
    if (c === 13 || c === 10) {
      close();
      lineEntered(entry);
    } else if (c === 127 || c === 8) {
      begin();
      entry.buf = Array.from(entry.buf).slice(0, -1).join('');
      line().run = Array.from(line().run).slice(0, -1).join('');
      if (line().run.trim() !== '') line().shown = line().run;
    } else if (c === 3 || (running && PROGRAM_KEYS.has(c))) {
      // The line is given up; at the prompt, the shell shows it again.
      forget();
      if (entry.prompt) entry.prompt.cont = false;
    } else if (c === 21) {
      // The line is emptied, before the cursor when that was moved.
      close();
      begin();
      const l = line();
      entry.buf = '';
      l.run = '';
      if (!l.moved) Object.assign(l, { edited: false, unknown: false, shown: '', controls: new Set() });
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
      if (c === 9 && !entry.term.modes.bracketedPasteMode) line().unknown = true;
      edited(String.fromCharCode(c + 64), AT_END.has(c));
    } else {
      typed(ch);
    }
  }
  if (entry.refreshComplete) entry.refreshComplete();
}

// A snippet sent to the shell: its lines are one piece typed at the prompt,
// like a paste, each recorded when the shell shows the first one there.
function captureSnippet(entry, command) {
  captureCommand(entry, PASTE_START + command + PASTE_END);
  if (entry.line) entry.line.snippet = true;
  captureCommand(entry, '\r');
}

// The line that completion works on: the last line of the typed one, while
// that was typed at the shell's prompt, with no key the page does not
// follow, and at no prompt for a credential; else nothing.
function promptLine(entry) {
  const line = entry.line;
  if (!line || !line.start || line.edited || line.secret) return '';
  return entry.buf.slice(entry.buf.lastIndexOf('\n') + 1);
}

// Where the cursor stands inside the pane, and the size of a cell.
function cursorBox(entry) {
  const pane = entry.el;
  const term = entry.term;
  const rows = term.rows || 24;
  const cols = term.cols || 80;
  let cw = 8, ch = 17, x = 0, y = 0;
  const screen = pane.querySelector('.xterm-screen');
  if (screen) {
    const s = screen.getBoundingClientRect();
    const p = pane.getBoundingClientRect();
    cw = s.width / cols;
    ch = s.height / rows;
    x = s.left - p.left;
    y = s.top - p.top;
  }
  const b = term.buffer.active;
  return { left: x + b.cursorX * cw, top: y + b.cursorY * ch, cw, ch, right: x + cols * cw };
}

// Installs the ghost and the popup on a terminal entry, once.
function attachComplete(entry) {
  if (entry.cmp) return;
  const pane = entry.el;
  const cmp = { open: false, items: [], sel: 0, ghost: '' };
  entry.cmp = cmp;

  const ghostEl = document.createElement('div');
  ghostEl.className = 'cmp-ghost';
  ghostEl.style.display = 'none';
  const pop = document.createElement('div');
  pop.className = 'cmp-pop';
  pop.style.display = 'none';
  pane.append(ghostEl, pop);

  // While the view is scrolled back the cursor's row is not where the
  // ghost and the popup would stand: both are hidden, the popup stays open.
  const scrolledBack = () => {
    const b = entry.term.buffer.active;
    return b.viewportY < b.baseY;
  };
  const ghostShown = () => cmp.ghost !== '' && !cmp.open && !scrolledBack();
  const popShown = () => cmp.open && cmp.items.length > 0 && !scrolledBack();

  function place() {
    const c = cursorBox(entry);
    if (ghostShown()) {
      const rowsEl = pane.querySelector('.xterm-rows');
      const font = rowsEl ? getComputedStyle(rowsEl) : null;
      ghostEl.style.fontFamily = font ? font.fontFamily : entry.term.options.fontFamily;
      ghostEl.style.fontSize = font ? font.fontSize : entry.term.options.fontSize + 'px';
      ghostEl.style.lineHeight = c.ch + 'px';
      ghostEl.style.left = c.left + 'px';
      ghostEl.style.top = c.top + 'px';
      // Cut where the cursor's row ends, short of the scroll bar.
      ghostEl.style.maxWidth = Math.max(0, c.right - c.left) + 'px';
    }
    if (popShown()) placePopup(c);
  }

  // Beside the cursor and inside the pane on every side: moved left when it
  // would pass the right edge; opened on the side with room (upwards near
  // the bottom), and cut to the room there, scrolling.
  function placePopup(c) {
    const width = pane.clientWidth;
    const height = pane.clientHeight;
    pop.style.minWidth = Math.min(230, width) + 'px';
    pop.style.maxWidth = Math.min(460, width) + 'px';
    pop.style.maxHeight = '';
    pop.style.left = '0px';
    const w = pop.offsetWidth;
    const h = pop.offsetHeight;
    pop.style.left = Math.max(0, Math.min(c.left - 4, width - w)) + 'px';
    const bottom = c.top + c.ch;
    const roomBelow = height - bottom - 2;
    const roomAbove = c.top - 2;
    let up = height - bottom < 160 && c.top > 160;
    const room = () => (up ? roomAbove : roomBelow);
    if (room() < h && (up ? roomBelow : roomAbove) > room()) up = !up;
    if (room() < h) pop.style.maxHeight = Math.max(0, room()) + 'px';
    if (up) {
      pop.style.top = '';
      pop.style.bottom = (height - c.top + 2) + 'px';
    } else {
      pop.style.bottom = '';
      pop.style.top = (bottom + 2) + 'px';
    }
  }

  function drawGhost() {
    ghostEl.textContent = cmp.ghost;
    ghostEl.style.display = ghostShown() ? '' : 'none';
    if (ghostShown()) place();
  }

  function drawPopup() {
    if (!popShown()) {
      pop.style.display = 'none';
      pop.replaceChildren();
      return;
    }
    const rows = cmp.items.map((item, i) => {
      const row = document.createElement('div');
      row.className = 'cmp-row ' + item.kind + (i === cmp.sel ? ' sel' : '');
      row.dataset.i = String(i);
      const value = document.createElement('span');
      value.className = 'v';
      value.textContent = item.value;
      const desc = document.createElement('span');
      desc.className = 'd';
      desc.textContent = item.description || '';
      row.append(value, desc);
      return row;
    });
    pop.replaceChildren(...rows);
    pop.style.display = '';
    place();
    const row = rows[cmp.sel];
    if (row.offsetTop < pop.scrollTop) pop.scrollTop = row.offsetTop;
    else if (row.offsetTop + row.offsetHeight > pop.scrollTop + pop.clientHeight) {
      pop.scrollTop = row.offsetTop + row.offsetHeight - pop.clientHeight;
    }
  }

  function refresh() {
    const line = promptLine(entry);
    cmp.ghost = Complete.ghost(line);
    if (cmp.open) {
      cmp.items = Complete.items(line);
      cmp.sel = Math.max(0, Math.min(cmp.sel, cmp.items.length - 1));
      drawPopup();
    }
    drawGhost();
  }

  function close() {
    cmp.open = false;
    cmp.items = [];
    cmp.sel = 0;
    drawPopup();
    drawGhost();
  }

  // Text typed by the overlay goes through the capture first, so the buffer
  // keeps matching what the shell has.
  function type(text) {
    captureCommand(entry, text);
    entry.send(text);
  }

  // Types what is missing of the selected item, then a blank.
  function accept() {
    const item = cmp.open ? cmp.items[cmp.sel] : undefined;
    if (!item) return close();
    const typed = Array.from(Complete.typedWord(promptLine(entry))).length;
    close();
    type(Array.from(item.value).slice(typed).join('') + ' ');
  }

  function acceptGhost() {
    const text = cmp.ghost;
    type(text);
    cmp.ghost = '';
    drawGhost();
  }

  function openPopup(items) {
    cmp.open = true;
    cmp.items = items;
    cmp.sel = 0;
    drawPopup();
    drawGhost();
  }

  function step(by) {
    const n = cmp.items.length;
    if (n === 0) return;
    cmp.sel = (cmp.sel + by + n) % n;
    drawPopup();
  }

  // Keys reach the overlay before the terminal: the listener captures on
  // the pane, above the terminal's own input element. A key taken here is
  // kept from the terminal and from the browser (Tab would move the focus,
  // and Enter would still reach the shell).
  function onKey(e) {
    // Only keys for the terminal: not those of the connection card's buttons.
    if (e.isComposing || !(e.target instanceof Element) || !e.target.closest('.xterm')) return;
    let taken = true;
    if (cmp.open) {
      if (e.key === 'ArrowDown') step(1);
      else if (e.key === 'ArrowUp') step(-1);
      else if (e.key === 'Enter' || e.key === 'Tab') accept();
      else if (e.key === 'Escape') close();
      else taken = false;
    } else if (e.key === 'Tab' && !e.shiftKey) {
      const items = Complete.items(promptLine(entry));
      if (items.length > 0) openPopup(items);
      else taken = false;
    } else if (e.key === 'ArrowRight' && ghostShown()) {
      acceptGhost();
    } else {
      taken = false;
    }
    if (taken) {
      e.preventDefault();
      e.stopPropagation();
    }
  }
  pane.addEventListener('keydown', onKey, true);

  // A press on a row accepts it; the terminal keeps the focus.
  pop.addEventListener('mousedown', e => {
    e.preventDefault();
    e.stopPropagation();
    const row = e.target instanceof Element ? e.target.closest('.cmp-row') : null;
    if (!row) return;
    cmp.sel = Number(row.dataset.i);
    accept();
  });

  entry.term.onRender(() => {
    if (ghostShown() || popShown()) place();
  });
  entry.term.onScroll(() => {
    if (cmp.open) drawPopup();
    drawGhost();
  });

  entry.refreshComplete = refresh;
  entry.closeComplete = close;
  refresh();
}
