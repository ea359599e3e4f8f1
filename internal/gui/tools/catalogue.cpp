#include "gui/tools/catalogue.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace catalogue {

namespace {

std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool hasSpace(const std::string& s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return true;
  return false;
}

enum class Level { command, subcommand, option };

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
    Level inner = std::string(list) == "s" ? Level::subcommand : Level::option;
    for (std::size_t i = 0; i < it->size(); ++i) {
      const auto& child = (*it)[i];
      std::string childWhere = fmt::format("{} {}[{}]", where, list, i);
      if (child.is_object() && child.contains("n") && child["n"].is_array() && !child["n"].empty() &&
          child["n"][0].is_string())
        childWhere = fmt::format("{} \"{}\"", where, child["n"][0].get<std::string>());
      checkNode(child, inner, childWhere, out);
      if (!child.is_object() || !child.contains("n") || !child["n"].is_array()) continue;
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
  if (node.is_object() && node.contains("n") && node["n"] != json::array({name}))
    out.push_back(fmt::format("{}: \"n\" must be [\"{}\"]", name, name));
  return out;
}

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

}  // namespace catalogue
