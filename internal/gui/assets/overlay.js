'use strict';
// Command capture and the completion overlay of a terminal pane.
//
// The shell does not say what it runs, so each tab rebuilds the line being
// typed from what goes to the terminal (`entry.buf`). A finished line is
// recorded through the tab's `entry.record` and noted for ghost text; the
// overlay draws the ghost at the cursor and, on Tab, a popup of subcommands
// and options. The overlay never writes into the session unless the user
// accepts something, and then through the tab's `entry.send`.

// A prompt for a password, passphrase or PIN at the end of a row: what is
// typed after it is never recorded.
const SECRET_PROMPT = /(?:password|pass ?phrase|\bpin\b).*:$/i;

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

// Feeds text that goes to the terminal into the tab's line buffer, one code
// point at a time.
function captureCommand(entry, data) {
  if (typeof entry.buf !== 'string') entry.buf = '';
  const close = () => { if (entry.closeComplete) entry.closeComplete(); };
  for (const ch of data) {
    const c = ch.codePointAt(0);
    if (c === 13 || c === 10) {
      const line = entry.buf.trim();
      const secret = line !== '' && atSecretPrompt(entry, line);
      entry.buf = '';
      close();
      if (line !== '' && !secret) {
        entry.record(line);
        Complete.noteCommand(line);
      }
    } else if (c === 127 || c === 8) {
      entry.buf = Array.from(entry.buf).slice(0, -1).join('');
    } else if (c === 3 || c === 21) {
      close();
      entry.buf = '';
    } else if (c === 27) {
      // A key's whole escape sequence comes as one piece: the rest of it is
      // no text, and the line it changed is no longer known.
      close();
      entry.buf = '';
      break;
    } else if (c >= 32) {
      entry.buf += ch;
    }
  }
  if (entry.refreshComplete) entry.refreshComplete();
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
  return { left: x + b.cursorX * cw, top: y + b.cursorY * ch, cw, ch };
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

  const ghostShown = () => cmp.ghost !== '' && !cmp.open;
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
    }
    if (popShown()) {
      pop.style.left = Math.max(0, c.left - 4) + 'px';
      const height = pane.clientHeight;
      const below = height - (c.top + c.ch);
      if (below < 160 && c.top > 160) {
        pop.style.top = '';
        pop.style.bottom = (height - c.top + 2) + 'px';
      } else {
        pop.style.bottom = '';
        pop.style.top = (c.top + c.ch + 2) + 'px';
      }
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
    cmp.ghost = Complete.ghost(entry.buf);
    if (cmp.open) {
      cmp.items = Complete.items(entry.buf);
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
    const typed = Array.from(Complete.typedWord(entry.buf)).length;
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
      const items = Complete.items(entry.buf);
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

  entry.refreshComplete = refresh;
  entry.closeComplete = close;
  refresh();
}
