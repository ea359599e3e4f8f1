// The completion catalogue: one source file per command (catalogue/<name>.json),
// checked against the catalogue's rules and written as one compact JSON object
// in the order of catalogue/commands.txt, members in canonical order.
#pragma once

#include <cstddef>
#include <string>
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

}  // namespace catalogue
