'use strict';
// Host editor, the detail panel of the hosts view: every field of the
// selected host, each change saved at once as the whole form.
//
// A field that still shows what it was drawn with sends back the state
// document's own value for it, which the server keeps in its stored form:
// a save changes only what the user changed. A form that differs in nothing
// from the state document is not sent. One save is on its way at a time: a
// change made meanwhile is sent once the answer is drawn, against the state
// it brought. The answer draws the editor afresh; the control that has the
// focus keeps it and its caret, and what was changed meanwhile stays.
let editor = null;  // the editor's controls and the host they show
let savedTimer = 0;
let hostSaving = false;  // a host save is on its way
let saveAfter = null;  // the editor that changed while it was
const PASSWORD_MASK = '••••••••••••';

// The fields of the form: the control's key in the editor, the member it is
// sent as, the state document's value, and the value of typed text.
const FORM_FIELDS = [
  ['address', 'address', host => host.address, text => text],
  ['label', 'label', host => host.label, text => text],
  ['user', 'user', host => host.user, text => text],
  ['port', 'port', host => host.port, text => parseInt(text, 10) || 22],
  ['key', 'key_path', host => host.key_path, text => text],
  ['group', 'group', host => host.group, text => (text === '__new' ? '' : text)],
  ['tags', 'tags', host => (host.tags || []).join(', '), text => text],
  ['jump', 'jump', host => host.jump, text => text],
  ['startup', 'startup', host => host.startup, text => text],
];
// The fields typed into, saved also when left: text put back after a
// redraw is saved then, changed or not since.
const TYPED_FIELDS = ['address', 'label', 'tags', 'port', 'user', 'key'];

// The controls of the editor that keep the focus across a redraw: each
// carries its key in data-k.
function keyed(key, el) {
  el.dataset.k = key;
  return el;
}

function renderDetail() {
  const pane = $('#hostDetail');
  closeHostMenu();
  const host = state.hosts.find(x => x.id === selectedHost);
  if (!host) {
    editor = null;
    return pane.replaceChildren();
  }
  const kept = editor && editor.host.id === host.id ? keptOf(editor, pane) : null;
  const ed = {
    host,
    address: textInput(host.address, { placeholder: 'hostname or IP' }),
    label: textInput(host.label),
    group: refSelect(host.group, state.groups.map(g => [g.id, g.name || g.id]), ['__new', '＋ New group…']),
    tags: textInput((host.tags || []).join(', ')),
    port: h('input', { type: 'number', min: '1', max: '65535', value: String(host.port || 22) }),
    user: textInput(host.user),
    password: h('input', { type: host.password ? 'password' : 'text', value: host.password ? PASSWORD_MASK : '',
      autocomplete: 'new-password', spellcheck: 'false' }),
    // The key file field shows its path through tilde.
    key: textInput(tilde(host.key_path)),
    // Drawn only with "Show more"; saveHost sends the host's values otherwise.
    jump: showMore ? refSelect(host.jump, state.hosts.filter(x => x.id !== host.id).map(x => [x.id, x.label || x.address])) : null,
    startup: showMore ? refSelect(host.startup, state.snippets.map(s => [s.id, s.name])) : null,
  };
  // What each control was drawn with, and what each held when the form was
  // last sent; the password the field last handed on.
  ed.drawn = {};
  for (const [k] of FORM_FIELDS) if (ed[k]) ed.drawn[k] = ed[k].value;
  ed.sentText = { ...ed.drawn };
  ed.pwCommitted = ed.password.value;
  ed.base = JSON.stringify(editorForm(ed));
  ed.pane = pane;
  editor = ed;
  for (const [k] of FORM_FIELDS) {
    if (!ed[k] || k === 'group') continue;
    keyed(k, ed[k]).addEventListener('change', () => { if (editor === ed) saveHost(host); });
  }
  for (const k of TYPED_FIELDS) ed[k].addEventListener('blur', () => { if (editor === ed) saveHost(host); });
  keyed('group', ed.group).addEventListener('change', () => {
    if (editor !== ed) return;
    if (ed.group.value !== '__new') return saveHost(host);
    // The list shows the host's group while the name is asked for, so a
    // dialog closed without an answer leaves nothing to save.
    ed.group.value = host.group || '';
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
  if (kept) putBack(ed, kept);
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
      iconField('Password', 'lock', ed.password, keyed('eye', eyeButton(ed.password))),
      iconField('SSH key file', 'key', ed.key),
      h('div', { class: 'links' }, keyLink, more),
      showMore ? [iconField('Jump host', 'jump', ed.jump), iconField('Startup snippet', 'play', ed.startup)] : null,
      host.problem ? h('div', { class: 'problem', text: host.problem }) : null),
    h('div', { class: 'foot' },
      keyed('connect', h('button', { type: 'button', class: 'btn primary', text: 'Connect', onclick: () => openTerminal(host.id) }))));
  if (kept) refocus(pane, kept);
}

