'use strict';
// Session log view: one row per terminal session and the chain badge.
const MAC = /^Mac/.test(navigator.platform || '');

function logTime(d) { return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }); }
function logDay(d) { return d.toLocaleDateString([], { month: 'short', day: 'numeric', year: 'numeric' }); }

function logLength(row) {
  if (!row.ended && row.status !== 'connected') return '—';
  const end = row.ended ? new Date(row.ended) : new Date();
  const s = Math.max(0, Math.floor((end - new Date(row.started)) / 1000));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
  return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
}

async function loadLogs() {
  let rows;
  try {
    rows = await api('GET', '/api/sessions') || [];
  } catch (e) {
    return readFailed(e);
  }
  const list = $('#logList');
  keepFocus(list, () => {
    if (rows.length === 0) {
      list.replaceChildren(emptyNote('No sessions yet', 'Every connection is recorded here, and kept across restarts.'));
    } else {
      list.replaceChildren(h('div', { class: 'table logs' },
        h('div', { class: 'tr th' }, h('span', { text: 'Date' }), h('span', { text: 'User' }), h('span', { text: 'Host' }),
          h('span', { class: 'right', text: 'Length' })),
        rows.map(logRow)));
    }
  });
  checkChain(false);
}

// A row that leads somewhere is a tab stop too: Enter or Space on it is a
// click. It keeps the focus across the reloads (keepFocus, by its ID).

function logRow(row) {
  const started = new Date(row.started);
  const open = row.status === 'connected';
  let span;
  if (row.ended) span = logTime(started) + ' – ' + logTime(new Date(row.ended));
  else if (open) span = logTime(started) + ' – now';
  else span = 'from ' + logTime(started);
  const user = row.user || 'local';
  const avatar = h('span', { class: 'avatar', text: user.charAt(0).toUpperCase() });
  avatar.style.background = hostColour({ label: user });
  const hostIco = icon('server', 14);
  hostIco.style.color = hostColour({ label: row.host, address: row.address });
  const where = row.kind + (row.address ? ', ' + row.address : '');
  const live = row.tab && terms.has(row.tab);
  const redial = !live && row.host_id && state.hosts.some(x => x.id === row.host_id);
  const go = live || redial;
  const tr = h('div', { class: 'tr' + (go ? ' go' : ''), 'data-pick': String(row.id),
    tabindex: go ? '0' : undefined, role: go ? 'link' : undefined,
    title: live ? 'Go to this session' : redial ? 'Connect to ' + row.host + ' again' : undefined },
    h('div', { class: 'cell' }, h('div', { text: logDay(started) }), h('div', { class: 'l2', text: span })),
    h('div', { class: 'cell' }, h('div', { class: 'who' }, avatar, h('span', { text: user, title: user })),
      h('div', { class: 'l2', text: row.client || '', title: row.client || undefined })),
    h('div', { class: 'cell' }, h('div', { class: 'who' }, hostIco, h('span', { text: row.host, title: row.host })),
      h('div', { class: 'l2', text: where, title: where })),
    h('div', { class: 'cell right' }, h('div', { class: open ? 'live' : '', text: logLength(row) }),
      h('div', { class: 'l2', text: open && !row.ended ? 'open' : row.status })));
  if (!go) return tr;
  const follow = live ? () => { showView('terminals'); setActiveTab(row.tab); } : () => openTerminal(row.host_id);
  tr.addEventListener('click', follow);
  tr.addEventListener('keydown', e => {
    if (!isPickKey(e) || e.target !== tr) return;
    e.preventDefault();
    follow();
  });
  return tr;
}

async function checkChain(loud) {
  const badge = $('#logChain');
  let a;
  try {
    a = await api('GET', '/api/sessions/verify');
  } catch (e) {
    badge.className = 'badge';
    badge.textContent = '';
    badge.removeAttribute('title');
    if (loud) toast(e.message, true);
    return;
  }
  let text;
  let tip;
  if (!a.ok) {
    text = 'altered at record ' + (a.broken_at ? a.broken_at : '?');
    tip = (a.reason || 'the chain does not hold') + '\n' + a.path;
    badge.className = 'badge bad';
  } else {
    text = counted(a.records, 'record') + (a.anchored ? ', unaltered' : ', end unverified');
    tip = a.anchored
      ? 'Each record carries the digest of the one before it, and the last digest is held in the ' + (MAC ? 'macOS Keychain' : 'OS keyring') +
        '.\nThis catches the file being edited. It does not stop someone who controls this machine.\n' + a.path
      : 'No OS keyring here, so nothing vouches for the end of the file: records could have been dropped from it.\n' + a.path;
    badge.className = 'badge ' + (a.anchored ? 'ok' : 'warn');
  }
  badge.textContent = text;
  badge.title = tip;
  if (loud) {
    if (!a.ok) toast(text, true);
    else toast(a.anchored ? 'No record has been altered' : 'Chain holds, but the end of the log is unverified');
  }
}
