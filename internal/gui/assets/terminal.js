'use strict';
// Terminal tabs: panes, sockets, the connection card, the tab strip and the
// serial dialog. The capture (capture.js) and the completion overlay
// (overlay.js) are handed what they need from here: the tab's terminal, its
// send and record callbacks.

// Terminal tabs: one emulator and one socket per tab.
const terms = new Map();
let activeTabId = null;
let lastTabId = null;  // the tab activated last, kept while other views are shown
let tabHintShown = false;
const utf8 = new TextEncoder();
// The largest piece of input sent to the app in one message.
const SEND_PIECE = 64 * 1024;

const TERM_FONT = 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace';
// Links that a remote program prints (OSC 8) are never followed: in the
// window, leaving the page's origin would open nothing anyway, and following
// one would take the user away from the sessions.
const TERM_LINKS = { activate() {}, allowNonHttpProtocols: false };

function newTabId(letter) {
  const frac = Math.random().toString(16).split('.')[1] || '';
  return letter + Date.now() + frac.slice(0, 3);
}

function newPane(id) {
  const el = h('div', { class: 'term-pane', 'data-tab': id });
  const inner = h('div', { class: 'term' });
  el.append(inner);
  $('#termHost').append(el);
  const term = new Terminal({
    fontFamily: TERM_FONT,
    fontSize: 13,
    lineHeight: 1.3,
    theme: xtermTheme(currentTheme),
    cursorBlink: true,
    scrollback: 10000,
    allowProposedApi: true,
    linkHandler: TERM_LINKS,
    // The emulator's scroll bar is as wide as the page's own (app.css
    // paints its thumb): its width is the overview ruler's.
    overviewRuler: { width: 9 },
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(inner);
  paintPanes(currentTheme);
  return { term, fit, el };
}

function fitTerm(entry) {
  try { entry.fit.fit(); } catch { /* not laid out */ }
}

function fitActive() {
  const entry = activeTerm();
  if (entry) fitTerm(entry);
}

// True, with a notice, when the tab's session has ended (or never began):
// what would be sent to it goes nowhere.
function sessionEnded(entry) {
  if (entry.ws && entry.ws.readyState === WebSocket.OPEN) return false;
  toast(entry.ws && entry.ws.readyState === WebSocket.CONNECTING
    ? 'This session is still starting, so nothing was sent. Try again once it is open.'
    : 'This session has ended, so nothing was sent. Open a new session to send it.', true);
  return true;
}

function activeTerm() {
  return activeTabId ? terms.get(activeTabId) : undefined;
}

// Opens a tab of any kind; sized tabs send the terminal's rows and columns.
function openTab({ letter, label, colour, path, params, sized, hostId, kind }) {
  const id = newTabId(letter);
  const { term, fit, el } = newPane(id);
  const entry = { term, fit, el, hostId, kind, ws: null, buf: '', card: null, log: [], connecting: false };
  entry.send = text => {
    if (!entry.ws || entry.ws.readyState !== 1) return;
    // The app reads a message of at most 1 MiB: a large paste goes in
    // pieces, in order, which the shell gets as one stream of bytes.
    const bytes = utf8.encode(text);
    for (let at = 0; at < bytes.length; at += SEND_PIECE) entry.ws.send(bytes.subarray(at, at + SEND_PIECE));
  };
  entry.record = line => recordCommand(line, entry.hostId);
  terms.set(id, entry);
  addTab(id, label, colour);
  setActiveTab(id);
  setTimeout(() => {
    if (terms.get(id) !== entry) return;
    const query = [['t', TOKEN]];
    if (sized) {
      fitTerm(entry);
      const d = fit.proposeDimensions();
      const ok = d && Number.isFinite(d.rows) && Number.isFinite(d.cols) && d.rows > 0 && d.cols > 0;
      query.push(['rows', String(ok ? d.rows : 24)], ['cols', String(ok ? d.cols : 80)]);
    }
    query.push(...params, ['tab', id]);
    const q = query.map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
    wire(id, entry, 'ws://' + location.host + path + '?' + q);
  }, 30);
  return id;
}

function openTerminal(hostId) {
  const host = state.hosts.find(x => x.id === hostId);
  if (!host) return;
  if (host.problem) return toast(host.problem, true);
  openTab({ letter: 't', label: host.label || host.address, colour: hostColour(host), hostId: host.id, sized: true,
    path: '/api/terminal/' + encodeURIComponent(host.id), params: [] });
}

function openMosh(host) {
  openTab({ letter: 'm', label: host.label || host.address, colour: '#7c6cf0', hostId: host.id, kind: 'mosh', sized: true,
    path: '/api/mosh/' + encodeURIComponent(host.id), params: [] });
}

function openSerial(port, speed, name) {
  openTab({ letter: 's', label: name + ' @ ' + speed, colour: '#f0b357', kind: 'serial', sized: false,
    path: '/api/serial', params: [['port', port], ['baud', String(speed)]] });
}

function openLocal() {
  openTab({ letter: 'l', label: 'Local Terminal', colour: '#3ecf8e', sized: true, path: '/api/local-terminal', params: [] });
}

// Socket of one tab: terminal bytes both ways, progress events from the server.
function wire(id, entry, url) {
  // The lines the shell runs are followed from its first output on.
  watchCapture(entry);
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  entry.ws = ws;
  let opened = false;
  ws.addEventListener('open', () => { opened = true; markTab(id, true); });
  ws.addEventListener('message', ev => {
    if (typeof ev.data === 'string') {
      let event;
      try { event = JSON.parse(ev.data); } catch { return; }
      if (event && typeof event === 'object') connectCard(entry, event);
    } else {
      entry.term.write(new Uint8Array(ev.data));
    }
  });
  ws.addEventListener('close', () => {
    if (terms.get(id) !== entry) return;
    markTab(id, false);
    if (entry.connecting) connectCard(entry, { event: 'error', error: 'The connection closed before the shell opened.' });
    else if (!opened) entry.term.write('\x1b[38;5;243m— The app could not be reached, so this terminal did not start. —\x1b[0m\r\n');
    else entry.term.write('\r\n\x1b[38;5;243m— disconnected —\x1b[0m\r\n');
    // A socket also closes when the app itself has gone: a read finds out,
    // and says so once.
    checkApp();
  });
  ws.addEventListener('error', () => markTab(id, false));
  entry.input = data => {
    captureCommand(entry, data);
    entry.send(data);
  };
  // While a paste waits for the clipboard, what is typed waits behind it
  // (terminalClipboard), so the shell gets both in the order they came.
  entry.term.onData(data => {
    if (entry.held && !entry.pasting) entry.held.push(data);
    else entry.input(data);
  });
  Complete.load().then(() => {}, () => {}).then(() => {
    if (terms.get(id) === entry) attachComplete(entry);
  });
  entry.term.onResize(({ rows, cols }) => {
    if (ws.readyState === 1) ws.send(JSON.stringify({ rows, cols }));
  });
  entry.term.focus();
}

// Connection card of an SSH tab: stages, the host-key question, the outcome.
function cardLog(entry, text, ms) {
  const time = typeof ms === 'number' ? String(ms).padStart(5) + 'ms  ' : '       ';
  entry.log.push(time + text);
  if (entry.card) entry.card.logBox.textContent = entry.log.join('\n');
}

// A step that replaces the one holding the focus (the host-key question's
// buttons) gives the focus back to the terminal.
function setStep(entry, content) {
  const step = entry.card.step;
  const focused = step.contains(document.activeElement);
  step.replaceChildren(content);
  if (focused) entry.term.focus();
}

// The host-key question, while it is asked: its buttons, or none.
function hostKeyQuestion(entry) {
  return entry.card ? $('.hk', entry.card.step) : null;
}

// Gives the focus to the tab: to its host-key question while one is asked
// (to "Cancel", which changes nothing), else to its terminal.
function focusTab(entry) {
  const question = hostKeyQuestion(entry);
  if (question) $('.actions .btn', question).focus();
  else entry.term.focus();
}

// The card's own keys while the question is asked: Tab and Shift+Tab go
// round the card's buttons, Escape answers "Cancel". Enter presses the
// focused button, as on any button.
function cardKey(entry, e) {
  if (!hostKeyQuestion(entry) || e.altKey || e.ctrlKey || e.metaKey) return;
  if (e.key === 'Escape') {
    answerHostKey(entry, false);
  } else if (e.key === 'Tab') {
    stepFocus(tabStops(entry.card.root), e.shiftKey);
  } else {
    return;
  }
  e.preventDefault();
  e.stopPropagation();
}

function buildCard(entry) {
  const title = h('div', { class: 'title' });
  const sub = h('div', { class: 'sub' });
  const ico = h('div', { class: 'ico' }, icon('server', 18));
  const fill = h('div', { class: 'fill' });
  const step = h('div', { class: 'step' });
  const logBox = h('pre', { class: 'log', hidden: true });
  const logBtn = h('button', { type: 'button', class: 'btn', text: 'Show logs' });
  logBtn.addEventListener('click', () => {
    logBox.hidden = !logBox.hidden;
    logBtn.textContent = logBox.hidden ? 'Show logs' : 'Hide logs';
  });
  const root = h('div', { class: 'conn-card' },
    h('div', { class: 'box' },
      h('div', { class: 'hd' }, ico, h('div', { class: 't' }, title, sub), logBtn),
      h('div', { class: 'track' },
        h('div', { class: 'node' }, icon('plug')), h('div', { class: 'rail' }, fill), h('div', { class: 'node' }, icon('prompt'))),
      step,
      logBox));
  root.addEventListener('keydown', e => cardKey(entry, e));
  entry.el.append(root);
  entry.card = { root, title, sub, ico, fill, step, logBox, logBtn };
  logBox.textContent = entry.log.join('\n');
}

function connectCard(entry, ev) {
  if (!entry.card) buildCard(entry);
  const c = entry.card;
  const text = v => (v === undefined || v === null ? '' : String(v));
  switch (ev.event) {
    case 'begin': {
      entry.connecting = true;
      c.root.classList.remove('failed');
      const host = state.hosts.find(x => x.id === entry.hostId) || { label: text(ev.title) };
      c.ico.style.background = hostColour(host);
      c.title.textContent = text(ev.title);
      c.sub.textContent = text(ev.sub);
      setStep(entry, 'Starting…');
      cardLog(entry, 'connecting to ' + text(ev.sub), ev.ms);
      break;
    }
    case 'stage': {
      if (ev.steps > 0) c.fill.style.width = Math.round(ev.step / ev.steps * 100) + '%';
      // A detail that only repeats the title is not shown twice.
      const detail = text(ev.detail);
      const repeats = detail.trim().toLowerCase() === text(ev.title).trim().toLowerCase();
      setStep(entry, text(ev.title) + (detail && !repeats ? ' · ' + detail : ''));
      cardLog(entry, text(ev.stage) + (ev.detail ? ' ' + ev.detail : ''), ev.ms);
      break;
    }
    case 'hostkey': {
      setStep(entry, h('div', { class: 'hk' },
        h('b', { text: 'This host has not been seen before.' }),
        h('div', { text: 'Check the fingerprint matches the server before you accept it.' }),
        h('code', { class: 'selectable', text: text(ev.detail) }),
        h('div', { text: text(ev.sub) + ' key for ' + text(ev.title) }),
        h('div', { class: 'actions' },
          h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => answerHostKey(entry, false) }),
          h('button', { type: 'button', class: 'btn primary', text: 'Trust and connect', onclick: () => answerHostKey(entry, true) }))));
      cardLog(entry, 'unknown host ' + text(ev.title) + ' ' + text(ev.detail), ev.ms);
      // The question takes the keyboard when its tab is the one shown.
      if (activeTerm() === entry && !modalOpen() && !gateShown()) focusTab(entry);
      break;
    }
    case 'ready': {
      entry.connecting = false;
      c.fill.style.width = '100%';
      const card = c.root;
      setTimeout(() => {
        card.remove();
        if (entry.card && entry.card.root === card) entry.card = null;
        entry.term.focus();
      }, 180);
      break;
    }
    case 'error': {
      entry.connecting = false;
      c.root.classList.add('failed');
      setStep(entry, text(ev.error));
      c.logBox.hidden = false;
      c.logBtn.textContent = 'Hide logs';
      cardLog(entry, 'failed: ' + text(ev.error), ev.ms);
      break;
    }
    default:
      break;
  }
}

