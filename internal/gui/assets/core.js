'use strict';
// The page's core, the first of its own scripts: the page-wide variables,
// small utilities, the element builder and icons, the API client and the
// notices. Every page script is a classic script sharing one global scope.
// Server and user text only ever reaches the document as text (textContent,
// text nodes); no markup is built from data and no handler is written inline.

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

// The keys that hints name. The page's shortcuts: Command on a Mac; elsewhere
// Control with Shift, the form that acts in a terminal too, as in Linux
// terminals (app.js). A page's own editing keys (copy a selected text):
// Command on a Mac, Control elsewhere.
const ON_MAC = /^Mac/.test(navigator.platform || '');
function shortcut(letter) { return (ON_MAC ? '⌘' : 'Ctrl+Shift+') + letter; }
function editingKey(letter) { return (ON_MAC ? '⌘' : 'Ctrl+') + letter; }

// The user's home folder as the app has it, without a trailing "/"; empty
// until a state document has named it (app.js).
let homeDir = '';

// A path with the home folder shown as "~": the user's own, whatever the
// system, and any folder under /Users.
function tilde(path) {
  if (path === undefined || path === null) return '';
  const p = String(path);
  if (homeDir !== '' && (p === homeDir || p.startsWith(homeDir + '/'))) return '~' + p.slice(homeDir.length);
  return p.replace(/^\/Users\/[^/]*/, '~');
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

// Replaces an element's children; lists are spread, absent entries dropped.
function put(el, ...kids) {
  el.replaceChildren(...kids.flat(Infinity).filter(k => k !== undefined && k !== null && k !== false));
}

// Cards are picked with the keyboard too: each is a tab stop, and Enter or
// Space on it is a click.
function isPickKey(e) {
  return (e.key === 'Enter' || e.key === ' ') && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
}

// A card of a list: icon, name, one line below it, an optional pill; pick
// names it among the list's cards (keepFocus finds it again by it).
function listCard({ iconName, name, sub, mono, pill, selected, pick, onclick }) {
  const onkeydown = e => {
    if (!isPickKey(e) || e.target !== e.currentTarget) return;
    e.preventDefault();
    onclick();
  };
  return h('div', { class: 'card' + (selected ? ' selected' : ''), tabindex: '0', 'data-pick': pick, onclick, onkeydown },
    h('div', { class: 'ico' }, icon(iconName)),
    h('div', { class: 'txt' },
      h('div', { class: 'name', text: name, title: name }),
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

// The table drawn in place in list, with its header row of cells: the one
// shown, or a new one when list shows something else (its drawn rows are
// then forgotten).
function tableIn(list, cls, drawn, header) {
  const table = list.firstElementChild;
  if (table && table.matches('.table.' + cls)) return table;
  drawn.clear();
  const made = h('div', { class: 'table ' + cls }, h('div', { class: 'tr th' }, header));
  list.replaceChildren(made);
  return made;
}

// Puts the rows of a table drawn in place in their order after its header
// row: drawn holds the rows shown so far, listed those to show now (by key,
// each with its element el). Rows no longer listed go, and only rows out of
// place move; drawn then holds what listed does.
function placeRows(table, drawn, listed) {
  for (const [key, row] of drawn) if (!listed.has(key)) row.el.remove();
  drawn.clear();
  let at = table.firstElementChild.nextElementSibling;
  for (const [key, row] of listed) {
    drawn.set(key, row);
    if (row.el === at) at = at.nextElementSibling;
    else table.insertBefore(row.el, at);
  }
}

// The line that says a file the app could not read was kept aside, its
// path selectable to be found again.
function keptAsideNote(text) {
  return h('p', { class: 'kept-aside selectable', role: 'status', text });
}

// The app itself gone (its server cannot be reached at all): said once and
// held, the state read again quietly every 2 seconds, and said again when
// the app answers. Background reads stay quiet about it meanwhile.
const APP_LOST = 'The connection to the app is lost. Trying to reconnect…';
const APP_BACK = 'The connection to the app is back.';
class AppLost extends Error {}
let appLost = false;
let appRetry = 0;

function appGone() {
  if (appLost) return;
  appLost = true;
  toast(APP_LOST, true, true);
  appRetry = setInterval(checkApp, 2000);
}

function appAnswered() {
  if (!appLost) return;
  appLost = false;
  clearInterval(appRetry);
  heldNotice = null;
  toast(APP_BACK);
  reloadView();
}

// Finds out whether the app still answers, applying nothing.
function checkApp() {
  api('GET', '/api/state').then(() => {}, () => {});
}

// API client: one call, the token on every request.
async function api(method, path, body) {
  const init = { method, headers: { 'X-Quillot-Token': TOKEN, 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    appGone();
    throw new AppLost(APP_LOST);
  }
  appAnswered();
  const text = await res.text();
  let value;
  if (text !== '') {
    try { value = JSON.parse(text); } catch { value = undefined; }
  }
  if (res.status < 200 || res.status > 299) {
    const fromBody = value && typeof value === 'object' && typeof value.error === 'string' ? value.error : '';
    throw Object.assign(new Error(fromBody || text || res.statusText), { status: res.status });
  }
  return value;
}

// Notices: one line at the bottom; a newer one replaces an older one. A held
// notice stays until it is dropped: a newer one shows for its time, then the
// held one again; the held one said again stays held.
let toastTimer = 0;
let heldNotice = null;  // { message, bad } while one is held

function toast(message, bad = false, held = false) {
  const el = $('#toast');
  if (held) heldNotice = { message, bad: !!bad };
  else if (heldNotice && heldNotice.message === message && heldNotice.bad === !!bad) held = true;
  el.textContent = message;
  el.classList.toggle('bad', !!bad);
  el.classList.add('show');
  clearTimeout(toastTimer);
  if (held) return;
  toastTimer = setTimeout(() => {
    if (heldNotice) toast(heldNotice.message, heldNotice.bad, true);
    else el.classList.remove('show');
  }, bad ? 5200 : 2400);
}

// A failure of a read the page makes by itself: a bad notice, unless the app
// is gone, which has been said already.
function readFailed(e) {
  if (!(e instanceof AppLost)) toast(e.message, true);
}

function writeClipboard(text) {
  try {
    return navigator.clipboard.writeText(text);
  } catch (e) {
    return Promise.reject(e);
  }
}

function readClipboard() {
  try {
    return navigator.clipboard.readText();
  } catch (e) {
    return Promise.reject(e);
  }
}
