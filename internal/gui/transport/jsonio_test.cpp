/*
 * Tests readJSON, writeJSON and writeErr using requests built in memory. Each case posts a body,
 * decodes it into the body record, and checks either the fields or the 400 reply. The tests cover
 * case-insensitive member names, null and trailing text, error messages that never quote the body,
 * and numbers too large for a double. They also cover invalid UTF-8, lone surrogate escapes, the
 * nesting limit and the escaping of written JSON.
 */
#include "gui/transport/jsonio.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace gui {
namespace {

using json = jsonx::Json;
using jsonx::JsonFields;

// A nested record, so failures can name a path such as items.0.tags.0.
struct inner {
  std::string name;
  std::vector<std::string> tags;
  void jsonFields(JsonFields& f) {
    f("name", name);
    f("tags", tags);
  }
};

// The defaults are not zero values (label "kept", port 22), so a test can tell whether a null or
// absent member left a field alone.
struct body {
  std::string label = "kept";
  bool remember = false;
  int port = 22;
  std::optional<std::string> note;
  std::vector<inner> items;
  std::map<std::string, std::string> env;
  // A raw JSON member that takes any value, though even it refuses an out-of-range number.
  json extra;
  void jsonFields(JsonFields& f) {
    f("label", label);
    f("remember", remember);
    f("port", port);
    f("note", note);
    f("items", items);
    f("env", env);
    f("extra", extra);
  }
};

// Without a body error the text is parsed. With one, readJSON fails with that message before
// parsing, as happens for an oversized body.
Request post(std::string text, std::optional<std::string> bodyError = std::nullopt) {
  http::request<http::string_body> msg(http::verb::post, "/api/x", 11);
  msg.body() = std::move(text);
  return Request(std::move(msg), {}, std::move(bodyError));
}

TEST(ReadJSON, DecodesByNameWithoutRegardToCase) {
  // "unknown" matches no field and is ignored. "LABEL", "Remember" and "NAME" still match their
  // fields.
  auto r = post(R"({"LABEL":"web","Remember":true,"port":2222,"unknown":[1,2],"note":"n",
                    "items":[{"NAME":"a","tags":["x","y"]}],"env":{"A":"1"},"extra":{"k":[1]}})");
  Reply w;
  body b;
  ASSERT_TRUE(readJSON(w, r, b)) << w.body();
  EXPECT_EQ(b.label, "web");
  EXPECT_TRUE(b.remember);
  EXPECT_EQ(b.port, 2222);
  EXPECT_EQ(b.note, "n");
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(b.items[0].name, "a");
  EXPECT_EQ(b.items[0].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b.env.at("A"), "1");
  EXPECT_EQ(b.extra["k"][0], 1);
}

TEST(ReadJSON, NullLeavesTheTargetUnchangedAndTheRestIsNotRead) {
  // The parser stops after the first value, so the unbalanced text after it causes no error.
  auto r = post(R"({"label":null,"port":null} this is never read {)");
  Reply w;
  body b;
  ASSERT_TRUE(readJSON(w, r, b)) << w.body();
  EXPECT_EQ(b.label, "kept");
  EXPECT_EQ(b.port, 22);

  // A body that is just null decodes to nothing and leaves every field as it was.
  auto whole = post("null");
  ASSERT_TRUE(readJSON(w, whole, b));
  EXPECT_EQ(b.label, "kept");
}

