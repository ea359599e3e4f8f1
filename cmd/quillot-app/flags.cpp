/*
 * Parses the command line into Options through a table that maps each option name to a bool member
 * of Options. The usage text is built from the same table, so adding a row both accepts the flag
 * and lists it.
 */
#include "flags.h"

#include <array>
#include <string_view>

#include "errs/error.h"

namespace app {

namespace {

struct Option {
  std::string_view name;
  std::string_view help;
  bool Options::*field;
};

// In name order, as the usage text lists them.
constexpr std::array<Option, 2> options{{
    {"serve", "run the backend only and print its URL", &Options::serve},
    {"version", "print the version and exit", &Options::version},
}};

// Accepts only these twelve spellings. Anything else, including the empty value of "-serve=", is a
// parse error and leaves out unchanged.
bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

}  // namespace

ParseOutcome parseArgs(const std::vector<std::string>& args) {
  ParseOutcome out;
  for (const auto& s : args) {
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    // Example: "--serve=false" gives dashes 2 and name "serve=false". The split below then makes
    // name "serve" and value "false", and v ends up false.
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.kind = ParseOutcome::bad;
      out.message = "bad flag syntax: " + s;
      return out;
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* opt = nullptr;
    // The names in the table are distinct, so at most one row matches.
    for (const auto& o : options)
      if (o.name == name) opt = &o;
    if (opt == nullptr) {
      // Help is recognised only after the table lookup fails.
      if (name == "help" || name == "h") {
        out.kind = ParseOutcome::help;
        return out;
      }
      out.kind = ParseOutcome::bad;
      out.message = "flag provided but not defined: -" + name;
      return out;
    }
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      out.kind = ParseOutcome::bad;
      out.message = fmt::format("invalid boolean value {} for -{}: parse error", errs::Quote(value), name);
      return out;
    }
    // Writes through the member pointer of the matched row, so a repeated flag overwrites the
    // earlier value.
    out.options.*(opt->field) = v;
  }
  return out;
}

bool inspectorOn(const char* quillotDebug) {
  // An unset variable (null) counts as off, and so do values such as "true" or "01".
  return quillotDebug != nullptr && std::string_view(quillotDebug) == "1";
}

std::string usage(const std::string& program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& o : options) text += fmt::format("  -{}\n    \t{}\n", o.name, o.help);
  return text;
}

}  // namespace app
