'use strict';
// The page's shell: the table of views, the state document, the lock gate,
// the keyboard shortcuts, the 2-second poll and the start. Loaded last: the
// views are drawn by the files before it.

// The views, in the sidebar's order. Per view, each optional:
//   shown: what it loads and draws each time it is shown;
//   state: what it draws again when a state document is applied;
//   poll:  what the 2-second poll refreshes while the view is shown;
//   main:  the control that takes the focus when what had it is drawn away
//          and no row or card of the view can (refocusView).
const VIEWS = {
  hosts: { state: renderHosts, main: '#cmd' },
  keychain: { shown: loadKeys, main: '#newKeyBtn' },
  tunnels: { state: renderTunnels, poll: refresh, main: '#newTunnelBtn' },
  snippets: { state: renderSnippets, main: '#newSnippetBtn' },
  known: { shown: loadKnown },
  logs: { shown: loadLogs, poll: loadLogs, main: '#verifyLogBtn' },
  terminals: { shown: () => setTimeout(fitActive, 0), main: '.term-pane.active .xterm-helper-textarea' },
};

function viewRow(name) {
  return Object.hasOwn(VIEWS, name) ? VIEWS[name] : {};
}

// State document: applied whole, the only source of the vault's views.
// Counts the documents applied, so that a read can tell it was overtaken.
let statesApplied = 0;

function applyState(s) {
  if (!s) return;
  state = s;
  statesApplied++;
  if (typeof s.home === 'string' && s.home.startsWith('/')) homeDir = s.home.replace(/\/+$/, '');
  if (s.vault_locked) {
    // The field takes the focus when the gate goes up; a state read again
    // while it is up (the window regaining the focus) leaves the focus where
    // the user put it.
    if (!gateShown()) setTimeout(() => $('#gatePass').focus(), 0);
    // The passphrase can be remembered only where a keychain is at hand.
    $('#gateRemember').closest('label').hidden = !s.keychain;
    showGate(true);
    return;
  }
  showGate(false);
  $('#vaultPath').textContent = tilde(s.vault);
  if (s.theme && Object.hasOwn(THEMES, s.theme)) currentTheme = s.theme;
  for (const row of Object.values(VIEWS)) if (row.state) row.state();
}

// Reads the state anew. An answer that another one (an edit's, say) overtook
// on its way may be older than what is shown, so it is read again instead.
async function refresh() {
  try {
    for (let tries = 0; tries < 3; tries++) {
      const applied = statesApplied;
      const s = await api('GET', '/api/state');
      if (statesApplied === applied) return applyState(s);
    }
  } catch (e) {
    readFailed(e);
    if (statesApplied === 0 && !appLost) $('#hostList').replaceChildren();
  }
}

// Draws the shown view afresh from the app (once it answers again after
// being gone): the state document, then what the view loads when shown.
async function reloadView() {
  await refresh();
  const row = viewRow(activeView());
  if (row.shown && !gateShown()) row.shown();
}

// Lock gate: a cover over the whole window while the vault is sealed.
function gateShown() { return !$('#lockGate').hidden; }

function showGate(on) {
  $('#lockGate').hidden = !on;
  shutBehind();
}

// One unlock at a time: Enter in the field while one is on its way sends
// nothing more.
let unlocking = false;

async function unlockVault() {
  if (unlocking) return;
  const pass = $('#gatePass');
  const btn = $('#gateBtn');
  const err = $('#gateErr');
  const passphrase = pass.value;
  if (passphrase === '') {
    pass.focus();
    return;
  }
  unlocking = true;
  btn.disabled = true;
  btn.textContent = 'Unlocking…';
  err.hidden = true;
  try {
    const remember = $('#gateRemember');
    const s = await api('POST', '/api/unlock', { passphrase, remember: !remember.closest('label').hidden && remember.checked });
    applyState(s);
    pass.value = '';
    // The gate gone, the keyboard goes to the shown view, not the page body.
    if (!gateShown()) {
      if ($('#lockGate').contains(document.activeElement)) document.activeElement.blur();
      refocusView();
    }
  } catch (e) {
    err.textContent = e.message;
    err.hidden = false;
    pass.select();
  } finally {
    unlocking = false;
    btn.disabled = false;
    btn.textContent = 'Unlock';
  }
}

// Views: one shown at a time.
function activeView() {
  const v = $('.view.active');
  return v ? v.dataset.view : '';
}

function showView(name) {
  for (const v of $$('.view')) v.classList.toggle('active', v.dataset.view === name);
  for (const n of $$('#sidebar .nav')) n.classList.toggle('active', n.dataset.view === name);
  $('#vaultChip').classList.toggle('lit', name !== 'terminals');
  document.body.classList.toggle('term-focus', name === 'terminals');
  const row = viewRow(name);
  if (row.shown) row.shown();
}

// Keyboard shortcuts; none acts while the lock gate is shown, and while a
// dialog holds the keyboard nothing acts behind it: only Escape (which
// closes it) and the New host shortcut (whose dialog takes its place).
const SHORTCUTS = {
  w: () => { if (activeTabId) closeTab(activeTabId); return !!activeTabId; },
  t: () => { openLocal(); return true; },
  n: () => { hostForm(); return true; },
  k: () => {
    showView('hosts');
    setActiveTab(null);
    const cmd = $('#cmd');
    cmd.focus();
    cmd.select();
    return true;
  },
  i: () => { if (activeTabId) toggleSide(); return true; },
};