// A body may carry a passphrase: whatever is wrong with it, the message says
// what and where, never which text.
TEST(ReadJSON, FailuresAnswer400WithTheDecodersMessageNeverTheBody) {
  // Each case pairs a body with a piece of text its error message must contain.
  struct Case {
    std::string text;
    std::string inMessage;
  } cases[] = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{\"label\":", "unexpected end of input"},
      {R"({"label":5})", "cannot unmarshal number into field label of type string"},
      {R"({"port":1.5})", "cannot unmarshal number into field port of type integer"},
      {R"({"port":99999999999})", "of type integer"},
      {R"({"remember":"yes"})", "cannot unmarshal string into field remember of type bool"},
      {R"({"items":[{"tags":[1]}]})", "field items.0.tags.0 of type string"},
      {"[1,2]", "cannot unmarshal array into value of type object"},
      {R"({"label": s3cret-77})", "syntax error while parsing value - invalid literal"},
      {R"({"label": tru3cret})", "invalid literal"},
      {R"({"label":"s3cret-77)", "parse error at line 1, column "},
      {"{\"label\":\"s3cret\t77\"}", "control character"},
      {R"({"label":"s3cret\q77"})", "invalid string"},
      {R"({"label":"s3cret" "77"})", "while parsing object"},
      {R"({s3cret77})", "while parsing object key"},
      {R"({"port": 1e99977})", "cannot unmarshal an out-of-range number into field port of type integer"},
      {R"({"label": 377377})", "cannot unmarshal number into field label of type string"},
      {R"({"port": 377377377377377377377})", "cannot unmarshal number into field port of type integer"},
      {R"({"remember": 377})", "cannot unmarshal number into field remember of type bool"},
      {R"({"env": {"s3cret77": 1}})", "cannot unmarshal number into field env.* of type string"},
      {R"({"items": [{"name": 377}]})", "field items.0.name of type string"},
  };
  for (const auto& c : cases) {
    auto r = post(c.text);
    Reply w;
    body b;
    EXPECT_FALSE(readJSON(w, r, b)) << c.text;
    EXPECT_EQ(w.statusCode(), 400u) << c.text;
    EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
    auto reply = json::parse(w.body());
    ASSERT_EQ(reply.size(), 1u);
    auto message = reply["error"].get<std::string>();
    EXPECT_NE(message.find(c.inMessage), std::string::npos) << c.text << " -> " << message;
    // These pieces appear only in the bodies, so finding one in a message means body text was
    // echoed. "377" and "99999" catch numbers quoted back.
    for (std::string piece : {"s3cret", "377", "77", "tru3", "1.5", "99999"})
      EXPECT_EQ(message.find(piece), std::string::npos) << c.text << " -> " << message;
  }
  // A body error set by the server is reported as it stands, without any parsing.
  auto tooLarge = post("{}", "http: request body too large");
  Reply w;
  body b;
  EXPECT_FALSE(readJSON(w, tooLarge, b));
  EXPECT_EQ(w.body(), "{\"error\":\"http: request body too large\"}\n");
}

TEST(ReadJSON, UnknownMembersMayHoldNumbersNoDoubleHolds) {
  // A 401-digit integer, far above the largest double (about 1.8e308).
  const std::string huge = "1" + std::string(400, '0');
  for (const std::string& v : std::vector<std::string>{"1e400", "-1e400", huge, R"([1,-2e999,{"y":9e9999}])",
                                                      R"({"z":1E+400})"}) {
    SCOPED_TRACE(v);
    // The huge value sits in "x", which has no field, so decoding must still succeed and read the
    // members that follow it.
    auto r = post(R"({"command":"x","x":)" + v + R"(,"label":"web","port":2222,"items":[{"name":"a"}]})");
    Reply w;
    body b;
    ASSERT_TRUE(readJSON(w, r, b)) << w.body();
    EXPECT_EQ(b.label, "web");
    EXPECT_EQ(b.port, 2222);
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(b.items[0].name, "a");
  }
  // A member that is read refuses such a number, whatever its type.
  for (const std::string& text : std::vector<std::string>{R"({"port":1e400})", R"({"label":-1e400})",
                                                         R"({"extra":[1e400]})", R"({"items":[{"tags":[)" + huge + "]}]}"}) {
    auto r = post(text);
    Reply w;
    body b;
    EXPECT_FALSE(readJSON(w, r, b)) << text;
    EXPECT_NE(w.body().find("cannot unmarshal an out-of-range number into field"), std::string::npos) << w.body();
  }
  double d = 0;
  // Decoding an infinity directly gives the same refusal that readJSON reports when a read member
  // holds such a number.
  auto refusal = jsonx::DecodeJSON(json(std::numeric_limits<double>::infinity()), d);
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().Text(), "json: cannot unmarshal an out-of-range number into value of type number");
  // Small numbers, and numbers inside strings, are not touched; a syntax error
  // after a long number keeps its position.
  auto kept = post(R"({"label":"1e400","extra":[1e-400,-0.5e3],"x":)" + huge + "}");
  Reply w;
  body b;
  ASSERT_TRUE(readJSON(w, kept, b)) << w.body();
  EXPECT_EQ(b.label, "1e400");
  EXPECT_EQ(b.extra, json::parse("[0.0,-500.0]"));
  // Both bodies miss a comma in the same place. The taken number is overwritten in place with text
  // of the same length, so the two error messages must be identical.
  auto broken = post(R"({"x":1e400 "y":1})"), finite = post(R"({"x":1e300 "y":1})");
  Reply bw, fw;
  EXPECT_FALSE(readJSON(bw, broken, b));
  EXPECT_FALSE(readJSON(fw, finite, b));
  EXPECT_EQ(bw.body(), fw.body());
}

