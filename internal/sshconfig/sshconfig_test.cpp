#include "sshconfig/sshconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <streambuf>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace sshconfig {

void PrintTo(const Host& h, std::ostream* os) {
  *os << "{" << h.Alias << " " << h.HostName << " " << h.User << " " << h.Port << " " << h.IdentityFile << " "
      << h.ProxyJump << "}";
}

namespace {

Host H(std::string alias, std::string hostname, std::string user = "", int64_t port = 22, std::string key = "",
       std::string jump = "") {
  return Host{std::move(alias), std::move(hostname), std::move(user), port, std::move(key), std::move(jump)};
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Host> want;
};

TEST(Parse, Table) {
  const std::vector<Case> cases = {
      {"several aliases share the block",
       "Host web db\n  HostName 192.0.2.10\n  User deploy\n",
       {H("web", "192.0.2.10", "deploy"), H("db", "192.0.2.10", "deploy")}},
      {"no HostName gives the alias", "Host box\n", {H("box", "box")}},
      {"only wildcards gives nothing and leaks nothing",
       "Host *\n  User root\n  Port 99\nHost a* b?\n  HostName x\nHost real\n",
       {H("real", "real")}},
      {"patterns and negations are dropped from the aliases",
       "Host web !bad *.corp\n  User u\n",
       {H("web", "web", "u")}},
      {"Match block is ignored up to the next Host",
       "Host a\n  User ua\nMatch host x\n  User um\n  HostName hm\nHost b\n  User ub\n",
       {H("a", "a", "ua"), H("b", "b", "ub")}},
      {"lines before the first Host are ignored",
       "User nobody\nPort 1\nInclude other\nHost a\n",
       {H("a", "a")}},
      {"first IdentityFile, last HostName, last User",
       "Host a\n IdentityFile ~/.ssh/one\n IdentityFile ~/.ssh/two\n HostName h1\n HostName h2\n User u1\n User u2\n",
       {H("a", "h2", "u2", 22, "~/.ssh/one")}},
      {"Port", "Host a\n Port 2222\n", {H("a", "a", "", 2222)}},
      {"Port not a number keeps 22 or the earlier value",
       "Host a\n Port ssh\nHost b\n Port 2200\n Port 22x\nHost c\n Port 0x16\n",
       {H("a", "a"), H("b", "b", "", 2200), H("c", "c")}},
      {"Port takes a sign; one OpenSSH refuses (outside 1 to 65535) is left out",
       "Host a\n Port +70000\nHost b\n Port -1\nHost c\n Port 99999999999999999999\nHost d\n Port 2200\n"
       " Port 0\n Port 65536\nHost e\n Port +65535\nHost f\n Port 1\n",
       {H("a", "a"), H("b", "b"), H("c", "c"), H("d", "d", "", 2200), H("e", "e", "", 65535), H("f", "f", "", 1)}},
      {"Port with a trailing # is not a number", "Host a\n Port 2222 # admin\n", {H("a", "a")}},
      {"# inside a line stays part of the argument",
       "Host a\n HostName h#1\n User bob # the admin\n",
       {H("a", "h#1", "bob # the admin")}},
      {"comment lines and blank lines",
       "# top\n\nHost a\n   # indented comment\n\t\n HostName h\n",
       {H("a", "h")}},
      {"ProxyJump takes the first hop whole",
       "Host a\n ProxyJump admin@bastion:2222,inner\nHost b\n ProxyJump j1\n ProxyJump j2\n",
       {H("a", "a", "", 22, "", "admin@bastion:2222"), H("b", "b", "", 22, "", "j2")}},
      {"ProxyJump none, in any case, is no jump host; in a list it is a host's name",
       "Host a\n ProxyJump none\nHost b\n ProxyJump j1\n ProxyJump NONE\nHost c\n ProxyJump \"None\"\n"
       "Host d\n ProxyJump none,j2\nHost e\n ProxyJump nonesuch\n",
       {H("a", "a"), H("b", "b"), H("c", "c"), H("d", "d", "", 22, "", "none"), H("e", "e", "", 22, "", "nonesuch")}},
      {"text that is not UTF-8 where no entry takes it",
       "# J\xf6rg's hosts\nUser j\xf6rg\nHost *.j\xf6rg !\xff web\n SetEnv X=\xff\n IdentityFile ~/ok\n"
       " IdentityFile ~/\xff\nMatch user \xff\n User \xff\n",
       {H("web", "web", "", 22, "~/ok")}},
      {"= forms give the same argument",
       "Host a\n HostName=h1\nHost b\n HostName = h2\nHost c\n HostName =h3\nHost d\n HostName= h4\nHost e\n"
       "HostName\th5\nHost=f\n",
       {H("a", "h1"), H("b", "h2"), H("c", "h3"), H("d", "h4"), H("e", "h5"), H("f", "f")}},
      {"quotes at the ends are dropped, inner quotes stay",
       "Host a\n HostName \"h 1\"\n User \"a\"b\"\n IdentityFile \"\"/k\"\"\n",
       {H("a", "h 1", "a\"b", 22, "/k")}},
      {"keywords in any case",
       "HOST a\n HOSTNAME h1\nhost b\n hostname h2\nhOsT c\n hostName h3\n uSeR u\n pOrT 7\n",
       {H("a", "h1"), H("b", "h2"), H("c", "h3", "u", 7)}},
      {"the same alias twice gives two entries in file order",
       "Host a\n User one\nHost b\nHost a\n User two\n",
       {H("a", "a", "one"), H("b", "b"), H("a", "a", "two")}},
      {"CRLF line ends", "Host a b\r\n  HostName h\r\n  User u\r\n", {H("a", "h", "u"), H("b", "h", "u")}},
      {"last line without a line end", "Host a\n User u", {H("a", "a", "u")}},
      {"keyword without argument gives an empty value",
       "Host a\n HostName\n User\n Port\n",
       {H("a", "a")}},
      {"Host without words ends the block", "Host a\n User u\nHost\n User v\n", {H("a", "a", "u")}},
      {"a word starting with # ends a Host line's names; a # inside a word does not",
       "Host webx # production box\n HostName 192.0.2.1\nHost a#b\t#c d\nHost #only\n User x\nHost e f#\n",
       {H("webx", "192.0.2.1"), H("a#b", "a#b"), H("e", "e"), H("f#", "f#")}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.text);
    EXPECT_FALSE(p.err.has_value()) << p.err->Text();
    EXPECT_EQ(p.hosts, c.want);
  }
}

// A value that an entry would take must be UTF-8 text (it goes into the
// vault, which holds nothing else): other bytes stop the reading with a
// failure naming the line, keeping the entries read before it.
TEST(Parse, TextThatIsNotUTF8) {
  const std::string before = "Host ok\n User fine\n";
  const struct {
    std::string line, error;
  } cases[] = {
      {"Host web j\xf6rg", "line 3: Host \"j\\xf6rg\" is not valid UTF-8"},
      {" HostName h\xc3", "line 4: HostName \"h\\xc3\" is not valid UTF-8"},
      {" User j\xf6rg", "line 4: User \"j\\xf6rg\" is not valid UTF-8"},
      {" IdentityFile ~/.ssh/\xed\xa0\x80", "line 4: IdentityFile \"~/.ssh/\\xed\\xa0\\x80\" is not valid UTF-8"},
      {" ProxyJump gate\xe9,other", "line 4: ProxyJump \"gate\\xe9\" is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = before + (c.line.starts_with("Host") ? "" : "Host b\n") + c.line + "\nHost later\n";
    Parsed p = Parse(text);
    ASSERT_TRUE(p.err.has_value());
    EXPECT_EQ(p.err->Text(), c.error);
    EXPECT_TRUE(errs::Is(*p.err, errNotUTF8));
    ASSERT_FALSE(p.hosts.empty());
    EXPECT_EQ(p.hosts[0], H("ok", "ok", "fine"));
    for (const auto& h : p.hosts) EXPECT_NE(h.Alias, "later");
  }
  // Valid UTF-8 of every length is text.
  Parsed p = Parse("Host j\xc3\xb6rg\n User \xe2\x82\xac\xf0\x9f\x94\x91\n");
  ASSERT_FALSE(p.err.has_value()) << p.err->Text();
  EXPECT_EQ(p.hosts, std::vector<Host>{H("j\xc3\xb6rg", "j\xc3\xb6rg", "\xe2\x82\xac\xf0\x9f\x94\x91")});
}

TEST(SplitKV, Forms) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"HostName h", "HostName", "h"},
      {"HostName=h", "HostName", "h"},
      {"HostName = h", "HostName", "h"},
      {"HostName\t=\th", "HostName", "h"},
      {"HostName  h  x", "HostName", "h  x"},
      {"HostName", "HostName", ""},
      {"=h", "=h", ""},
      {"HostName==h", "HostName", "=h"},  // only one "=" is a separator
      {"HostName = =h", "HostName", "=h"},
      {"User \"\"x\"\"", "User", "x"},
  };
  for (const auto& [line, key, arg] : cases) {
    SCOPED_TRACE(line);
    auto [k, a] = splitKV(line);
    EXPECT_EQ(k, key);
    EXPECT_EQ(a, arg);
  }
}

