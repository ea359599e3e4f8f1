#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gui/app/json.h"
#include "gui/knownhosts.h"
#include "sshx/knownhosts.h"
#include "support/sshd.h"
#include "sysx/base64.h"

namespace gui {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

struct Keys {
  ts::TempDir dir{"gui-knownhosts-keys"};
  ts::KeyPair ed = ts::KeyPair::Make(dir.Path() / "ed");
  ts::KeyPair ec = ts::KeyPair::Make(dir.Path() / "ec", ts::KeyPair::Type::ecdsa);
};
const Keys& keys() {
  static const Keys k;
  return k;
}

std::string entry(const std::string& names, const ts::KeyPair& k) { return names + " " + k.typeName + " " + k.blobB64; }

TEST(KnownHosts, Listing) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts");
  const fs::path file = dir.Path() / "known_hosts";
  ts::WriteFile(file, "# comment\n"
                      "\n" +
                          entry("web,192.0.2.1", k.ed) + " a comment\n" +
                          "   " + entry("[db]:2222", k.ec) + "\r\n" +
                          entry("|1|c2FsdA==|aGFzaA==", k.ed) + "\n" +
                          "@revoked * " + k.ed.typeName + " " + k.ed.blobB64 + "\n" +
                          "short line\n" +
                          "bad ssh-ed25519 !!!!\n" +
                          "mismatch ssh-ed25519 " + sysx::ToBase64("not a key blob") + "\n" +
                          entry("last", k.ec));  // no final line feed
  auto rows = listKnownHosts(file.string());
  ASSERT_EQ(rows.size(), 7u);
  const auto is = [&](size_t i, const std::string& host, const std::string& type, const std::string& fp) {
    EXPECT_EQ(rows[i].host, host) << i;
    EXPECT_EQ(rows[i].type, type) << i;
    EXPECT_EQ(rows[i].fingerprint, fp) << i;
  };
  is(0, "web,192.0.2.1", k.ed.typeName, k.ed.fingerprint);
  is(1, "[db]:2222", k.ec.typeName, k.ec.fingerprint);
  is(2, "(hashed)", k.ed.typeName, k.ed.fingerprint);
  is(3, "@revoked", "*", "");
  is(4, "bad", "ssh-ed25519", "");
  is(5, "mismatch", "ssh-ed25519", "");
  is(6, "last", k.ec.typeName, k.ec.fingerprint);

  EXPECT_TRUE(listKnownHosts((dir.Path() / "missing").string()).empty());
}

