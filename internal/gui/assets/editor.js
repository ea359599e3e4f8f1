'use strict';
// Host editor, the detail panel of the hosts view: every field of the
// selected host, each change saved at once.
//
// A save sends only the members the user changed, measured against what
// this page was shown of the host: a field that still shows what it was
// drawn with is not sent, so what another page changed meanwhile stays, and
// a setting the host inherits through its group stays inherited. A host
// whose group chain does not resolve is shown, and edited, with the
// settings it stores itself. Each host keeps its changes until the app has
// them: one save is on its way at a time, and what changed meanwhile, on
// any host, goes out after its answer. A change that did not reach the app
// stays, marked "not saved", and is sent again when a field is left or
// Enter is pressed. A change the app refuses stays in its field, marked as
// refused, and is not sent again until the field is changed; the host's
// other changes go out without it. A save names the host it is for: the
// changes of a host that is gone are dropped, and the page says so. An
// answer draws the editor afresh; the control that has the focus keeps it
// and its caret, and text being typed stays.
let editor = null;  // the editor's controls and the host they show
let savedTimer = 0;
const PASSWORD_MASK = '••••••••••••';

// The settings an editor shows of a host: the effective ones, or the host's
// own where its group chain does not resolve.
function settingsOf(host) {
  return host.own || host;
}

// The fields of the form: the control's key in the editor, the member it is
// sent as, the state document's value, and the value of typed text.
const FORM_FIELDS = [
  ['address', 'address', host => host.address, text => text],
  ['label', 'label', host => host.label, text => text],
  ['user', 'user', host => settingsOf(host).user, text => text],
  ['port', 'port', host => settingsOf(host).port, text => parseInt(text, 10) || 22],
  ['key', 'key_path', host => settingsOf(host).key_path, text => text],
  ['group', 'group', host => host.group, text => (text === '__new' ? '' : text)],
  ['tags', 'tags', host => (host.tags || []).join(', '), text => text],
  ['jump', 'jump', host => settingsOf(host).jump, text => text],
  ['startup', 'startup', host => host.startup, text => text],
];
// The fields typed into, saved also when left or on Enter.
const TYPED_FIELDS = ['address', 'label', 'tags', 'port', 'user', 'key'];

// Per host ID, what of it the app does not have yet: pending, the members
// changed and not yet sent, and texts, the fields' text for the changes
// not yet saved; flight, the members of the save on its way; unsent, the
// last save failed before the app kept it; refused, per member, the value
// the app refused and its sentence; justSaved, while an answer is drawn,
// the text it saved; title, the host's name as its editor showed it.
const hostSaves = new Map();
let hostSaving = false;  // a host save is on its way

function savesOf(id) {
  let rec = hostSaves.get(id);
  if (!rec) hostSaves.set(id, rec = { pending: {}, texts: {}, flight: null, unsent: false, refused: {}, justSaved: null, title: id });
  return rec;
}

// Forgets a host's record once the app has all of it.
function settled(id, rec) {
  const empty = o => Object.keys(o).length === 0;
  if (hostSaves.get(id) === rec && !rec.flight && empty(rec.pending) && empty(rec.texts) && empty(rec.refused)) hostSaves.delete(id);
}

// Whether a change of the host did not reach the app.
function hostUnsent(id) {
  const rec = hostSaves.get(id);
  return rec !== undefined && rec.unsent;
}

// The controls of the editor that keep the focus across a redraw: each
// carries its key in data-k.
function keyed(key, el) {
  el.dataset.k = key;
  return el;
}