TEST(ReadJSON, InvalidUTF8IsReplacedNotRefused) {
  // \xff and \xc0 are each invalid UTF-8, and each is replaced by U+FFFD (EF BF BD).
  auto r = post("{\"label\":\"a\xff\xc0z\"}");
  Reply w;
  body b;
  ASSERT_TRUE(readJSON(w, r, b)) << w.body();
  EXPECT_EQ(b.label, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(ReadJSON, LoneSurrogateEscapesAreReplacedNotRefused) {
  // A browser's JSON.stringify writes a lone surrogate of a string as an
  // escape; it reads as U+FFFD, as invalid UTF-8 does.
  struct Case {
    std::string text, label;
  } cases[] = {
      {R"({"label":"a\ud800z"})", "a\xEF\xBF\xBDz"},
      {R"({"label":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"label":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"label":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"label":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain text
      {R"({"label":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
  };
  // In the third case the first high surrogate has no low one after it, so only it is replaced and
  // the following pair stays an emoji. In the fifth the backslash is escaped, so "ud800" is plain
  // text.
  for (const auto& c : cases) {
    auto r = post(c.text);
    Reply w;
    body b;
    ASSERT_TRUE(readJSON(w, r, b)) << c.text << " -> " << w.body();
    EXPECT_EQ(b.label, c.label) << c.text;
  }
}

TEST(ReadJSON, NestingDeeperThanAThousandIsRefused) {
  // Within the limit a value kept as sent decodes; past it the body is
  // refused before anything walks the value.
  auto nested = [](std::size_t depth) {
    // A depth of n puts n arrays inside the object, n+1 levels in all. So 999 reaches the limit of
    // 1000 exactly, and 1000 goes past it.
    return "{\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  {
    auto r = post(nested(999));
    Reply w;
    body b;
    EXPECT_TRUE(readJSON(w, r, b)) << w.body();
  }
  // 200000 checks that a depth far past the limit fails the same way.
  for (std::size_t depth : {1000u, 200000u}) {
    auto r = post(nested(depth));
    Reply w;
    body b;
    EXPECT_FALSE(readJSON(w, r, b)) << depth;
    EXPECT_EQ(w.statusCode(), 400u);
    EXPECT_NE(w.body().find("exceeded max depth"), std::string::npos) << w.body();
  }
}

TEST(WriteJSON, EscapesMarkupAndSeparators) {
  Reply w;
  // "\xff" is invalid UTF-8 and is written as U+FFFD. U+2028 and U+2029 are given here as raw
  // UTF-8 bytes.
  json v = {{"t", "<b>&</b>\xE2\x80\xA8\xE2\x80\xA9\"x\""}, {"list", nullptr}, {"bad", "\xff"}};
  writeJSON(w, 201, v);
  EXPECT_EQ(w.statusCode(), 201u);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"t\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\\u2028\\u2029\\\"x\\\"\",\"list\":null,"
            "\"bad\":\"\xEF\xBF\xBD\"}\n");
  // Still JSON that reads back to the same text.
  EXPECT_EQ(json::parse(w.body())["t"], "<b>&</b>\xE2\x80\xA8\xE2\x80\xA9\"x\"");

  Reply e;
  // The error text gets the same escaping as any other string.
  writeErr(e, 409, "Host \"web\" <exists>.");
  EXPECT_EQ(e.statusCode(), 409u);
  EXPECT_EQ(e.body(), "{\"error\":\"Host \\\"web\\\" \\u003cexists\\u003e.\"}\n");
}

}  // namespace
}  // namespace gui
