'use strict';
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
  keepFocus(list, () => list.replaceChildren(h('h2', { text: 'Snippets' }), h('div', { class: 'cards' }, state.snippets.map(sn => {
    const n = (sn.hosts || []).length;
    return listCard({ iconName: 'snippet', name: sn.name, sub: oneLine(sn.command), mono: true, pill: n ? counted(n, 'target') : '',
      selected: sn.id === selectedSnippet && !newSnippet, pick: sn.id,
      onclick: () => { selectedSnippet = sn.id; newSnippet = null; renderSnippets(); } });
  }))));
  keepFocus($('#snippetDetail'), renderSnippetDetail);
}

function startSnippet() {
  newSnippet = { id: '', name: '', command: '', hosts: [] };
  runResults = null;
  renderSnippets();
}

// The pane's data-pick names the snippet it shows ("" for a new one).
function renderSnippetDetail() {
  const pane = $('#snippetDetail');
  const sn = newSnippet || state.snippets.find(s => s.id === selectedSnippet);
  if (!sn) {
    delete pane.dataset.pick;
    return pane.replaceChildren();
  }
  pane.dataset.pick = newSnippet ? '' : sn.id;
  const name = textInput(sn.name);
  const command = h('textarea', { placeholder: 'df -h / | tail -1', spellcheck: 'false', autocomplete: 'off' });
  command.value = sn.command || '';
  // Names and addresses are shown whole, wrapped where they are long, so
  // that hosts whose names share a beginning can be told apart.
  const targets = state.hosts.map(x => {
    const box = h('input', { type: 'checkbox', value: x.id, checked: (sn.hosts || []).includes(x.id) });
    const name = x.label || x.address;
    return h('label', { class: 'target', title: name === x.address ? name : name + ' · ' + x.address }, box, hostIcon(x, 14),
      h('span', { class: 'txt' }, h('span', { class: 'name', text: name }), h('span', { class: 'addr mono', text: x.address })));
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
  // An output block that scrolls takes the focus, so that the keys scroll it.
  for (const out of $$('.run-result .out', pane)) if (out.scrollHeight > out.clientHeight) out.tabIndex = 0;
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

function deleteSnippet(sn) {
  return confirmAction('Delete ' + sn.name + '?', 'Hosts that use it as a startup snippet stop running it.', async () => {
    try {
      const s = await api('DELETE', '/api/snippets/' + encodeURIComponent(sn.id));
      runResults = null;
      applyState(s);
    } catch (e) {
      toast(e.message, true);
    }
  });
}

// A size in bytes as people read it: "812 bytes", "4.0 KB", "297.3 MB".
function sizeText(n) {
  if (n < 1024) return counted(n, 'byte');
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return v.toFixed(1) + ' ' + units[u];
}

// Why a host sent in a run has no row: its turn never came before the run's
// time ran out (the answer leaves such hosts out).
const NOT_RUN = "not run: the run's time ran out";

// One host's block under "Last run". Its output scrolls in a block of its
// own; one too long to keep whole shows its start and its end, with how much
// was left out between them.
function runBlock(r) {
  if (r.notRun) {
    return h('div', { class: 'run-result notrun' }, h('b', { text: r.title }), h('div', { class: 'faint', text: NOT_RUN }));
  }
  const lines = [];
  if (r.output) lines.push(h('div', { text: r.output }));
  if (r.left_out) lines.push(h('div', { class: 'cut', text: '… ' + sizeText(Number(r.left_out)) + ' left out …' }));
  if (r.output_end) lines.push(h('div', { text: r.output_end }));
  if (r.error) lines.push(h('div', { class: 'err', text: r.error }));
  if (lines.length === 0) lines.push(h('div', { class: 'faint', text: '(no output)' }));
  return h('div', { class: 'run-result' + (r.error ? ' failed' : '') },
    h('b', { text: r.title }),
    h('div', { class: 'faint', text: (r.error ? 'failed' : 'ok') + ' · ' + ((Number(r.ms) || 0) / 1000).toFixed(1) + 's' }),
    h('div', { class: 'out mono' }, lines));
}

// The rows of a run in the order its hosts were sent, each sent host with
// its row or, when the answer has none for it, a row that says it did not
// run.
function runRows(sent, results) {
  const byHost = new Map();
  for (const r of results) {
    if (!byHost.has(r.host)) byHost.set(r.host, []);
    byHost.get(r.host).push(r);
  }
  const rows = sent.map(ref => {
    const mine = byHost.get(ref);
    if (mine && mine.length) return mine.length > 1 ? mine.shift() : mine[0];
    const host = state.hosts.find(x => x.id === ref);
    return { host: ref, title: (host && (host.label || host.address)) || ref, notRun: true };
  });
  // Rows for hosts that were not sent (none, as the server answers).
  for (const r of results) if (!sent.includes(r.host)) rows.push(r);
  return rows;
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
  const release = holdButton($('#snippetDetail button.run'), 'Running on ' + form.hosts.length + '…');
  let res;
  try {
    res = await api('POST', '/api/run', { command: form.command, hosts: form.hosts }) || {};
  } catch (e) {
    toast(e.message, true);
    release();
    return;
  }
  const results = runRows(form.hosts, Array.isArray(res.results) ? res.results : []);
  runResults = { id: newSnippet ? '' : id, results };
  renderSnippets();
  release();
  const notRun = results.filter(r => r.notRun).length;
  const failed = results.filter(r => r.error).length;
  const ok = results.length - failed - notRun;
  if (failed || notRun) toast(ok + ' ok, ' + failed + ' failed' + (notRun ? ', ' + notRun + ' not run' : ''), true);
  else toast('Ran on ' + counted(results.length, 'host'));
}
