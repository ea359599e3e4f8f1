'use strict';
// The page: every view, the terminal tabs and the page-wide plumbing. Server
// and user text only ever reaches the document as text (textContent, text
// nodes); no markup is built from data and no handler is written inline.

// Page-wide variables.
let TOKEN = '';
let state = { hosts: [], groups: [], snippets: [], tunnels: [], locked: false, vault_locked: false, theme: '', vault: '' };
let mosh = { available: false, hint: '' };

// Small utilities: lookups, escaping, paths, element building and icons.
function $(sel, root) { return (root || document).querySelector(sel); }
function $$(sel, root) { return Array.from((root || document).querySelectorAll(sel)); }

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, c => ESCAPES[c]);
}

function tilde(path) {
  if (path === undefined || path === null) return '';
  return String(path).replace(/^\/Users\/[^/]*/, '~');
}

// h('div', {class, text, title, on<event>: fn, ...attributes}, ...children):
// strings become text nodes, never markup.
function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on')) {
      // Handlers are listeners, never attributes with script text.
      if (typeof v !== 'function') throw new TypeError('h: ' + k + ' takes a function');
      el.addEventListener(k.slice(2), v);
    }
    else if (k === 'value' || k === 'checked' || k === 'disabled' || k === 'selected') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === undefined || kid === null || kid === false) continue;
    el.append(kid instanceof Node ? kid : String(kid));
  }
  return el;
}

// Line icons on a 24-unit grid, stroked in the current text colour.
const ICONS = {
  server: ['M4 4h16v6H4z', 'M4 14h16v6H4z', 'M8 7h.01', 'M8 17h.01'],
  snippet: ['M8 7l-5 5 5 5', 'M16 7l5 5-5 5', 'M13.5 4l-3 16'],
  key: ['M4 15a4 4 0 1 0 8 0a4 4 0 1 0-8 0', 'M11 12l9-9', 'M17 6l3 3', 'M14.5 8.5l2 2'],
  label: ['M3 12V4h8l10 10-8 8z', 'M7.5 7.5h.01'],
  group: ['M3 6h6l2 2h10v11H3z'],
  tag: ['M4 9h16', 'M4 15h16', 'M10 3L8 21', 'M16 3l-2 18'],
  user: ['M8 8a4 4 0 1 0 8 0a4 4 0 1 0-8 0', 'M4 21c0-4 3.6-6 8-6s8 2 8 6'],
  lock: ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 8 0v4'],
  jump: ['M4 18h6a4 4 0 0 0 4-4V6', 'M10 10l4-4 4 4'],
  play: ['M7 4l13 8-13 8z'],
  plus: ['M12 5v14', 'M5 12h14'],
  plug: ['M9 2v6', 'M15 2v6', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v5'],
  prompt: ['M4 17l6-5-6-5', 'M12 19h8'],
  eye: ['M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z', 'M9 12a3 3 0 1 0 6 0a3 3 0 1 0-6 0'],
  'eye-off': ['M3 3l18 18', 'M10.6 5.1A10 10 0 0 1 12 5c6 0 10 7 10 7a17 17 0 0 1-3.2 4', 'M6.6 6.6C3.9 8.4 2 12 2 12s4 7 10 7a9.7 9.7 0 0 0 5.4-1.6', 'M9.9 9.9a3 3 0 0 0 4.2 4.2'],
  chevron: ['M6 9l6 6 6-6'],
  trash: ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3'],
  bolt: ['M13 2L4 14h7l-1 8 9-12h-7z'],
};
const SVG_NS = 'http://www.w3.org/2000/svg';
const iconCache = new Map();
function icon(name, size) {
  if (!iconCache.has(name)) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', (ICONS[name] || []).join(' '));
    svg.append(path);
    iconCache.set(name, svg);
  }
  const svg = iconCache.get(name).cloneNode(true);
  if (size) { svg.style.width = size + 'px'; svg.style.height = size + 'px'; }
  return svg;
}

// A labelled field: the label sits inside the box (app.css raises it).
function field(label, control, cls) {
  const raised = (control.tagName === 'INPUT' || control.tagName === 'TEXTAREA') && control.placeholder;
  if (!raised && control.tagName !== 'SELECT') control.placeholder = ' ';
  return h('label', { class: 'field' + (raised ? ' raised' : '') + (cls ? ' ' + cls : '') },
    control, h('span', { class: 'label', text: label }));
}

// Replaces an element's children; lists are spread, absent entries dropped.
function put(el, ...kids) {
  el.replaceChildren(...kids.flat(Infinity).filter(k => k !== undefined && k !== null && k !== false));
}

// A card of a list: icon, name, one line below it, an optional pill.
function listCard({ iconName, name, sub, mono, pill, selected, onclick }) {
  return h('div', { class: 'card' + (selected ? ' selected' : ''), onclick },
    h('div', { class: 'ico' }, icon(iconName)),
    h('div', { class: 'txt' },
      h('div', { class: 'name', text: name }),
      h('div', { class: 'sub' + (mono ? ' mono' : ''), text: sub }),
      pill ? h('div', { class: 'pills' }, h('span', { class: 'pill', text: pill })) : null));
}

// "1 host", "3 hosts".
function counted(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function emptyNote(title, text) {
  return h('div', { class: 'empty' }, h('b', { text: title }), text);
}

// API client: one call, the token on every request.
async function api(method, path, body) {
  const init = { method, headers: { 'X-Quillot-Token': TOKEN, 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(path, init);
  const text = await res.text();
  let value;
  if (text !== '') {
    try { value = JSON.parse(text); } catch { value = undefined; }
  }
  if (res.status < 200 || res.status > 299) {
    const fromBody = value && typeof value === 'object' && typeof value.error === 'string' ? value.error : '';
    throw new Error(fromBody || text || res.statusText);
  }
  return value;
}

// State document: applied whole, the only source of the vault's views.
// Counts the documents applied, so that a read can tell it was overtaken.
let statesApplied = 0;

function applyState(s) {
  if (!s) return;
  state = s;
  statesApplied++;
  if (s.vault_locked) {
    showGate(true);
    setTimeout(() => $('#gatePass').focus(), 0);
    return;
  }
  showGate(false);
  $('#vaultPath').textContent = tilde(s.vault);
  if (s.theme && Object.hasOwn(THEMES, s.theme)) currentTheme = s.theme;
  renderHosts();
  renderTunnels();
  renderSnippets();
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
    toast(e.message, true);
  }
}

// Lock gate: a cover over the whole window while the vault is sealed.
const BEHIND_GATE = ['#topbar', '#sidebar', '#main', '#modalRoot'];

function gateShown() { return !$('#lockGate').hidden; }

function showGate(on) {
  $('#lockGate').hidden = !on;
  // Nothing behind the gate takes the focus, a click or a key.
  for (const sel of BEHIND_GATE) $(sel).inert = on;
}

async function unlockVault() {
  const pass = $('#gatePass');
  const btn = $('#gateBtn');
  const err = $('#gateErr');
  const passphrase = pass.value;
  if (passphrase === '') {
    pass.focus();
    return;
  }
  btn.disabled = true;
  btn.textContent = 'Unlocking…';
  err.hidden = true;
  try {
    const s = await api('POST', '/api/unlock', { passphrase, remember: $('#gateRemember').checked });
    applyState(s);
    pass.value = '';
  } catch (e) {
    err.textContent = e.message;
    err.hidden = false;
    pass.select();
  } finally {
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
  if (name === 'terminals') setTimeout(fitActive, 0);
  if (name === 'keychain') loadKeys();
  if (name === 'known') loadKnown();
  if (name === 'logs') loadLogs();
}

// Dialogs: one at a time; closed without its buttons, a dialog never answers.
let closeOpenModal = null;

function modalOpen() { return $('#modalRoot').firstChild !== null; }

function modal(content) {
  const host = $('#modalRoot');
  host.replaceChildren();
  const box = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' }, content);
  const scrim = h('div', { class: 'scrim' }, box);
  const close = () => {
    if (scrim.parentNode === host) host.replaceChildren();
    if (closeOpenModal === close) closeOpenModal = null;
  };
  scrim.addEventListener('mousedown', e => { if (e.target === scrim) close(); });
  host.append(scrim);
  closeOpenModal = close;
  setTimeout(() => {
    const first = $('input, textarea, select', box);
    if (first && box.isConnected) first.focus();
  }, 20);
  return { root: box, close };
}

function showErr(root, message) {
  let line = $(':scope > .err', root);
  if (!line) {
    line = h('div', { class: 'err' });
    root.append(line);
  }
  line.textContent = message;
}

function confirmModal(title, hint) {
  return new Promise(resolve => {
    const answer = v => () => { close(); resolve(v); };
    const { close } = modal([
      h('h2', { text: title }),
      h('p', { class: 'hint', text: hint }),
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: answer(false) }),
        h('button', { type: 'button', class: 'btn danger solid', text: 'Delete', onclick: answer(true) })),
    ]);
  });
}

