'use strict';
// Themes: the terminal colours, chosen in the side panel and kept in the vault.
// Light themes name their own white and bright white: the text colour (their
// black) and a light background leave no room for the dark themes' rule, under
// which "black on white" drew as a solid bar and bold white text vanished.
// Their white stays at least 3:1 from their black, their bright white at
// least 1.5:1 from the background.
const THEMES = {
  kestrine: { name: 'quillot Dark', bg: '#0d1219', fg: '#d5dae3', dim: '#6f7889', accent: '#4a9eff', green: '#3ecf8e', yellow: '#f0b357', red: '#f0656f', cyan: '#2fb8c6', magenta: '#b98cf0' },
  dracula: { name: 'Dracula', bg: '#282a36', fg: '#f8f8f2', dim: '#6272a4', accent: '#bd93f9', green: '#50fa7b', yellow: '#f1fa8c', red: '#ff5555', cyan: '#8be9fd', magenta: '#ff79c6' },
  tokyo: { name: 'Tokyo Night', bg: '#1a1b26', fg: '#c0caf5', dim: '#565f89', accent: '#7aa2f7', green: '#9ece6a', yellow: '#e0af68', red: '#f7768e', cyan: '#7dcfff', magenta: '#bb9af7' },
  onedark: { name: 'One Dark', bg: '#282c34', fg: '#abb2bf', dim: '#5c6370', accent: '#61afef', green: '#98c379', yellow: '#e5c07b', red: '#e06c75', cyan: '#56b6c2', magenta: '#c678dd' },
  gruvbox: { name: 'Gruvbox Dark', bg: '#282828', fg: '#ebdbb2', dim: '#928374', accent: '#83a598', green: '#b8bb26', yellow: '#fabd2f', red: '#fb4934', cyan: '#8ec07c', magenta: '#d3869b' },
  nord: { name: 'Nord', bg: '#2e3440', fg: '#d8dee9', dim: '#4c566a', accent: '#81a1c1', green: '#a3be8c', yellow: '#ebcb8b', red: '#bf616a', cyan: '#88c0d0', magenta: '#b48ead' },
  mocha: { name: 'Catppuccin Mocha', bg: '#1e1e2e', fg: '#cdd6f4', dim: '#6c7086', accent: '#89b4fa', green: '#a6e3a1', yellow: '#f9e2af', red: '#f38ba8', cyan: '#94e2d5', magenta: '#cba6f7' },
  everfor: { name: 'Everforest', bg: '#2d353b', fg: '#d3c6aa', dim: '#859289', accent: '#7fbbb3', green: '#a7c080', yellow: '#dbbc7f', red: '#e67e80', cyan: '#83c092', magenta: '#d699b6' },
  owl: { name: 'Night Owl', bg: '#011627', fg: '#d6deeb', dim: '#5f7e97', accent: '#82aaff', green: '#22da6e', yellow: '#ecc48d', red: '#ef5350', cyan: '#7fdbca', magenta: '#c792ea' },
  ayu: { name: 'Ayu Dark', bg: '#0b0e14', fg: '#bfbdb6', dim: '#565b66', accent: '#59c2ff', green: '#aad94c', yellow: '#ffb454', red: '#f07178', cyan: '#95e6cb', magenta: '#d2a6ff' },
  rose: { name: 'Rosé Pine', bg: '#191724', fg: '#e0def4', dim: '#6e6a86', accent: '#9ccfd8', green: '#31748f', yellow: '#f6c177', red: '#eb6f92', cyan: '#9ccfd8', magenta: '#c4a7e7' },
  monokai: { name: 'Monokai', bg: '#272822', fg: '#f8f8f2', dim: '#75715e', accent: '#66d9ef', green: '#a6e22e', yellow: '#e6db74', red: '#f92672', cyan: '#66d9ef', magenta: '#ae81ff' },
  soldark: { name: 'Solarized Dark', bg: '#002b36', fg: '#93a1a1', dim: '#586e75', accent: '#268bd2', green: '#859900', yellow: '#b58900', red: '#dc322f', cyan: '#2aa198', magenta: '#d33682' },
  mono: { name: 'Mono', bg: '#101010', fg: '#d0d0d0', dim: '#707070', accent: '#ffffff', green: '#b8b8b8', yellow: '#d8d8d8', red: '#e8e8e8', cyan: '#c8c8c8', magenta: '#a8a8a8' },
  sollight: { name: 'Solarized Light', bg: '#fdf6e3', fg: '#586e75', dim: '#93a1a1', accent: '#268bd2', green: '#859900', yellow: '#b58900', red: '#dc322f', cyan: '#2aa198', magenta: '#d33682', light: true, white: '#eee8d5', brightWhite: '#c9c2ad' },
  latte: { name: 'Catppuccin Latte', bg: '#eff1f5', fg: '#4c4f69', dim: '#9ca0b0', accent: '#1e66f5', green: '#40a02b', yellow: '#df8e1d', red: '#d20f39', cyan: '#179299', magenta: '#8839ef', light: true, white: '#acb0be', brightWhite: '#bcc0cc' },
  ghlight: { name: 'GitHub Light', bg: '#ffffff', fg: '#24292f', dim: '#8c959f', accent: '#0969da', green: '#1a7f37', yellow: '#9a6700', red: '#cf222e', cyan: '#1b7c83', magenta: '#8250df', light: true, white: '#6e7781', brightWhite: '#8c959f' },
};
let currentTheme = 'kestrine';

function themeOf(key) {
  return Object.hasOwn(THEMES, key) ? THEMES[key] : THEMES.kestrine;
}

function xtermTheme(key) {
  const t = themeOf(key);
  return {
    background: t.bg,
    foreground: t.fg,
    cursor: t.accent,
    cursorAccent: t.bg,
    selectionBackground: t.light ? 'rgba(60,110,200,.22)' : 'rgba(120,160,220,.3)',
    black: t.light ? t.fg : t.bg,
    red: t.red,
    green: t.green,
    yellow: t.yellow,
    blue: t.accent,
    magenta: t.magenta,
    cyan: t.cyan,
    white: t.white || t.fg,
    brightBlack: t.dim,
    brightRed: t.red,
    brightGreen: t.green,
    brightYellow: t.yellow,
    brightBlue: t.accent,
    brightMagenta: t.magenta,
    brightCyan: t.cyan,
    brightWhite: t.brightWhite || '#ffffff',
  };
}

function paintPanes(key) {
  const t = themeOf(key);
  $('.view[data-view="terminals"]').style.background = t.bg;
  for (const pane of $$('#termHost .term-pane')) {
    pane.style.background = t.bg;
    pane.style.setProperty('--ghost', t.dim);
  }
}

function setTheme(key) {
  currentTheme = key;
  const colours = xtermTheme(key);
  for (const e of terms.values()) e.term.options.theme = colours;
  paintPanes(key);
  renderSide();
  saveTheme(key);
}

// One save of the theme at a time, the newest choice last: two saves on
// their way at once could reach the app in either order and keep the older
// choice, and the older answer would show it again.
let themeSaving = false;
let themeNext = null;

function saveTheme(key) {
  if (themeSaving) {
    themeNext = key;
    return;
  }
  themeSaving = true;
  api('POST', '/api/theme', { theme: key })
    .then(s => { if (themeNext === null) applyState(s); }, () => {})
    .finally(() => {
      themeSaving = false;
      const next = themeNext;
      themeNext = null;
      if (next !== null) saveTheme(next);
    });
}
