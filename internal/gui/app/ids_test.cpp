/*
 * Table tests of slug's folding and fallback, of the numbering in unique and the per-kind
 * wrappers, and of splitTags' trimming.
 */
#include "gui/app/ids.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

TEST(IDs, Slug) {
  struct Case {
    std::string in, fallback, want;
  };
  const Case cases[] = {
      {"My Server #1", "host", "my-server-1"},
      {"A_B C", "host", "a-b-c"},
      {"x---y", "host", "x-y"},
      {"  --Web__01..prod--  ", "host", "web-01..prod"},
      {"192.168.1.10", "host", "192.168.1.10"},
      {"web\tprod", "host", "webprod"},
      {"\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9", "host", "ncd"},  // Ünïcødé
      {"bad\xff\xfe-byte", "host", "bad-byte"},
      {"...", "snippet", "snippet"},
      {"-.-", "tunnel", "tunnel"},
      {"", "group", "group"},
      {"", "Not Slugged", "Not Slugged"},
      {"-.-a.-", "host", "a"},
      {"a.-b", "host", "a.-b"},
      {"a - _ b", "host", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in, c.fallback), c.want) << c.in;
}

TEST(IDs, UniqueNumbersFromTheBase) {
  auto in = [](std::initializer_list<std::string> taken) {
    return [taken = std::vector<std::string>(taken)](const std::string& id) {
      return std::find(taken.begin(), taken.end(), id) != taken.end();
    };
  };
  EXPECT_EQ(unique("web", in({})), "web");
  EXPECT_EQ(unique("web", in({"web", "web-2"})), "web-3");
  // The number is appended to the base as it stands; an existing "-2" suffix is never incremented.
  EXPECT_EQ(unique("web-2", in({"web-2"})), "web-2-2");

  std::vector<model::Host> hosts;
  // Trace: "db.lan" is free; the second "db.lan" is taken, so it becomes "db.lan-2"; "db.lan-2"
  // then slugs to a taken ID and becomes "db.lan-2-2".
  for (std::string address : {"db.lan", "db.lan", "db.lan-2"}) {
    model::Host h;
    h.ID = uniqueHostID(address, hosts);
    hosts.push_back(h);
  }
  EXPECT_EQ(hosts[0].ID, "db.lan");
  EXPECT_EQ(hosts[1].ID, "db.lan-2");
  EXPECT_EQ(hosts[2].ID, "db.lan-2-2");

  std::vector<model::Snippet> snippets(1);
  snippets[0].ID = "snippet";
  // "!!!" slugs to nothing, so the fallback "snippet" is used; it is taken, so the result is
  // "snippet-2".
  EXPECT_EQ(uniqueSnippetID("!!!", snippets), "snippet-2");
  std::vector<model::Tunnel> tunnels;
  EXPECT_EQ(uniqueTunnelID("web-8080", tunnels), "web-8080");
}

TEST(IDs, SplitTags) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitTags(" prod, db ,,web "), (V{"prod", "db", "web"}));
  EXPECT_EQ(splitTags("a,a"), (V{"a", "a"}));
  EXPECT_EQ(splitTags(""), V{});
  EXPECT_EQ(splitTags(" , "), V{});
  EXPECT_EQ(splitTags("\xc2\xa0Prod\xe3\x80\x80,x"), (V{"Prod", "x"}));  // Unicode blanks trimmed
}

}  // namespace
}  // namespace gui
