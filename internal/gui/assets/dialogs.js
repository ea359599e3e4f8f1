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

// Dialogs: one at a time; closed without its buttons, a dialog never answers,
// though the one who opened it may be told (modal's dismissed). An open
// dialog holds the keyboard: what is behind the scrim is inert, Tab and
// Shift+Tab go round the dialog's own controls, and closing gives the focus
// back to what had it before the dialog opened, or, when that was drawn
// away meanwhile, to its place in the view (refocusView).
let closeOpenModal = null;
let dismissOpenModal = null;  // what the open dialog's opener is told when it closes unanswered
let modalReturn = null;  // what had the focus before the dialogs shown since
let modalPlace = null;  // and its place in the view
// What took the focus last. A dialog opened as the focus leaves a field (its
// change on Tab or a click elsewhere) finds nothing focused: the field it
// was left from is where the focus was.
let lastFocused = null;
document.addEventListener('focusin', e => { lastFocused = e.target; }, true);

// What has the focus, or, when nothing has, what had it last.
function focusOrigin() {
  const focused = document.activeElement;
  return focused && focused !== document.body ? focused : lastFocused;
}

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

// The keyboard stays in the view when what has the focus is drawn away (a
// row deleted, a list or panel drawn anew): the focus goes to the same
// place in the view as drawn now. A place is the nearest element with an ID
// around the control (a list, a panel's body); the row it is in (a card, a
// table row, a side panel row), by its key and by its position; and its
// position among the row's tab stops, or the box's when it is in no row.
// A detail panel is one box, named by the key of what it shows (its
// data-pick): drawn again for the same record, the control at the same
// position takes the focus; for another, or for a panel without a key, the
// list beside it does.
const FOCUS_ROWS = '.tr:not(.th), .card, .side-row';

function rowKey(row) {
  return row.dataset.pick ?? row.dataset.host;
}

function placeOf(el) {
  if (!(el instanceof HTMLElement) || !el.isConnected) return null;
  const view = el.closest('.view');
  if (!view) return null;
  const place = { view: view.dataset.view, box: '', row: -1, key: undefined, stop: -1 };
  const pane = el.closest('.detail');
  if (pane) {
    if (pane.id && pane.dataset.pick !== undefined) Object.assign(place, { box: pane.id, key: pane.dataset.pick, stop: tabStops(pane).indexOf(el) });
    return place;
  }
  const box = el.parentElement.closest('[id]');
  if (!box || !view.contains(box)) return place;
  place.box = box.id;
  const row = el.closest(FOCUS_ROWS);
  if (row && box.contains(row)) {
    place.row = $$(FOCUS_ROWS, box).indexOf(row);
    place.key = rowKey(row);
    place.stop = row === el ? -1 : tabStops(row).indexOf(el);
  } else {
    place.stop = tabStops(box).indexOf(el);
  }
  return place;
}

// The control at a place as the view is drawn now: the same row when it is
// still there, else the row now at its position (the next one; the last
// when it was the last), else the nearest row after or before it that has
// a tab stop; in the row, the control at the same position, else the row's
// first. In a detail panel, the control at the same position while it shows
// the same record. Or none.
function placedAt(view, place) {
  const box = place.box ? document.getElementById(place.box) : null;
  if (!box || !view.contains(box)) return null;
  if (box.matches('.detail') && box.dataset.pick !== place.key) return null;
  if (place.row < 0) return tabStops(box)[place.stop] || null;
  const rows = $$(FOCUS_ROWS, box);
  const own = place.key === undefined ? -1 : rows.findIndex(r => rowKey(r) === place.key);
  const from = own >= 0 ? own : Math.min(place.row, rows.length - 1);
  for (const row of [...rows.slice(from), ...rows.slice(0, from).reverse()]) {
    const stops = tabStops(row);
    const self = row.tabIndex >= 0 && row.getClientRects().length > 0 ? row : null;
    const el = place.stop < 0 ? self || stops[0] : stops[place.stop] || stops[0] || self;
    if (el) return el;
  }
  return null;
}

// When nothing has the focus (what had it was drawn away) and no dialog or
// the lock gate holds the keyboard, the shown view takes it: the place given
// (placeOf) when it is of this view; else the view's selected card, else its
// first card; else its main control (VIEWS); else its sidebar entry.
function refocusView(place) {
  const active = document.activeElement;
  if (active && active !== document.body) return;
  if (modalOpen() || gateShown()) return;
  const view = $('.view.active');
  if (!view) return;
  const shown = el => (el && el.getClientRects().length > 0 ? el : null);
  const main = viewRow(view.dataset.view).main;
  const target = (place && place.view === view.dataset.view ? placedAt(view, place) : null) ||
    shown($('.list .card.selected', view)) || shown($('.list .card', view)) ||
    (main ? shown($(main, view)) : null) || shown($('#sidebar .nav.active'));
  if (target) target.focus();
}

// Draws a list or a panel again; the control in it that had the focus
// keeps it, at its place.
function keepFocus(box, draw) {
  const active = document.activeElement;
  const place = active instanceof HTMLElement && box.contains(active) ? placeOf(active) : null;
  draw();
  if (place) refocusView(place);
}

