'use strict';
// Dialogs (one at a time, in #modalRoot) and the parts that the views' forms
// and detail panels are built from.

// A labelled field: the label sits inside the box (app.css raises it).
function field(label, control, cls) {
  const raised = (control.tagName === 'INPUT' || control.tagName === 'TEXTAREA') && control.placeholder;
  if (!raised && control.tagName !== 'SELECT') control.placeholder = ' ';
  return h('label', { class: 'field' + (raised ? ' raised' : '') + (cls ? ' ' + cls : '') },
    control, h('span', { class: 'label', text: label }));
}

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

function secretInput() {
  return h('input', { type: 'password', autocomplete: 'new-password', spellcheck: 'false' });
}

// A hidden-text field with its eye button.
function secretField(label, input) {
  const f = field(label, input, 'secret');
  f.append(eyeButton(input));
  return f;
}

// Dialogs: one at a time; closed without its buttons, a dialog never answers.
// An open dialog holds the keyboard: what is behind the scrim is inert, Tab
// and Shift+Tab go round the dialog's own controls, and closing gives the
// focus back to what had it before the dialog opened.
let closeOpenModal = null;
let modalReturn = null;  // what had the focus before the dialogs shown since
// What took the focus last. A dialog opened as the focus leaves a field (its
// change on Tab or a click elsewhere) finds nothing focused: the field it
// was left from is where the focus was.
let lastFocused = null;
document.addEventListener('focusin', e => { lastFocused = e.target; }, true);

function modalOpen() { return $('#modalRoot').firstChild !== null; }

// Nothing behind the lock gate takes the focus, a click or a key; nor, while
// the gate is down, anything behind an open dialog.
function shutBehind() {
  const gate = gateShown();
  const dialog = modalOpen();
  for (const sel of ['#topbar', '#sidebar', '#main']) $(sel).inert = gate || dialog;
  $('#modalRoot').inert = gate;
}

// The controls of a dialog that Tab reaches, in order.
function tabStops(box) {
  return $$('input, select, textarea, button, a[href], [tabindex]', box)
    .filter(el => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0);
}

// Moves the focus to the next of the stops (back: the one before), going
// round from the last to the first.
function stepFocus(stops, back) {
  if (stops.length === 0) return;
  const at = stops.indexOf(document.activeElement);
  const next = back ? (at <= 0 ? stops.length - 1 : at - 1) : (at < 0 || at === stops.length - 1 ? 0 : at + 1);
  stops[next].focus();
}

// Where the focus goes in a new dialog: its first field, else its default
// button (a main action; in a question, the one that changes nothing).
function firstStop(box) {
  return $('input, textarea, select', box) || $('.actions .btn.primary', box) || $('.actions .btn', box) || tabStops(box)[0];
}

function modal(content) {
  const host = $('#modalRoot');
  // A dialog in place of another gives the focus back where the first found it.
  const focused = document.activeElement;
  const opener = modalOpen() ? modalReturn : focused && focused !== document.body ? focused : lastFocused;
  modalReturn = opener;
  host.replaceChildren();
  const box = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' }, content);
  const scrim = h('div', { class: 'scrim' }, box);
  const close = () => {
    if (scrim.parentNode !== host) return;
    host.replaceChildren();
    if (closeOpenModal === close) closeOpenModal = null;
    shutBehind();
    modalReturn = null;
    if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected) opener.focus();
  };
  scrim.addEventListener('mousedown', e => { if (e.target === scrim) close(); });
  box.addEventListener('keydown', e => {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    stepFocus(tabStops(box), e.shiftKey);
  });
  host.append(scrim);
  closeOpenModal = close;
  shutBehind();
  const focusFirst = () => {
    if (!box.isConnected || box.contains(document.activeElement)) return;
    const first = firstStop(box);
    if (first) first.focus();
  };
  focusFirst();
  // Once more on a later turn: a dialog opened while a key moves the focus
  // (Tab out of a changed field) takes it back from where that key put it.
  setTimeout(focusFirst, 20);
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

// A dialog that adds a record: heading, hint, fields, "Cancel" and the
// action. The action posts the body; its answer is applied, the dialog
// closes and the notice shows; a refusal stays in the dialog's error line.
// Enter in one of its fields does the action too; while one is on its way,
// the action does nothing more.
function addDialog({ title, hint, fields, action, route, body, done }) {
  let sending = false;
  const send = async () => {
    if (sending) return;
    sending = true;
    button.disabled = true;
    try {
      applyState(await api('POST', route, body()));
      close();
      toast(done);
    } catch (e) {
      showErr(root, e.message);
    } finally {
      sending = false;
      button.disabled = false;
    }
  };
  const button = h('button', { type: 'button', class: 'btn primary', text: action, onclick: send });
  const { root, close } = modal([
    h('h2', { text: title }),
    h('p', { class: 'hint', text: hint }),
    fields,
    h('div', { class: 'actions' },
      h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => close() }),
      button),
  ]);
  root.addEventListener('keydown', e => {
    if (e.key !== 'Enter' || e.isComposing || !(e.target instanceof HTMLInputElement)) return;
    e.preventDefault();
    send();
  });
}
