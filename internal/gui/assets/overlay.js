'use strict';
// Command capture and the completion overlay of a terminal pane.
//
// The shell does not say what it runs, so each tab rebuilds the line being
// typed from what goes to the terminal (`entry.buf`) and follows from its
// output whether the shell sits at its prompt (`entry.prompt`). A finished
// line typed at the prompt, and at no secret prompt, is recorded through the
// tab's `entry.record` and noted for ghost text; the
// overlay draws the ghost at the cursor and, on Tab, a popup of subcommands
// and options. The overlay never writes into the session unless the user
// accepts something, and then through the tab's `entry.send`.

// A prompt for a secret at the end of a row: a password, passphrase, PIN or
// one-time code, in English or in the words that common locales use, ending
// in a colon, an angle bracket or a question mark. What is typed after it is
// never recorded.
const SECRET_WORDS = [
  'pass ?(?:word|wd|phrase|code)', '\\bpin\\b', 'passwort', 'kennwort', 'mot de passe', 'phrase secr[eè]te',
  'contrase[nñ]a', 'senha', 'wachtwoord', 'has[lł]o', 'l[oö]senord', 'passord', 'adgangskode', 'salasana',
  'heslo', 'jelsz[oó]', 'parola', '[sş]ifre', 'пароль', 'парол', 'κωδικ', '密码', '密碼', '口令', 'パスワード',
  '暗証', '비밀번호', '암호',
  '\\b(?:otp|totp|2fa|mfa)\\b', '(?:verification|one[- ]time|security|authentication|auth|access|token) ?code',
];
const SECRET_PROMPT = new RegExp('(?:' + SECRET_WORDS.join('|') + ').*[:：>?]$', 'iu');

// True when the terminal's cursor row ends with a secret prompt, as it
// stands or without the echo of the line typed after the prompt. Hidden
// input leaves the prompt alone on the row; echoed input may have reached
// the screen in full or only in part when Enter is pressed.
function atSecretPrompt(entry, line) {
  const b = entry.term && entry.term.buffer && entry.term.buffer.active;
  const row = b && b.getLine(b.baseY + b.cursorY);
  if (!row) return false;
  const text = row.translateToString(true).trimEnd();
  if (SECRET_PROMPT.test(text)) return true;
  for (let k = Math.min(line.length, text.length); k > 0; k--) {
    if (text.endsWith(line.slice(0, k)) && SECRET_PROMPT.test(text.slice(0, -k).trimEnd())) return true;
  }
  return false;
}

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

// Follows, from what the terminal shows, whether the shell sits at its
// prompt: a line counts as a command only when it was typed there, not ahead
// of the prompt, into a running program or into a full-screen one.
//
// A shell that brackets pastes (bash from 5.1, zsh, fish) turns that mode on
// when its line editor starts reading a line and off when it has one, so in
// a tab whose shell has done so, the prompt is the time from an "on" that
// follows the "off" of the last command line to the next "off"; what other
// programs print then is never taken for it. Other shells give no such sign:
// there, after the Enter of a command line, output that leaves the cursor
// after text is taken for the prompt, unless that text is the echo of keys
// typed since, or, before the output moved to a new row (or cleared the
// screen), the late echo of the line itself.
//
// Keys typed while the shell was elsewhere are kept out of the next line:
// when the prompt comes they are dropped, unless the terminal shows them
// where the prompt begins, typed ahead for the shell to take as the start of
// its line; that line is then not counted. It may show only their start:
// the rest left before the prompt came and reaches the line editor, which
// echoes it after the prompt.
function watchPrompt(entry) {
  const term = entry.term;
  // ready: at the prompt; bracketed: the shell brackets pastes; off: the
  // mode went off since the last command line; fed: a new row since then;
  // entered: that line, whose late echo is no prompt.
  const p = { ready: false, bracketed: false, off: true, fed: true, entered: '' };
  entry.prompt = p;
  const normal = () => term.buffer.active.type === 'normal';

  function arrive() {
    p.ready = true;
    if (entry.buf === '') return;
    entry.bufAtPrompt = false;
    const pending = entry.buf.trim();
    const shown = beforeCursor(term);
    if (pending === '' || !(shown.includes(pending) || echoes(shown.trimEnd(), pending))) entry.buf = '';
    if (entry.refreshComplete) entry.refreshComplete();
  }
  function bracket(params, on) {
    if (!params.includes(2004)) return false;
    if (!on) {
      p.off = true;
      p.ready = false;
    } else if (p.off && normal()) {
      p.bracketed = true;
      if (!p.ready) arrive();
    }
    return false;
  }
  term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, params => bracket(params, true));
  term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, params => bracket(params, false));
  term.parser.registerCsiHandler({ final: 'J' }, () => { p.fed = true; return false; });
  term.onLineFeed(() => { p.fed = true; });
  term.onWriteParsed(() => {
    if (p.bracketed || p.ready || !normal()) return;
    const text = beforeCursor(term).trimEnd();
    if (text.trim() === '' || echoes(text, entry.buf)) return;
    if (p.fed || !echoes(text, p.entered)) arrive();
  });
}