// Disables a button while its call is on its way, reading busy; disabled,
// it loses the focus it had. The function returned enables it again with
// its text, and gives the focus back to it, or, when it has been drawn away
// meanwhile, to its place in the view (refocusView).
function holdButton(button, busy) {
  const focused = document.activeElement === button;
  const place = focused ? placeOf(button) : null;
  const idle = button.textContent;
  button.disabled = true;
  button.textContent = busy;
  return () => {
    button.disabled = false;
    button.textContent = idle;
    const active = document.activeElement;
    if (!focused || (active && active !== document.body)) return;
    if (button.isConnected) button.focus();
    else refocusView(place);
  };
}

// A dialog of the given content. Closed without an answer (Escape, a press
// on the scrim, another dialog in its place), it calls dismissed, when
// given, after giving the focus back.
function modal(content, { dismissed } = {}) {
  const host = $('#modalRoot');
  // A dialog in place of another gives the focus back where the first found
  // it; the first is closed unanswered.
  const replaced = modalOpen() ? dismissOpenModal : null;
  const opener = modalOpen() ? modalReturn : focusOrigin();
  const place = modalOpen() ? modalPlace : placeOf(opener);
  modalReturn = opener;
  modalPlace = place;
  host.replaceChildren();
  const box = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' }, content);
  const scrim = h('div', { class: 'scrim' }, box);
  const close = () => {
    if (scrim.parentNode !== host) return;
    host.replaceChildren();
    if (closeOpenModal === dismiss) {
      closeOpenModal = null;
      dismissOpenModal = null;
    }
    shutBehind();
    modalReturn = null;
    modalPlace = null;
    if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected) opener.focus();
    refocusView(place);
  };
  const dismiss = () => {
    if (scrim.parentNode !== host) return;
    close();
    if (dismissed) dismissed();
  };
  // The press does not take the focus from what the dialog gives it back to.
  scrim.addEventListener('mousedown', e => {
    if (e.target !== scrim) return;
    e.preventDefault();
    dismiss();
  });
  box.addEventListener('keydown', e => {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    stepFocus(tabStops(box), e.shiftKey);
  });
  host.append(scrim);
  closeOpenModal = dismiss;
  dismissOpenModal = dismissed || null;
  shutBehind();
  if (replaced) replaced();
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

// A question whose yes runs an action that may draw away the control it was
// asked from (a delete, a clear): the focus then goes to that control's
// place in the view (refocusView): the row now in its place, the list
// beside its panel, the view's main control.
async function confirmAction(title, hint, action) {
  const place = placeOf(focusOrigin());
  if (!await confirmModal(title, hint)) return;
  await action();
  refocusView(place);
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

// The master passphrase; dismissed is called when the dialog closes
// unanswered (modal). When it is being chosen (choosing: no secrets file
// yet, so whatever is typed becomes the passphrase), it is typed twice, and
// two that differ are refused in the dialog. The box that remembers it is
// there only where the app can use a keychain.
function passphraseModal(dismissed, { choosing = false } = {}) {
  return new Promise(resolve => {
    const input = h('input', { type: 'password', placeholder: 'at least 8 characters', autocomplete: 'new-password' });
    const again = choosing ? h('input', { type: 'password', autocomplete: 'new-password' }) : null;
    const remember = state.keychain ? h('input', { type: 'checkbox', checked: true }) : null;
    const unlock = () => {
      if (input.value.length < 8) return showErr(root, 'At least 8 characters.');
      if (again && again.value !== input.value) {
        showErr(root, 'The two passphrases differ. Type the same one twice.');
        again.focus();
        again.select();
        return;
      }
      close();
      resolve({ passphrase: input.value, remember: remember ? remember.checked : false });
    };
    // Enter in the first of two fields goes on to the second.
    input.addEventListener('keydown', e => {
      if (e.key !== 'Enter') return;
      if (again && again.value === '') again.focus();
      else unlock();
    });
    if (again) again.addEventListener('keydown', e => { if (e.key === 'Enter') unlock(); });
    const { root, close } = modal([
      h('h2', { text: 'Master passphrase' }),
      h('p', { class: 'hint', text: 'Every stored password is encrypted with it. There is no way to recover it, so keep it somewhere safe.' }),
      field('Passphrase', input),
      again ? field('Passphrase again', again) : null,
      remember ? h('label', { class: 'check' }, remember, ' Remember it in the macOS Keychain') : null,
      h('div', { class: 'actions' },
        h('button', { type: 'button', class: 'btn', text: 'Cancel', onclick: () => { close(); resolve(undefined); } }),
        h('button', { type: 'button', class: 'btn primary', text: choosing ? 'Set passphrase' : 'Unlock', onclick: unlock })),
    ], { dismissed });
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
// action. The action posts the body; its answer is applied (then handed to
// applied, when given), the dialog closes and the notice shows; a refusal
// stays in the dialog's error line. Enter in one of its fields does the
// action too; while one is on its way, the action does nothing more.
function addDialog({ title, hint, fields, action, route, body, done, applied }) {
  let sending = false;
  const send = async () => {
    if (sending) return;
    sending = true;
    const release = holdButton(button, action);
    try {
      const answer = await api('POST', route, body());
      applyState(answer);
      if (applied) applied(answer);
      close();
      toast(done);
    } catch (e) {
      showErr(root, e.message);
    } finally {
      sending = false;
      release();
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
