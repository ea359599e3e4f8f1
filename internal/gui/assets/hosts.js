'use strict';
// Hosts view: the command bar, the host list and the selected host, the
// host menu and the New host dialog. The host editor is in editor.js.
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

// What another page (or another program) changed is read again when this
// page comes back into view or regains the focus; the editor keeps what is
// being typed.
let stateRereading = false;

async function rereadState() {
  if (stateRereading || document.visibilityState === 'hidden' || statesApplied === 0 || appLost) return;
  stateRereading = true;
  try {
    await refresh();
  } finally {
    stateRereading = false;
  }
}
window.addEventListener('focus', rereadState);
document.addEventListener('visibilitychange', rereadState);

// The filter, the cards, the copied command and the command bar take the
// settings the editor shows (settingsOf): a host whose group chain does not
// resolve is found and shown by what it stores itself.
function matches(host) {
  if (filter === '') return true;
  const f = filter.toLowerCase();
  const fields = [host.label, host.id, host.address, settingsOf(host).user, host.group, (host.tags || []).join(' ')];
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
  keepFocus(list, () => list.replaceChildren(h('h2', { text: 'Hosts' }), h('div', { class: 'cards' }, shown.map(hostCard))));
  renderDetail();
}

// Cards are stamped from one prototype; their clicks are handled by the list.
let hostCardProto = null;

function hostCard(host) {
  if (!hostCardProto) {
    hostCardProto = h('div', { class: 'card', tabindex: '0' }, h('div', { class: 'ico' }, icon('server')),
      h('div', { class: 'txt' }, h('div', { class: 'name' }), h('div', { class: 'sub' }), h('div', { class: 'pills' })));
  }
  const shown = settingsOf(host);
  let sub = 'ssh';
  if (shown.user) sub += ', ' + shown.user;
  if (shown.port && shown.port !== 22) sub += ', :' + shown.port;
  const pills = (host.tags || []).slice(0, 2).map(t => h('span', { class: 'pill tag', text: t }));
  if (hostUnsent(host.id)) pills.push(h('span', { class: 'pill bad', text: 'not saved' }));
  if (host.problem) pills.push(h('span', { class: 'pill bad', text: 'error' }));
  else pills.push(h('span', { class: 'pill' + (host.auth === 'key' || host.auth === 'password' ? ' ' + host.auth : ''), text: host.auth }));
  const card = hostCardProto.cloneNode(true);
  card.dataset.host = host.id;
  if (host.id === selectedHost) card.classList.add('selected');
  const [ico, txt] = card.children;
  ico.style.background = hostColour(host);
  // A name cut with an ellipsis shows whole on hover.
  txt.children[0].textContent = txt.children[0].title = host.label || host.address;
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

// Enter or Space on a card picks its host, as a click does.
function onHostListKey(e) {
  if (!isPickKey(e) || !(e.target instanceof Element) || !e.target.matches('.card[data-host]')) return;
  e.preventDefault();
  onHostListClick(e);
}

function onHostListDoubleClick(e) {
  const card = e.target.closest('.card[data-host]');
  if (card) openTerminal(card.dataset.host);
}

// Host menu: in the editor's top right corner until an item is chosen, the
// mouse is pressed outside it or Escape is pressed; the editor drawn again
// for the same host (an answer arriving) keeps it open, on the same item.
// It opens with the focus on its first item; the arrow keys and Tab move
// between its items, and Escape gives the focus back to the menu's button.
let closeMenu = null;
let menuShown = null;  // the open menu: { host: its host's ID, el }

function closeHostMenu() {
  if (closeMenu) closeMenu();
}

// The open menu's host and the position of its item that has the focus
// (-1: none has it); none when no menu is open.
function hostMenuOpen() {
  if (!menuShown) return null;
  return { host: menuShown.host, at: $$('.item', menuShown.el).indexOf(document.activeElement) };
}

function hostMenu(host, at = 0) {
  closeHostMenu();
  // A chosen item gives the focus back to the menu's button first: a dialog
  // it opens returns the focus there when it closes.
  const item = (text, action, cls) => h('button', { type: 'button', role: 'menuitem', class: 'item' + (cls ? ' ' + cls : ''), text,
    onclick: () => {
      close();
      const button = $('#hostDetail .menu-btn');
      if (button) button.focus();
      action();
    } });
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
    if (closeMenu === close) {
      closeMenu = null;
      menuShown = null;
    }
  };
  menu.addEventListener('keydown', e => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const items = $$('.item', menu);
    if (e.key === 'Escape') {
      close();
      const button = $('#hostDetail .menu-btn');
      if (button) button.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Tab') {
      stepFocus(items, e.key === 'ArrowUp' || (e.key === 'Tab' && e.shiftKey));
    } else if (e.key === 'Home' || e.key === 'End') {
      items[e.key === 'Home' ? 0 : items.length - 1].focus();
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  });
  closeMenu = close;
  menuShown = { host: host.id, el: menu };
  $('#hostDetail').append(menu);
  if (at >= 0) menu.children[Math.min(at, menu.children.length - 1)].focus();
  // Next turn: the press that opened the menu does not close it.
  setTimeout(() => { if (closeMenu === close) document.addEventListener('mousedown', outside, true); }, 0);
}

