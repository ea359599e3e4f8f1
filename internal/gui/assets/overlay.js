'use strict';
// The completion overlay of a terminal pane: ghost text at the cursor and,
// on Tab, a popup of subcommands and options, both for the line that the
// tab's capture (capture.js) follows at the shell's prompt. It never writes
// into the session unless the user accepts something, and then through the
// tab's `entry.send`, after the capture.

// The line that completion works on, or ''.
function promptLine(entry) {
  return entry.capture ? entry.capture.completion() : '';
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