function passphraseModal() {
  return new Promise(resolve => {
    const input = h('input', { type: 'password', placeholder: 'at least 8 characters', autocomplete: 'new-password' });
    const remember = h('input', { type: 'checkbox', checked: true });
    const unlock = () => {
      if (input.value.length < 8) return showErr(root, 'At least 8 characters.');
      close();
      resolve({ passphrase: input.value, remember: remember.checked });
    };
    input.addEventListener('keydown', e => { if (e.key === 'Enter') unlock(); });
    const { root, close } = modal([
      h('h2', { text: 'Master passphrase' }),
      h('p', { class: 'hint', text: 'Every stored password is encrypted with it. There is no way to recover it, so keep it somewhere safe.' }),
      field('Passphrase', input),
      h('label', { class: 'check' }, remember, ' Remember it in the macOS Keychain'),
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { close(); resolve(undefined); } }),
        h('button', { type: 'button', class: 'btn primary', text: 'Unlock', onclick: unlock })),
    ]);
  });
}

function promptModal(title, hint, label) {
  return new Promise(resolve => {
    const input = h('input', { type: 'text', autocomplete: 'off', spellcheck: 'false' });
    const create = () => {
      close();
      resolve(input.value.trim() || undefined);
    };
    input.addEventListener('keydown', e => { if (e.key === 'Enter') create(); });
    const { close } = modal([
      h('h2', { text: title }),
      h('p', { class: 'hint', text: hint }),
      field(label, input),
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { close(); resolve(undefined); } }),
        h('button', { type: 'button', class: 'btn primary', text: 'Create', onclick: create })),
    ]);
  });
}

// Notices: one line at the bottom; a newer one replaces an older one.
let toastTimer = 0;

function toast(message, bad = false) {
  const el = $('#toast');
  el.textContent = message;
  el.classList.toggle('bad', !!bad);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), bad ? 5200 : 2400);
}

// Hosts view: the command bar, the host list and the selected host.
let selectedHost = null;
let filter = '';
let showMore = false;

const OS_COLOURS = [
  [/ubuntu/i, '#e95420'],
  [/debian/i, '#d70a53'],
  [/cent|rocky|alma|rhel|red\s?hat/i, '#ee0000'],
  [/alpine/i, '#0d597f'],
  [/arch/i, '#1793d1'],
  [/fedora/i, '#294172'],
  [/github/i, '#6e7681'],
  [/gitlab/i, '#fc6d26'],
  [/aws|amazon/i, '#ff9900'],
];
const HOST_PALETTE = ['#4a9eff', '#7c6cf0', '#3ecf8e', '#f0b357', '#e06c9f', '#2fb8c6'];

function hostColour(host) {
  const text = [host.label || '', host.address || '', host.id || '', (host.tags || []).join(' ')].join(' ');
  for (const [pattern, colour] of OS_COLOURS) if (pattern.test(text)) return colour;
  let n = 0;
  for (const ch of text) n = (Math.imul(n, 31) + ch.charCodeAt(0)) >>> 0;
  return HOST_PALETTE[n % 6];
}

function hostIcon(host, size) {
  const box = h('div', { class: 'ico' }, icon('server', size));
  box.style.background = hostColour(host);
  return box;
}

function matches(host) {
  if (filter === '') return true;
  const f = filter.toLowerCase();
  const fields = [host.label, host.id, host.address, host.user, host.group, (host.tags || []).join(' ')];
  return fields.some(v => String(v || '').toLowerCase().includes(f));
}

function renderHosts() {
  const list = $('#hostList');
  if (state.hosts.length === 0) {
    list.replaceChildren(emptyNote('No hosts yet', 'Add one with “New host”, or import what is already in ~/.ssh/config.'));
    selectedHost = null;
    renderDetail();
    return;
  }
  const shown = state.hosts.filter(matches);
  if (shown.length === 0) {
    list.replaceChildren(h('div', { class: 'empty', text: 'Nothing matches “' + filter + '”.' }));
    return;
  }
  if (!shown.some(x => x.id === selectedHost)) selectedHost = shown[0].id;
  list.replaceChildren(h('h2', { text: 'Hosts' }), h('div', { class: 'cards' }, shown.map(hostCard)));
  renderDetail();
}

// Cards are stamped from one prototype; their clicks are handled by the list.
let hostCardProto = null;

function hostCard(host) {
  if (!hostCardProto) {
    hostCardProto = h('div', { class: 'card' }, h('div', { class: 'ico' }, icon('server')),
      h('div', { class: 'txt' }, h('div', { class: 'name' }), h('div', { class: 'sub' }), h('div', { class: 'pills' })));
  }
  let sub = 'ssh';
  if (host.user) sub += ', ' + host.user;
  if (host.port && host.port !== 22) sub += ', :' + host.port;
  const pills = (host.tags || []).slice(0, 2).map(t => h('span', { class: 'pill tag', text: t }));
  if (host.problem) pills.push(h('span', { class: 'pill bad', text: 'error' }));
  else pills.push(h('span', { class: 'pill' + (host.auth === 'key' || host.auth === 'password' ? ' ' + host.auth : ''), text: host.auth }));
  const card = hostCardProto.cloneNode(true);
  card.dataset.host = host.id;
  if (host.id === selectedHost) card.classList.add('selected');
  const [ico, txt] = card.children;
  ico.style.background = hostColour(host);
  txt.children[0].textContent = host.label || host.address;
  txt.children[1].textContent = sub;
  txt.children[2].append(...pills);
  return card;
}

function onHostListClick(e) {
  const card = e.target.closest('.card[data-host]');
  if (!card) return;
  selectedHost = card.dataset.host;
  for (const c of $$('#hostList .card')) c.classList.toggle('selected', c === card);
  renderDetail();
}

function onHostListDoubleClick(e) {
  const card = e.target.closest('.card[data-host]');
  if (card) openTerminal(card.dataset.host);
}

// Host editor: every field of the selected host, each change saved at once
// as the whole form.
let editor = null;  // the editor's controls and the host they show
let savedTimer = 0;
const PASSWORD_MASK = '••••••••••••';

// A detail panel: head (title, line below it, extras), scrolling body, foot.
function panelHead(title, sub, ...extra) {
  return h('div', { class: 'head' }, h('div', { class: 'head-row' }, h('h2', { text: title }), extra),
    h('div', { class: 'sub' }, sub));
}
function groupTitle(text, optional) {
  return h('div', { class: 'group-title' }, text, optional ? h('span', { class: 'optional', text: 'optional' }) : null);
}
function noteLine(text) { return h('p', { class: 'note', text }); }

// A field with its icon before the control; extras (an eye button) follow.
function iconField(label, iconName, control, ...extra) {
  if (control.tagName !== 'SELECT' && !control.placeholder) control.placeholder = ' ';
  control.setAttribute('aria-label', label);
  return h('label', { class: 'field with-icon' }, icon(iconName), control, h('span', { class: 'label', text: label }), extra);
}

// The eye button of a secret field: hidden and shown text, icon to match.
function eyeButton(input) {
  const b = h('button', { type: 'button', class: 'eye', title: 'Show' });
  const paint = () => {
    const hidden = input.type === 'password';
    b.replaceChildren(icon(hidden ? 'eye' : 'eye-off'));
    b.title = hidden ? 'Show' : 'Hide';
  };
  b.addEventListener('click', e => {
    e.preventDefault();
    input.type = input.type === 'password' ? 'text' : 'password';
    paint();
  });
  paint();
  return b;
}

function textInput(value, extra) {
  return h('input', { type: 'text', value: value || '', autocomplete: 'off', spellcheck: 'false', ...extra });
}

