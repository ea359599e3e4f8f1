// The command line: two boolean options, "-serve" and "-version".
#pragma once

#include <string>
#include <vector>

namespace app {

struct Options {
  bool serve = false;
  bool version = false;
};

struct ParseOutcome {
  enum Kind { ok, help, bad } kind = ok;
  Options options;
  std::string message;  // for bad: the line printed before the usage text
};

// Reads options written with one or two dashes, each boolean optionally with
// "=value"; reading stops at the first argument that is not an option (or
// after "--"). "-h" and "-help" ask for the usage text.
ParseOutcome parseArgs(const std::vector<std::string>& args);

// The web inspector is on exactly when QUILLOT_DEBUG is "1".
bool inspectorOn(const char* quillotDebug);

// "Usage of PROGRAM:" and one entry per option, in name order.
std::string usage(const std::string& program);

}  // namespace app