function onKey(e) {
  if (gateShown()) return;
  if (e.key === 'Escape' && closeOpenModal) {
    closeOpenModal();
    e.preventDefault();
    e.stopPropagation();
    return;
  }
  const pane = e.target instanceof Element ? e.target.closest('.term-pane') : null;
  const letter = shortcutOf(e, pane !== null);
  if (letter === '' || (modalOpen() && letter !== 'n')) return;
  const done = letter === 'c' || letter === 'v' ? terminalClipboard(pane, letter === 'c') : SHORTCUTS[letter]();
  if (done) {
    e.preventDefault();
    e.stopPropagation();
  }
}

// The shortcut's letter that a key press makes, or none. Command with the
// letter, or Control with it outside a terminal (in a terminal, Control
// combinations belong to the shell); the letter as the browser reports it,
// so these do not act with Shift held. Outside a Mac also Control with
// Shift and the letter, anywhere, and in a terminal Control with Shift and
// C (copy) or V (paste).
function shortcutOf(e, inTerminal) {
  if (e.altKey) return '';
  if (!ON_MAC && e.ctrlKey && e.shiftKey && !e.metaKey) {
    const letter = e.key.length === 1 ? e.key.toLowerCase() : '';
    if (Object.hasOwn(SHORTCUTS, letter) || (inTerminal && (letter === 'c' || letter === 'v'))) return letter;
    return '';
  }
  const meta = e.metaKey || (e.ctrlKey && !inTerminal);
  return meta && Object.hasOwn(SHORTCUTS, e.key) ? e.key : '';
}

// Start: wire the skeleton, then the first state document and the poll.
function wireSkeleton() {
  for (const el of $$('[data-icon]')) el.prepend(icon(el.dataset.icon));
  $('#panelBtn').title = 'Snippets, themes, session  (' + shortcut('I') + ')';
  for (const nav of $$('#sidebar .nav')) {
    nav.addEventListener('click', () => { showView(nav.dataset.view); setActiveTab(null); });
  }
  const home = () => { showView('hosts'); setActiveTab(null); };
  $('#vaultChip').addEventListener('click', home);
  $('#newTabBtn').addEventListener('click', home);
  $('#localChip').addEventListener('click', openLocal);
  $('#panelBtn').addEventListener('click', () => {
    if (!activeTabId) return toast(terms.size ? 'Switch to one of your terminal tabs first, then open the panel.' : 'Open a session first.');
    toggleSide(true);
  });
  $('#gateBtn').addEventListener('click', unlockVault);
  $('#gatePass').addEventListener('keydown', e => { if (e.key === 'Enter') unlockVault(); });

  $('#hostList').addEventListener('click', onHostListClick);
  $('#hostList').addEventListener('dblclick', onHostListDoubleClick);
  $('#hostList').addEventListener('keydown', onHostListKey);
  $('#cmd').addEventListener('input', onCommandInput);
  $('#cmd').addEventListener('keydown', e => { if (e.key === 'Enter') runCommand(); });
  $('#cmdGo').addEventListener('click', runCommand);
  $('#newHostBtn').addEventListener('click', hostForm);
  $('#localBtn').addEventListener('click', openLocal);
  $('#serialBtn').addEventListener('click', serialDialog);
  $('#importBtn').addEventListener('click', importConfig);
  $('#newKeyBtn').addEventListener('click', () => startGenerate('ed25519'));
  for (const b of $$('[data-gen]')) b.addEventListener('click', () => startGenerate(b.dataset.gen));
  $('#importKeyBtn').addEventListener('click', startImport);
  $('#newTunnelBtn').addEventListener('click', tunnelForm);
  $('#newSnippetBtn').addEventListener('click', startSnippet);
  $('#verifyLogBtn').addEventListener('click', () => checkChain(true));

  for (const b of $$('#termSide [data-side]')) {
    b.addEventListener('click', () => { sideTab = b.dataset.side; renderSide(); });
  }
  $('#sideClose').addEventListener('click', closeSide);
  window.addEventListener('resize', fitActive);
  $('#tabs').addEventListener('wheel', wheelTabs, { passive: false });
  new ResizeObserver(() => revealTab(activeTabId)).observe($('#tabs'));
}

// The 2-second poll: what the shown view's row names (the tunnels' counters,
// the session log). A tick is skipped while the previous one still waits for
// the server.
let pollBusy = false;

async function pollTick() {
  if (pollBusy) return;
  const job = viewRow(activeView()).poll;
  if (!job) return;
  pollBusy = true;
  try {
    await job();
  } finally {
    pollBusy = false;
  }
}

function start() {
  TOKEN = new URLSearchParams(location.search).get('t') || '';
  wireSkeleton();
  // Until the first state document: a sign that the hosts are on their way.
  $('#hostList').replaceChildren(h('div', { class: 'empty loading', text: 'Loading hosts…' }));
  api('GET', '/api/mosh').then(m => { if (m && typeof m === 'object') mosh = m; }, () => {});
  document.addEventListener('keydown', onKey, true);
  refresh();
  setInterval(pollTick, 2000);
}

start();