function renderDetail() {
  const pane = $('#hostDetail');
  const menu = hostMenuOpen();
  closeHostMenu();
  const host = state.hosts.find(x => x.id === selectedHost);
  if (!host) {
    editor = null;
    return pane.replaceChildren();
  }
  const kept = editor && editor.host.id === host.id ? keptOf(editor, pane) : null;
  const shown = settingsOf(host);
  const ed = {
    host,
    address: textInput(host.address, { placeholder: 'hostname or IP' }),
    label: textInput(host.label),
    group: refSelect(host.group, state.groups.map(g => [g.id, g.name || g.id]), ['__new', '＋ New group…']),
    tags: textInput((host.tags || []).join(', ')),
    port: h('input', { type: 'number', min: '1', max: '65535', value: String(shown.port || 22) }),
    user: textInput(shown.user),
    password: h('input', { type: host.password ? 'password' : 'text', value: host.password ? PASSWORD_MASK : '',
      autocomplete: 'new-password', spellcheck: 'false' }),
    // The key file field shows its path through tilde.
    key: textInput(tilde(shown.key_path)),
    // Drawn only with "Show more"; not sent otherwise.
    jump: showMore ? refSelect(shown.jump, state.hosts.filter(x => x.id !== host.id).map(x => [x.id, x.label || x.address])) : null,
    startup: showMore ? refSelect(host.startup, state.snippets.map(s => [s.id, s.name])) : null,
  };
  // What each control was drawn with; the password the field last handed on.
  ed.drawn = {};
  for (const [k] of FORM_FIELDS) if (ed[k]) ed.drawn[k] = ed[k].value;
  ed.pwCommitted = ed.password.value;
  ed.pane = pane;
  editor = ed;
  for (const k of TYPED_FIELDS) {
    ed[k].addEventListener('blur', () => { if (editor === ed) saveHost(host); });
    ed[k].addEventListener('keydown', e => { if (e.key === 'Enter' && editor === ed) saveHost(host); });
  }
  for (const [k] of FORM_FIELDS) {
    if (!ed[k] || k === 'group') continue;
    keyed(k, ed[k]).addEventListener('change', () => { if (editor === ed) saveHost(host); });
  }
  keyed('group', ed.group).addEventListener('change', () => {
    if (editor !== ed) return;
    if (ed.group.value !== '__new') return saveHost(host);
    // The list shows what it showed while the name is asked for, so a
    // dialog closed without an answer leaves nothing to save.
    ed.group.value = ed.groupShown;
    newGroup(host);
  });
  const commitPassword = () => {
    if (editor !== ed || ed.password.value === ed.pwCommitted) return;
    ed.pwCommitted = ed.password.value;
    savePassword(host, ed.password.value);
  };
  keyed('password', ed.password).addEventListener('change', commitPassword);
  ed.password.addEventListener('blur', commitPassword);

  const menuBtn = keyed('menu', h('button', { type: 'button', class: 'menu-btn', title: 'More', text: '⋯', onclick: () => hostMenu(host) }));
  const keyLink = keyed('keylink', h('button', { type: 'button', class: 'link', text: 'SSH ID, Key, Certificate', onclick: () => {
    ed.key.focus();
    ed.key.select();
    toast('Type a path under ~/.ssh, or generate one in Keychain.');
  } }));
  const more = keyed('more', h('button', { type: 'button', class: 'link more' + (showMore ? ' open' : ''), onclick: () => {
    showMore = !showMore;
    renderDetail();
  } }, 'Show ' + (showMore ? 'less' : 'more'), icon('chevron')));
  const addressIcon = hostIcon(host, 14);
  // The changes the app does not have yet, then the text being typed.
  const rec = hostSaves.get(host.id);
  if (rec) for (const [k, text] of Object.entries(rec.texts)) showText(ed, k, text);
  if (kept) putBack(ed, kept, rec);
  markRefused(ed);
  ed.groupShown = ed.group.value;
  const unsent = hostUnsent(host.id)
    ? h('span', { class: 'pill bad unsaved', text: 'not saved', title: 'Not saved yet: it is sent again when you leave a field or press Enter.' })
    : null;
  pane.replaceChildren(
    panelHead('Host Details', [h('span', { class: 'mono', text: host.id }), h('span', { class: 'saved', text: 'saved', hidden: true }), unsent], menuBtn),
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
      iconField('Password', 'lock', ed.password, keyed('eye', eyeButton(ed.password))),
      iconField('SSH key file', 'key', ed.key),
      h('div', { class: 'links' }, keyLink, more),
      showMore ? [iconField('Jump host', 'jump', ed.jump), iconField('Startup snippet', 'play', ed.startup)] : null,
      host.problem ? h('div', { class: 'problem', text: host.problem }) : null),
    h('div', { class: 'foot' },
      keyed('connect', h('button', { type: 'button', class: 'btn primary', text: 'Connect', onclick: () => openTerminal(host.id) }))));
  if (kept) refocus(pane, kept);
  if (menu && menu.host === host.id) hostMenu(host, menu.at);
}

