/*
 * Checks and normalises a catalogue of command-line commands kept as one JSON file per command,
 * counts what it holds, and finds descriptions copied from programs' help text. Build reads the
 * list of names, parses each file, collects Check's problems (checkNode, recursively over command,
 * subcommand and option levels) and stores the Canonical form under the name. Help is made plain
 * by PlainText for terminal output or RoffText for man page source, and Words splits it into
 * lower-case words. Copies indexes each added description by its whole word sequence and by every
 * run of copyRun words. Scan then reports each entry at most once when help shares such a run or a
 * part of a help line has the same words.
 */
#include "gui/tools/catalogue.h"

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace catalogue {

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é", the bytes C3 A9, counts
// as 1.
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Control bytes, the blank and DEL all count, so a name with any of them is refused.
bool hasSpace(const std::string& s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return true;
  return false;
}

enum class Level { command, subcommand, option };

// Allowed members by level: a command may have n, d, s and o; a subcommand n, d and o; an option
// n, d and a. Each problem is appended with its place and checking goes on, so one pass reports
// all of them.
void checkNode(const json& node, Level level, const std::string& where, std::vector<std::string>& out) {
  auto bad = [&](const std::string& what) { out.push_back(fmt::format("{}: {}", where, what)); };
  if (!node.is_object()) return bad("not an object");
  for (const auto& [key, _] : node.items()) {
    bool allowed = key == "n" || key == "d" || (level == Level::command && key == "s") ||
                   (level != Level::option && key == "o") || (level == Level::option && key == "a");
    if (!allowed) bad(fmt::format("member \"{}\" is not allowed here", key));
  }
  auto n = node.find("n");
  if (n == node.end() || !n->is_array() || n->empty()) {
    bad("\"n\" must be a non-empty list of names");
  } else {
    for (const auto& name : *n)
      if (!name.is_string() || name.get<std::string>().empty() || hasSpace(name.get<std::string>()))
        bad(fmt::format("bad name {}", name.dump()));
  }
  if (auto d = node.find("d"); d != node.end()) {
    if (!d->is_string()) {
      bad("\"d\" must be text");
    } else {
      auto text = d->get<std::string>();
      if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) bad("\"d\" holds a line break");
      if (characters(text) > maxDescription)
        bad(fmt::format("\"d\" is {} characters long (at most {})", characters(text), maxDescription));
    }
  }
  // "a" must be the integer 1; true or 1.0 is refused.
  if (auto a = node.find("a"); a != node.end() && !(a->is_number_integer() && a->get<int>() == 1))
    bad("\"a\" must be 1");
  for (const char* list : {"s", "o"}) {
    auto it = node.find(list);
    if (it == node.end()) continue;
    if (!it->is_array() || it->empty()) {
      bad(fmt::format("\"{}\" must be a non-empty list", list));
      continue;
    }
    std::set<std::string> seen;
    // Children of "s" are checked as subcommands and children of "o" as options.
    Level inner = std::string(list) == "s" ? Level::subcommand : Level::option;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& child = (*it)[i];
      std::string childWhere = fmt::format("{} {}[{}]", where, list, i);
      // A child is named in problems by its first name when it has one, as in git "--verbose", and
      // otherwise by list and index, as in git o[2].
      if (child.is_object() && child.contains("n") && child["n"].is_array() && !child["n"].empty() &&
          child["n"][0].is_string())
        childWhere = fmt::format("{} \"{}\"", where, child["n"][0].get<std::string>());
      checkNode(child, inner, childWhere, out);
      if (!child.is_object() || !child.contains("n") || !child["n"].is_array()) continue;
      // Every name of every child goes into one set per list, so an alias shared by two siblings,
      // or repeated within one child, is reported as appearing twice.
      for (const auto& name : child["n"])
        if (name.is_string() && !seen.insert(name.get<std::string>()).second)
          out.push_back(fmt::format("{}: name \"{}\" appears twice", where, name.get<std::string>()));
    }
  }
}

}  // namespace

std::vector<std::string> Check(const std::string& name, const json& node) {
  std::vector<std::string> out;
  checkNode(node, Level::command, name, out);
  // A command file must name exactly its own command: for "git", "n" must be ["git"], not ["git",
  // "g"].
  if (node.is_object() && node.contains("n") && node["n"] != json::array({name}))
    out.push_back(fmt::format("{}: \"n\" must be [\"{}\"]", name, name));
  return out;
}

