#include "sshx/capped.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errs/utf8.h"

namespace {

using sshx::CappedOutput;
using sshx::OutputLimit;

// Feeds the text in chunks of `chunk` bytes.
CappedOutput::Kept keep(OutputLimit limit, const std::string& text, size_t chunk) {
  CappedOutput c(limit);
  for (size_t i = 0; i < text.size(); i += chunk) c.Append(std::string_view(text).substr(i, chunk));
  EXPECT_EQ(c.Total(), text.size());
  return c.Take();
}

bool validUTF8(const std::string& s) {
  std::vector<char32_t> cps;
  return errs::utf8::DecodeAll(s, cps);
}

TEST(CappedOutput, KeepsStartAndEndAndCountsTheRest) {
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  struct Case {
    std::string name;
    OutputLimit limit;
    std::string text;
    std::string start, end;
    uint64_t leftOut;
  };
  const std::vector<Case> cases = {
      {"the default keeps everything", {}, lines, lines, "", 0},
      {"no more than head and tail: whole", {4, 4}, "abcdefgh", "abcdefgh", "", 0},
      {"shorter than the head: whole", {16, 4}, "abc", "abc", "", 0},
      {"the middle is dropped", {4, 4}, "abcdefghijkl", "abcd", "ijkl", 4},
      {"no tail: the start alone", {4, 0}, "abcdefghijkl", "abcd", "", 8},
      {"no head: the end alone", {0, 4}, "abcdefghijkl", "", "ijkl", 8},
      // "é" is C3 A9: the head would end after C3, the tail begin at A9.
      {"a character split at both cuts", {5, 3}, "abcd\xC3\xA9mm\xC3\xA9xy", "abcd", "xy", 6},
      {"a character split at the tail's start", {3, 3}, "abc\xF0\x9F\x98\x80xx\xF0\x9F\x98\x80", "abc", "", 10},
      {"a character split at the tail's start, some left", {3, 4}, "abc\xF0\x9F\x98\x80x\xC3\xA9", "abc", "x\xC3\xA9", 4},
      // Line ends near the cut: whole lines on both sides.
      {"whole lines", {13, 12}, "first line\nsecond line\nthird\nfourth line\nlast\n", "first line\n", "last\n", 30},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, c.text.size()}) {
      auto k = keep(c.limit, c.text, chunk);
      EXPECT_EQ(k.start, c.start) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(k.end, c.end) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(k.leftOut, c.leftOut) << c.name << ", chunks of " << chunk;
    }
  }
}

// Every cut of a text of one- to four-byte characters keeps whole characters
// on both sides, and start, left out and end add up to the whole.
TEST(CappedOutput, CutsNeverSplitACharacter) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  for (size_t head = 0; head < 24; ++head) {
    for (size_t tail = 1; tail < 24; ++tail) {
      auto k = keep({head, tail}, text, 5);
      EXPECT_TRUE(validUTF8(k.start)) << head << "/" << tail;
      EXPECT_TRUE(validUTF8(k.end)) << head << "/" << tail;
      EXPECT_EQ(text.compare(0, k.start.size(), k.start), 0);
      EXPECT_TRUE(text.ends_with(k.end));
      EXPECT_EQ(k.start.size() + k.leftOut + k.end.size(), text.size());
      EXPECT_LE(k.start.size(), head);
      EXPECT_LE(k.end.size(), tail);
      EXPECT_GE(k.start.size() + 3, head);  // at most one character given up
      EXPECT_GE(k.end.size() + 3, tail);
    }
  }
}

// A long stream in big chunks keeps exactly its ends; bytes that are not
// text are kept as they are.
TEST(CappedOutput, LongStreamKeepsItsEnds) {
  OutputLimit limit{16 * 1024, 48 * 1024};
  CappedOutput c(limit);
  std::string chunk(64 * 1024, '\xFF');
  c.Append("BEGIN");
  for (int i = 0; i < 1600; ++i) c.Append(chunk);  // 100 MiB
  c.Append("END");
  const uint64_t total = 5 + 1600ull * chunk.size() + 3;
  EXPECT_EQ(c.Total(), total);
  auto k = c.Take();
  EXPECT_EQ(k.start.size(), limit.head);
  EXPECT_TRUE(k.start.starts_with("BEGIN\xFF"));
  EXPECT_EQ(k.end.size(), limit.tail);
  EXPECT_TRUE(k.end.ends_with("\xFF" "END"));
  EXPECT_EQ(k.leftOut, total - limit.head - limit.tail);
}

}  // namespace