// A line longer than the limit is passed over, wherever it ends (within a
// read or several reads on, at the end of the file without a line feed), and
// the lines around it are listed, one of exactly the limit among them.
TEST(KnownHosts, ListingPassesOverAnOverlongLineAndNeverWaitsOnAFifo) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts-long");
  const fs::path file = dir.Path() / "known_hosts";
  const std::string longest = std::string(maxKnownHostsLine - 1 - entry("", k.ed).size(), 'l');
  ts::WriteFile(file, entry("one", k.ed) + "\n" + entry(std::string(maxKnownHostsLine, 'x'), k.ed) + "\n" +
                          entry("two", k.ed) + "\n" + entry(std::string(5 * maxKnownHostsLine, 'y'), k.ed) + "\r\n" +
                          entry(longest, k.ed) + "\n" + entry("three", k.ed) + "\n" +
                          entry(std::string(maxKnownHostsLine, 'z'), k.ed));
  std::vector<std::string> hosts;  // a long name as its length
  for (const auto& row : listKnownHosts(file.string()))
    hosts.push_back(row.host.size() < 10 ? row.host : std::to_string(row.host.size()));
  EXPECT_EQ(hosts, (std::vector<std::string>{"one", "two", std::to_string(longest.size()), "three"}));

  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  auto listed = std::async(std::launch::async, [&] { return listKnownHosts((dir.Path() / "fifo").string()); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(listed.get().empty());
}

// Removal drops exactly the lines whose first field is the host, and leaves
// every other byte, the file's mode and marker lines alone.
TEST(KnownHosts, Removal) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts-rm");
  const fs::path file = dir.Path() / "known_hosts";
  const std::string before = "# keep me\r\n"
                             "\n" +
                             entry("web", k.ed) + "\n" +
                             entry("web,192.0.2.1", k.ed) + "\n" +
                             "  " + entry("web", k.ec) + " comment\r\n" +
                             "@cert-authority web " + k.ed.typeName + " " + k.ed.blobB64 + "\n" +
                             entry("db", k.ed) + "\r\n" +
                             entry("webby", k.ed) + "\n";
  ts::WriteFile(file, before);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(removeKnownHost(file.string(), "web"));
  EXPECT_EQ(ts::ReadFile(file), "# keep me\r\n"
                                "\n" +
                                    entry("web,192.0.2.1", k.ed) + "\n" +
                                    "@cert-authority web " + k.ed.typeName + " " + k.ed.blobB64 + "\n" +
                                    entry("db", k.ed) + "\r\n" +
                                    entry("webby", k.ed) + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);  // no temporary left

  // The name list is matched whole; marker lines and comments never go.
  ASSERT_TRUE(removeKnownHost(file.string(), "web,192.0.2.1"));
  ASSERT_TRUE(removeKnownHost(file.string(), "@cert-authority"));
  ASSERT_TRUE(removeKnownHost(file.string(), "#"));
  ASSERT_TRUE(removeKnownHost(file.string(), "db"));
  ASSERT_TRUE(removeKnownHost(file.string(), "webby"));
  EXPECT_EQ(ts::ReadFile(file), "# keep me\r\n\n@cert-authority web " + k.ed.typeName + " " + k.ed.blobB64 + "\n");

  auto missing = removeKnownHost((dir.Path() / "missing").string(), "web");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

// Names that are not UTF-8 (Latin-1 "jörg" and "jérg", written by another
// program) are listed each in its own quoted form, apart from each other, from
// a genuine U+FFFD and from a UTF-8 name that reads like a quoted one; the
// listed form removes exactly that name's lines, and every other byte stays.
// A removal tells how many lines went; one that finds nothing leaves the
// file alone.
TEST(KnownHosts, NamesThatAreNotUTF8) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts-latin1");
  const fs::path file = dir.Path() / "known_hosts";
  struct Name {
    std::string written, listed;
  } names[] = {
      {"j\xf6rg", "$'j\\xf6rg'"},
      {"j\xe9rg", "$'j\\xe9rg'"},
      {"j\xef\xbf\xbdrg", "j\xef\xbf\xbdrg"},  // a genuine U+FFFD is UTF-8: as written
      {"j\xf6\xf6rg", "$'j\\xf6\\xf6rg'"},
      {"$'j\\xf6rg'", "$'$\\'j\\\\xf6rg\\''"},  // UTF-8 that reads like a quoted name
      {"caf\xc3\xa9,10.0.0.\xff", "$'caf\xc3\xa9,10.0.0.\\xff'"},
  };
  std::string before;
  for (const auto& n : names) before += entry(n.written, k.ed) + "\n" + entry(n.written, k.ec) + " two keys\r\n";
  before += entry("keep", k.ed);  // no final line feed
  ts::WriteFile(file, before);

  auto rows = listKnownHosts(file.string());
  ASSERT_EQ(rows.size(), 2 * std::size(names) + 1);
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(rows[2 * i].host, names[i].listed) << i;
    EXPECT_EQ(rows[2 * i + 1].host, names[i].listed) << i;
    EXPECT_EQ(rows[2 * i].fingerprint, k.ed.fingerprint) << i;
    // What the page gets is that very text.
    EXPECT_EQ(json::parse(encodeJSON(toJSON(rows[2 * i])))["host"], names[i].listed) << i;
  }

  // A U+FFFD form, a raw Latin-1 byte sent as such, a name cut short or
  // quoted wrongly removes nothing.
  for (const std::string nothing : {"nothing", "j\xf6rg", "j\xef\xbf\xbd\xef\xbf\xbdrg", "$'j\\xf6rg", "$'j\\xF6rg'", "'j\\xf6rg'",
                                    "$'j\xf6rg'", "jrg", "$'$'"}) {
    auto none = removeKnownHost(file.string(), nothing);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_EQ(*none, 0u) << nothing;
  }
  EXPECT_EQ(ts::ReadFile(file), before);

  // One name at a time: its two lines go, nothing else changes.
  std::string left = before;
  for (const auto& n : names) {
    SCOPED_TRACE(n.listed);
    auto removed = removeKnownHost(file.string(), n.listed);
    ASSERT_TRUE(removed) << removed.error().Text();
    EXPECT_EQ(*removed, 2u);
    const std::string gone = entry(n.written, k.ed) + "\n" + entry(n.written, k.ec) + " two keys\r\n";
    ASSERT_NE(left.find(gone), std::string::npos);
    left.erase(left.find(gone), gone.size());
    EXPECT_EQ(ts::ReadFile(file), left);
  }
  EXPECT_EQ(left, entry("keep", k.ed));
}

TEST(KnownHosts, RemovalThroughALinkKeepsTheLink) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts-link");
  const fs::path real = dir.Path() / "real_known_hosts";
  const fs::path link = dir.Path() / "known_hosts";
  ts::WriteFile(real, entry("a", k.ed) + "\n" + entry("b", k.ed) + "\n");
  fs::create_symlink(real, link);
  ASSERT_TRUE(removeKnownHost(link.string(), "a"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ts::ReadFile(real), entry("b", k.ed) + "\n");
}

// A removal waits for the dial's known_hosts writer, so a line it appends is
// never lost between the removal's read and its write.
TEST(KnownHosts, RemovalTakesTheDialsLock) {
  const auto& k = keys();
  ts::TempDir dir("gui-knownhosts-lock");
  const fs::path file = dir.Path() / "known_hosts";
  ts::WriteFile(file, entry("old", k.ed) + "\n");
  std::future<errs::Result<size_t>> removal;
  {
    std::lock_guard lock(sshx::KnownHostsMutex());
    removal = std::async(std::launch::async, [&] { return removeKnownHost(file.string(), "old"); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // What the dial would append while holding the lock.
    std::FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs((entry("new", k.ec) + "\n").c_str(), f);
    std::fclose(f);
  }
  ASSERT_TRUE(removal.get());
  EXPECT_EQ(ts::ReadFile(file), entry("new", k.ec) + "\n");
}

}  // namespace
}  // namespace gui