// Rebuilds the node recursively from its known members only, so any other member is left out.
json Canonical(const json& node) {
  json out = json::object();
  for (const char* key : {"n", "d"})
    if (node.contains(key)) out[key] = node[key];
  for (const char* list : {"s", "o"}) {
    if (!node.contains(list)) continue;
    json items = json::array();
    for (const auto& child : node[list]) items.push_back(Canonical(child));
    out[list] = std::move(items);
  }
  if (node.contains("a")) out["a"] = node["a"];
  return out;
}

// Problems are collected rather than returned early, and files with problems are still stored;
// empty lines in the list are skipped. A name listed twice is reported and its later file replaces
// the earlier one.
json Build(const std::string& folder, std::vector<std::string>& problems) {
  json all = json::object();
  std::ifstream list(folder + "/commands.txt");
  if (!list) {
    problems.push_back(folder + "/commands.txt: cannot be read");
    return all;
  }
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    std::ifstream f(folder + "/" + name + ".json");
    if (!f) {
      problems.push_back(name + ".json: cannot be read");
      continue;
    }
    json node = json::parse(f, nullptr, false);
    if (node.is_discarded()) {
      problems.push_back(name + ".json: not valid JSON");
      continue;
    }
    if (all.contains(name)) problems.push_back(name + ": listed twice in commands.txt");
    for (auto& p : Check(name, node)) problems.push_back(std::move(p));
    all[name] = Canonical(node);
  }
  return all;
}

// subcommandOptions sums the options of all subcommands, while options counts only the command's
// own.
Shape ShapeOf(const json& command) {
  Shape s;
  if (command.contains("s")) {
    s.subcommands = command["s"].size();
    for (const auto& sub : command["s"])
      if (sub.contains("o")) s.subcommandOptions += sub["o"].size();
  }
  if (command.contains("o")) s.options = command["o"].size();
  return s;
}

// described counts commands, subcommands and options that have "d"; withValue counts options, at
// either level, that have "a".
Counts Count(const json& catalogue) {
  Counts c;
  auto option = [&](const json& o) {
    c.withValue += o.contains("a");
    c.described += o.contains("d");
  };
  for (const auto& [_, cmd] : catalogue.items()) {
    ++c.commands;
    c.described += cmd.contains("d");
    auto shape = ShapeOf(cmd);
    c.subcommands += shape.subcommands;
    c.commandOptions += shape.options;
    c.subcommandOptions += shape.subcommandOptions;
    for (const auto& o : cmd.value("o", json::array())) option(o);
    for (const auto& sub : cmd.value("s", json::array())) {
      c.described += sub.contains("d");
      for (const auto& o : sub.value("o", json::array())) option(o);
    }
  }
  c.options = c.commandOptions + c.subcommandOptions;
  return c;
}