// Marks the fields whose value the app refused (and that still show it):
// outlined, with the app's sentence on hover.
function markRefused(ed) {
  const rec = hostSaves.get(ed.host.id);
  for (const [k, member] of FORM_FIELDS) {
    const el = ed[k];
    if (!el) continue;
    const refusal = rec && Object.hasOwn(rec.refused, member) ? rec.refused[member] : null;
    el.classList.toggle('refused', refusal !== null);
    if (refusal) {
      el.setAttribute('aria-invalid', 'true');
      el.title = 'Not saved: ' + refusal.message;
    } else {
      el.removeAttribute('aria-invalid');
      el.removeAttribute('title');
    }
  }
}

// Puts text into a control; a list that has no such entry keeps what it
// was drawn with.
function showText(ed, k, text) {
  const el = ed[k];
  if (!el) return;
  el.value = text;
  if (el.value !== text) el.value = ed.drawn[k];
}

// What of an editor outlives a redraw of the same host: the focused control
// with its selection and the text being typed in it, the password not yet
// handed on, the scroll position.
function keptOf(ed, pane) {
  const kept = { typing: null, focus: null, scroll: 0 };
  if (ed.password.value !== ed.pwCommitted) kept.password = { value: ed.password.value, type: ed.password.type };
  const active = document.activeElement;
  if (active instanceof HTMLElement && pane.contains(active) && active.dataset.k) {
    const k = active.dataset.k;
    kept.focus = { key: k };
    if (typeof active.selectionStart === 'number') {
      Object.assign(kept.focus, { start: active.selectionStart, end: active.selectionEnd, dir: active.selectionDirection });
    }
    if (TYPED_FIELDS.includes(k) && active.value !== ed.drawn[k]) kept.typing = { key: k, text: active.value };
  }
  const body = $('.body', pane);
  if (body) kept.scroll = body.scrollTop;
  return kept;
}

// Puts what was kept into the new controls before they are shown. Text
// that was just saved as typed gives way to what the app made of it.
function putBack(ed, kept, rec) {
  const typing = kept.typing;
  if (typing && !(rec && rec.justSaved && rec.justSaved[typing.key] === typing.text)) showText(ed, typing.key, typing.text);
  if (kept.password) {
    ed.password.type = kept.password.type;
    ed.password.value = kept.password.value;
  }
}

function refocus(pane, kept) {
  const body = $('.body', pane);
  if (body) body.scrollTop = kept.scroll;
  if (!kept.focus) return;
  const el = $(`[data-k="${kept.focus.key}"]`, pane);
  if (!el) return;
  el.focus({ preventScroll: true });
  if (kept.focus.start !== undefined && typeof el.selectionStart === 'number') {
    el.setSelectionRange(kept.focus.start, kept.focus.end, kept.focus.dir);
  }
}