// True while the shell sits at its prompt (see watchPrompt).
function atPrompt(entry) {
  return !!entry.prompt && entry.prompt.ready && entry.term.buffer.active.type === 'normal';
}

// Enter was pressed after the line. At the prompt the shell now runs it, and
// its next prompt is awaited; typed into a program or ahead of the prompt,
// it changes nothing.
function lineEntered(entry, line) {
  const p = entry.prompt;
  if (!p || !p.ready) return;
  p.ready = false;
  p.off = false;
  p.fed = false;
  p.entered = line;
}

const PASTE_START = '\x1b[200~';
const PASTE_END = '\x1b[201~';
// ArrowRight in normal and in application cursor mode.
const CURSOR_RIGHT = ['\x1b[C', '\x1bOC'];

// Feeds text that goes to the terminal into the tab's line buffer, one code
// point at a time, and records each finished line that was typed at the
// shell's prompt (`entry.bufAtPrompt`: every part of it was). A pasted piece
// (bracketed by the terminal when the shell asked for it) is part of the
// line, line breaks included: the shell holds them until Enter and then
// runs each line.
function captureCommand(entry, data) {
  if (typeof entry.buf !== 'string') entry.buf = '';
  const close = () => { if (entry.closeComplete) entry.closeComplete(); };
  const forget = () => {
    close();
    entry.buf = '';
    entry.bufAtPrompt = false;
  };
  const append = text => {
    const at = atPrompt(entry);
    entry.bufAtPrompt = (entry.buf === '' || entry.bufAtPrompt === true) && at;
    entry.buf += text;
  };
  for (let i = 0; i < data.length;) {
    if (data.startsWith(PASTE_START, i)) {
      const end = data.indexOf(PASTE_END, i + PASTE_START.length);
      const text = data.slice(i + PASTE_START.length, end < 0 ? data.length : end);
      i = end < 0 ? data.length : end + PASTE_END.length;
      // Line breaks stay; tabs are text there; other controls are not.
      const pasted = text.replace(/\r\n?/g, '\n').replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
      if (pasted !== '') append(pasted);
      continue;
    }
    const c = data.codePointAt(i);
    const ch = String.fromCodePoint(c);
    i += ch.length;
    if (c === 13 || c === 10) {
      const lines = entry.buf.split('\n').map(l => l.trim());
      const counted = entry.bufAtPrompt === true && atPrompt(entry) && !atSecretPrompt(entry, lines[lines.length - 1]);
      const typed = entry.buf;
      forget();
      lineEntered(entry, typed);
      if (!counted) continue;
      for (const line of lines) {
        if (line === '') continue;
        entry.record(line);
        Complete.noteCommand(line);
      }
    } else if (c === 127 || c === 8) {
      entry.buf = Array.from(entry.buf).slice(0, -1).join('');
    } else if (c === 3 || c === 21) {
      forget();
    } else if (c === 27) {
      // ArrowRight leaves the line as it is: at its end the cursor does not
      // move, and after an earlier move the buffer holds only what was
      // typed since.
      if (CURSOR_RIGHT.includes(data.slice(i - 1))) break;
      // A key's whole escape sequence comes as one piece: the rest of it is
      // no text, and the line it changed is no longer known.
      forget();
      break;
    } else if (c >= 32) {
      append(ch);
    }
  }
  if (entry.refreshComplete) entry.refreshComplete();
}

// A snippet sent to the shell: its lines are one piece typed at the prompt,
// like a paste, each recorded when that piece was typed there.
function captureSnippet(entry, command) {
  captureCommand(entry, PASTE_START + command + PASTE_END + '\r');
}

// The line that completion works on: the last line of the captured one,
// while that was typed at the shell's prompt; else nothing.
function promptLine(entry) {
  if (entry.bufAtPrompt !== true) return '';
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
  // ghost would stand.
  const scrolledBack = () => {
    const b = entry.term.buffer.active;
    return b.viewportY < b.baseY;
  };
  const ghostShown = () => cmp.ghost !== '' && !cmp.open && !scrolledBack();
  const popShown = () => cmp.open && cmp.items.length > 0;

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
  entry.term.onScroll(() => drawGhost());

  entry.refreshComplete = refresh;
  entry.closeComplete = close;
  refresh();
}
