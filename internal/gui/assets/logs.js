'use strict';
// Session log view: one row per terminal session and the chain badge.
const MAC = /^Mac/.test(navigator.platform || '');

// The formats are made once: a poll formats the times of every row drawn.
const LOG_TIME = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
const LOG_DAY = new Intl.DateTimeFormat([], { month: 'short', day: 'numeric', year: 'numeric' });
function logTime(d) { return LOG_TIME.format(d); }
function logDay(d) { return LOG_DAY.format(d); }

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
  keepFocus(list, () => drawLogs(list, rows));
  checkChain(false);
}

// The rows drawn, by session (its ID and start: a log that started its chain
// anew may reuse an ID), each with what it was drawn from. A reload
// draws again only the rows whose session, link or shown length changed, in
// their place, and moves rows only where the order changed: the view polls
// every 2 seconds, and a log keeps up to 500 sessions.
const logRows = new Map();

function drawLogs(list, rows) {
  if (rows.length === 0) {
    logRows.clear();
    list.replaceChildren(emptyNote('No sessions yet', 'Every connection is recorded here, and kept across restarts.'));
    return;
  }
  const table = tableIn(list, 'logs', logRows, [h('span', { text: 'Date' }), h('span', { text: 'User' }), h('span', { text: 'Host' }),
    h('span', { class: 'right', text: 'Length' })]);
  const hostIds = new Set(state.hosts.map(x => x.id));
  const listed = new Map();
  for (const row of rows) {
    let id = row.id + ' ' + row.started;
    for (let n = 2; listed.has(id); n++) id = row.id + ' ' + row.started + ' ' + n;
    const live = !!row.tab && terms.has(row.tab);
    const redial = !live && !!row.host_id && hostIds.has(row.host_id);
    const key = JSON.stringify([row, live, redial, logLength(row)]);
    let drawn = logRows.get(id);
    if (!drawn || drawn.key !== key) {
      const el = logRow(row, live, redial);
      if (drawn) drawn.el.replaceWith(el);
      drawn = { key, el };
    }
    listed.set(id, drawn);
  }
  placeRows(table, logRows, listed);
}

function logRow(row, live, redial) {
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
  // A log that this vault's key does not open was kept aside in this run.
  const aside = $('#logAside');
  aside.textContent = a.set_aside
    ? 'The session log did not open with this vault\'s key. It is kept as ' + tilde(a.set_aside) + ', and a new one was started.'
    : '';
  aside.hidden = !a.set_aside;
  if (loud) {
    if (!a.ok) toast(text, true);
    else toast(a.anchored ? 'No record has been altered' : 'Chain holds, but the end of the log is unverified');
  }
}