function connectMosh(host) {
  if (!mosh.available) return toast(mosh.hint || 'mosh is not installed.', true);
  openMosh(host);
}

// The copy takes the settings the editor shows: a host whose group chain
// does not resolve passes on its own.
async function duplicateHost(host) {
  const shown = settingsOf(host);
  try {
    applyState(await api('POST', '/api/hosts', {
      address: host.address, label: (host.label || host.address) + ' copy', user: shown.user, port: shown.port,
      key_path: shown.key_path, group: host.group, tags: (host.tags || []).join(', '), jump: shown.jump,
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
  const shown = settingsOf(host);
  const user = shown.user || '';
  const address = host.address || '';
  const dest = (user ? shellWord(user) + '@' : '') + shellWord(address);
  const port = shown.port && shown.port !== 22 ? ' -p ' + shown.port : '';
  if ((user || address).startsWith('-')) return 'ssh' + port + ' -- ' + dest;
  return 'ssh ' + dest + port;
}

function copySSH(host) {
  const text = sshCommand(host);
  writeClipboard(text).then(() => toast('Copied: ' + text), () => toast(text));
}

// The menu's button goes with the deleted host's editor: the host list
// takes the focus (confirmAction).
function deleteHost(host) {
  return confirmAction('Delete ' + (host.label || host.address) + '?',
    'The host is removed from your vault. Keys and known_hosts are untouched.', async () => {
      try {
        applyState(await api('DELETE', '/api/hosts/' + encodeURIComponent(host.id)));
        toast('Deleted');
      } catch (e) {
        toast(e.message, true);
      }
    });
}

async function importConfig() {
  try {
    const res = await api('POST', '/api/import') || {};
    applyState(res.state);
    // Aliases that no host ID can hold are named with the reason.
    const skipped = (res.skipped || []).map(s => ' Skipped “' + s.alias + '”: ' + s.reason).join('');
    const done = res.added ? 'Imported ' + res.added + ' host(s) from ~/.ssh/config' : 'Nothing new in ~/.ssh/config';
    toast(skipped ? done + '.' + skipped : done, skipped !== '');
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
  const done = id => {
    $('#cmd').value = '';
    onCommandInput();
    if (id) openTerminal(id);
  };
  // A host that already has this address, user and port is opened; one is
  // added only when none has.
  const same = state.hosts.find(x => x.address === dest.address && settingsOf(x).user === dest.user && settingsOf(x).port === dest.port);
  if (same) return done(same.id);
  const known = new Set(state.hosts.map(x => x.id));
  try {
    const s = await api('POST', '/api/hosts', { address: dest.address, user: dest.user, port: dest.port });
    applyState(s);
    const added = (s && s.hosts || []).find(x => !known.has(x.id) && x.address === dest.address);
    done(added && added.id);
  } catch (e) {
    toast(e.message, true);
  }
}

// New host dialog (also meta+n). The host added is selected, so that the
// rest can be filled in in its editor.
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
    // The app appends a new host to the end of the list.
    applied: s => {
      const added = s && Array.isArray(s.hosts) ? s.hosts[s.hosts.length - 1] : undefined;
      if (!added) return;
      selectedHost = added.id;
      renderHosts();
    },
  });
}
