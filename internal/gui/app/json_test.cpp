#include "gui/app/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace gui {
namespace {

struct textItem {
  std::string name;
  std::optional<int> n;
  template <class F>
  void jsonFields(F& f) {
    f("name", name);
    f("n", n, omitEmpty);
  }
};

struct textRecord {
  std::string text;
  bool flag = false;
  int64_t neg = 0;
  uint64_t big = 0;
  double real = 0;
  std::vector<std::string> none;
  std::vector<textItem> items;
  std::map<std::string, std::string> env;
  std::optional<std::string> absent;
  json kept;
  std::string skipped;
  template <class F>
  void jsonFields(F& f) {
    f("text", text);
    f("flag", flag);
    f("neg", neg);
    f("big", big);
    f("real", real);
    f("none", none);
    f("items", items);
    f("env", env);
    f("absent", absent);
    f("kept", kept);
    f("skipped", skipped, omitEmpty);
  }
};

// Large replies are written straight to text: the same bytes as the json
// value would give.
TEST(ToJSONText, SameTextAsTheValue) {
  textRecord r{.text = "<b>\"q\" & \\ \t\n\x01\x1f\x7f é \xE2\x80\xA8\xE2\x80\xA9 \xff\xc3 😀",
           .flag = true,
           .neg = -9007199254740993,
           .big = 18446744073709551615u,
           .real = 1.5e-7,
           .none = {},
           .items = {{"a", 1}, {"<b>", std::nullopt}},
           .env = {{"Z", "1"}, {"A\n", "2"}},
           .absent = std::nullopt,
           .kept = json::parse(R"({"k":[1,2.5,null,true,"x\u2028"],"e":{}})"),
           .skipped = ""};
  EXPECT_EQ(toJSONText(r), encodeJSON(toJSON(r)));
  EXPECT_EQ(toJSONText(textRecord{}), encodeJSON(toJSON(textRecord{})));
  EXPECT_EQ(toJSONText(std::vector<textItem>{}), "[]");
  // What the text holds, read back.
  auto back = json::parse(toJSONText(r));
  EXPECT_EQ(back["text"], "<b>\"q\" & \\ \t\n\x01\x1f\x7f é \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBF\xBD\xEF\xBF\xBD 😀");
  EXPECT_EQ(back["big"].get<uint64_t>(), 18446744073709551615u);
  EXPECT_FALSE(back["items"][1].contains("n"));
  EXPECT_FALSE(back.contains("skipped"));
}

// A name that is not UTF-8 is listed in the shell's $'...' form; UTF-8 names
// as they are, unless they could pass for that form. No two names alike.
TEST(ListedName, UTF8AsItIsOtherNamesQuoted) {
  struct Case {
    std::string name, listed;
  } cases[] = {
      {"web.example", "web.example"},
      {"", ""},
      {"caf\xc3\xa9 \xef\xbf\xbd\\'", "caf\xc3\xa9 \xef\xbf\xbd\\'"},  // UTF-8, U+FFFD, "\", "'"
      {"$", "$"},
      {"$x'", "$x'"},
      {"'$'", "'$'"},
      {"caf\xe9", "$'caf\\xe9'"},
      {"caf\xe8", "$'caf\\xe8'"},
      {"\xff\xfe", "$'\\xff\\xfe'"},
      {"it's\\\xff \xc3\xa9", "$'it\\'s\\\\\\xff \xc3\xa9'"},
      {"a\xe2\x82", "$'a\\xe2\\x82'"},            // cut short
      {"\xc0\xaf", "$'\\xc0\\xaf'"},              // overlong
      {"\xed\xa0\x80", "$'\\xed\\xa0\\x80'"},  // a surrogate
      {"$'caf\\xe9'", "$'$\\'caf\\\\xe9\\''"},  // reads like the quoted caf\xe9
      {"$'", "$'$\\''"},
  };
  std::set<std::string> listed;
  for (const auto& c : cases) {
    EXPECT_EQ(listedName(c.name), c.listed) << c.name;
    listed.insert(listedName(c.name));
  }
  EXPECT_EQ(listed.size(), std::size(cases));

  // A path: element by element.
  EXPECT_EQ(listedPath("/home/me/.ssh/id_ed25519"), "/home/me/.ssh/id_ed25519");
  EXPECT_EQ(listedPath("/home/j\xf6rg/.ssh/caf\xe9"), "/home/$'j\\xf6rg'/.ssh/$'caf\\xe9'");
  EXPECT_EQ(listedPath("/a/$'b'/c\xff/"), "/a/$'$\\'b\\''/$'c\\xff'/");
  EXPECT_EQ(listedPath(""), "");
}

}  // namespace
}  // namespace gui