// A list of references: "—", the choices, the host's own value when it is
// none of them (marked missing), then any closing entry.
function refSelect(value, choices, closing) {
  const opts = [['', '—'], ...choices];
  if (value && !choices.some(([v]) => v === value)) opts.push([value, value + ' (missing)']);
  if (closing) opts.push(closing);
  const sel = h('select', {}, opts.map(([v, text]) => h('option', { value: v, text })));
  sel.value = value || '';
  return sel;
}

function renderDetail() {
  const pane = $('#hostDetail');
  closeHostMenu();
  const host = state.hosts.find(x => x.id === selectedHost);
  if (!host) {
    editor = null;
    return pane.replaceChildren();
  }
  const shownKey = tilde(host.key_path);
  const ed = {
    host,
    shownKey,
    address: textInput(host.address, { placeholder: 'hostname or IP' }),
    label: textInput(host.label),
    group: refSelect(host.group, state.groups.map(g => [g.id, g.name || g.id]), ['__new', '＋ New group…']),
    tags: textInput((host.tags || []).join(', ')),
    port: h('input', { type: 'number', min: '1', max: '65535', value: String(host.port || 22) }),
    user: textInput(host.user),
    password: h('input', { type: host.password ? 'password' : 'text', value: host.password ? PASSWORD_MASK : '',
      autocomplete: 'new-password', spellcheck: 'false' }),
    key: textInput(shownKey),
    // Drawn only with "Show more"; saveHost sends the host's values otherwise.
    jump: showMore ? refSelect(host.jump, state.hosts.filter(x => x.id !== host.id).map(x => [x.id, x.label || x.address])) : null,
    startup: showMore ? refSelect(host.startup, state.snippets.map(s => [s.id, s.name])) : null,
  };
  editor = ed;
  for (const k of ['address', 'label', 'tags', 'port', 'user', 'key', 'jump', 'startup']) {
    if (ed[k]) ed[k].addEventListener('change', () => saveHost(host));
  }
  ed.group.addEventListener('change', () => {
    if (ed.group.value !== '__new') return saveHost(host);
    // The list shows the host's group while the name is asked for, so a
    // dialog closed without an answer leaves nothing to save.
    ed.group.value = host.group || '';
    newGroup(host);
  });
  ed.password.addEventListener('change', () => savePassword(host, ed.password.value));

  const menuBtn = h('button', { type: 'button', class: 'menu-btn', title: 'More', text: '⋯', onclick: () => hostMenu(host) });
  const keyLink = h('button', { type: 'button', class: 'link', text: 'SSH ID, Key, Certificate', onclick: () => {
    ed.key.focus();
    ed.key.select();
    toast('Type a path under ~/.ssh, or generate one in Keychain.');
  } });
  const more = h('button', { type: 'button', class: 'link more' + (showMore ? ' open' : ''), onclick: () => {
    showMore = !showMore;
    renderDetail();
  } }, 'Show ' + (showMore ? 'less' : 'more'), icon('chevron'));
  const addressIcon = hostIcon(host, 14);
  pane.replaceChildren(
    panelHead('Host Details', [h('span', { class: 'mono', text: host.id }), h('span', { class: 'saved', text: 'saved', hidden: true })], menuBtn),
    h('div', { class: 'body' },
      groupTitle('Address'),
      h('label', { class: 'field short address' }, addressIcon, ed.address),
      groupTitle('General'),
      iconField('Label', 'label', ed.label),
      iconField('Parent group', 'group', ed.group),
      iconField('Tags', 'tag', ed.tags),
      h('div', { class: 'port-line' }, 'SSH on', ed.port, 'port'),
      groupTitle('Credentials'),
      iconField('Username', 'user', ed.user),
      iconField('Password', 'lock', ed.password, eyeButton(ed.password)),
      iconField('SSH key file', 'key', ed.key),
      h('div', { class: 'links' }, keyLink, more),
      showMore ? [iconField('Jump host', 'jump', ed.jump), iconField('Startup snippet', 'play', ed.startup)] : null,
      host.problem ? h('div', { class: 'problem', text: host.problem }) : null),
    h('div', { class: 'foot' },
      h('button', { type: 'button', class: 'btn primary', text: 'Connect', onclick: () => openTerminal(host.id) })));
}

// The form as the editor shows it. The key file field shows its path through
// tilde; while it still shows that, the stored path goes back unchanged, since
// "~/…" names another file than "/Users/x/…" does.
function editorForm(ed) {
  const val = el => el.value.trim();
  const key = val(ed.key);
  const group = val(ed.group);
  return {
    address: val(ed.address),
    label: val(ed.label),
    user: val(ed.user),
    port: parseInt(val(ed.port), 10) || 22,
    key_path: key === ed.shownKey.trim() ? ed.host.key_path || '' : key,
    group: group === '__new' ? '' : group,
    tags: val(ed.tags),
    jump: ed.jump ? val(ed.jump) : ed.host.jump || '',
    startup: ed.startup ? val(ed.startup) : ed.host.startup || '',
  };
}

async function saveHost(host) {
  const ed = editor;
  if (!ed || ed.host.id !== host.id) return;
  const form = editorForm(ed);
  if (form.address === '') return toast('A host needs an address.', true);
  try {
    applyState(await api('PUT', '/api/hosts/' + encodeURIComponent(host.id), form));
    flagSaved();
  } catch (e) {
    toast(e.message, true);
  }
}

function flagSaved() {
  const mark = $('#hostDetail .saved');
  if (!mark) return;
  mark.hidden = false;
  clearTimeout(savedTimer);
  savedTimer = setTimeout(() => { mark.hidden = true; }, 1400);
}

async function newGroup(host) {
  const name = await promptModal('New group', 'Hosts in a group inherit its user, key and jump host.', 'Group name');
  if (name === undefined) return;
  try {
    applyState(await api('POST', '/api/groups', { name }));
  } catch (e) {
    toast(e.message, true);
    return renderDetail();
  }
  const group = state.groups.find(g => g.name === name);
  renderDetail();
  if (group && editor && editor.host.id === host.id) {
    editor.group.value = group.id;
    saveHost(editor.host);
  }
}

async function savePassword(host, value) {
  if (value.startsWith('•')) return;
  if (state.locked || !state.hosts.some(x => x.password)) {
    const answer = await passphraseModal();
    if (!answer) return renderDetail();
    try {
      await api('POST', '/api/unlock', { passphrase: answer.passphrase, remember: answer.remember });
    } catch (e) {
      return toast(e.message, true);
    }
  }
  try {
    applyState(await api('POST', '/api/hosts/' + encodeURIComponent(host.id) + '/password', { password: value }));
    flagSaved();
    toast(value === '' ? 'Password removed' : 'Password stored, encrypted');
  } catch (e) {
    toast(e.message, true);
  }
}

// Host menu: in the editor's top right corner until an item is chosen or the
// mouse is pressed outside it.
let closeMenu = null;

function closeHostMenu() {
  if (closeMenu) closeMenu();
}

function hostMenu(host) {
  closeHostMenu();
  const item = (text, action, cls) => h('button', { type: 'button', role: 'menuitem', class: 'item' + (cls ? ' ' + cls : ''), text,
    onclick: () => { close(); action(); } });
  const menu = h('div', { class: 'menu', role: 'menu' },
    item('Connect', () => openTerminal(host.id)),
    item('Connect with Mosh', () => connectMosh(host)),
    item('Duplicate', () => duplicateHost(host)),
    item('Copy ssh command', () => copySSH(host)),
    item('Delete host', () => deleteHost(host), 'danger'));
  const outside = e => { if (!menu.contains(e.target)) close(); };
  const close = () => {
    menu.remove();
    document.removeEventListener('mousedown', outside, true);
    if (closeMenu === close) closeMenu = null;
  };
  closeMenu = close;
  $('#hostDetail').append(menu);
  // Next turn: the press that opened the menu does not close it.
  setTimeout(() => { if (closeMenu === close) document.addEventListener('mousedown', outside, true); }, 0);
}

function connectMosh(host) {
  if (!mosh.available) return toast(mosh.hint || 'mosh is not installed.', true);
  openMosh(host);
}

async function duplicateHost(host) {
  try {
    applyState(await api('POST', '/api/hosts', {
      address: host.address, label: (host.label || host.address) + ' copy', user: host.user, port: host.port,
      key_path: host.key_path, group: host.group, tags: (host.tags || []).join(', '), jump: host.jump,
    }));
    toast('Duplicated');
  } catch (e) {
    toast(e.message, true);
  }
}

