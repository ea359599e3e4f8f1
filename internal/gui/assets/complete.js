'use strict';
// Command completion engine. It offers nothing yet: no catalogue is loaded
// and the history it keeps for ghost text starts empty.
const Complete = {
  load() { return Promise.resolve({}); },
  noteCommand() {},
  ghost() { return ''; },
  items() { return []; },
  typedWord(line) {
    if (line === '' || /\s$/.test(line)) return '';
    const words = line.split(/\s+/);
    return words[words.length - 1];
  },
};
