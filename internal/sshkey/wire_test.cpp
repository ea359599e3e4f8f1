#include "sshkey/wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sshkey::WireReader;
using sshkey::WireWriter;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Wire, MpintIsMinimalAndNeverNegative) {
  struct Case {
    std::vector<uint8_t> magnitude;
    std::string encoded;
  } cases[] = {
      {{}, bytes({0, 0, 0, 0})},
      {{0, 0}, bytes({0, 0, 0, 0})},
      {{0x7f}, bytes({0, 0, 0, 1, 0x7f})},
      {{0x80}, bytes({0, 0, 0, 2, 0, 0x80})},
      {{0, 0, 0x01, 0x00}, bytes({0, 0, 0, 2, 0x01, 0x00})},
      {{0xff, 0xff}, bytes({0, 0, 0, 3, 0, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    WireWriter w;
    w.mpint(c.magnitude);
    EXPECT_EQ(w.bytes(), c.encoded);
  }
}

TEST(Wire, MpintBits) {
  EXPECT_EQ(sshkey::MpintBits(""), 0);
  EXPECT_EQ(sshkey::MpintBits(bytes({0, 0x80})), 8);
  EXPECT_EQ(sshkey::MpintBits(bytes({0x01, 0x00})), 9);
  EXPECT_EQ(sshkey::MpintBits(bytes({0x80})), 0);  // negative
  std::string n3072(1 + 384, '\xff');
  n3072[0] = 0;
  EXPECT_EQ(sshkey::MpintBits(n3072), 3072);
}

TEST(Wire, ReaderFailsAndStaysFailed) {
  WireWriter w;
  w.string("ssh-ed25519");
  w.u32(7);
  WireReader r(w.bytes());
  EXPECT_EQ(r.string(), "ssh-ed25519");
  EXPECT_EQ(r.u32(), 7u);
  EXPECT_TRUE(r.done());

  // A length past the end fails, and every read after it too.
  const std::string shortString = bytes({0, 0, 0, 9, 'a', 'b', 0, 0, 0, 1});
  WireReader bad(shortString);
  EXPECT_FALSE(bad.string());
  EXPECT_TRUE(bad.failed());
  EXPECT_FALSE(bad.u32());
  EXPECT_FALSE(bad.done());

  WireReader magic("openssh-key-v1");
  EXPECT_FALSE(magic.expect(std::string_view("openssh-key-v1\0", 15)));
  EXPECT_TRUE(magic.failed());
}

}  // namespace