// One word of shell text: as it is when it holds only letters, digits and
// @._:- , else in single quotes.
function shellWord(text) {
  return /^[A-Za-z0-9@._:-]*$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'";
}

// "ssh user@address -p port". A destination that starts with "-" would be
// read by ssh as an option: it then follows "--", after the port.
function sshCommand(host) {
  const user = host.user || '';
  const address = host.address || '';
  const dest = (user ? shellWord(user) + '@' : '') + shellWord(address);
  const port = host.port && host.port !== 22 ? ' -p ' + host.port : '';
  if ((user || address).startsWith('-')) return 'ssh' + port + ' -- ' + dest;
  return 'ssh ' + dest + port;
}

function copySSH(host) {
  const text = sshCommand(host);
  writeClipboard(text).then(() => toast('Copied: ' + text), () => toast(text));
}

function writeClipboard(text) {
  try {
    return navigator.clipboard.writeText(text);
  } catch (e) {
    return Promise.reject(e);
  }
}

async function deleteHost(host) {
  if (!await confirmModal('Delete ' + (host.label || host.address) + '?',
    'The host is removed from your vault. Keys and known_hosts are untouched.')) return;
  try {
    applyState(await api('DELETE', '/api/hosts/' + encodeURIComponent(host.id)));
    toast('Deleted');
  } catch (e) {
    toast(e.message, true);
  }
}

async function importConfig() {
  try {
    const res = await api('POST', '/api/import') || {};
    applyState(res.state);
    toast(res.added ? 'Imported ' + res.added + ' host(s) from ~/.ssh/config' : 'Nothing new in ~/.ssh/config');
  } catch (e) {
    toast(e.message, true);
  }
}

function parseSSH(text) {
  const m = /^(?:ssh\s+)?(?:([^@\s]+)@)?([A-Za-z0-9._-]+)(?::([0-9]+))?$/.exec(String(text).trim());
  if (!m) return undefined;
  const [, user = '', address, digits] = m;
  if (!address.includes('.') && user === '') return undefined;
  const port = digits ? parseInt(digits, 10) : 0;
  return { user, address, port: port || 22 };
}

function onCommandInput() {
  filter = $('#cmd').value.trim();
  $('#cmdGo').classList.toggle('lit', parseSSH(filter) !== undefined || state.hosts.some(matches));
  renderHosts();
}

async function runCommand() {
  const shown = state.hosts.filter(matches);
  if (shown.length) {
    openTerminal((shown.find(x => x.id === selectedHost) || shown[0]).id);
    return;
  }
  const dest = parseSSH($('#cmd').value);
  if (!dest) return toast('Nothing matches. Type a host name, or ssh user@hostname.', true);
  try {
    const s = await api('POST', '/api/hosts', { address: dest.address, user: dest.user, port: dest.port });
    applyState(s);
    const added = (s && s.hosts || []).find(x => x.address === dest.address);
    $('#cmd').value = '';
    onCommandInput();
    if (added) openTerminal(added.id);
  } catch (e) {
    toast(e.message, true);
  }
}

// A dialog that adds a record: heading, hint, fields, "Cancel" and the
// action. The action posts the body; its answer is applied, the dialog
// closes and the notice shows; a refusal stays in the dialog's error line.
function addDialog({ title, hint, fields, action, route, body, done }) {
  const send = async () => {
    try {
      applyState(await api('POST', route, body()));
      close();
      toast(done);
    } catch (e) {
      showErr(root, e.message);
    }
  };
  const { root, close } = modal([
    h('h2', { text: title }),
    h('p', { class: 'hint', text: hint }),
    fields,
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => close() }),
      h('button', { type: 'button', class: 'btn primary', text: action, onclick: send })),
  ]);
}

// New host dialog (also meta+n).
function hostForm() {
  const address = h('input', { type: 'text', placeholder: '192.168.1.20 or db.example.com', autocomplete: 'off', spellcheck: 'false' });
  const label = h('input', { type: 'text', placeholder: 'prod-db', autocomplete: 'off' });
  const user = h('input', { type: 'text', placeholder: 'root', autocomplete: 'off', spellcheck: 'false' });
  const port = h('input', { type: 'number', placeholder: '22', min: '1', max: '65535' });
  addDialog({
    title: 'New host',
    hint: 'Only the address is required; the rest can be filled in afterwards.',
    fields: [field('Address', address), field('Label', label), h('div', { class: 'row2' }, field('User', user), field('Port', port))],
    action: 'Add host',
    route: '/api/hosts',
    body: () => ({ address: address.value.trim(), label: label.value.trim(), user: user.value.trim(), port: parseInt(port.value, 10) || 0 }),
    done: 'Host added',
  });
}

// Keychain view: the key pairs of ~/.ssh, one key's details, and the forms
// that generate or import a key.
let keys = [];
let keyTypes = [];
let selectedKey = null;
// The open form: {mode: 'generate', type, bits, name} or {mode: 'import', name}.
let generating = null;

async function loadKeys() {
  let res;
  try {
    res = await api('GET', '/api/keys') || {};
  } catch (e) {
    return toast(e.message, true);
  }
  keys = Array.isArray(res.keys) ? res.keys : [];
  keyTypes = Array.isArray(res.types) ? res.types : [];
  if (!keys.some(k => k.path === selectedKey)) selectedKey = keys.length ? keys[0].path : null;
  renderKeys();
}

function renderKeys() {
  const list = $('#keyList');
  if (keys.length === 0) {
    list.replaceChildren(emptyNote('No keys in ~/.ssh', 'Generate one with “New key”. It is written to ~/.ssh and never copied into the vault.'));
  } else {
    list.replaceChildren(h('h2', { text: 'Keys' }), h('div', { class: 'cards' }, keys.map(k => {
      let sub = k.type || '';
      if (k.bits) sub += ' · ' + k.bits;
      if (k.encrypted) sub += ' · passphrase';
      const used = (k.used_by || []).length;
      return listCard({ iconName: 'key', name: k.name, sub, pill: used ? counted(used, 'host') : '',
        selected: k.path === selectedKey && !generating,
        onclick: () => { selectedKey = k.path; generating = null; renderKeys(); } });
    })));
  }
  syncKeyToolbar();
  renderKeyDetail();
}

function syncKeyToolbar() {
  const form = generating || {};
  for (const b of $$('[data-gen]')) b.classList.toggle('lit', form.mode === 'generate' && form.type === b.dataset.gen);
  $('#importKeyBtn').classList.toggle('lit', form.mode === 'import');
}

function startGenerate(type) {
  generating = { mode: 'generate', type, bits: 0, name: '' };
  renderKeys();
}

function startImport() {
  generating = { mode: 'import', name: '' };
  renderKeys();
}

function renderKeyDetail() {
  const pane = $('#keyDetail');
  if (generating) return generating.mode === 'generate' ? renderGenerateForm(pane) : renderImportForm(pane);
  const k = keys.find(x => x.path === selectedKey);
  if (!k) return pane.replaceChildren();
  const row = (name, v) => h('div', { class: 'kv' }, h('span', { text: name }), h('span', { class: 'selectable', text: v || '—' }));
  const pub = h('code', { class: 'selectable mono', text: k.public || '—' });
  const used = k.used_by || [];
  pane.replaceChildren(
    panelHead(k.name, h('span', { class: 'mono', text: tilde(k.path), title: tilde(k.path) })),
    h('div', { class: 'body' },
      groupTitle('Key'),
      row('Type', k.type), row('Key size', k.bits ? String(k.bits) : ''), row('Passphrase', k.encrypted ? 'yes' : 'no'),
      row('Comment', k.comment), row('Created', k.created),
      groupTitle('Public key'),
      pub,
      h('button', { type: 'button', class: 'link', text: 'Copy to clipboard', onclick: () => copyPublicKey(k, pub) }),
      groupTitle('Used by'),
      used.length ? used.map(u => row('host', u)) : noteLine('No host points at this key yet. Put its path in a host\'s SSH key field.'),
      noteLine('Install it on a server with:'),
      h('code', { class: 'selectable mono', text: 'ssh-copy-id -i ' + tilde(k.path) + '.pub user@host' })),
    h('div', { class: 'foot' },
      h('button', { type: 'button', class: 'btn', text: 'Generate another', onclick: () => startGenerate('ed25519') }),
      h('button', { type: 'button', class: 'btn', text: 'Import', onclick: startImport })));
}

