// The completion catalogue as built from its sources: every rule holds, the
// commands come in their order, and the entries the page relies on are exact.
#include "gui/tools/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace catalogue {
namespace {

const json& built() {
  static const json all = [] {
    std::vector<std::string> problems;
    auto a = Build(QUILLOT_SOURCE_DIR "/internal/gui/catalogue", problems);
    EXPECT_THAT(problems, ::testing::IsEmpty());
    return a;
  }();
  return all;
}

const json* sub(const json& cmd, const std::string& name) {
  if (!cmd.contains("s")) return nullptr;
  for (const auto& s : cmd["s"])
    for (const auto& n : s["n"])
      if (n == name) return &s;
  return nullptr;
}

const json* option(const json& node, const std::string& name) {
  if (!node.contains("o")) return nullptr;
  for (const auto& o : node["o"])
    for (const auto& n : o["n"])
      if (n == name) return &o;
  return nullptr;
}

TEST(Catalogue, CommandsInOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : built().items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre(
                        "git", "docker", "docker-compose", "kubectl", "helm", "terraform", "ansible",
                        "ansible-playbook", "aws", "gcloud", "systemctl", "apt", "npm", "yarn", "pnpm", "node",
                        "python3", "pip", "go", "cargo", "rustup", "make", "cmake", "ssh", "ssh-keygen", "scp",
                        "rsync", "curl", "wget", "tar", "psql", "mysql", "mongosh", "jq", "find", "sed", "grep",
                        "ps", "top", "htop", "df", "du", "chmod", "chown", "kill", "tmux", "screen", "brew",
                        "crontab", "ln", "tail", "head", "sort", "uniq", "wc", "xargs"));
}

TEST(Catalogue, TellingEntries) {
  const auto& c = built();
  struct Case {
    std::string command;
    Shape shape;
  };
  const Case cases[] = {
      {"git", {39, 16, 653}}, {"docker", {58, 0, 324}}, {"cargo", {38, 12, 746}},
      {"aws", {409, 1, 0}},   {"curl", {0, 225, 0}},    {"kill", {0, 2, 0}},
  };
  for (const auto& k : cases) EXPECT_EQ(ShapeOf(c[k.command]), k.shape) << k.command;

  const auto* paginate = option(c["git"], "--paginate");
  ASSERT_NE(paginate, nullptr);
  EXPECT_EQ((*paginate)["n"], json::array({"-p", "--paginate"}));
  for (auto name : {"-C", "-c"}) {
    const auto* o = option(c["git"], name);
    ASSERT_NE(o, nullptr) << name;
    EXPECT_EQ((*o)["n"], json::array({name}));
    EXPECT_EQ(o->value("a", 0), 1) << name;
  }
  const auto* install = sub(c["npm"], "i");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ((*install)["n"][0], "install");
  EXPECT_NE(sub(c["cmake"], "--build"), nullptr);
}

TEST(Catalogue, ScaleAndCanonicalForm) {
  const auto& c = built();
  auto n = Count(c);
  EXPECT_EQ(n.commands, 56u);
  EXPECT_GT(n.subcommands, 1100u);
  EXPECT_GT(n.options, 5800u);
  // Canonical order of members everywhere.
  std::function<void(const json&, bool)> walk = [&](const json& node, bool isOption) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : node.items()) keys.push_back(k);
    std::vector<std::string> order = isOption ? std::vector<std::string>{"n", "d", "a"}
                                              : std::vector<std::string>{"n", "d", "s", "o"};
    std::size_t at = 0;
    for (const auto& k : keys) {
      while (at < order.size() && order[at] != k) ++at;
      ASSERT_LT(at, order.size()) << node.dump();
    }
    for (const auto& s : node.value("s", json::array())) walk(s, false);
    for (const auto& o : node.value("o", json::array())) walk(o, true);
  };
  for (const auto& [_, cmd] : c.items()) walk(cmd, false);
}

// Each broken node is refused with a problem that names what is wrong.
TEST(Catalogue, RulesRefuseBrokenNodes) {
  struct Case {
    std::string node, problem;
  };
  const Case cases[] = {
      {R"({"n":["tool"],"x":1})", "member \"x\" is not allowed"},
      {R"({"n":["other"]})", "\"n\" must be [\"tool\"]"},
      {R"({"n":["tool"],"d":")" + std::string(63, 'x') + R"("})", "63 characters long"},
      {R"({"n":["tool"],"d":"two\nlines"})", "line break"},
      {R"({"n":["tool"],"s":[{"n":["a"],"s":[{"n":["b"]}]}]})", "member \"s\" is not allowed"},
      {R"({"n":["tool"],"a":1})", "member \"a\" is not allowed"},
      {R"({"n":["tool"],"o":[{"n":["-x"],"a":2}]})", "\"a\" must be 1"},
      {R"({"n":["tool"],"o":[{"n":["-x"]},{"n":["-y","-x"]}]})", "name \"-x\" appears twice"},
      {R"({"n":["tool"],"s":[{"n":["run","r"]},{"n":["r"]}]})", "name \"r\" appears twice"},
      {R"({"n":["tool"],"o":[{"n":["has space"]}]})", "bad name"},
      {R"({"n":["tool"],"o":[]})", "non-empty list"},
      {R"({"n":["tool"],"s":[{"n":["a"],"o":[{"n":["-q"],"s":[]}]}]})", "member \"s\" is not allowed"},
  };
  for (const auto& k : cases) {
    auto problems = Check("tool", json::parse(k.node));
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr(k.problem))) << k.node;
  }
  // Descriptions count characters, not bytes.
  std::string accents;
  for (int i = 0; i < 31; ++i) accents += "\u00e9";
  EXPECT_THAT(Check("tool", json::parse(R"({"n":["tool"],"d":")" + std::string(31, 'x') + accents + "\"}")),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace catalogue