// What of an editor outlives a redraw of the same host: what was changed
// and not yet sent, the focused control with its selection, the scroll
// position.
function keptOf(ed, pane) {
  const kept = { texts: {}, focus: null, scroll: 0 };
  for (const [k] of FORM_FIELDS) if (ed[k] && ed[k].value !== ed.sentText[k]) kept.texts[k] = ed[k].value;
  if (ed.password.value !== ed.pwCommitted) kept.password = { value: ed.password.value, type: ed.password.type };
  const active = document.activeElement;
  if (active instanceof HTMLElement && pane.contains(active) && active.dataset.k) {
    kept.focus = { key: active.dataset.k };
    if (typeof active.selectionStart === 'number') {
      Object.assign(kept.focus, { start: active.selectionStart, end: active.selectionEnd, dir: active.selectionDirection });
    }
  }
  const body = $('.body', pane);
  if (body) kept.scroll = body.scrollTop;
  return kept;
}

// Puts what was kept into the new controls before they are shown.
function putBack(ed, kept) {
  for (const [k, text] of Object.entries(kept.texts)) if (ed[k]) ed[k].value = text;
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

// The form to send. A field that still shows what it was drawn with (blanks
// around it aside) sends the state document's value: the stored key path and
// not the one shortened through tilde, which names another file; port 0 of
// a host that does not resolve, not the 22 its field shows. The field named
// by skip counts as untouched.
function editorForm(ed, skip) {
  const form = {};
  for (const [k, member, stateValue, typedValue] of FORM_FIELDS) {
    const el = ed[k];
    const text = el && k !== skip ? el.value.trim() : '';
    form[member] = !el || k === skip || text === ed.drawn[k].trim() ? stateValue(ed.host) ?? '' : typedValue(text);
  }
  return form;
}

// Whether a control holds what the last form sent did not.
function unsent(ed) {
  return FORM_FIELDS.some(([k]) => ed[k] && ed[k].value !== ed.sentText[k]);
}

// Sends the form. A change while a save is on its way is sent after its
// answer; the field then being typed in is left out, to be sent when left.
async function saveHost(host, later = false) {
  const ed = editor;
  if (!ed || ed.host.id !== host.id) return;
  if (hostSaving) {
    if (unsent(ed)) saveAfter = ed;
    return;
  }
  const active = document.activeElement;
  const skip = later && active && ed.pane.contains(active) && TYPED_FIELDS.includes(active.dataset.k) ? active.dataset.k : '';
  return sendForm(ed, skip);
}

// Sends an editor's form for its host, the field skip left out, then what
// changed meanwhile: through the editor shown when it is still that host's,
// else through the editor that was left, whose fields hold the change.
async function sendForm(ed, skip) {
  const form = editorForm(ed, skip);
  const text = JSON.stringify(form);
  // Nothing changed, or what the server just refused.
  if (text === ed.base || text === ed.refused) return;
  if (form.address === '') return toast('A host needs an address.', true);
  for (const [k] of FORM_FIELDS) if (ed[k] && k !== skip) ed.sentText[k] = ed[k].value;
  hostSaving = true;
  let answer;
  try {
    answer = await api('PUT', '/api/hosts/' + encodeURIComponent(ed.host.id), form);
  } catch (e) {
    ed.refused = text;
    toast(e.message, true);
  } finally {
    hostSaving = false;
  }
  if (answer !== undefined) {
    applyState(answer);
    if (editor && editor.host.id === ed.host.id) flagSaved();
  }
  const next = saveAfter;
  saveAfter = null;
  if (!next) return;
  if (editor && editor.host.id === next.host.id) saveHost(editor.host, true);
  else sendForm(next, '');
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
  refocusHosts();
}
