/*
 * Exercises the jsonx record mapping with one sample record and a copy of it that asks for exact
 * member names. Covers encoding order and omitEmpty, loose versus exact name matching, null
 * handling, decoder error messages, and replacement of invalid UTF-8.
 */
#include "jsonx/jsonx.h"

#include <gtest/gtest.h>

namespace jsonx {
namespace {

struct item {
  std::string name;
  int64_t count = 0;
  std::optional<std::string> ended;
  std::vector<std::string> tags;
  template <class F>
  void jsonFields(F& f) {
    f("name", name);
    // count and ended are left out when empty; name and tags are always written, so an empty tags
    // list still appears as [].
    f("count", count, omitEmpty);
    f("ended", ended, omitEmpty);
    f("tags", tags);
  }
};

// Same members as item; the flag makes decodeValue build its JsonFields in exact mode.
struct storedItem : item {
  static constexpr bool jsonExactNames = true;
};

TEST(ToJSON, MembersInListedOrderEmptyOnesLeftOutWhereAsked) {
  EXPECT_EQ(ToJSON(item{"a", 0, std::nullopt, {}}).dump(), R"({"name":"a","tags":[]})");
  // An optional holding "" is present, not empty, so ended is written as "".
  EXPECT_EQ(ToJSON(item{"", 3, "", {"x"}}).dump(), R"({"name":"","count":3,"ended":"","tags":["x"]})");
  EXPECT_EQ(ToJSON(std::vector<item>{}).dump(), "[]");
}

TEST(DecodeJSON, NamesMatchWithoutRegardToCaseUnlessExact) {
  const auto doc = Json::parse(R"({"NAME":"upper","count":2,"Tags":["t"],"other":1})");
  item loose;
  ASSERT_TRUE(DecodeJSON(doc, loose));
  EXPECT_EQ(loose.name, "upper");
  EXPECT_EQ(loose.count, 2);
  EXPECT_EQ(loose.tags, std::vector<std::string>{"t"});

  // Under exact names, "NAME" and "Tags" match nothing and are ignored, so name keeps its earlier
  // value and only count is decoded.
  storedItem exact;
  exact.name = "kept";
  ASSERT_TRUE(DecodeJSON(doc, exact));
  EXPECT_EQ(exact.name, "kept");
  EXPECT_EQ(exact.count, 2);
  EXPECT_TRUE(exact.tags.empty());
  // Inside a list, too.
  std::vector<storedItem> list;
  // Only "name" matches exactly, so the value is "y"; without exact names, "Name" would also match
  // and then be overwritten by "name".
  ASSERT_TRUE(DecodeJSON(Json::parse(R"([{"Name":"x","name":"y"}])"), list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "y");
}

// The decoder's message, or a text saying it did not fail.
std::string failure(const errs::Result<>& r) { return r ? "(decoded)" : r.error().Text(); }

TEST(DecodeJSON, NullLeavesAFieldAndAWrongTypeFails) {
  item it;
  it.name = "kept";
  ASSERT_TRUE(DecodeJSON(Json::parse(R"({"name":null,"count":7})"), it));
  EXPECT_EQ(it.name, "kept");
  EXPECT_EQ(it.count, 7);
  EXPECT_EQ(failure(DecodeJSON(Json::parse(R"({"count":"7"})"), it)),
            "json: cannot unmarshal string into field count of type integer");
  // One past the int64 maximum parses as an unsigned number and fails the range check for int64_t;
  // the message names the kind, not the value.
  EXPECT_EQ(failure(DecodeJSON(Json::parse(R"({"count":9223372036854775808})"), it)),
            "json: cannot unmarshal number into field count of type integer");
  EXPECT_EQ(failure(DecodeJSON(Json::parse("[1]"), it)),
            "json: cannot unmarshal array into value of type object");
}

// Each byte of an invalid sequence gets its own replacement character, while valid multi-byte text
// passes through unchanged.
TEST(ValidUTF8, ReplacesEachBadByte) {
  EXPECT_EQ(ValidUTF8("ok \xC3\xA9 \xF0\x9F\x98\x80"), "ok \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(ValidUTF8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");          // overlong
  EXPECT_EQ(ValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ValidUTF8("a\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD");        // cut short
}

}  // namespace
}  // namespace jsonx