namespace {

// ASCII letters and digits only; bytes from 0x80 up are judged separately by Words.
bool wordByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length of the UTF-8 punctuation or symbol (U+2000-U+2BFF: dashes,
// quotes, arrows, mathematical signs, box drawing; the no-break space) that
// starts at i, or 0.
std::size_t punctuationAt(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a sequence cut short at the end of the text never matches.
  auto c = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  // A lead byte E2 with a second byte 80..AF covers U+2000..U+2BFF: 0x2000 + (0x2F << 6) + 0x3F =
  // 0x2BFF.
  if (c(0) == 0xE2 && c(1) >= 0x80 && c(1) <= 0xAF && c(2) >= 0x80) return 3;
  if (c(0) == 0xC2 && c(1) == 0xA0) return 2;
  return 0;
}

std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < from + count; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The parts of one help line that could stand for a summary: the line, its
// columns (split at a tab or two blanks), a column's name and text split at
// " - ", and its sentences.
std::vector<std::string_view> summaryParts(std::string_view line) {
  // A gap is a tab, or a blank followed by another blank, and each gap byte starts a new column,
  // with empty columns dropped. Columns may keep one leading blank: "-v, --verbose   Print more.
  // Quiet" gives "-v, --verbose" and " Print more. Quiet", which Words ignores and Scan trims.
  std::vector<std::string_view> parts{line}, columns;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    bool gap = i == line.size() || line[i] == '\t' || (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ');
    if (!gap) continue;
    if (i > start) columns.push_back(line.substr(start, i - start));
    start = i + 1;
  }
  // Always adds at least one piece; text with no separator is added whole.
  auto splitAt = [](std::string_view text, std::string_view sep, std::vector<std::string_view>& into) {
    for (std::size_t at = 0;;) {
      auto next = text.find(sep, at);
      into.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
      if (next == std::string_view::npos) break;
      at = next + sep.size();
    }
  };
  for (auto column : columns) {
    std::vector<std::string_view> named;
    splitAt(column, " - ", named);
    for (auto piece : named) {
      parts.push_back(piece);
      // A piece holding ". " is kept whole and also split, so " Print more. Quiet" also adds "
      // Print more" and "Quiet".
      if (piece.find(". ") != std::string_view::npos) splitAt(piece, ". ", parts);
    }
  }
  return parts;
}

}  // namespace

// Non-ASCII bytes outside the listed punctuation stay inside words, so accented letters do not
// split them. "Don’t—stop" gives "don", "t" and "stop", because the quote and the dash separate.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t punct = c >= 0x80 ? punctuationAt(text, i) : 0;
    if (wordByte(c) || (c >= 0x80 && punct == 0)) {
      word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    // The whole punctuation sequence is skipped, so its continuation bytes never start a word.
    i += punct ? punct : 1;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string PlainText(std::string_view printed) {
  std::string out;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    // An ESC at the very end falls through and becomes a blank below; an ESC followed by anything
    // other than '[' or ']' drops both bytes.
    if (c == '\x1b' && i + 1 < printed.size()) {
      char kind = printed[++i];
      if (kind == '[') {  // CSI: parameters up to a final byte
        while (i + 1 < printed.size() && !(printed[i + 1] >= 0x40 && printed[i + 1] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']') {  // OSC: up to BEL or ST
        while (i + 1 < printed.size() && printed[i + 1] != '\a' && printed[i + 1] != '\x1b') ++i;
        ++i;
        // With ST (ESC \) this skips the ESC, and the loop's own step then skips the backslash.
        if (i < printed.size() && printed[i] == '\x1b') ++i;
      }
      continue;
    }
    if (c == '\b') {  // overstrike: the character before is printed again
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (c == '\r') continue;
    // Carriage returns vanish; other control bytes except line feed and tab become blanks.
    if (static_cast<unsigned char>(c) < ' ' && c != '\n' && c != '\t') c = ' ';
    out += c;
  }
  return out;
}

namespace {

// A line of roff text with its escapes resolved: fonts, sizes, motions and
// strings dropped, special characters and unbreakable blanks as blanks.
std::string unescapeRoff(std::string_view s) {
  std::string out;
  // The argument of an escape: (xx, [name], 'text' or one character.
  auto skipArgument = [&](std::size_t& i) {
    if (i >= s.size()) return;
    if (s[i] == '(') {
      // "(xx" is the parenthesis and two characters, 3 bytes in all.
      i += 3;
    } else if (s[i] == '[') {
      auto end = s.find(']', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s[i] == '\'') {
      auto end = s.find('\'', i + 1);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else {
      ++i;
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    // A backslash that is the line's last byte is copied as it is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"':
        return out;  // a comment to the end of the line
      case 'f':
      case 'n':
      case '*':
      case 'k':
      case 'g':
      case 'F':
      case 'm':
      case 'M':
      case 'Y':
        // Register and string escapes may carry a sign before their name, as in "\n+x", which is
        // skipped with it.
        if (i < s.size() && (e == 'n' || e == '*') && (s[i] == '+' || s[i] == '-')) ++i;
        skipArgument(i);
        break;
      case 's':
        // A size escape has an optional sign and then either a delimited argument or digits:
        // "\s-1" and "\s[12]" both vanish.
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i < s.size() && (s[i] == '(' || s[i] == '[' || s[i] == '\'')) {
          skipArgument(i);
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        break;
      case 'h':
      case 'v':
      case 'w':
      case 'l':
      case 'L':
      case 'o':
      case 'Z':
      case 'X':
      case 'D':
      case 'b':
      case 'x':
      case 'N':
      case 'R':
      case 'A':
      case 'B':
        skipArgument(i);
        break;
      case '(':
        // "\(xx" is a named special character; it is shown as one blank.
        i += 2;
        out += ' ';
        break;
      case '[':
        // Steps back to the '[' so skipArgument reads the whole "[name]".
        --i;
        skipArgument(i);
        out += ' ';
        break;
      case ' ':
      case '~':
      case '0':
      case 't':
        // Unbreakable and fixed-width spaces, and "\t", become blanks.
        out += ' ';
        break;
      case 'e':
      case '\\':
        out += '\\';
        break;
      case '-':
        out += '-';
        break;
      case '&':
      case ')':
      case 'c':
      case '/':
      case ',':
      case '%':
      case ':':
      case '|':
      case '^':
      case 'd':
      case 'u':
      case 'p':
      case 'r':
      case 'a':
      case '{':
      case '}':
        // Zero-width and formatting escapes leave nothing.
        break;
      default:
        // Any other escape stands for its own character: "\." gives ".".
        out += e;
    }
  }
  return out;
}

// The arguments of a macro line: words, or "quoted text" as one.
std::vector<std::string> macroArguments(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    if (s[i] == '"') {
      for (++i; i < s.size(); ++i) {
        // Inside quotes a doubled quote is one quote and an unclosed quote runs to the end: "a
        // ""b"" c" d gives a "b" c, then d.
        if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') {
          arg += '"';
          ++i;
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          arg += s[i];
        }
      }
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') arg += s[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// An mdoc macro that may stand among another macro's arguments ("Fl", "Ar").
bool callableMacro(std::string_view w) {
  // Such names are dropped from the arguments by RoffText, so ".Op Fl v" gives "v".
  static const std::set<std::string_view> names{
      "Ac", "Ad", "An", "Ao", "Ap", "Aq", "Ar", "Bc", "Bo", "Bq", "Brc", "Bro", "Brq", "Bx", "Cd", "Cm",
      "Dc", "Do", "Dq", "Dv", "Ec", "Em", "En", "Eo", "Er", "Ev", "Fa", "Fc", "Fl", "Fn", "Fo", "Ft",
      "Ic", "Li", "Lk", "Ms", "Mt", "Nm", "No", "Ns", "Oc", "Oo", "Op", "Pa", "Pc", "Pf", "Po", "Pq",
      "Qc", "Ql", "Qo", "Qq", "Sc", "So", "Sq", "St", "Sx", "Sy", "Ta", "Tn", "Ux", "Va", "Vt", "Xr"};
  return names.contains(w);
}

}  // namespace

std::string RoffText(std::string_view source) {
  // Text is filled into output lines as man would: a line ends at a break
  // (a paragraph, a heading, a list item's tag, a blank line) and, in
  // no-fill blocks such as examples, at the end of each input line.
  static const std::set<std::string_view> breaks{"SH", "SS", "PP", "LP", "P",  "HP", "TP", "IP", "RS", "RE",
                                                 "EX", "EE", "SY", "YS", "Sh", "Ss", "Pp", "Lp", "It", "Bl",
                                                 "El", "Bd", "Ed", "D1", "Dl", "br", "sp", "bp", "nf", "fi",
                                                 "in", "ti", "ce"};
  // Macros whose arguments are layout, not text.
  static const std::set<std::string_view> layout{"TH", "TP", "RS", "RE", "HP", "PD", "UC", "AT", "Dd", "Dt",
                                                 "Os", "Bl", "El", "Bd", "Ed", "EX", "EE", "PP", "LP", "P",
                                                 "Pp", "Lp", "UR", "UE", "MT", "ME"};
  std::string out, filled;
  auto flush = [&] {
    if (filled.empty()) return;
    out += filled;
    out += '\n';
    filled.clear();
  };
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    if (!filled.empty()) filled += ' ';
    filled += text;
  };
  bool fill = true, tag = false;  // tag: the next text is a .TP item's tag, a line of its own
  std::string_view skipUntil;     // the end of a macro definition or an ignored block
  std::size_t at = 0;
  while (at < source.size()) {
    auto end = source.find('\n', at);
    auto line = source.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? source.size() : end + 1;
    // Lines are skipped until one starting with "..", which ends the definition or block and is
    // skipped too.
    if (!skipUntil.empty()) {
      if (line.starts_with(skipUntil)) skipUntil = {};
      continue;
    }
    std::string text;
    bool own = false;  // the text stands on a line of its own
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] != '.' && line[0] != '\'') {
      text = unescapeRoff(line);
      // In no-fill mode each input line is its own output line.
      own = !fill;
    } else {
      auto rest = line.substr(1);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      std::size_t nameEnd = 0;
      while (nameEnd < rest.size() && rest[nameEnd] != ' ' && rest[nameEnd] != '\t') ++nameEnd;
      std::string_view name = rest.substr(0, nameEnd);
      if (name.starts_with("\\\"")) continue;  // a comment line
      if (name == "de" || name == "de1" || name == "ig" || name == "am") {
        skipUntil = "..";
        continue;
      }
      // The break closes the line filled so far before this macro's own text is added.
      if (breaks.contains(name)) flush();
      auto args = macroArguments(rest.substr(nameEnd));
      if (name == "nf" || name == "EX" || (name == "Bd" && !args.empty() && args[0] == "-literal")) fill = false;
      if (name == "fi" || name == "EE" || name == "Ed") fill = true;
      if (name == "TP") tag = true;
      // Lower-case names are requests (layout, registers, conditions): no text.
      if (name.empty() || (name[0] >= 'a' && name[0] <= 'z') || layout.contains(name)) continue;
      if (name == "IP" && args.size() > 1) args.resize(1);  // the tag, without the indent
      // The man macros that alternate fonts join their arguments without blanks.
      bool alternate = name.size() == 2 && std::string_view("BIR").find(name[0]) != std::string_view::npos &&
                       std::string_view("BIR").find(name[1]) != std::string_view::npos;
      // The mdoc name summary reads "- text", as the NAME line of a man page does.
      std::string argText = name == "Nd" ? "-" : "";  // the name's summary, after a dash
      for (const auto& a : args) {
        if (callableMacro(a)) continue;
        if (!argText.empty() && !alternate) argText += ' ';
        argText += a;
      }
      text = unescapeRoff(argText);
      // Headings and list-item tags always stand alone.
      own = !fill || name == "SH" || name == "SS" || name == "Sh" || name == "Ss" || name == "IP" || name == "It";
    }
    add(text);
    // After .TP the first non-empty text is the tag and ends its line; empty lines of text leave
    // the tag pending.
    if (own || (tag && !text.empty())) {
      tag = false;
      flush();
    }
  }
  flush();
  return out;
}

void Copies::Add(std::string where, std::string_view description) {
  auto words = Words(description);
  // A description with no words is not recorded.
  if (words.empty()) return;
  std::size_t id = entries_.size();
  entries_.push_back({std::move(where), std::string(description)});
  whole_[joined(words, 0, words.size())].push_back(id);
  std::set<std::string> runs;
  // Descriptions shorter than copyRun words have no runs and can only match whole; the set adds an
  // entry once per distinct run.
  for (std::size_t i = 0; i + copyRun <= words.size(); ++i) runs.insert(joined(words, i, copyRun));
  for (const auto& r : runs) runs_[r].push_back(id);
}

void Copies::found(std::size_t entry, const std::string& source, std::string what) {
  auto& e = entries_[entry];
  // Only the first finding of each entry is kept, in the order Scan meets them.
  if (e.found) return;
  e.found = true;
  findings_.push_back({e.where, e.description, source, std::move(what)});
}

void Copies::Scan(const std::string& source, std::string_view help) {
  auto words = Words(help);
  // Runs are taken over the whole help, so a shared run may span a line break.
  for (std::size_t i = 0; i + copyRun <= words.size(); ++i) {
    auto run = joined(words, i, copyRun);
    if (auto it = runs_.find(run); it != runs_.end())
      for (auto id : it->second) found(id, source, fmt::format("shares \"{}\"", run));
  }
  for (std::size_t at = 0; at < help.size();) {
    auto end = help.find('\n', at);
    auto line = help.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? help.size() : end + 1;
    // Each line part is compared with whole descriptions by its words only, so case, punctuation
    // and spacing do not matter.
    for (auto part : summaryParts(line)) {
      auto partWords = Words(part);
      if (partWords.empty()) continue;
      if (auto it = whole_.find(joined(partWords, 0, partWords.size())); it != whole_.end()) {
        auto trimmed = part;
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
        for (auto id : it->second) found(id, source, fmt::format("equals \"{}\"", trimmed));
      }
    }
  }
}

std::string Copied(std::string_view description, std::string_view help) {
  Copies copies;
  copies.Add("", description);
  copies.Scan("", help);
  // The empty string means nothing was copied; otherwise the first finding's text, such as equals
  // "…" or shares "…".
  return copies.Findings().empty() ? std::string() : copies.Findings().front().what;
}

}  // namespace catalogue
