// bcrypt_pbkdf checked against an independent implementation: Debian's
// python3-bcrypt (bcrypt.kdf), run by the system's own Python.
#include "sshkey/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/sshd.h"

namespace {

namespace ts = testsupport;
using namespace std::string_literals;

std::string hex(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// bcrypt.kdf of the hex-coded passphrase and salt, as hex.
std::string reference(const std::string& pass, const std::string& salt, uint32_t rounds, size_t length) {
  const std::string script =
      "import sys, warnings, bcrypt\n"
      "warnings.simplefilter('ignore')\n"
      "p, s, r, n = sys.argv[1:]\n"
      "print(bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), int(n), int(r)).hex())\n";
  const auto h = [](const std::string& s) { return hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  auto r = ts::RunProgram({"/usr/bin/python3", "-c", script, h(pass), h(salt), std::to_string(rounds),
                           std::to_string(length)});
  EXPECT_EQ(r.status, 0) << "python3-bcrypt is needed (scripts/deps.sh installs it): " << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(BcryptPbkdf, MatchesPythonBcrypt) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/python3"));
  struct Case {
    std::string pass, salt;
    uint32_t rounds;
    size_t length;
  } cases[] = {
      {"password", "salt", 4, 32},                 // one block
      {"password", "salt", 4, 1},                  // less than a block
      {"correct horse", "0123456789abcdef", 16, 48},  // an OpenSSH key and IV: two blocks interleaved
      {"x", std::string(16, '\0'), 2, 33},         // a block and one byte
      {"p\xc3\xa4ss\0word"s, "\xff\x01", 3, 100},  // non-ASCII and NUL bytes, four blocks
      {std::string(300, 'a'), "s", 1, 64},         // a passphrase longer than SHA-512's block
      {"pw", "salt", 1, 512},                      // sixteen blocks, the most python3-bcrypt gives
  };
  for (const auto& c : cases) {
    auto got = sshkey::bcryptPbkdf(c.pass, {reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size()},
                                   c.rounds, c.length);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(hex(*got), reference(c.pass, c.salt, c.rounds, c.length))
        << "rounds " << c.rounds << ", length " << c.length;
  }
}

TEST(BcryptPbkdf, RefusesWhatTheAlgorithmDoesNotDefine) {
  const uint8_t salt[] = {1, 2, 3};
  EXPECT_FALSE(sshkey::bcryptPbkdf("pw", salt, 0, 32));
  EXPECT_FALSE(sshkey::bcryptPbkdf("", salt, 1, 32));
  EXPECT_FALSE(sshkey::bcryptPbkdf("pw", {}, 1, 32));
  EXPECT_FALSE(sshkey::bcryptPbkdf("pw", salt, 1, 0));
  EXPECT_FALSE(sshkey::bcryptPbkdf("pw", salt, 1, 1025));
}

}  // namespace