// Takes the editor's changes into its host's pending save. A field whose
// text differs (blanks around it aside) from what it was drawn with holds
// the user's value; one that does not holds the state document's (the
// stored key path, not the one shortened through tilde), which a save on
// its way may need to be followed by. A field that still holds what the
// app refused is kept as it is and not sent; a user and a key path, which
// the app takes together, are sent again together once either changes.
function collect(ed) {
  const rec = savesOf(ed.host.id);
  rec.title = ed.host.label || ed.host.address;
  const fields = [];
  for (const [k, member, stateValue, typedValue] of FORM_FIELDS) {
    const el = ed[k];
    if (!el) continue;
    const text = el.value.trim();
    const before = stateValue(ed.host) ?? '';
    fields.push({ k, member, before, want: text === ed.drawn[k].trim() ? before : typedValue(text) });
  }
  const stillRefused = f => Object.hasOwn(rec.refused, f.member) && f.want !== f.before && f.want === rec.refused[f.member].value;
  const released = fields.filter(f => Object.hasOwn(rec.refused, f.member) && !stillRefused(f)).map(f => f.member);
  if (released.includes('user') || released.includes('key_path')) released.push('user', 'key_path');
  for (const member of released) delete rec.refused[member];
  for (const { k, member, before, want } of fields) {
    if (Object.hasOwn(rec.refused, member)) {
      rec.texts[k] = ed[k].value;
      delete rec.pending[member];
      continue;
    }
    const ahead = rec.flight && Object.hasOwn(rec.flight, member) ? rec.flight[member] : before;
    if (want !== before) rec.texts[k] = ed[k].value;
    else delete rec.texts[k];
    if (want !== ahead) rec.pending[member] = want;
    else delete rec.pending[member];
  }
}

// A field left, Enter, a list changed: the editor's changes are taken and
// every host's changes the app does not have yet are sent.
function saveHost(host) {
  const ed = editor;
  if (!ed || ed.host.id !== host.id) return;
  if (ed.address.value.trim() === '') return toast('A host needs an address.', true);
  collect(ed);
  markRefused(ed);
  settled(host.id, savesOf(host.id));
  sendSaves();
}

// Sends the hosts' pending changes, one save at a time, oldest host first.
// A save that did not reach the app ends the round: its change and those of
// the hosts after it wait, marked, for the next.
async function sendSaves() {
  if (hostSaving) return;
  hostSaving = true;
  try {
    for (;;) {
      const next = [...hostSaves].find(([, rec]) => Object.keys(rec.pending).length > 0);
      if (!next) break;
      if (!await sendSave(...next)) {
        for (const rec of hostSaves.values()) if (Object.keys(rec.pending).length > 0) rec.unsent = true;
        renderHosts();
        break;
      }
    }
  } finally {
    hostSaving = false;
  }
}

// Sends one host's pending members; false when they did not reach the app
// (the app gone, or failing to keep them), and are kept to be sent again.
// Members the app refuses together are sent again one by one (a user with
// its key path), so that only what it refuses is held back.
async function sendSave(id, rec) {
  const units = [rec.pending];
  rec.pending = {};
  while (units.length > 0) {
    const body = units.shift();
    rec.flight = body;
    let answer;
    try {
      answer = await api('PUT', '/api/hosts/' + encodeURIComponent(id), { ...body, host_id: id });
    } catch (e) {
      rec.flight = null;
      if (e instanceof AppLost || e.status >= 500) {
        rec.pending = Object.assign({}, body, ...units, rec.pending);
        if (!(e instanceof AppLost)) toast(e.message, true);
        return false;
      }
      if (e.status === 404) {
        if (hostSaves.get(id) === rec) hostSaves.delete(id);
        hostGone('The changes to “' + rec.title + '” were');
        return true;
      }
      if (rec.unsent) {
        rec.unsent = false;
        renderHosts();
      }
      const apart = oneByOne(body);
      if (apart.length > 1) {
        units.unshift(...apart);
        continue;
      }
      refusedMembers(id, rec, body, e.message);
      continue;
    }
    rec.flight = null;
    rec.unsent = false;
    // The redraw shows what the app made of the text saved.
    rec.justSaved = forgetTexts(rec, body);
    applyState(answer);
    rec.justSaved = null;
    const kept = keptAsItWas(id, body);
    if (kept) toast(kept, true);
    if (editor && editor.host.id === id && kept === '') flagSaved();
  }
  settled(id, rec);
  return true;
}

