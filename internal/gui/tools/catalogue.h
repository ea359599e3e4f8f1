// The completion catalogue: one source file per command (catalogue/<name>.json),
// checked against the catalogue's rules and written as one compact JSON object
// in the order of catalogue/commands.txt, members in canonical order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace catalogue {

using json = nlohmann::ordered_json;

// The longest description, in characters.
inline constexpr std::size_t maxDescription = 62;

struct Counts {
  std::size_t commands = 0, subcommands = 0, options = 0, commandOptions = 0, subcommandOptions = 0;
  std::size_t withValue = 0, described = 0;
};

// Reads every command named in the folder's commands.txt, checks it and
// returns the catalogue in canonical form; the problems found, one line each,
// go to problems (and the result is then not to be used).
json Build(const std::string& folder, std::vector<std::string>& problems);

// The problems of one command's node (empty when it keeps every rule).
std::vector<std::string> Check(const std::string& name, const json& node);

// The node with its members in canonical order: "n", "d", "s", "o" (and "n",
// "d", "a" for options).
json Canonical(const json& node);

Counts Count(const json& catalogue);

// Subcommands, options of the command and options on its subcommands.
struct Shape {
  std::size_t subcommands = 0, options = 0, subcommandOptions = 0;
  bool operator==(const Shape&) const = default;
};
Shape ShapeOf(const json& command);

// Every description is written fresh, in the catalogue's own words: none may
// equal a line of the tool's own help or manual page (or a column or a
// sentence of such a line), nor share a run of copyRun consecutive words with
// that text. Words are compared without case and punctuation.
inline constexpr std::size_t copyRun = 6;

// The words of a text, lower-cased: letters and digits (and characters of
// other scripts) make words, everything else separates them.
std::vector<std::string> Words(std::string_view text);

// What a program printed for a terminal, as plain text: escape sequences
// dropped, an overstruck character (x BS x, _ BS x) kept once.
std::string PlainText(std::string_view printed);

// The running text of a manual page's source (man or mdoc macros), for
// machines without man: requests and font changes dropped, escapes resolved.
std::string RoffText(std::string_view source);

// Finds descriptions that repeat the wording of help texts.
class Copies {
 public:
  struct Finding {
    std::string where, description, source, what;
  };
  // A description to look for; where names it in the findings.
  void Add(std::string where, std::string_view description);
  // Looks for every description in one help text (plain text) that source names.
  void Scan(const std::string& source, std::string_view help);
  // The descriptions found so far, each once, with the first place found.
  const std::vector<Finding>& Findings() const { return findings_; }

 private:
  void found(std::size_t entry, const std::string& source, std::string what);
  struct Entry {
    std::string where, description;
    bool found = false;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::vector<std::size_t>> runs_, whole_;
  std::vector<Finding> findings_;
};

// How description repeats help: `equals "<line>"`, `shares "<words>"`, or
// empty when it does not.
std::string Copied(std::string_view description, std::string_view help);

}  // namespace catalogue
