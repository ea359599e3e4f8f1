'use strict';
// Command capture and the completion overlay of a terminal pane. Neither
// records nor shows anything yet; the terminal tabs call both hooks.
function captureCommand(entry, data) {}

function attachComplete(entry) {}
