'use strict';
// Port forwarding view: the tunnels with their live counters. The table is
// drawn again with each state document (every 2 seconds while it is shown),
// in place: a row stays, and of its cells only those that changed are drawn
// again, its buttons only when they change. A press on a button that a
// redraw replaced before its release would be no click at all, and the
// button that has the focus keeps it.
function renderTunnels() {
  const list = $('#tunnelList');
  keepFocus(list, () => drawTunnels(list));
}

// The rows drawn, by tunnel ID, each with the state of the buttons it shows.
const tunnelRows = new Map();

function drawTunnels(list) {
  if (state.tunnels.length === 0) {
    tunnelRows.clear();
    return list.replaceChildren(emptyNote('No port forwards', 'Bring a database or a web port from any host to this machine.'));
  }
  const table = tableIn(list, 'tunnels', tunnelRows, [h('span'), h('span', { text: 'Name' }), h('span', { text: 'Forward' }),
    h('span', { text: 'Via' }), h('span', { text: 'Connections' }), h('span')]);
  const listed = new Map();
  for (const t of state.tunnels) {
    const cells = [
      h('span', { class: 'dot' + dotOf(t), title: dotTitle(t) }),
      h('span', { class: 'cell', text: t.name || t.id, title: t.name || t.id }),
      h('span', { class: 'cell mono whole', text: t.describe, title: t.describe }),
      h('span', { class: 'cell', text: t.host, title: t.host }),
      tunnelStatus(t),
    ];
    const acts = t.starting && !t.running ? 'starting' : t.running ? 'running' : 'stopped';
    let drawn = tunnelRows.get(t.id);
    if (!drawn) {
      drawn = { el: h('div', { class: 'tr', 'data-tunnel': t.id, 'data-pick': t.id }, cells, tunnelActs(t)), acts };
    } else {
      cells.forEach((cell, i) => {
        const was = drawn.el.children[i];
        if (!was.isEqualNode(cell)) was.replaceWith(cell);
      });
      if (drawn.acts !== acts) {
        drawn.el.lastElementChild.replaceWith(tunnelActs(t));
        drawn.acts = acts;
      }
    }
    listed.set(t.id, drawn);
  }
  placeRows(table, tunnelRows, listed);
}

// The row's buttons. They name the tunnel by its ID, which the row keeps.
function tunnelActs(t) {
  const ref = { id: t.id };
  return h('span', { class: 'cell acts' },
    t.starting && !t.running
      ? h('button', { type: 'button', class: 'btn', text: '…', disabled: true, title: 'Starting' })
      : h('button', { type: 'button', class: 'btn', text: t.running ? 'Stop' : 'Start', onclick: e => toggleTunnel(ref, e.currentTarget) }),
    h('button', { type: 'button', class: 'btn danger', text: 'Delete', onclick: () => deleteTunnel(ref) }));
}

// The row's state: running and carrying (green), running while the host
// refuses its connections (amber), starting (amber, pulsing), ended by
// itself (red), stopped (grey).
function dotOf(t) {
  if (t.running) return t.problem ? ' warn' : ' on';
  if (t.starting) return ' starting';
  return t.problem ? ' bad' : '';
}

function dotTitle(t) {
  if (t.running) return t.problem ? 'Running, but the host refuses its connections' : 'Running';
  if (t.starting) return 'Starting';
  return t.problem ? 'Stopped by itself' : 'Stopped';
}

// The Connections cell: the counters while it runs, "starting…" while its
// start waits on the host, and below, what keeps it from carrying anything.
function tunnelStatus(t) {
  const counts = t.running ? t.active + ' active · ' + t.total + ' total' : t.starting ? 'starting…' : '—';
  if (!t.problem) return h('span', { class: 'cell counters', text: counts });
  return h('span', { class: 'cell counters' }, counts,
    h('span', { class: 'why', text: t.problem, title: t.problem }));
}

// The row's button drawn anew takes the focus the button had (holdButton).
async function toggleTunnel(t, btn) {
  const release = holdButton(btn, '…');
  try {
    applyState(await api('POST', '/api/tunnels/' + encodeURIComponent(t.id) + '/toggle'));
  } catch (e) {
    toast(e.message, true);
    renderTunnels();
  }
  release();
}

function deleteTunnel(t) {
  return confirmAction('Delete this rule?', 'It stops if it is running.', async () => {
    try {
      applyState(await api('DELETE', '/api/tunnels/' + encodeURIComponent(t.id)));
    } catch (e) {
      toast(e.message, true);
    }
  });
}

// New port forward dialog; the server's answer decides what is valid.
function tunnelForm() {
  const name = textInput('', { placeholder: 'postgres' });
  const host = h('select', {}, state.hosts.map(x => h('option', { value: x.id, text: x.label || x.address })));
  const kind = h('select', {}, [['local', 'local'], ['dynamic', 'dynamic (SOCKS5)'], ['remote', 'remote']]
    .map(([value, text]) => h('option', { value, text })));
  const local = h('input', { type: 'number', placeholder: '5433', min: '1', max: '65535' });
  const destHost = textInput('', { placeholder: 'localhost' });
  const destPort = h('input', { type: 'number', placeholder: '5432', min: '1', max: '65535' });
  const dest = h('div', { class: 'row2' }, field('Destination host', destHost), field('Destination port', destPort));
  kind.addEventListener('change', () => { dest.hidden = kind.value === 'dynamic'; });
  addDialog({
    title: 'New port forward',
    hint: 'Local listens here and delivers through the host. Dynamic is a SOCKS5 proxy. Remote listens on the host.',
    fields: [field('Name', name), field('Through host', host), h('div', { class: 'row2' }, field('Kind', kind), field('Local port', local)), dest],
    action: 'Add',
    route: '/api/tunnels',
    body: () => {
      const dynamic = kind.value === 'dynamic';
      return {
        name: name.value.trim(),
        host: host.value,
        kind: kind.value,
        local_port: parseInt(local.value, 10) || 0,
        remote_host: dynamic ? '' : destHost.value.trim(),
        remote_port: dynamic ? 0 : parseInt(destPort.value, 10) || 0,
      };
    },
    done: 'Rule added',
  });
}