function answerHostKey(entry, trust) {
  if (!entry.ws || entry.ws.readyState !== 1) return;
  entry.ws.send(JSON.stringify({ trust }));
  setStep(entry, trust ? 'Trusting the host…' : 'Cancelled.');
  cardLog(entry, trust ? 'trusted by the user' : 'declined by the user');
}

// Control+Shift+C and V in a terminal (outside a Mac): its selection to the
// clipboard, and the clipboard's text into it as a paste, as the keys of a
// Linux terminal do. False when the pane is no tab's.
function terminalClipboard(pane, copy) {
  const entry = terms.get(pane.dataset.tab);
  if (!entry) return false;
  if (copy) {
    const text = entry.term.getSelection();
    if (text !== '') writeClipboard(text).catch(() => toast('The clipboard refused the copy. Ctrl+Insert copies too.', true));
    return true;
  }
  // Keys pressed meanwhile are held until the last paste is in, or has
  // waited 10 seconds for the clipboard (a question the browser asks).
  if (!entry.held) entry.held = [];
  const read = Promise.race([readClipboard(), new Promise((_, late) => setTimeout(late, 10000))]);
  const done = (entry.pasted || Promise.resolve()).then(() => read).then(text => {
    if (terms.get(pane.dataset.tab) !== entry || !text) return;
    entry.pasting = true;
    try {
      entry.term.paste(text);
    } finally {
      entry.pasting = false;
    }
  }, () => toast('The clipboard could not be read here. Shift+Insert pastes too.', true)).then(() => {
    if (entry.pasted !== done) return;
    const held = entry.held;
    entry.pasted = null;
    entry.held = null;
    for (const data of held) entry.input(data);
  });
  entry.pasted = done;
  return true;
}

