// mosh's command line for a host: the argument table, and words that mosh's
// own splitting of "--ssh=" (Perl's Text::ParseWords, run here for real) must
// read back unchanged.
#include <gtest/gtest.h>

#include "gui/mosh.h"
#include "support/sshd.h"

namespace gui {
namespace {

// Each case pairs a host, a key and an optional jump with the exact arguments expected. Port 22 or
// 0 adds no "-p", and a key adds "-i". A jump adds "-J" with the user and ":port" left out when
// the user is empty or the port is 22 or 0, and it brings an extra
// "--experimental-remote-ip=remote" argument.
TEST(MoshCommand, ArgumentTable) {
  struct Case {
    const char* name;
    MoshHop host;
    std::string key;
    std::optional<MoshHop> jump;
    std::vector<std::string> args;
  } cases[] = {
      {"port 22, no user, no key", {"", "h.example", 22}, "", std::nullopt, {"--ssh=ssh", "h.example"}},
      {"port 0 counts as 22", {"u", "h", 0}, "", std::nullopt, {"--ssh=ssh", "u@h"}},
      {"other port and a key", {"u", "10.0.0.5", 2222}, "/home/u/.ssh/id_ed25519", std::nullopt,
       {"--ssh=ssh -p 2222 -i /home/u/.ssh/id_ed25519", "u@10.0.0.5"}},
      {"jump with user and port", {"u", "h", 22}, "", MoshHop{"j", "jump.example", 2200},
       {"--ssh=ssh -J j@jump.example:2200", "--experimental-remote-ip=remote", "u@h"}},
      {"jump on port 22 without user", {"u", "h", 2222}, "/k", MoshHop{"", "jump", 22},
       {"--ssh=ssh -p 2222 -i /k -J jump", "--experimental-remote-ip=remote", "u@h"}},
      {"jump that did not resolve: address alone", {"", "h", 22}, "", MoshHop{"", "jump", 0},
       {"--ssh=ssh -J jump", "--experimental-remote-ip=remote", "h"}},
  };
  for (const auto& c : cases) {
    auto cmd = moshCommand(c.host, c.key, c.jump);
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().Text();
    EXPECT_EQ(cmd->args, c.args) << c.name;
    // The destination must always be the last argument, for example "u@h" in the jump cases.
    EXPECT_EQ(cmd->destination, c.args.back()) << c.name;
  }
}

// What mosh does with "--ssh=VALUE": @ssh = shellwords(VALUE).
std::vector<std::string> moshSplit(const std::string& value) {
  // The value comes after "--" so perl takes it as an argument rather than an option. Each word
  // shellwords returns is printed followed by a NUL, so words that hold blanks, tabs or newlines
  // still come back apart.
  auto r = testsupport::RunProgram(
      {"perl", "-MText::ParseWords", "-e", "print join(qq{\\0}, shellwords($ARGV[0])), qq{\\0}", "--", value});
  // EXPECT rather than ASSERT, because this helper returns a value; a failing perl still fails the
  // test and shows what it printed.
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> words;
  std::string::size_type at = 0, nul;
  // Each word ends with a NUL, so "ssh\0-p\0" splits into {"ssh", "-p"}; empty output gives no
  // words.
  while ((nul = r.output.find('\0', at)) != std::string::npos) {
    words.push_back(r.output.substr(at, nul - at));
    at = nul + 1;
  }
  return words;
}

TEST(MoshCommand, WordsSurviveMoshsSplitting) {
  const std::string odd[] = {
      "/home/a b/.ssh/id",         // a blank
      "/k/it's \"quoted\"",        // both quotes
      "/k/$HOME/`id`/x",           // "$" and a backquote
      "/k/back\\slash\\",          // backslashes, one at the end
      "/k/tab\there",              // other white space
      "/k/caf\xC3\xA9 \xC2\xA0nb",  // bytes outside ASCII, a no-break space
      "/k/ -o ProxyCommand=touch /tmp/x",
  };
  for (const auto& key : odd) {
    // Port 2222 puts "-p 2222" ahead of the key, and jump port 0 gives "-J j@jh" with no port.
    auto cmd = moshCommand({"u", "h", 2222}, key, MoshHop{"j", "jh", 0});
    ASSERT_TRUE(cmd) << cmd.error().Text();
    ASSERT_TRUE(cmd->args[0].starts_with("--ssh="));
    // substr(6) removes the six characters of "--ssh=".
    auto words = moshSplit(cmd->args[0].substr(6));
    EXPECT_EQ(words, (std::vector<std::string>{"ssh", "-p", "2222", "-i", key, "-J", "j@jh"})) << key;
    // cmd->words must hold the words unquoted, exactly as mosh will read them back.
    EXPECT_EQ(words, cmd->words);
  }
  // A user or jump address with a blank is refused by nothing, yet stays one word.
  auto cmd = moshCommand({"u", "h", 22}, "", MoshHop{"a b", "j\"h", 22});
  ASSERT_TRUE(cmd) << cmd.error().Text();
  // The jump's user "a b" and address "j\"h" join into the single word "a b@j\"h".
  EXPECT_EQ(moshSplit(cmd->args[0].substr(6)), (std::vector<std::string>{"ssh", "-J", "a b@j\"h"}));
}

TEST(MoshCommand, PlainWordsAreNotQuoted) {
  // Words with no blank, quote or backslash, including "[::1]", "~x" and "a=b,c+d%e", are returned
  // unchanged.
  for (std::string w : {"ssh", "-p", "2222", "/home/u/.ssh/id_ed25519", "u@h.example:22", "[::1]", "~x", "a=b,c+d%e"})
    EXPECT_EQ(moshWord(w), w);
  // An empty word is quoted so that it still counts as one word.
  EXPECT_EQ(moshWord(""), "\"\"");
  EXPECT_EQ(moshWord("a b"), "\"a b\"");
  // Inside double quotes, each quote and backslash gets a backslash: say "\" becomes "say \"\\\"".
  EXPECT_EQ(moshWord("say \"\\\""), "\"say \\\"\\\\\\\"\"");
}

TEST(MoshCommand, RefusesOptionsAndControlCharacters) {
  struct Case {
    MoshHop host;
    std::optional<MoshHop> jump;
    std::string text;
  } cases[] = {
      {{"-oProxyCommand=touch /tmp/x", "h", 22}, std::nullopt,
       R"(Refusing to start mosh: the user name "-oProxyCommand=touch /tmp/x" starts with "-".)"},
      {{"", "-oProxyCommand=x", 22}, std::nullopt,
       R"(Refusing to start mosh: the address "-oProxyCommand=x" starts with "-".)"},
      {{"u", "-h", 22}, std::nullopt, R"(Refusing to start mosh: the address "-h" starts with "-".)"},
      {{"u", "h\nx", 22}, std::nullopt,
       R"(Refusing to start mosh: the address "h\nx" contains a control character.)"},
      {{"u\x1b[2J", "h", 22}, std::nullopt,
       R"(Refusing to start mosh: the user name "u\x1b[2J" contains a control character.)"},
      {{"u", "h\xC2\x9B", 22}, std::nullopt,
       R"(Refusing to start mosh: the address "h\u009b" contains a control character.)"},
      {{"u", "h", 22}, MoshHop{"-J", "j", 22},
       R"(Refusing to start mosh: the jump host's user name "-J" starts with "-".)"},
      {{"u", "h", 22}, MoshHop{"", "-oProxyCommand=x", 22},
       R"(Refusing to start mosh: the jump host's address "-oProxyCommand=x" starts with "-".)"},
      {{"u", "h", 22}, MoshHop{"j", "j\th", 22},
       R"(Refusing to start mosh: the jump host's address "j\th" contains a control character.)"},
  };
  for (const auto& c : cases) {
    auto cmd = moshCommand(c.host, "/k", c.jump);
    // ASSERT_FALSE stops the case before error() is read on a command that was built.
    ASSERT_FALSE(cmd) << c.text;
    EXPECT_EQ(cmd.error().Text(), c.text);
  }
  // A "-" inside a name is fine.
  EXPECT_TRUE(moshCommand({"a-b", "h-1.example", 22}, "-k", MoshHop{"j-1", "j-h", 22}));
}

}  // namespace
}  // namespace gui