// A line of exactly the limit (line end included) is read; one byte more stops
// the reading with a failure, keeping the blocks read so far, the interrupted
// one included.
TEST(Parse, LineLimit) {
  const std::string head = "Host a\n User ";
  auto userLine = [](size_t total, std::string_view end) {
    // "User " + padding + end == total bytes
    return " User " + std::string(total - 6 - end.size(), 'x') + std::string(end);
  };
  {
    std::string t = "Host a\n" + userLine(maxLine, "\n") + "Host b\n";
    Parsed p = Parse(t);
    ASSERT_FALSE(p.err.has_value());
    ASSERT_EQ(p.hosts.size(), 2u);
    EXPECT_EQ(p.hosts[0].User.size(), maxLine - 7);
  }
  {
    std::string t = "Host a\n" + userLine(maxLine, "\r\n") + "Host b\n";
    Parsed p = Parse(t);
    ASSERT_FALSE(p.err.has_value());
    ASSERT_EQ(p.hosts.size(), 2u);
    EXPECT_EQ(p.hosts[0].User.size(), maxLine - 8);
  }
  for (std::string_view end : {"\n", "\r\n", ""}) {
    SCOPED_TRACE(end.size());
    std::string t = "Host z\nHost a\n HostName h\n" + userLine(maxLine + 1, end) + "Host b\n";
    if (end.empty()) t.resize(t.size() - 7);  // the long line is the last one, without an end
    Parsed p = Parse(t);
    ASSERT_TRUE(p.err.has_value());
    EXPECT_TRUE(errs::Is(*p.err, errLineTooLong)) << p.err->Text();
    EXPECT_EQ(p.hosts, (std::vector<Host>{H("z", "z"), H("a", "h")}));
  }
}