// Tab strip: switching and closing tabs.
function tabButton(id) {
  return $$('#tabs .tab').find(b => b.dataset.tab === id);
}

// A tab is a button: a click or Enter activates it, a click on its "×" or
// the Delete key on it closes it.
function addTab(id, label, colour) {
  const close = h('span', { class: 'x', title: 'Close', text: '×' });
  const ico = icon('server', 14);
  ico.style.color = colour;
  const btn = h('button', { type: 'button', class: 'tab', role: 'tab', 'data-tab': id, title: label, 'aria-keyshortcuts': 'Delete' },
    close, ico, h('span', { class: 'label', text: label }));
  btn.addEventListener('click', e => {
    if (e.target.closest('.x') === close) closeTab(id);
    else setActiveTab(id);
  });
  btn.addEventListener('keydown', e => {
    if (e.key !== 'Delete' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    e.preventDefault();
    closeTab(id);
  });
  $('#tabs').append(btn);
}

// The strip scrolls sideways without a bar: the active tab is kept in view,
// also when the window shrinks, and the mouse wheel scrolls it.
function revealTab(id) {
  const btn = id ? tabButton(id) : undefined;
  if (!btn) return;
  const strip = $('#tabs');
  const s = strip.getBoundingClientRect();
  const b = btn.getBoundingClientRect();
  if (b.left < s.left) strip.scrollLeft -= s.left - b.left;
  else if (b.right > s.right) strip.scrollLeft += Math.min(b.right - s.right, b.left - s.left);
}

function wheelTabs(e) {
  const strip = $('#tabs');
  if (e.ctrlKey || Math.abs(e.deltaY) <= Math.abs(e.deltaX) || strip.scrollWidth <= strip.clientWidth) return;
  strip.scrollLeft += e.deltaMode === WheelEvent.DOM_DELTA_LINE ? e.deltaY * 16 : e.deltaY;
  e.preventDefault();
}

function markTab(id, live) {
  const btn = tabButton(id);
  if (btn) btn.classList.toggle('live', live);
}

function setActiveTab(id) {
  activeTabId = id || null;
  if (activeTabId) lastTabId = activeTabId;
  for (const b of $$('#tabs .tab')) b.classList.toggle('active', b.dataset.tab === activeTabId);
  for (const [tid, e] of terms) e.el.classList.toggle('active', tid === activeTabId);
  if (!activeTabId) return;
  showView('terminals');
  revealTab(activeTabId);
  // The session info is the active tab's.
  if (sideOpen && sideTab === 'info') renderSide();
  if (!tabHintShown) {
    tabHintShown = true;
    toast(shortcut('I') + ' for snippets, themes and session info · ' + shortcut('K') + ' for the host list');
  }
  $('#panelBtn').classList.toggle('lit', sideOpen);
  setTimeout(() => {
    const e = activeTerm();
    if (!e) return;
    fitTerm(e);
    focusTab(e);
  }, 0);
}

function closeTab(id) {
  const entry = terms.get(id);
  if (!entry) return;
  terms.delete(id);
  try { if (entry.ws) entry.ws.close(); } catch { /* already gone */ }
  if (entry.closeComplete) entry.closeComplete();
  entry.term.dispose();
  entry.el.remove();
  const btn = tabButton(id);
  if (btn) btn.remove();
  const last = $$('#tabs .tab').pop();
  if (last) {
    setActiveTab(last.dataset.tab);
  } else {
    // The last tab gone: the host list takes the focus the terminal had.
    setActiveTab(null);
    showView('hosts');
    refocusView();
  }
}

// Serial dialog: port and speed, then a serial tab.
async function serialDialog() {
  let res;
  try {
    res = await api('GET', '/api/serial-ports') || {};
  } catch (e) {
    return toast(e.message, true);
  }
  const ports = res.ports || [];
  if (ports.length === 0) {
    const { close } = modal([
      h('h2', { text: 'Serial console' }),
      h('p', { class: 'hint', text: 'No serial ports found. Plug in a USB adapter and open this again.' }),
      h('div', { class: 'actions' }, h('button', { type: 'button', class: 'btn', text: 'Close', onclick: () => close() })),
    ]);
    return;
  }
  const portList = h('select', {}, ports.map(p => {
    let text = String(p.name || '');
    if (p.product) text += ' — ' + p.product;
    if (p.usb === false) text += '  (virtual)';
    return h('option', { value: p.path, text });
  }));
  const bauds = Array.isArray(res.bauds) ? res.bauds : [115200];
  const speedList = h('select', {}, bauds.map(b => h('option', { value: String(b), text: b + ' baud' })));
  const open = () => {
    const port = ports.find(p => p.path === portList.value);
    close();
    openSerial(portList.value, speedList.value, port ? port.name : portList.value);
  };
  const { close } = modal([
    h('h2', { text: 'Serial console' }),
    h('p', { class: 'hint', text: 'Pick the adapter and the speed the device expects.' }),
    field('Port', portList),
    field('Speed', speedList),
    h('p', { class: 'note', text: '8 data bits, no parity, 1 stop bit. 115200 suits most modern gear; 9600 most older gear.' }),
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => close() }),
      h('button', { type: 'button', class: 'btn primary', text: 'Open', onclick: open })),
  ]);
}