// The members of a body as the bodies they are sent in one by one: a user
// and a key path go together, as the app takes one with the other.
function oneByOne(body) {
  const login = {};
  const apart = [];
  for (const [member, value] of Object.entries(body)) {
    if (member === 'user' || member === 'key_path') login[member] = value;
    else apart.push({ [member]: value });
  }
  if (Object.keys(login).length > 0) apart.unshift(login);
  return apart;
}

// What the app refused stays in its fields, marked, and is said.
function refusedMembers(id, rec, body, message) {
  for (const [member, value] of Object.entries(body)) rec.refused[member] = { value, message };
  toast(message, true);
  if (editor && editor.host.id === id) markRefused(editor);
}

// A host that is gone (deleted here or on another page) takes what was
// saved for it with it: the page says what was not saved and shows the vault
// as it is.
function hostGone(what) {
  toast(what + ' not saved: the host is no longer in the vault.', true);
  refresh();
}

// Clearings the app does not carry out: it keeps a host's user and key file
// when both would be empty, and a jump host that comes from the host's
// group. The sentence that says what of the body was kept; empty when the
// app took all of it.
function keptAsItWas(id, body) {
  const host = state.hosts.find(x => x.id === id);
  if (!host) return '';
  const shown = settingsOf(host);
  const cleared = member => Object.hasOwn(body, member) && body[member] === '' && (shown[member] || '') !== '';
  const said = [];
  const login = ['user', 'key_path'].filter(cleared);
  if (login.length > 0) {
    said.push((login.length === 2 ? 'The username and key file were' : login[0] === 'user' ? 'The username was' : 'The key file was') +
      ' kept: a host\'s username and key file cannot both be cleared.');
  }
  if (cleared('jump')) said.push('The host takes its jump host from its group; “—” keeps that one.');
  return said.join(' ');
}

// Drops the text of sent members that were not changed again meanwhile;
// answers what it dropped.
function forgetTexts(rec, body) {
  const dropped = {};
  for (const [k, member] of FORM_FIELDS) {
    if (!Object.hasOwn(body, member) || Object.hasOwn(rec.pending, member) || !Object.hasOwn(rec.texts, k)) continue;
    dropped[k] = rec.texts[k];
    delete rec.texts[k];
  }
  return dropped;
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

// The master passphrase is asked first while the secrets are locked or
// none is stored yet; while no secrets file exists (and no sealed vault's
// passphrase decides it) it is being chosen, and is asked twice. Without an
// answer (Cancel, or the dialog closed otherwise) nothing is sent and the
// editor is drawn again: the field shows what it showed, and a password
// typed again is asked for again. A password that did not reach the app
// (the unlock failed, or the app could not be reached or failed to keep
// it) stays in its field and is sent again when the field is next left;
// one the app refused is not, unless it is changed.
async function savePassword(host, value) {
  if (value.startsWith('•')) return;
  if (state.locked || !state.hosts.some(x => x.password)) {
    const choosing = !state.secrets_file && !state.encrypted;
    const answer = await passphraseModal(() => renderDetail(), { choosing });
    if (!answer) return renderDetail();
    try {
      await api('POST', '/api/unlock', { passphrase: answer.passphrase, remember: answer.remember });
    } catch (e) {
      passwordUnsent(host);
      return toast(e.message, true);
    }
  }
  try {
    applyState(await api('POST', '/api/hosts/' + encodeURIComponent(host.id) + '/password', { password: value, host_id: host.id }));
    flagSaved();
    toast(value === '' ? 'Password removed' : 'Password stored, encrypted');
  } catch (e) {
    if (e instanceof AppLost || e.status >= 500) passwordUnsent(host);
    if (e.status === 404) {
      hostGone('The password for “' + (host.label || host.address) + '” was');
    } else {
      toast(e.message, true);
    }
  }
  // The field goes when the editor was drawn anew meanwhile.
  refocusView();
}

// The host's password field, when it is shown, no longer counts as handed
// on: leaving it sends it again.
function passwordUnsent(host) {
  if (editor && editor.host.id === host.id) editor.pwCommitted = null;
}