// Host lines with many aliases over long values: each alias copies the block.
std::string expandingConfig(int aliases) {
  std::string t = "Host small\n User u\nHost";
  for (int i = 0; i < aliases; ++i) t += " a" + std::to_string(i);
  t += "\n";
  for (const char* key : {"HostName", "User", "IdentityFile", "ProxyJump"})
    t += fmt::format(" {} {}\n", key, std::string(maxLine - 40, 'v'));
  return t;
}

TEST(Parse, ExpansionIsBounded) {
  // 400 aliases of a 260 KB block ask for about 100 MB.
  const std::string big = expandingConfig(400);
  ASSERT_LT(big.size(), 300u << 10);
  Parsed p = Parse(big);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(errs::Is(*p.err, errTooManyEntries)) << p.err->Text();
  EXPECT_EQ(p.err->Text().rfind("line 3: ", 0), 0u) << p.err->Text();
  size_t bytes = 0;
  for (const auto& h : p.hosts) bytes += h.HostName.size() + h.User.size() + h.IdentityFile.size() + h.ProxyJump.size();
  EXPECT_LE(bytes, maxEntryBytes);
  EXPECT_EQ(p.hosts.at(0).Alias, "small");

  // Many aliases of a small block are fine.
  std::string many = "Host";
  for (int i = 0; i < 8000; ++i) many += " h" + std::to_string(i);
  many += "\n User deploy\n HostName gw.example.org\n";
  Parsed ok = Parse(many);
  ASSERT_FALSE(ok.err.has_value()) << ok.err->Text();
  EXPECT_EQ(ok.hosts.size(), 8000u);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sshconfig-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using ParseFileTest = TempDir;

TEST_F(ParseFileTest, ReadsFile) {
  const auto path = dir_ / "config";
  std::ofstream(path) << "Host a\r\n  User u\r\n";
  Parsed p = ParseFile(path);
  ASSERT_FALSE(p.err.has_value());
  EXPECT_EQ(p.hosts, (std::vector<Host>{H("a", "a", "u")}));
}

TEST_F(ParseFileTest, LongLineInFile) {
  const auto path = dir_ / "config";
  std::ofstream(path) << "Host a\n" << std::string(maxLine, '#') << "\nHost b\n";
  Parsed p = ParseFile(path);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(errs::Is(*p.err, errLineTooLong));
  EXPECT_EQ(p.hosts, (std::vector<Host>{H("a", "a")}));
}

TEST_F(ParseFileTest, ExpansionIsBounded) {
  auto path = (dir_ / "config").string();
  std::ofstream(path) << expandingConfig(400) << "Host after\n";
  auto p = ParseFile(path);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(errs::Is(*p.err, errTooManyEntries)) << p.err->Text();
  EXPECT_NE(p.hosts.back().Alias, "after");
}

TEST_F(ParseFileTest, MissingFileIsEmpty) {
  Parsed p = ParseFile(dir_ / "nope");
  EXPECT_FALSE(p.err.has_value());
  EXPECT_TRUE(p.hosts.empty());
}

TEST_F(ParseFileTest, OpenFailureIsReturned) {
  Parsed p = ParseFile(dir_ / "nope" / "config");  // a missing folder is a missing file too
  EXPECT_FALSE(p.err.has_value());
  std::ofstream(dir_ / "file") << "x";
  p = ParseFile(dir_ / "file" / "config");
  ASSERT_TRUE(p.err.has_value());
  EXPECT_TRUE(errs::Is(*p.err, std::errc::not_a_directory)) << p.err->Text();
}

// Anything but a regular file is refused, and promptly: a FIFO with no writer
// would block a plain open or read for ever.
TEST_F(ParseFileTest, RefusesNonRegularWithoutBlocking) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/null"), dir_.string()}) {
    SCOPED_TRACE(path);
    auto fut = std::async(std::launch::async, [&] { return ParseFile(path); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "ParseFile hung";
    Parsed p = fut.get();
    ASSERT_TRUE(p.err.has_value());
    EXPECT_NE(p.err->Text().find("not a regular file"), std::string::npos) << p.err->Text();
    EXPECT_TRUE(p.hosts.empty());
  }
}

TEST_F(ParseFileTest, DefaultPathUsesHome) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  auto p = DefaultPath();
  ::unsetenv("HOME");
  auto none = DefaultPath();
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (dir_ / ".ssh" / "config").string());
  EXPECT_FALSE(none.has_value());
}

// A stream that fails after its first bytes: the entries read before the
// failure come back with it.
TEST(Parse, StreamFailureKeepsEntries) {
  struct Failing : std::streambuf {
    std::string data = "Host a\n User u\nHost b\n";
    bool given = false;
    int_type underflow() override {
      if (given) throw std::runtime_error("disk on fire");
      given = true;
      setg(data.data(), data.data(), data.data() + data.size());
      return traits_type::to_int_type(data[0]);
    }
  } buf;
  std::istream in(&buf);
  Parsed p = Parse(in);
  ASSERT_TRUE(p.err.has_value());
  EXPECT_EQ(p.hosts, (std::vector<Host>{H("a", "a", "u"), H("b", "b")}));
}

}  // namespace
}  // namespace sshconfig
