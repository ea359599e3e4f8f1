'use strict';
// Keychain and known hosts views: ~/.ssh's keys and known_hosts.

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
    return readFailed(e);
  }
  keys = Array.isArray(res.keys) ? res.keys : [];
  keyTypes = Array.isArray(res.types) ? res.types : [];
  if (!keys.some(k => k.path === selectedKey)) selectedKey = keys.length ? keys[0].path : null;
  renderKeys();
}

function renderKeys() {
  keepFocus($('#keyList'), drawKeyList);
  syncKeyToolbar();
  keepFocus($('#keyDetail'), renderKeyDetail);
}

function drawKeyList() {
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
        selected: k.path === selectedKey && !generating, pick: k.path,
        onclick: () => { selectedKey = k.path; generating = null; renderKeys(); } });
    })));
  }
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

// The pane's data-pick names what it shows: the open form's mode, else the
// key's path.
function renderKeyDetail() {
  const pane = $('#keyDetail');
  delete pane.dataset.pick;
  if (generating) {
    pane.dataset.pick = generating.mode;
    return generating.mode === 'generate' ? renderGenerateForm(pane) : renderImportForm(pane);
  }
  const k = keys.find(x => x.path === selectedKey);
  if (!k) return pane.replaceChildren();
  pane.dataset.pick = k.path;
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
      h('button', { type: 'button', class: 'btn', text: 'Generate another', onclick: () => openForm(() => startGenerate('ed25519')) }),
      h('button', { type: 'button', class: 'btn', text: 'Import', onclick: () => openForm(startImport) })));
}

// A form opened from the pane it takes the place of: its name field takes
// the focus.
function openForm(start) {
  start();
  $('#keyDetail input').focus();
}

function copyPublicKey(k, box) {
  writeClipboard(k.public || '').then(() => toast('Public key copied'), () => {
    const range = document.createRange();
    range.selectNodeContents(box);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    toast('Selected — press ' + editingKey('C'));
  });
}

// The name field of both forms; what is typed survives redraws.
function keyNameField(form) {
  const name = textInput(form.name);
  name.addEventListener('input', () => { form.name = name.value; });
  return [name, field('Name', name), noteLine('Becomes the file name: ~/.ssh/<name> and <name>.pub')];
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

async function generateKey(form, ui) {
  const body = { label: ui.name.value.trim(), type: form.type, bits: form.bits, comment: ui.comment.value.trim(), passphrase: ui.pass.value };
  if (body.label === '') return toast('Give the key a name.', true);
  if (await sendKeyForm(form, ui.go, 'Generating…', '/api/keys', body)) toast('Key created in ~/.ssh');
}

// Sends a form with its button disabled and reading busy. On success the
// form closes and the new key is selected among the keys loaded again (its
// card takes the focus the button had); on failure the button is as it was.
async function sendKeyForm(form, button, busy, route, body) {
  const release = holdButton(button, busy);
  let res;
  try {
    res = await api('POST', route, body) || {};
  } catch (e) {
    toast(e.message, true);
    release();
    return undefined;
  }
  if (generating === form) generating = null;
  if (res.path) selectedKey = res.path;
  await loadKeys();
  release();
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
    return readFailed(e);
  }
  const list = $('#knownList');
  if (rows.length === 0) {
    return list.replaceChildren(emptyNote('No known hosts', 'An entry appears the first time you accept a host\'s key.'));
  }
  list.replaceChildren(h('div', { class: 'table known' },
    h('div', { class: 'tr th' }, h('span', { text: 'Host' }), h('span', { text: 'Type' }), h('span', { text: 'Fingerprint' }), h('span')),
    rows.map(r => h('div', { class: 'tr' },
      h('span', { class: 'cell mono', text: r.host, title: r.host }),
      h('span', { class: 'cell mono', text: r.type, title: r.type }),
      h('span', { class: 'cell mono selectable whole', text: r.fingerprint, title: r.fingerprint }),
      forgettable(r.host) ? h('button', { type: 'button', class: 'btn danger', text: 'Forget', onclick: () => forgetKnown(r.host) }) : h('span')))));
}

function forgetKnown(host) {
  return confirmAction('Forget ' + host + '?', 'You will be asked to verify its key again on the next connection.', async () => {
    try {
      await api('DELETE', '/api/known-hosts?host=' + encodeURIComponent(host));
      await loadKnown();
      toast('Forgotten');
    } catch (e) {
      toast(e.message, true);
    }
  });
}