function copyPublicKey(k, box) {
  writeClipboard(k.public || '').then(() => toast('Public key copied'), () => {
    const range = document.createRange();
    range.selectNodeContents(box);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    toast('Selected — press ⌘C');
  });
}

// The name field of both forms; what is typed survives redraws.
function keyNameField(form) {
  const name = textInput(form.name);
  name.addEventListener('input', () => { form.name = name.value; });
  return [name, field('Name', name), noteLine('Becomes the file name: ~/.ssh/<name> and <name>.pub')];
}

function secretInput() {
  return h('input', { type: 'password', autocomplete: 'new-password', spellcheck: 'false' });
}

function renderGenerateForm(pane) {
  const form = generating;
  const type = keyTypes.find(t => t.id === form.type) || keyTypes[0] || { id: form.type, name: '', bits: [256], note: '' };
  form.type = type.id;
  const sizes = Array.isArray(type.bits) && type.bits.length ? type.bits : [256];
  if (!sizes.includes(form.bits)) form.bits = sizes[0];
  const [name, nameField, nameNote] = keyNameField(form);
  const algo = h('select', {}, keyTypes.map(t => h('option', { value: t.id, text: t.name })));
  algo.value = type.id;
  algo.addEventListener('change', () => {
    form.type = algo.value;
    form.bits = 0;
    renderKeys();
  });
  const size = h('select', {}, sizes.map(b => h('option', { value: String(b), text: String(b) })));
  size.value = String(form.bits);
  size.addEventListener('change', () => { form.bits = Number(size.value); });
  const pass = secretInput();
  const comment = textInput('');
  const go = h('button', { type: 'button', class: 'btn primary', text: 'Generate' });
  go.addEventListener('click', () => generateKey(form, { name, pass, comment, go }));
  pane.replaceChildren(
    panelHead('Generate key', 'written to ~/.ssh'),
    h('div', { class: 'body' },
      nameField, nameNote,
      groupTitle('Type'),
      field('Algorithm', algo),
      field('Key size', size),
      type.note ? noteLine(type.note) : null,
      secretField('Passphrase', pass),
      noteLine('Encrypts the private half at rest. Leave it empty for a key ssh can use unattended.'),
      field('Comment', comment),
      noteLine('Written into the public key so you can tell later where it came from.'),
      noteLine('Touch ID and FIDO2 keys live in the Secure Enclave or on a hardware token; this build cannot make those yet.')),
    h('div', { class: 'foot' }, go));
}

// A hidden-text field with its eye button.
function secretField(label, input) {
  const f = field(label, input, 'secret');
  f.append(eyeButton(input));
  return f;
}

async function generateKey(form, ui) {
  const body = { label: ui.name.value.trim(), type: form.type, bits: form.bits, comment: ui.comment.value.trim(), passphrase: ui.pass.value };
  if (body.label === '') return toast('Give the key a name.', true);
  if (await sendKeyForm(form, ui.go, 'Generating…', '/api/keys', body)) toast('Key created in ~/.ssh');
}

// Sends a form with its button disabled and reading busy. On success the
// form closes and the new key is selected among the keys loaded again; on
// failure the button is as it was.
async function sendKeyForm(form, button, busy, route, body) {
  const idle = button.textContent;
  button.disabled = true;
  button.textContent = busy;
  let res;
  try {
    res = await api('POST', route, body) || {};
  } catch (e) {
    toast(e.message, true);
    button.disabled = false;
    button.textContent = idle;
    return undefined;
  }
  if (generating === form) generating = null;
  if (res.path) selectedKey = res.path;
  await loadKeys();
  return res;
}

function renderImportForm(pane) {
  const form = generating;
  const [name, nameField, nameNote] = keyNameField(form);
  const priv = h('textarea', { placeholder: '-----BEGIN OPENSSH PRIVATE KEY-----', spellcheck: 'false', autocomplete: 'off' });
  const pass = secretInput();
  const pub = h('textarea', { placeholder: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI… you@laptop', spellcheck: 'false', autocomplete: 'off' });
  const from = textInput('');
  const go = h('button', { type: 'button', class: 'btn primary', text: 'Import' });
  go.addEventListener('click', () => importKey(form, { name, priv, pass, pub, from, go }));
  pane.replaceChildren(
    panelHead('Import key', 'filed in ~/.ssh'),
    h('div', { class: 'body' },
      nameField, nameNote,
      groupTitle('Private key'),
      h('div', { class: 'field bare' }, priv),
      secretField('Passphrase', pass),
      noteLine('Only needed to check the key opens, and to work out its public half. It is not stored.'),
      groupTitle('Public key', true),
      h('div', { class: 'field bare' }, pub),
      noteLine('Left empty, it is derived from the private key.'),
      groupTitle('Or read a file on this Mac'),
      field('Path', from),
      noteLine('For example ~/Downloads/id_ed25519. Used only when the box above is empty.')),
    h('div', { class: 'foot two' },
      h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { generating = null; renderKeys(); } }),
      go));
}

async function importKey(form, ui) {
  const body = { label: ui.name.value.trim(), private: ui.priv.value, public: ui.pub.value.trim(), passphrase: ui.pass.value,
    from: ui.from.value.trim() };
  if (body.private.trim() === '' && body.from === '') return toast('Paste a private key, or give a file to read it from.', true);
  const res = await sendKeyForm(form, ui.go, 'Importing…', '/api/keys/import', body);
  if (res) toast(res.encrypted && !res.public ? 'Imported — still encrypted, so no public key was written' : 'Key imported into ~/.ssh');
}

// Known hosts view: the entries of ~/.ssh/known_hosts.
// A removal takes every line whose first field is the row's host: a marker
// row ("@revoked", "@cert-authority") would take every line of that marker,
// and a hashed row names nothing; neither is offered "Forget".
function forgettable(host) {
  return host !== '(hashed)' && !String(host).startsWith('@');
}

async function loadKnown() {
  $('#knownPath').textContent = '~/.ssh/known_hosts';
  let rows;
  try {
    rows = await api('GET', '/api/known-hosts') || [];
  } catch (e) {
    return toast(e.message, true);
  }
  const list = $('#knownList');
  if (rows.length === 0) {
    return list.replaceChildren(emptyNote('No known hosts', 'An entry appears the first time you accept a host\'s key.'));
  }
  list.replaceChildren(h('div', { class: 'table known' },
    h('div', { class: 'tr th' }, h('span', { text: 'Host' }), h('span', { text: 'Type' }), h('span', { text: 'Fingerprint' }), h('span')),
    rows.map(r => h('div', { class: 'tr' },
      h('span', { class: 'cell mono', text: r.host, title: r.host }),
      h('span', { class: 'cell mono', text: r.type }),
      h('span', { class: 'cell mono selectable', text: r.fingerprint }),
      forgettable(r.host) ? h('button', { type: 'button', class: 'btn danger', text: 'Forget', onclick: () => forgetKnown(r.host) }) : h('span')))));
}

async function forgetKnown(host) {
  if (!await confirmModal('Forget ' + host + '?', 'You will be asked to verify its key again on the next connection.')) return;
  try {
    await api('DELETE', '/api/known-hosts?host=' + encodeURIComponent(host));
    await loadKnown();
    toast('Forgotten');
  } catch (e) {
    toast(e.message, true);
  }
}

// Terminal tabs: one emulator and one socket per tab.
const terms = new Map();
let activeTabId = null;
let lastTabId = null;  // the tab activated last, kept while other views are shown
let tabHintShown = false;
const utf8 = new TextEncoder();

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

function activeTerm() {
  return activeTabId ? terms.get(activeTabId) : undefined;
}

