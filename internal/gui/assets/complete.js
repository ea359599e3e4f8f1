'use strict';
// Completion engine, one per page: the command catalogue served at
// /specs.json, the commands kept for ghost text (newest first), and the pure
// functions the overlay asks on every change of a line.
const Complete = {
  // The catalogue once loaded (an empty object when it could not be), else null.
  catalogue: null,
  // The load in progress or done; a page loads once.
  loading: null,
  // Commands for ghost text, newest first.
  history: [],
  HISTORY_MAX: 400,
  ITEMS_MAX: 40,

  // Loads the catalogue and the server's history once; resolves with the catalogue.
  load() {
    if (this.catalogue) return Promise.resolve(this.catalogue);
    if (this.loading) return this.loading;
    const specs = fetch('/specs.json', { headers: { 'X-Quillot-Token': TOKEN } }).then(res => res.json());
    const rows = api('GET', '/api/history').then(
      list => (Array.isArray(list) ? list.map(r => r && r.command).filter(c => typeof c === 'string') : []),
      () => []);
    this.loading = Promise.all([specs, rows]).then(([catalogue, commands]) => {
      this.catalogue = catalogue && typeof catalogue === 'object' && !Array.isArray(catalogue) ? catalogue : {};
      // Lines noted while the load was under way are newer than the server's.
      const noted = this.history;
      this.history = noted.concat(commands.filter(c => !noted.includes(c))).slice(0, this.HISTORY_MAX);
      return this.catalogue;
    }, () => {
      this.catalogue = {};
      return this.catalogue;
    });
    return this.loading;
  },

  // A finished line goes to the front; an equal older entry is dropped.
  noteCommand(command) {
    const rest = this.history.filter(c => c !== command);
    rest.unshift(command);
    this.history = rest.slice(0, this.HISTORY_MAX);
  },

  // The rest of the newest command that begins with the line, or ''.
  ghost(line) {
    if ([...line].length < 2) return '';
    const hit = this.history.find(c => c.length > line.length && c.startsWith(line));
    return hit === undefined ? '' : hit.slice(line.length);
  },

  // Subcommands and options offered for the word being typed.
  items(line) {
    const catalogue = this.catalogue;
    if (!catalogue) return [];
    const words = line.split(/\s+/);
    // Keys are looked up as own members only: "constructor" is no command.
    if (!Object.hasOwn(catalogue, words[0])) return [];
    // The word being typed is the last one; it is '' after whitespace.
    const current = words[words.length - 1];
    const middle = words.slice(1, -1).filter(w => w !== '' && !w.startsWith('-'));
    let node = catalogue[words[0]];
    for (const word of middle) {
      const sub = (node.s || []).find(s => Array.isArray(s.n) && s.n.includes(word));
      if (!sub) break;
      node = sub;
    }
    const out = [];
    if (!current.startsWith('-')) {
      for (const s of node.s || []) out.push({ value: s.n[0], description: s.d, kind: 'command' });
    }
    for (const o of node.o || []) {
      out.push({ value: o.n.find(n => n.startsWith('--')) || o.n[0], description: o.d, kind: 'option' });
    }
    const want = current.toLowerCase();
    return out
      .filter(item => typeof item.value === 'string' && item.value.toLowerCase().startsWith(want))
      .sort((a, b) => (a.kind === b.kind ? a.value.localeCompare(b.value) : a.kind === 'command' ? -1 : 1))
      .slice(0, this.ITEMS_MAX);
  },

  // The part of the current word already typed: '' at the start of a word.
  typedWord(line) {
    if (line === '' || /\s$/.test(line)) return '';
    const words = line.split(/\s+/);
    return words[words.length - 1];
  },
};
