// Snippets and the terminal theme edited through the running program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/sshd.h"
#include "support/vaultfile.h"

namespace {

namespace ts = testsupport;
using nlohmann::json;
using ts::Program;

// json::parse throws on a body that is not JSON, which fails the test.
json body(const ts::HttpReply& r) { return json::parse(r.body); }
// value() gives an empty string when the reply has no error key.
std::string errorOf(const ts::HttpReply& r) { return body(r).value("error", ""); }

// A vault with one snippet that carries tags.
void tagged(const ts::TempHome& home) {
  // One snippet tagged t1 with host web, so the update below can show that tags stay while hosts
  // are replaced.
  ts::WriteVault(home.Dir(), {},
                 "snippets:\n- id: old\n  name: Old\n  command: ls\n  tags:\n  - t1\n  hosts:\n  - web\n");
}

TEST(SnippetEdit, AddUpdateDeleteAndKeep) {
  ts::TempHome home;
  tagged(home);
  std::vector<std::string> ids;
  json snippets;
  {
    Program p(QUILLOT_APP, home.Dir());
    // Each reply carries the whole list, so only the last one is kept. The repeated name Deploy
    // gets deploy-2, a blank name and command are still accepted and get the id snippet, and null
    // hosts become an empty array.
    for (const std::string b : {R"({"name":"Deploy","command":"make\ndeploy","hosts":["a","b"]})",
                                R"({"name":"Deploy","command":"x","hosts":null})", R"({"name":"  ","command":" "})"}) {
      auto r = p.Call("POST", "/api/snippets", b);
      ASSERT_EQ(r.code, 200) << b << r.body;
      snippets = body(r)["snippets"];
    }
    for (const auto& s : snippets) ids.push_back(s["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"old", "deploy", "deploy-2", "snippet"}));
    EXPECT_EQ(snippets[1]["command"], "make\ndeploy");
    EXPECT_EQ(snippets[1]["hosts"], json({"a", "b"}));
    // A new snippet gets an empty tags array.
    EXPECT_EQ(snippets[1]["tags"], json::array());
    EXPECT_EQ(snippets[2]["hosts"], json::array());
    EXPECT_EQ(snippets[3]["name"], "  ");

    // An update replaces name, command and hosts; ID and tags stay.
    auto up = p.Call("POST", "/api/snippets", R"({"id":"old","name":"Newer","command":"ls -l"})");
    ASSERT_EQ(up.code, 200) << up.body;
    // The update gave no hosts, so web is dropped and hosts comes back empty, while t1 stays.
    auto old = body(up)["snippets"][0];
    EXPECT_EQ(old, json({{"id", "old"}, {"name", "Newer"}, {"command", "ls -l"}, {"tags", {"t1"}},
                         {"hosts", json::array()}}));

    auto del = p.Call("DELETE", "/api/snippets/deploy");
    ASSERT_EQ(del.code, 200);
    snippets = body(del)["snippets"];
    EXPECT_EQ(snippets.size(), 3u);
    // Deleting an unknown id still answers 200, with the list unchanged.
    auto none = p.Call("DELETE", "/api/snippets/nothing");
    EXPECT_EQ(none.code, 200);
    EXPECT_EQ(body(none)["snippets"], snippets);
  }
  // Kept in the vault file.
  Program again(QUILLOT_APP, home.Dir());
  // A fresh program on the same home returns the same list, so the edits were written to the vault
  // file.
  EXPECT_EQ(body(again.Call("GET", "/api/state"))["snippets"], snippets);
}

TEST(SnippetEdit, Refusals) {
  ts::TempHome home;
  tagged(home);
  Program p(QUILLOT_APP, home.Dir());
  // Read before any request, so the final comparison proves that no refusal wrote the file.
  const std::string before = ts::ReadFile(p.VaultFile());
  struct Case {
    std::string body;
    int code;
    std::string error;  // empty: the decoder's, whatever it says
  };
  // Name and command are checked before the id is looked up, so an unknown id with no name gets
  // 400, and only a complete body reaches the 404. Hosts given as a string, and malformed JSON,
  // fail in decoding, whose wording is not fixed.
  const std::vector<Case> cases = {
      {R"({"name":"","command":"ls"})", 400, "Name and command are required."},
      {R"({"name":"n"})", 400, "Name and command are required."},
      {R"({"id":"nothing","command":"ls"})", 400, "Name and command are required."},
      {R"({"id":"nothing","name":"n","command":"ls"})", 404, "No such snippet."},
      {R"({"name":"n","command":"ls","hosts":"web"})", 400, ""},
      {"[", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = p.Call("POST", "/api/snippets", c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    if (c.error.empty())
      EXPECT_FALSE(errorOf(r).empty()) << c.body;
    else
      EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(ts::ReadFile(p.VaultFile()), before);
}

TEST(ThemeEdit, SetAndClear) {
  ts::TempHome home;
  Program p(QUILLOT_APP, home.Dir());
  auto set = p.Call("POST", "/api/theme", R"({"theme":"solarized-dark"})");
  ASSERT_EQ(set.code, 200) << set.body;
  EXPECT_EQ(body(set)["theme"], "solarized-dark");
  // The theme is stored as a nested key under ui.
  EXPECT_NE(ts::ReadFile(p.VaultFile()).find("ui:\n    theme: solarized-dark\n"), std::string::npos)
      << ts::ReadFile(p.VaultFile());

  auto cleared = p.Call("POST", "/api/theme", R"({"theme":""})");
  ASSERT_EQ(cleared.code, 200);
  EXPECT_EQ(body(cleared)["theme"], "");
  // Clearing the theme removes the whole ui section from the vault file.
  EXPECT_EQ(ts::ReadFile(p.VaultFile()).find("ui:"), std::string::npos);

  // A number for theme is refused, and the cleared theme stays empty.
  auto bad = p.Call("POST", "/api/theme", R"({"theme":7})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(body(p.Call("GET", "/api/state"))["theme"], "");
}

}  // namespace
