'use strict';
// Terminal side panel: snippets, themes, history and session info; and what
// sends a command into a tab or records one from it.
let sideOpen = false;
let sideTab = 'themes';

// The panel comes after the terminal, which keeps Tab for the shell: opened
// from its button, the panel takes the focus (its chosen side tab); closed
// while it has the focus, it gives it to the terminal.
function toggleSide(fromButton = false) {
  if (sideOpen) return closeSide();
  sideOpen = true;
  $('#termSide').hidden = false;
  $('#panelBtn').classList.add('lit');
  renderSide();
  if (fromButton) $('#termSide [data-side].active').focus();
  setTimeout(fitActive, 0);
}

function closeSide() {
  const focused = $('#termSide').contains(document.activeElement);
  sideOpen = false;
  $('#termSide').hidden = true;
  $('#panelBtn').classList.remove('lit');
  const entry = activeTerm();
  if (focused && entry) focusTab(entry);
  setTimeout(fitActive, 0);
}

// Draws the panel's body again; the control that had the focus in it (a
// theme just chosen, "Clear") keeps it.
function renderSide() {
  for (const b of $$('#termSide [data-side]')) b.classList.toggle('active', b.dataset.side === sideTab);
  keepFocus($('#sideBody'), drawSide);
}

function drawSide() {
  const body = $('#sideBody');
  if (sideTab === 'themes') {
    put(body, h('h3', { text: 'Themes' }), Object.entries(THEMES).map(([key, t]) => {
      const bar = (colour, width) => {
        const i = h('i');
        i.style.background = colour;
        i.style.width = width;
        return i;
      };
      const swatch = h('span', { class: 'swatch' }, bar(t.green, '80%'), bar(t.accent, '55%'), bar(t.yellow, '68%'));
      swatch.style.background = t.bg;
      return h('button', { type: 'button', class: 'theme-row' + (key === currentTheme ? ' current' : ''), 'data-theme': key,
        onclick: () => setTheme(key) }, swatch, h('span', { text: t.name }));
    }));
  } else if (sideTab === 'snippets') {
    const rows = state.snippets.map(sn => h('div', { class: 'side-row snip' },
      h('div', { class: 'txt' }, h('b', { text: sn.name }), h('div', { class: 'one', text: sn.command })),
      h('button', { type: 'button', class: 'btn', text: 'Run', onclick: () => sendSnippet(sn) })));
    put(body, h('h3', { text: 'Snippets' }), rows.length ? rows : h('p', { class: 'note', text: 'Nothing saved yet.' }));
  } else if (sideTab === 'history') {
    body.replaceChildren(
      h('h3', {}, 'History', h('button', { type: 'button', class: 'btn', text: 'Clear', onclick: clearHistory })),
      h('div', { id: 'historyList' }, h('p', { class: 'note', text: 'loading…' })));
    loadHistory();
  } else {
    const entry = activeTerm();
    const host = entry && entry.hostId ? state.hosts.find(x => x.id === entry.hostId) : undefined;
    const row = (k, v) => h('div', { class: 'kv' }, h('span', { text: k }), h('span', { text: v }));
    const shown = host ? settingsOf(host) : null;
    put(body, h('h3', { text: 'Session' }), host
      ? [row('Host', host.label || host.address), row('Address', host.address + ':' + shown.port), row('User', shown.user), row('Auth', host.auth)]
      : h('p', { class: 'note', text: 'Local shell.' }));
  }
}

function clearHistory() {
  return confirmAction('Clear command history?', 'Every recorded command is removed from history.json.', async () => {
    try {
      await api('DELETE', '/api/history');
    } catch (e) {
      toast(e.message, true);
    }
    renderSide();
  });
}

// A history file that the app could not read is kept aside beside the new
// one, or, when it could not be moved, left where it is and not written over:
// the list says which, above its rows.
function historyAside(status) {
  if (!status || !status.unreadable) return null;
  if (status.set_aside) {
    return keptAsideNote('The command history could not be read. It is kept as ' + tilde(status.set_aside) +
      ', and a new one was started.');
  }
  return keptAsideNote('The command history in ' + tilde(status.unreadable) + ' could not be read. It is left as it ' +
    'is, and nothing is recorded until it is moved away or the history is cleared.');
}

async function loadHistory() {
  const list = () => $('#historyList');
  let rows;
  let status;
  try {
    [rows, status] = await Promise.all([api('GET', '/api/history'), api('GET', '/api/history/status').catch(() => null)]);
    rows = rows || [];
  } catch (e) {
    if (list()) list().replaceChildren(h('p', { class: 'err', text: e.message }));
    return;
  }
  const box = list();
  if (!box) return;
  const aside = historyAside(status);
  if (rows.length === 0) return put(box, aside, h('p', { class: 'note', text: 'Nothing yet. What you type in a session is recorded here.' }));
  put(box, aside, rows.slice(0, 120).map(r => h('div', { class: 'side-row' },
    h('div', { class: 'one', text: r.command }),
    h('div', { class: 'meta', text: (r.host || '—') + ' · ' + timeAgo(r.at) }),
    h('div', { class: 'acts' },
      h('button', { type: 'button', class: 'btn', text: 'Send to this session', onclick: () => sendHistory(r.command) }),
      h('button', { type: 'button', class: 'btn', text: 'Save as snippet', onclick: () => saveHistory(r.command) })))));
}

function sendHistory(command) {
  const entry = activeTerm();
  if (!entry) return toast('Open a session first.', true);
  if (!sessionEnded(entry)) entry.send(command + '\n');
}

async function saveHistory(command) {
  try {
    applyState(await api('POST', '/api/snippets', { name: command.slice(0, 40), command }));
    toast('Saved as a snippet');
  } catch (e) {
    toast(e.message, true);
  }
}

function timeAgo(time) {
  const then = new Date(time);
  const s = (Date.now() - then.getTime()) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  return then.toLocaleDateString();
}

function sendSnippet(snippet) {
  const entry = activeTerm();
  if (!entry) return toast('Open a session first, then send a snippet into it.', true);
  showView('terminals');
  if (sessionEnded(entry)) return;
  captureSnippet(entry, snippet.command);
  entry.send(snippet.command + '\n');
}

// Records a finished line under the tab's host: its label, else its ID;
// "Local Terminal" for local and serial tabs. The server decides what it
// keeps; a failure is dropped without a notice.
async function recordCommand(command, hostId) {
  let host = 'Local Terminal';
  if (hostId) {
    const known = state.hosts.find(x => x.id === hostId);
    host = known && known.label ? known.label : hostId;
  }
  try {
    await api('POST', '/api/history', { command, host });
  } catch {
    return;
  }
  if (sideOpen && sideTab === 'history') renderSide();
}