// Opens a tab of any kind; sized tabs send the terminal's rows and columns.
function openTab({ letter, label, colour, path, params, sized, hostId, kind }) {
  const id = newTabId(letter);
  const { term, fit, el } = newPane(id);
  const entry = { term, fit, el, hostId, kind, ws: null, buf: '', card: null, log: [], connecting: false };
  entry.send = text => {
    if (entry.ws && entry.ws.readyState === 1) entry.ws.send(utf8.encode(text));
  };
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
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  entry.ws = ws;
  ws.addEventListener('open', () => markTab(id, true));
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
    else entry.term.write('\r\n\x1b[38;5;243m— disconnected —\x1b[0m\r\n');
  });
  ws.addEventListener('error', () => markTab(id, false));
  entry.term.onData(data => {
    captureCommand(entry, data);
    entry.send(data);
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

function setStep(entry, content) {
  entry.card.step.replaceChildren(content);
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
      setStep(entry, text(ev.title) + (ev.detail ? ' · ' + ev.detail : ''));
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

// Tab strip: switching and closing tabs.
function tabButton(id) {
  return $$('#tabs .tab').find(b => b.dataset.tab === id);
}

function addTab(id, label, colour) {
  const close = h('span', { class: 'x', title: 'Close', text: '×' });
  const ico = icon('server', 14);
  ico.style.color = colour;
  const btn = h('button', { type: 'button', class: 'tab', role: 'tab', 'data-tab': id, title: label },
    close, ico, h('span', { class: 'label', text: label }));
  btn.addEventListener('click', e => {
    if (e.target.closest('.x') === close) closeTab(id);
    else setActiveTab(id);
  });
  $('#tabs').append(btn);
  btn.scrollIntoView({ block: 'nearest', inline: 'nearest' });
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
  if (!tabHintShown) {
    tabHintShown = true;
    toast('⌘I for snippets, themes and session info · ⌘K for the host list');
  }
  $('#panelBtn').classList.toggle('lit', sideOpen);
  setTimeout(() => {
    const e = activeTerm();
    if (!e) return;
    fitTerm(e);
    e.term.focus();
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
    setActiveTab(null);
    showView('hosts');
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

// Terminal side panel: snippets, themes, history and session info.
let sideOpen = false;
let sideTab = 'themes';

function toggleSide() {
  sideOpen = !sideOpen;
  $('#termSide').hidden = !sideOpen;
  $('#panelBtn').classList.toggle('lit', sideOpen);
  if (sideOpen) renderSide();
  setTimeout(fitActive, 0);
}

function closeSide() {
  sideOpen = false;
  $('#termSide').hidden = true;
  $('#panelBtn').classList.remove('lit');
  setTimeout(fitActive, 0);
}

function renderSide() {
  for (const b of $$('#termSide [data-side]')) b.classList.toggle('active', b.dataset.side === sideTab);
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
    put(body, h('h3', { text: 'Session' }), host
      ? [row('Host', host.label || host.address), row('Address', host.address + ':' + host.port), row('User', host.user), row('Auth', host.auth)]
      : h('p', { class: 'note', text: 'Local shell.' }));
  }
}

async function clearHistory() {
  if (!await confirmModal('Clear command history?', 'Every recorded command is removed from history.json.')) return;
  try {
    await api('DELETE', '/api/history');
  } catch (e) {
    toast(e.message, true);
  }
  renderSide();
}

async function loadHistory() {
  const list = () => $('#historyList');
  let rows;
  try {
    rows = await api('GET', '/api/history') || [];
  } catch (e) {
    if (list()) list().replaceChildren(h('p', { class: 'err', text: e.message }));
    return;
  }
  const box = list();
  if (!box) return;
  if (rows.length === 0) return box.replaceChildren(h('p', { class: 'note', text: 'Nothing yet. What you type in a session is recorded here.' }));
  put(box, rows.slice(0, 120).map(r => h('div', { class: 'side-row' },
    h('div', { class: 'one', text: r.command }),
    h('div', { class: 'meta', text: (r.host || '—') + ' · ' + timeAgo(r.at) }),
    h('div', { class: 'acts' },
      h('button', { type: 'button', class: 'btn', text: 'Send to this session', onclick: () => sendHistory(r.command) }),
      h('button', { type: 'button', class: 'btn', text: 'Save as snippet', onclick: () => saveHistory(r.command) })))));
}

function sendHistory(command) {
  const entry = activeTerm();
  if (!entry) return toast('Open a session first.', true);
  entry.send(command + '\n');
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
  captureCommand(entry, snippet.command + '\r');
  entry.send(snippet.command + '\n');
  showView('terminals');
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

// Themes: the terminal colours, chosen in the side panel and kept in the vault.
const THEMES = {
  kestrine: { name: 'quillot Dark', bg: '#0d1219', fg: '#d5dae3', dim: '#6f7889', accent: '#4a9eff', green: '#3ecf8e', yellow: '#f0b357', red: '#f0656f', cyan: '#2fb8c6', magenta: '#b98cf0' },
  dracula: { name: 'Dracula', bg: '#282a36', fg: '#f8f8f2', dim: '#6272a4', accent: '#bd93f9', green: '#50fa7b', yellow: '#f1fa8c', red: '#ff5555', cyan: '#8be9fd', magenta: '#ff79c6' },
  tokyo: { name: 'Tokyo Night', bg: '#1a1b26', fg: '#c0caf5', dim: '#565f89', accent: '#7aa2f7', green: '#9ece6a', yellow: '#e0af68', red: '#f7768e', cyan: '#7dcfff', magenta: '#bb9af7' },
  onedark: { name: 'One Dark', bg: '#282c34', fg: '#abb2bf', dim: '#5c6370', accent: '#61afef', green: '#98c379', yellow: '#e5c07b', red: '#e06c75', cyan: '#56b6c2', magenta: '#c678dd' },
  gruvbox: { name: 'Gruvbox Dark', bg: '#282828', fg: '#ebdbb2', dim: '#928374', accent: '#83a598', green: '#b8bb26', yellow: '#fabd2f', red: '#fb4934', cyan: '#8ec07c', magenta: '#d3869b' },
  nord: { name: 'Nord', bg: '#2e3440', fg: '#d8dee9', dim: '#4c566a', accent: '#81a1c1', green: '#a3be8c', yellow: '#ebcb8b', red: '#bf616a', cyan: '#88c0d0', magenta: '#b48ead' },
  mocha: { name: 'Catppuccin Mocha', bg: '#1e1e2e', fg: '#cdd6f4', dim: '#6c7086', accent: '#89b4fa', green: '#a6e3a1', yellow: '#f9e2af', red: '#f38ba8', cyan: '#94e2d5', magenta: '#cba6f7' },
  everfor: { name: 'Everforest', bg: '#2d353b', fg: '#d3c6aa', dim: '#859289', accent: '#7fbbb3', green: '#a7c080', yellow: '#dbbc7f', red: '#e67e80', cyan: '#83c092', magenta: '#d699b6' },
  owl: { name: 'Night Owl', bg: '#011627', fg: '#d6deeb', dim: '#5f7e97', accent: '#82aaff', green: '#22da6e', yellow: '#ecc48d', red: '#ef5350', cyan: '#7fdbca', magenta: '#c792ea' },
  ayu: { name: 'Ayu Dark', bg: '#0b0e14', fg: '#bfbdb6', dim: '#565b66', accent: '#59c2ff', green: '#aad94c', yellow: '#ffb454', red: '#f07178', cyan: '#95e6cb', magenta: '#d2a6ff' },
  rose: { name: 'Rosé Pine', bg: '#191724', fg: '#e0def4', dim: '#6e6a86', accent: '#9ccfd8', green: '#31748f', yellow: '#f6c177', red: '#eb6f92', cyan: '#9ccfd8', magenta: '#c4a7e7' },
  monokai: { name: 'Monokai', bg: '#272822', fg: '#f8f8f2', dim: '#75715e', accent: '#66d9ef', green: '#a6e22e', yellow: '#e6db74', red: '#f92672', cyan: '#66d9ef', magenta: '#ae81ff' },
  soldark: { name: 'Solarized Dark', bg: '#002b36', fg: '#93a1a1', dim: '#586e75', accent: '#268bd2', green: '#859900', yellow: '#b58900', red: '#dc322f', cyan: '#2aa198', magenta: '#d33682' },
  mono: { name: 'Mono', bg: '#101010', fg: '#d0d0d0', dim: '#707070', accent: '#ffffff', green: '#b8b8b8', yellow: '#d8d8d8', red: '#e8e8e8', cyan: '#c8c8c8', magenta: '#a8a8a8' },
  sollight: { name: 'Solarized Light', bg: '#fdf6e3', fg: '#586e75', dim: '#93a1a1', accent: '#268bd2', green: '#859900', yellow: '#b58900', red: '#dc322f', cyan: '#2aa198', magenta: '#d33682', light: true },
  latte: { name: 'Catppuccin Latte', bg: '#eff1f5', fg: '#4c4f69', dim: '#9ca0b0', accent: '#1e66f5', green: '#40a02b', yellow: '#df8e1d', red: '#d20f39', cyan: '#179299', magenta: '#8839ef', light: true },
  ghlight: { name: 'GitHub Light', bg: '#ffffff', fg: '#24292f', dim: '#8c959f', accent: '#0969da', green: '#1a7f37', yellow: '#9a6700', red: '#cf222e', cyan: '#1b7c83', magenta: '#8250df', light: true },
};
let currentTheme = 'kestrine';

function themeOf(key) {
  return Object.hasOwn(THEMES, key) ? THEMES[key] : THEMES.kestrine;
}

function xtermTheme(key) {
  const t = themeOf(key);
  return {
    background: t.bg,
    foreground: t.fg,
    cursor: t.accent,
    cursorAccent: t.bg,
    selectionBackground: t.light ? 'rgba(60,110,200,.22)' : 'rgba(120,160,220,.3)',
    black: t.light ? t.fg : t.bg,
    red: t.red,
    green: t.green,
    yellow: t.yellow,
    blue: t.accent,
    magenta: t.magenta,
    cyan: t.cyan,
    white: t.fg,
    brightBlack: t.dim,
    brightRed: t.red,
    brightGreen: t.green,
    brightYellow: t.yellow,
    brightBlue: t.accent,
    brightMagenta: t.magenta,
    brightCyan: t.cyan,
    brightWhite: '#ffffff',
  };
}

function paintPanes(key) {
  const t = themeOf(key);
  $('.view[data-view="terminals"]').style.background = t.bg;
  for (const pane of $$('#termHost .term-pane')) {
    pane.style.background = t.bg;
    pane.style.setProperty('--ghost', t.dim);
  }
}

function setTheme(key) {
  currentTheme = key;
  const colours = xtermTheme(key);
  for (const e of terms.values()) e.term.options.theme = colours;
  paintPanes(key);
  renderSide();
  api('POST', '/api/theme', { theme: key }).then(applyState, () => {});
}

// Port forwarding view: the tunnels with their live counters.
function renderTunnels() {
  const list = $('#tunnelList');
  if (state.tunnels.length === 0) {
    return list.replaceChildren(emptyNote('No port forwards', 'Bring a database or a web port from any host to this machine.'));
  }
  list.replaceChildren(h('div', { class: 'table tunnels' },
    h('div', { class: 'tr th' }, h('span'), h('span', { text: 'Name' }), h('span', { text: 'Forward' }), h('span', { text: 'Via' }),
      h('span', { text: 'Connections' }), h('span')),
    state.tunnels.map(t => h('div', { class: 'tr', 'data-tunnel': t.id },
      h('span', { class: 'dot' + (t.running ? ' on' : '') }),
      h('span', { class: 'cell', text: t.name || t.id }),
      h('span', { class: 'cell mono', text: t.describe }),
      h('span', { class: 'cell', text: t.host }),
      h('span', { class: 'cell counters', text: t.running ? t.active + ' active · ' + t.total + ' total' : '—' }),
      h('span', { class: 'cell acts' },
        h('button', { type: 'button', class: 'btn', text: t.running ? 'Stop' : 'Start', onclick: e => toggleTunnel(t, e.currentTarget) }),
        h('button', { type: 'button', class: 'btn danger', text: 'Delete', onclick: () => deleteTunnel(t) }))))));
}

async function toggleTunnel(t, btn) {
  btn.disabled = true;
  btn.textContent = '…';
  try {
    applyState(await api('POST', '/api/tunnels/' + encodeURIComponent(t.id) + '/toggle'));
  } catch (e) {
    toast(e.message, true);
    renderTunnels();
  }
}

async function deleteTunnel(t) {
  if (!await confirmModal('Delete this rule?', 'It stops if it is running.')) return;
  try {
    applyState(await api('DELETE', '/api/tunnels/' + encodeURIComponent(t.id)));
  } catch (e) {
    toast(e.message, true);
  }
}

// New port forward dialog; the server's answer decides what is valid.
function tunnelForm() {
  const name = textInput('', { placeholder: 'postgres' });
  const host = h('select', {}, state.hosts.map(x => h('option', { value: x.id, text: x.label || x.address })));
  const kind = h('select', {}, [['local', 'local'], ['dynamic', 'dynamic (SOCKS5)'], ['remote', 'remote']]
    .map(([value, text]) => h('option', { value, text })));
  const local = h('input', { type: 'number', placeholder: '5433', min: '1', max: '65535' });
  const destHost = textInput('', { placeholder: 'localhost' });
  const destPort = h('input', { type: 'number', placeholder: '5432', min: '1', max: '65535' });
  const dest = h('div', { class: 'row2' }, field('Destination host', destHost), field('Destination port', destPort));
  kind.addEventListener('change', () => { dest.hidden = kind.value === 'dynamic'; });
  addDialog({
    title: 'New port forward',
    hint: 'Local listens here and delivers through the host. Dynamic is a SOCKS5 proxy. Remote listens on the host.',
    fields: [field('Name', name), field('Through host', host), h('div', { class: 'row2' }, field('Kind', kind), field('Local port', local)), dest],
    action: 'Add',
    route: '/api/tunnels',
    body: () => {
      const dynamic = kind.value === 'dynamic';
      return {
        name: name.value.trim(),
        host: host.value,
        kind: kind.value,
        local_port: parseInt(local.value, 10) || 0,
        remote_host: dynamic ? '' : destHost.value.trim(),
        remote_port: dynamic ? 0 : parseInt(destPort.value, 10) || 0,
      };
    },
    done: 'Rule added',
  });
}

// Snippets view: the saved commands, the editor, and runs on many hosts.
let selectedSnippet = null;
let newSnippet = null;   // the snippet being written, not saved yet
let runResults = null;   // the last run: { id, results }

function oneLine(command) {
  const out = String(command || '').split('\n').map(l => l.trim()).filter(l => l !== '').join(' ⏎ ');
  return out.length > 70 ? out.slice(0, 69) + '…' : out;
}

function renderSnippets() {
  const list = $('#snippetList');
  if (state.snippets.length === 0 && !newSnippet) {
    list.replaceChildren(emptyNote('No snippets', 'Save the commands you type on every box, then send them into a session or run them across a fleet.'));
    $('#snippetDetail').replaceChildren();
    return;
  }
  if (!newSnippet && !state.snippets.some(s => s.id === selectedSnippet)) {
    selectedSnippet = state.snippets.length ? state.snippets[0].id : null;
  }
  list.replaceChildren(h('h2', { text: 'Snippets' }), h('div', { class: 'cards' }, state.snippets.map(sn => {
    const n = (sn.hosts || []).length;
    return listCard({ iconName: 'snippet', name: sn.name, sub: oneLine(sn.command), mono: true, pill: n ? counted(n, 'target') : '',
      selected: sn.id === selectedSnippet && !newSnippet, onclick: () => { selectedSnippet = sn.id; newSnippet = null; renderSnippets(); } });
  })));
  renderSnippetDetail();
}

function startSnippet() {
  newSnippet = { id: '', name: '', command: '', hosts: [] };
  runResults = null;
  renderSnippets();
}

function renderSnippetDetail() {
  const pane = $('#snippetDetail');
  const sn = newSnippet || state.snippets.find(s => s.id === selectedSnippet);
  if (!sn) return pane.replaceChildren();
  const name = textInput(sn.name);
  const command = h('textarea', { placeholder: 'df -h / | tail -1', spellcheck: 'false', autocomplete: 'off' });
  command.value = sn.command || '';
  const targets = state.hosts.map(x => {
    const box = h('input', { type: 'checkbox', value: x.id, checked: (sn.hosts || []).includes(x.id) });
    return h('label', { class: 'target' }, box, hostIcon(x, 14), h('span', { class: 'name', text: x.label || x.address }),
      h('span', { class: 'addr mono', text: x.address }));
  });
  const read = () => ({
    id: sn.id,
    name: name.value.trim(),
    command: command.value,
    hosts: $$('input[type=checkbox]:checked', pane).map(b => b.value),
  });
  const results = runResults && runResults.id === sn.id ? runResults.results : null;
  const runBtn = h('button', { type: 'button', class: 'btn primary run', text: 'Run', onclick: () => runSnippet(read()) });
  pane.replaceChildren(
    panelHead(newSnippet ? 'New snippet' : sn.name, h('span', { class: 'mono', text: newSnippet ? 'not saved yet' : sn.id })),
    h('div', { class: 'body' },
      field('Name', name),
      field('Command', command),
      groupTitle('Targets for execution', true),
      noteLine('Tick the hosts this snippet is for, then run it on all of them at once. Leave it empty to only send it into an open session.'),
      targets.length ? h('div', { class: 'targets' }, targets) : noteLine('No hosts yet.'),
      results ? [groupTitle('Last run'), results.map(runBlock)] : null),
    h('div', { class: 'foot two' },
      newSnippet
        ? h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { newSnippet = null; renderSnippets(); } })
        : h('button', { type: 'button', class: 'btn danger', text: 'Delete', onclick: () => deleteSnippet(sn) }),
      h('button', { type: 'button', class: 'btn', text: 'Send to session', onclick: () => sendToSession(command.value) }),
      h('button', { type: 'button', class: 'btn primary', text: 'Save', onclick: async () => {
        try {
          if (await saveSnippet(read())) {
            renderSnippets();
            toast('Snippet saved');
          }
        } catch (e) {
          toast(e.message, true);
        }
      } }),
      runBtn));
}

// Showing this view leaves no tab active: the command goes to the tab that
// was active last, while it is open.
function sendToSession(command) {
  if (!activeTabId && lastTabId && terms.has(lastTabId)) setActiveTab(lastTabId);
  sendSnippet({ command });
}

// Saves the editor's snippet: false when the page refused it, a failed call
// throws. The answer is applied, and a new snippet becomes the selected one.
async function saveSnippet(form) {
  if (form.name === '' || form.command.trim() === '') {
    toast('A snippet needs a name and a command.', true);
    return false;
  }
  const s = await api('POST', '/api/snippets', { id: form.id, name: form.name, command: form.command, hosts: form.hosts });
  newSnippet = null;
  if (form.id === '' && s && Array.isArray(s.snippets) && s.snippets.length) selectedSnippet = s.snippets[s.snippets.length - 1].id;
  applyState(s);
  return true;
}

async function deleteSnippet(sn) {
  if (!await confirmModal('Delete ' + sn.name + '?', 'Hosts that use it as a startup snippet stop running it.')) return;
  try {
    const s = await api('DELETE', '/api/snippets/' + encodeURIComponent(sn.id));
    runResults = null;
    applyState(s);
  } catch (e) {
    toast(e.message, true);
  }
}

function runBlock(r) {
  const lines = [];
  if (r.output) lines.push(h('div', { text: r.output }));
  if (r.error) lines.push(h('div', { class: 'err', text: r.error }));
  if (lines.length === 0) lines.push(h('div', { class: 'faint', text: '(no output)' }));
  return h('div', { class: 'run-result' + (r.error ? ' failed' : '') },
    h('b', { text: r.title }),
    h('div', { class: 'faint', text: (r.error ? 'failed' : 'ok') + ' · ' + ((Number(r.ms) || 0) / 1000).toFixed(1) + 's' }),
    h('div', { class: 'out mono' }, lines));
}

// Runs the editor's command on its ticked hosts; a named snippet is saved
// first, so that its targets and the run agree.
async function runSnippet(form) {
  if (form.hosts.length === 0) return toast('Tick at least one target host.', true);
  if (form.command.trim() === '') return toast('Nothing to run.', true);
  let id = form.id;
  if (form.name !== '') {
    try {
      if (!await saveSnippet(form)) return;
    } catch (e) {
      return toast(e.message, true);
    }
    id = selectedSnippet;
  } else if (newSnippet) {
    // Unnamed and unsaved: the editor keeps showing what was run.
    newSnippet = { ...form, id: '' };
  }
  const btn = $('#snippetDetail button.run');
  btn.disabled = true;
  btn.textContent = 'Running on ' + form.hosts.length + '…';
  let res;
  try {
    res = await api('POST', '/api/run', { command: form.command, hosts: form.hosts }) || {};
  } catch (e) {
    toast(e.message, true);
    btn.disabled = false;
    btn.textContent = 'Run';
    return;
  }
  const results = Array.isArray(res.results) ? res.results : [];
  runResults = { id: newSnippet ? '' : id, results };
  renderSnippets();
  const failed = results.filter(r => r.error).length;
  if (failed) toast((results.length - failed) + ' ok, ' + failed + ' failed', true);
  else toast('Ran on ' + counted(results.length, 'host'));
}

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
    return toast(e.message, true);
  }
  const list = $('#logList');
  if (rows.length === 0) {
    list.replaceChildren(emptyNote('No sessions yet', 'Every connection is recorded here, and kept across restarts.'));
  } else {
    list.replaceChildren(h('div', { class: 'table logs' },
      h('div', { class: 'tr th' }, h('span', { text: 'Date' }), h('span', { text: 'User' }), h('span', { text: 'Host' }),
        h('span', { class: 'right', text: 'Length' })),
      rows.map(logRow)));
  }
  checkChain(false);
}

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
  const live = row.tab && terms.has(row.tab);
  const redial = !live && row.host_id && state.hosts.some(x => x.id === row.host_id);
  const tr = h('div', { class: 'tr' + (live || redial ? ' go' : ''),
    title: live ? 'Go to this session' : redial ? 'Connect to ' + row.host + ' again' : undefined },
    h('div', { class: 'cell' }, h('div', { text: logDay(started) }), h('div', { class: 'l2', text: span })),
    h('div', { class: 'cell' }, h('div', { class: 'who' }, avatar, h('span', { text: user })), h('div', { class: 'l2', text: row.client || '' })),
    h('div', { class: 'cell' }, h('div', { class: 'who' }, hostIco, h('span', { text: row.host })),
      h('div', { class: 'l2', text: row.kind + (row.address ? ', ' + row.address : '') })),
    h('div', { class: 'cell right' }, h('div', { class: open ? 'live' : '', text: logLength(row) }),
      h('div', { class: 'l2', text: open && !row.ended ? 'open' : row.status })));
  if (live) tr.addEventListener('click', () => { showView('terminals'); setActiveTab(row.tab); });
  else if (redial) tr.addEventListener('click', () => openTerminal(row.host_id));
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

// Keyboard shortcuts; none acts while the lock gate is shown.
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
  if (e.key === 'Escape' && modalOpen()) {
    if (closeOpenModal) closeOpenModal();
    else $('#modalRoot').replaceChildren();
    e.preventDefault();
    e.stopPropagation();
    return;
  }
  // In a terminal, Control combinations belong to the shell.
  const inTerminal = e.target instanceof Element && e.target.closest('.term-pane') !== null;
  const meta = e.metaKey || (e.ctrlKey && !inTerminal);
  if (!meta || e.altKey || !Object.hasOwn(SHORTCUTS, e.key)) return;
  if (SHORTCUTS[e.key]()) {
    e.preventDefault();
    e.stopPropagation();
  }
}

// Start: wire the skeleton, then the first state document and the poll.
function wireSkeleton() {
  for (const el of $$('[data-icon]')) el.prepend(icon(el.dataset.icon));
  for (const nav of $$('#sidebar .nav')) {
    nav.addEventListener('click', () => { showView(nav.dataset.view); setActiveTab(null); });
  }
  const home = () => { showView('hosts'); setActiveTab(null); };
  $('#vaultChip').addEventListener('click', home);
  $('#newTabBtn').addEventListener('click', home);
  $('#localChip').addEventListener('click', openLocal);
  $('#panelBtn').addEventListener('click', () => {
    if (!activeTabId) return toast('Open a session first.');
    toggleSide();
  });
  $('#gateBtn').addEventListener('click', unlockVault);
  $('#gatePass').addEventListener('keydown', e => { if (e.key === 'Enter') unlockVault(); });

  $('#hostList').addEventListener('click', onHostListClick);
  $('#hostList').addEventListener('dblclick', onHostListDoubleClick);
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
}

// The 2-second poll: the tunnels' counters and the session log. A tick is
// skipped while the previous one still waits for the server.
let pollBusy = false;

async function pollTick() {
  if (pollBusy) return;
  const view = activeView();
  const job = view === 'tunnels' ? refresh : view === 'logs' ? loadLogs : null;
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
  api('GET', '/api/mosh').then(m => { if (m && typeof m === 'object') mosh = m; }, () => {});
  document.addEventListener('keydown', onKey, true);
  refresh();
  setInterval(pollTick, 2000);
}

start();
