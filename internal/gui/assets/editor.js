'use strict';
// Host editor, the detail panel of the hosts view: every field of the
// selected host, each change saved at once as the whole form.
let editor = null;  // the editor's controls and the host they show
let savedTimer = 0;
const PASSWORD_MASK = '••••••••••••';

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
