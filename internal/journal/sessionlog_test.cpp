#include "journal/sessionlog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/testutil.h"
#include "sysx/base64.h"

namespace journal {
namespace {

namespace fs = std::filesystem;
using jsonx::ToJSON;
using nlohmann::json;

using testutil::readFile;
using testutil::writeFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The files kept aside beside the log, by name.
std::vector<std::string> keptAside(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path().string());
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// The keychain item, in memory.
class MemoryHead : public keyring::Backend {
 public:
  mutable std::string value;
  bool failGet = false;
  errs::Result<void> Delete() const override {
    value.clear();
    return {};
  }
  errs::Result<std::string> Get() const override {
    if (failGet) return errs::Fail(errs::Error("keychain unavailable"));
    if (value.empty()) return errs::Fail(keyring::ErrNotFound);
    return value;
  }
  std::string Name() const override { return "memory"; }
  errs::Result<void> Set(std::string_view v) const override {
    value = v;
    return {};
  }
};

atrest::KeyPtr testKey(uint8_t fill = 7) { return atrest::KeyForTest(atrest::Bytes(32, fill)); }

class SessionLogTest : public testutil::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path = dir + "/sessions.jsonl";
    head = std::make_shared<MemoryHead>();
  }

  std::unique_ptr<SessionLog> make() {
    auto h = head;
    auto log = std::make_unique<SessionLog>(path, [h] { return h; });
    log->user = "ada";
    log->client = "studio";
    log->clock = [this] { return fmt::format("2026-03-01T09:{:02}:00Z", ++tick % 60); };
    return log;
  }

  std::string path;
  std::shared_ptr<MemoryHead> head;
  int tick = 0;
};

TEST_F(SessionLogTest, TwoRecordVectorIsWrittenByteForByte) {
  auto vector = readFile(QUILLOT_SOURCE_DIR "/internal/journal/testdata/sessions-vector.jsonl");
  auto digests = linesOf(readFile(QUILLOT_SOURCE_DIR "/internal/journal/testdata/sessions-vector.digests"));
  ASSERT_EQ(digests.size(), 2u);

  auto log = make();
  std::vector<std::string> times = {"2026-03-01T09:30:00.5Z", "2026-03-01T10:00:00+01:00"};
  size_t i = 0;
  log->clock = [&] { return times.at(i++); };
  EXPECT_EQ(log->Open("web-1", "10.0.0.5", "ssh", "t1", "web-1"), 1);
  log->Close(1, "closed");

  EXPECT_EQ(readFile(path), vector);
  auto lines = linesOf(vector);
  EXPECT_EQ(Digest(lines[0]), digests[0]);
  EXPECT_EQ(Digest(lines[1]), digests[1]);
  EXPECT_EQ(head->value, digests[1]);
  auto a = log->Verify();
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.Records, 2);
  EXPECT_TRUE(a.Anchored);
  EXPECT_EQ(Compact(ToJSON(a)), fmt::format(R"({{"ok":true,"records":2,"path":"{}","anchored":true}})", path));
}

TEST_F(SessionLogTest, RecordsCarryTheirMembersInOrder) {
  auto log = make();
  log->user = "";
  int64_t id = log->Open("db", "10.0.0.9", "mosh", "", "db");
  log->Close(id, "closed");
  auto lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  auto keysOf = [](const std::string& line) {
    auto j = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  };
  auto keys = keysOf(lines[0]);
  EXPECT_THAT(keys, ::testing::ElementsAre("seq", "prev", "event", "id", "at", "host", "address", "proto", "client",
                                           "host_id"));
  EXPECT_THAT(keysOf(lines[1]), ::testing::ElementsAre("seq", "prev", "event", "id", "at", "status"));
  EXPECT_EQ(json::parse(lines[1])["prev"], Digest(lines[0]));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Members are read by their exact names; one written in another case is
// not the record's.
TEST_F(SessionLogTest, StoredMembersAreReadByTheirExactNames) {
  writeFile(path, R"({"seq":1,"prev":"","event":"open","id":1,"at":"x","host":"h","Host":"other","ADDRESS":"a"})"
                  "\n");
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Host, "h");
  EXPECT_EQ(rows[0].Address, "");
}

TEST_F(SessionLogTest, InvalidUTF8IsReplacedNotRefused) {
  auto log = make();
  std::string bad = "lab\xff\xfe" "el";
  int64_t id = log->Open(bad, "h", "ssh", "tab\xc3", "");
  EXPECT_EQ(id, 1);
  auto line = linesOf(readFile(path)).at(0);
  auto j = json::parse(line);  // valid UTF-8 throughout
  EXPECT_EQ(j["host"], "lab\xef\xbf\xbd\xef\xbf\xbd" "el");
  EXPECT_TRUE(make()->Verify().OK);
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Host, "lab\xef\xbf\xbd\xef\xbf\xbd" "el");
}

TEST_F(SessionLogTest, RowsAfterRestart) {
  {
    auto log = make();
    int64_t a = log->Open("a", "1.1.1.1", "ssh", "t1", "a");
    int64_t b = log->Open("b", "2.2.2.2", "local", "t2", "");
    log->Close(a, "closed");
    log->Close(99, "closed");  // no such row: written, changes nothing
    auto rows = log->List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ID, b);
    EXPECT_EQ(rows[0].Status, "connected");
    EXPECT_EQ(rows[1].Status, "closed");
  }
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "b");
  EXPECT_EQ(rows[0].Status, "interrupted");
  EXPECT_FALSE(rows[0].Ended.has_value());
  EXPECT_EQ(rows[1].Host, "a");
  EXPECT_EQ(rows[1].Status, "closed");
  ASSERT_TRUE(rows[1].Ended.has_value());
  EXPECT_EQ(Compact(ToJSON(rows[1])),
            R"({"id":1,"host":"a","address":"1.1.1.1","kind":"ssh","started":"2026-03-01T09:01:00Z",)"
            R"("ended":"2026-03-01T09:03:00Z","status":"closed","user":"ada","client":"studio","tab":"t1",)"
            R"("host_id":"a"})");
  // The next session carries on with the chain.
  auto log = make();
  EXPECT_EQ(log->Open("c", "3.3.3.3", "ssh", "", ""), 5);
  EXPECT_TRUE(log->Verify().OK);
}

TEST_F(SessionLogTest, KeepsTheNewest500Rows) {
  auto log = make();
  for (int i = 0; i < 501; ++i) log->Open(fmt::format("h{}", i), "a", "local", "", "");
  auto rows = log->List();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().Host, "h500");
  EXPECT_EQ(rows.back().Host, "h1");
  // Closing the pushed-out session touches no row.
  log->Close(1, "closed");
  for (auto& r : log->List()) EXPECT_EQ(r.Status, "connected");
  EXPECT_EQ(make()->List().size(), 500u);
}

TEST_F(SessionLogTest, NoFileListsNothing) { EXPECT_TRUE(make()->List().empty()); }

TEST_F(SessionLogTest, LineLongerThanOneMiBEndsTheReading) {
  {
    auto log = make();
    log->Open("before", "a", "local", "", "");
  }
  std::string text = readFile(path);
  text += "{\"seq\":2,\"prev\":\"\",\"event\":\"open\",\"id\":2,\"at\":\"x\",\"host\":\"" + std::string(1 << 20, 'x') +
          "\"}\n";
  text += linesOf(readFile(path))[0] + "\n";
  writeFile(path, text);
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Host, "before");
  auto a = make()->Verify();
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Records, 1);
  EXPECT_EQ(a.Broken, 0);
  EXPECT_EQ(a.Reason, "line is longer than 1 MiB");
}

TEST_F(SessionLogTest, LineOfExactlyTheLimitStillReads) {
  // A line whose line feed brings it to exactly 1 MiB fits.
  std::string pre = R"({"seq":1,"prev":"","event":"open","id":1,"at":"x","host":")";
  std::string post = R"("})";
  std::string line = pre + std::string(journal::maxLine - 1 - pre.size() - post.size(), 'y') + post;
  writeFile(path, line + "\n");
  EXPECT_EQ(make()->List().size(), 1u);
  writeFile(path, line + "y\n");
  EXPECT_EQ(make()->List().size(), 0u);
}

TEST_F(SessionLogTest, FileThatCannotBeOpenedUsesUpASeq) {
  auto log = make();
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // opening for writing fails
  EXPECT_EQ(log->Open("lost", "a", "local", "", ""), 1);
  EXPECT_TRUE(log->List().empty());
  ASSERT_EQ(rmdir(path.c_str()), 0);
  EXPECT_EQ(log->Open("kept", "a", "local", "", ""), 2);
  auto a = log->Verify();
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Broken, 2);
  EXPECT_EQ(a.Reason, "a record is missing");
}

// A write cut short by the file size limit leaves no half line behind.
TEST_F(SessionLogTest, ShortWriteCutsTheFileBack) {
  auto log = make();
  log->Open("first", "a", "local", "", "");
  std::string before = readFile(path);
  std::string anchor = head->value;

  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = before.size() + 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  log->Open("second", "b", "local", "", "");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(head->value, anchor);
  EXPECT_EQ(log->List().size(), 2u);  // the row is kept in memory
  EXPECT_TRUE(log->Verify().OK);
  log->Open("third", "c", "local", "", "");
  auto a = log->Verify();
  EXPECT_EQ(a.Reason, "a record is missing");
  EXPECT_EQ(a.Broken, 3);
}

TEST_F(SessionLogTest, FullFileIsMovedAsideAndANewChainStarts) {
  auto log = make();
  log->Open("one", "a", "local", "", "");
  log->Open("two", "a", "local", "", "");
  // Pad the file to exactly 8 MiB with empty lines, which reading skips.
  auto size = fs::file_size(path);
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    std::string pad(SessionLog::rotateSize - static_cast<int64_t>(size), '\n');
    f.write(pad.data(), static_cast<std::streamsize>(pad.size()));
  }
  ASSERT_EQ(fs::file_size(path), 8388608u);
  int64_t id = log->Open("three", "a", "local", "", "");
  EXPECT_EQ(id, 3);

  std::vector<std::string> aside;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().string() != path) aside.push_back(e.path().filename().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(sessions\.jsonl\.\d{8}T\d{6})"))) << aside[0];

  auto lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  auto j = json::parse(lines[0]);
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["prev"], "");
  EXPECT_EQ(j["id"], 3);
  EXPECT_EQ(log->List().size(), 3u);  // rows stay in memory
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 1);
  EXPECT_TRUE(a.Anchored);

  // Session IDs stay apart across a restart on the new file.
  log->Close(2, "closed");
  auto again = make();
  EXPECT_EQ(again->Open("four", "a", "local", "", ""), 4);
  EXPECT_TRUE(again->Verify().OK);
}

// The walk over damaged files.
struct Damage {
  const char* name;
  std::function<void(std::vector<std::string>&, MemoryHead&)> apply;
  bool removeFile;
  bool ok;
  int64_t records;
  int64_t broken;
  const char* reason;
  bool anchored;
};

TEST_F(SessionLogTest, WalkReportsDamage) {
  const char* follow = "record does not follow the one before it";
  const char* anchorReason = "the last record does not match the anchor held outside the file";
  std::vector<Damage> cases = {
      {"intact", [](auto&, auto&) {}, false, true, 5, 0, "", true},
      {"carriage returns", [](auto& l, auto&) { for (auto& x : l) x += "\r"; }, false, true, 5, 0, "", true},
      {"last line removed", [](auto& l, auto&) { l.pop_back(); }, false, false, 4, 4, anchorReason, true},
      {"middle record edited",
       [](auto& l, auto&) {
         auto p = l[1].find("\"host\":\"h2\"");
         l[1][p + 9] = 'X';
       },
       false, false, 2, 3, follow, false},
      {"middle record deleted", [](auto& l, auto&) { l.erase(l.begin() + 2); }, false, false, 2, 4, follow, false},
      {"seq skipped",
       [](auto& l, auto&) {
         l.resize(2);
         auto j = nlohmann::ordered_json::parse(R"({"seq":4,"prev":"","event":"close","id":1,"at":"x","status":"closed"})");
         j["prev"] = Digest(l[1]);
         l.push_back(Compact(j));
       },
       false, false, 2, 4, "a record is missing", false},
      {"unreadable line", [](auto& l, auto&) { l.resize(3); l.push_back("{\"seq\":4,"); }, false, false, 3, 4,
       "record is not readable", false},
      {"wrong type of seq", [](auto& l, auto&) { l[0].replace(7, 1, "\"1\""); }, false, false, 0, 1,
       "record is not readable", false},
      {"empty lines between records", [](auto& l, auto&) { l.insert(l.begin() + 2, ""); }, false, true, 5, 0, "",
       true},
      {"no file, no anchor", [](auto&, auto& h) { h.value.clear(); }, true, true, 0, 0, "", false},
      {"no file, anchored", [](auto&, auto&) {}, true, false, 0, 0, anchorReason, true},
      {"anchor does not match", [](auto&, auto& h) { h.value = Digest("elsewhere"); }, false, false, 5, 5,
       anchorReason, true},
      {"keychain cannot be read", [](auto&, auto& h) { h.failGet = true; }, false, true, 5, 0, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    head = std::make_shared<MemoryHead>();
    {
      auto log = make();
      for (int i = 1; i <= 3; ++i) log->Open(fmt::format("h{}", i), "a", "ssh", "", "");
      log->Close(1, "closed");
      log->Close(2, "closed");
    }
    auto lines = linesOf(readFile(path));
    c.apply(lines, *head);
    if (c.removeFile)
      fs::remove(path);
    else
      writeFile(path, joinLines(lines));
    auto a = make()->Verify();
    EXPECT_EQ(a.OK, c.ok);
    EXPECT_EQ(a.Records, c.records);
    EXPECT_EQ(a.Broken, c.broken);
    EXPECT_EQ(a.Reason, c.reason);
    EXPECT_EQ(a.Anchored, c.anchored);
    EXPECT_EQ(a.Path, path);
    auto j = ToJSON(a);
    EXPECT_EQ(j.contains("broken_at"), c.broken != 0);
    EXPECT_EQ(j.contains("reason"), *c.reason != '\0');
  }
}

// A log altered while the app was stopped: the next run finds its end does
// not match the anchor and moves the anchor no more, so the check goes on
// reporting the change after a new session and after another restart. Logs
// that nobody altered, a first run without an anchor and a keychain that
// cannot be read go on as ever.
TEST_F(SessionLogTest, AlteredWhileStoppedStaysReported) {
  const char* anchorReason = "the last record does not match the anchor held outside the file";
  // Chains the lines again from the first one on, as someone covering their
  // tracks would.
  auto rechain = [](std::vector<std::string>& l) {
    std::string prev;
    for (auto& line : l) {
      auto j = nlohmann::ordered_json::parse(line);
      j["prev"] = prev;
      line = Compact(j);
      prev = Digest(line);
    }
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, MemoryHead&)> alter;
    bool ok;  // what the check says, before and after the new session
    bool anchored, anchoredAfter;
    int64_t broken, brokenAfter;
  };
  std::vector<Case> cases = {
      {"untouched", [](auto&, auto&) {}, true, true, true, 0, 0},
      {"last line cut", [](auto& l, auto&) { l.pop_back(); }, false, true, true, 5, 7},
      {"first half kept", [](auto& l, auto&) { l.resize(3); }, false, true, true, 3, 5},
      {"a record rewritten, the rest chained again",
       [&](auto& l, auto&) {
         auto p = l[2].find("\"host\":\"h2\"");
         l[2][p + 9] = 'X';
         rechain(l);
       },
       false, true, true, 6, 8},
      {"a forged record appended",
       [&](auto& l, auto&) {
         l.push_back(R"({"seq":7,"prev":"","event":"open","id":7,"at":"x","host":"forged","address":"a","proto":"ssh"})");
         rechain(l);
       },
       false, true, true, 7, 7},
      {"the file deleted", [](auto& l, auto&) { l.clear(); }, false, true, true, 0, 2},
      {"no anchor yet", [](auto&, auto& h) { h.value.clear(); }, true, false, true, 0, 0},
      {"a keychain that cannot be read", [](auto&, auto& h) { h.failGet = true; }, true, false, false, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    head = std::make_shared<MemoryHead>();
    {
      auto log = make();
      for (int i = 1; i <= 3; ++i) log->Close(log->Open(fmt::format("h{}", i), "a", "ssh", "", ""), "closed");
    }
    auto lines = linesOf(readFile(path));
    c.alter(lines, *head);
    if (lines.empty())
      fs::remove(path);
    else
      writeFile(path, joinLines(lines));
    const std::string anchorBefore = head->value;
    auto check = [&](LogAudit a, bool anchored, int64_t broken, const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(a.OK, c.ok) << a.Reason;
      EXPECT_EQ(a.Anchored, anchored);
      EXPECT_EQ(a.Broken, broken);
      EXPECT_EQ(a.Reason, c.ok ? "" : anchorReason);
    };
    {
      auto log = make();
      check(log->Verify(), c.anchored, c.broken, "at the next start");
      log->Close(log->Open("new", "a", "local", "", ""), "closed");
      check(log->Verify(), c.anchoredAfter, c.brokenAfter, "after a new session");
      if (!c.ok) {
        EXPECT_EQ(head->value, anchorBefore);
      }
      EXPECT_EQ(log->List().front().Host, "new");
    }
    check(make()->Verify(), c.anchoredAfter, c.brokenAfter, "after another restart");
  }
}

TEST_F(SessionLogTest, UnopenableFileFailsTheCheck) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  auto a = make()->Verify();
  EXPECT_FALSE(a.OK);
  EXPECT_THAT(a.Reason, ::testing::HasSubstr(path));
}

TEST_F(SessionLogTest, LastLineWithoutLineFeedCounts) {
  {
    auto log = make();
    log->Open("a", "a", "local", "", "");
    log->Open("b", "a", "local", "", "");
  }
  std::string text = readFile(path);
  text.pop_back();
  writeFile(path, text);
  EXPECT_EQ(make()->List().size(), 2u);
  EXPECT_TRUE(make()->Verify().OK);
}

// A file whose last line has no line feed (edited by hand) gets the next
// record on a line of its own: both stay readable and the chain holds.
TEST_F(SessionLogTest, RecordAfterALastLineWithoutLineFeedStartsALine) {
  make()->Open("a", "a", "local", "", "");
  std::string text = readFile(path);
  text.pop_back();
  writeFile(path, text);
  make()->Open("b", "b", "local", "", "");

  auto lines = linesOf(readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], text);
  EXPECT_EQ(readFile(path), text + "\n" + lines[1] + "\n");
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "b");
  EXPECT_EQ(rows[1].Host, "a");
  EXPECT_TRUE(make()->Verify().OK);
}

TEST_F(SessionLogTest, SealedLinesHoldOnlyTheChainAndTheBlob) {
  auto key = testKey();
  auto log = make();
  ASSERT_TRUE(log->SetKey(key));  // nothing to move
  EXPECT_EQ(log->File(), dir + "/sessions.enc");
  int64_t id = log->Open("s", "10.1.1.1", "ssh", "t", "s");
  log->Close(id, "closed");
  EXPECT_FALSE(fs::exists(path));
  auto lines = linesOf(readFile(dir + "/sessions.enc"));
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto j = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("seq", "prev", "ct"));
    EXPECT_EQ(j["seq"], static_cast<int>(i + 1));
  }
  // The sealed plaintext has seq 0 and an empty prev.
  auto ct = json::parse(lines[1])["ct"].get<std::string>();
  std::string raw(ct.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()), reinterpret_cast<const unsigned char*>(ct.data()),
                          static_cast<int>(ct.size()));
  ASSERT_GT(n, 0);
  raw.resize(static_cast<size_t>(n) - (ct.ends_with("==") ? 2 : ct.ends_with("=") ? 1 : 0));
  auto pt = key->Open(atrest::labelSessionLog, atrest::Bytes(raw.begin(), raw.end()));
  ASSERT_TRUE(pt);
  auto inner = json::parse(std::string(pt->begin(), pt->end()));
  EXPECT_EQ(inner["seq"], 0);
  EXPECT_EQ(inner["prev"], "");
  EXPECT_EQ(inner["event"], "close");
  EXPECT_EQ(head->value, Digest(lines[1]));

  // Read back with the key: seq and prev come from the outer line; a plain
  // line in the sealed file is read too.
  {
    std::ofstream f(dir + "/sessions.enc", std::ios::app);
    auto j = nlohmann::ordered_json::parse(R"({"seq":3,"prev":"","event":"open","id":3,"at":"x","host":"plain"})");
    j["prev"] = Digest(lines[1]);
    f << Compact(j) << "\n";
    head->value = Digest(Compact(j));  // as if the log had written it
  }
  auto other = make();
  ASSERT_TRUE(other->SetKey(key));
  auto rows = other->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "plain");
  EXPECT_EQ(rows[1].Host, "s");
  EXPECT_EQ(rows[1].Status, "closed");
  EXPECT_EQ(other->Open("next", "a", "local", "", ""), 4);

  // Without the key the sealed lines are skipped, but their chain checks.
  auto a = SessionLog::Walk(dir + "/sessions.enc");
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 4);
  // A sealed line in the plain file is skipped when there is no key.
  fs::copy_file(dir + "/sessions.enc", path);
  auto plain = make();
  auto plainRows = plain->List();
  ASSERT_EQ(plainRows.size(), 1u);
  EXPECT_EQ(plainRows[0].Host, "plain");
  // A key that opens none of the sealed lines: another vault's log. It is
  // kept aside whole, and a new log starts beside it, with a chain of its own.
  fs::remove(path);
  const std::string foreign = readFile(dir + "/sessions.enc");
  auto wrong = make();
  ASSERT_TRUE(wrong->SetKey(testKey(9)));
  EXPECT_TRUE(wrong->List().empty());
  auto aside = keptAside(dir, "sessions.enc");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), foreign);
  EXPECT_FALSE(fs::exists(dir + "/sessions.enc"));
  wrong->Open("fresh", "a", "local", "", "");
  auto fresh = wrong->Verify();
  EXPECT_TRUE(fresh.OK) << fresh.Reason;
  EXPECT_TRUE(fresh.Anchored);
  EXPECT_EQ(fresh.Records, 1);
  EXPECT_EQ(fresh.SetAside, aside[0]);
  EXPECT_EQ(json::parse(Compact(ToJSON(fresh)))["set_aside"], aside[0]);
  EXPECT_EQ(make()->Verify().SetAside, "");  // told in the run that moved it
}

TEST_F(SessionLogTest, UnlockMovesThreePlainRecordsIntoASealedChain) {
  std::vector<json> before;
  {
    auto log = make();
    int64_t a = log->Open("a", "1.1.1.1", "ssh", "t1", "a");
    log->Open("b", "2.2.2.2", "serial", "t2", "");
    log->Close(a, "closed");
    for (auto& l : linesOf(readFile(path))) before.push_back(json::parse(l));
  }
  ASSERT_EQ(before.size(), 3u);
  auto key = testKey();
  auto log = make();
  ASSERT_TRUE(log->SetKey(key));
  EXPECT_FALSE(fs::exists(path));
  std::string sealed = dir + "/sessions.enc";
  EXPECT_EQ(log->File(), sealed);
  auto lines = linesOf(readFile(sealed));
  ASSERT_EQ(lines.size(), 3u);
  std::string prev;
  for (size_t i = 0; i < 3; ++i) {
    auto j = json::parse(lines[i]);
    EXPECT_EQ(j["seq"], static_cast<int>(i + 1));
    EXPECT_EQ(j["prev"], prev);
    EXPECT_EQ(j.size(), 3u);
    prev = Digest(lines[i]);
  }
  EXPECT_EQ(head->value, Digest(lines[2]));
  struct stat st;
  ASSERT_EQ(stat(sealed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 3);
  EXPECT_TRUE(a.Anchored);
  EXPECT_EQ(a.Path, sealed);

  // The rows come back from the sealed file with their IDs and times.
  auto rows = log->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "b");
  EXPECT_EQ(rows[0].Status, "interrupted");
  EXPECT_EQ(rows[0].Started, before[1]["at"]);
  EXPECT_EQ(rows[0].ID, before[1]["id"]);
  EXPECT_EQ(rows[1].Status, "closed");
  EXPECT_EQ(rows[1].Ended, before[2]["at"].get<std::string>());
  EXPECT_EQ(log->Open("c", "3.3.3.3", "local", "", ""), 4);
  EXPECT_TRUE(log->Verify().OK);

  // A second switch finds nothing to move.
  ASSERT_TRUE(log->SetKey(key));
  EXPECT_EQ(log->List().size(), 3u);
}

// Sessions recorded while the vault was locked go into the plain file even
// when a sealed one exists; the unlock carries them onto the sealed chain
// instead of deleting them, and the chain then ends at the anchor.
TEST_F(SessionLogTest, UnlockCarriesThePlainRecordsOntoTheSealedChain) {
  auto key = testKey();
  {
    auto log = make();
    ASSERT_TRUE(log->SetKey(key));
    log->Open("sealed", "a", "ssh", "", "");
  }
  const std::string sealedHead = head->value;
  std::vector<json> plain;
  {
    auto log = make();  // a later run, vault still locked
    log->Open("plain", "a", "local", "", "");
    log->Open("plain2", "a", "local", "", "");
    for (auto& l : linesOf(readFile(path))) plain.push_back(json::parse(l));
  }
  // The plain file was never vouched for: the anchor stayed at the sealed end.
  EXPECT_EQ(head->value, sealedHead);
  auto log = make();
  ASSERT_TRUE(log->SetKey(key));
  EXPECT_FALSE(fs::exists(path));
  auto rows = log->List();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Host, "plain2");
  EXPECT_EQ(rows[1].Host, "plain");
  EXPECT_EQ(rows[2].Host, "sealed");
  EXPECT_EQ(rows[1].Started, plain[0]["at"]);
  EXPECT_EQ(rows[1].ID, plain[0]["id"]);
  auto lines = linesOf(readFile(dir + "/sessions.enc"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[2])["seq"], 3);
  EXPECT_EQ(head->value, Digest(lines[2]));
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 3);
  EXPECT_TRUE(a.Anchored);
  log->Open("after", "a", "local", "", "");
  EXPECT_TRUE(log->Verify().OK);
}

// A session opened while the vault was locked: its ID may name an older
// session of the sealed file. Its close ends its own row, which the unlock
// carried over, never the older one, now or when the file is read again;
// a session whose open record did not reach the plain file at all writes no
// close.
TEST_F(SessionLogTest, ACloseNeverLandsOnAnotherSessionsRow) {
  auto key = testKey();
  std::string oldEnd;
  {
    auto log = make();
    ASSERT_TRUE(log->SetKey(key));
    ASSERT_EQ(log->Open("old", "a", "ssh", "", ""), 1);
    log->Close(1, "closed");
    oldEnd = log->List().at(0).Ended.value();
  }
  {
    auto log = make();  // a later run, vault still locked
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // the open record is not written
    const int64_t lost = log->Open("lost", "a", "local", "", "");
    ASSERT_EQ(lost, 1);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    const std::string sealedBefore = readFile(dir + "/sessions.enc");
    ASSERT_TRUE(log->SetKey(key));
    log->Close(lost, "closed");
    EXPECT_EQ(readFile(dir + "/sessions.enc"), sealedBefore);
    ASSERT_EQ(log->List().size(), 1u);
    EXPECT_EQ(log->List()[0].Ended, oldEnd);
  }
  auto log = make();  // another locked run
  const int64_t id = log->Open("locked", "a", "local", "", "");
  ASSERT_EQ(id, 1);  // the sealed file cannot be read yet
  ASSERT_TRUE(log->SetKey(key));
  log->Close(id, "closed");
  auto rows = log->List();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Host, "locked");
  EXPECT_EQ(rows[0].Status, "closed");
  EXPECT_EQ(rows[1].Host, "old");
  EXPECT_EQ(rows[1].Ended, oldEnd);
  // Sessions opened after the unlock are logged and closed as usual.
  const int64_t after = log->Open("after", "a", "local", "", "");
  EXPECT_GT(after, 1);
  log->Close(after, "closed");
  auto again = make();
  ASSERT_TRUE(again->SetKey(key));
  rows = again->List();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Host, "after");
  EXPECT_EQ(rows[0].Status, "closed");
  EXPECT_EQ(rows[1].Host, "locked");
  EXPECT_EQ(rows[1].Status, "closed");
  EXPECT_EQ(rows[2].Host, "old");
  EXPECT_EQ(rows[2].Ended, oldEnd);
  EXPECT_TRUE(again->Verify().OK);
}

// A sealed file that holds no record (a first sealed write that failed and
// was cut back) takes the plain records onto a chain that starts at 1.
TEST_F(SessionLogTest, UnlockWithAnEmptySealedFileStartsItsChain) {
  {
    auto log = make();
    for (int i = 0; i < 3; ++i) log->Open(fmt::format("h{}", i), "a", "local", "", "");
  }
  writeFile(dir + "/sessions.enc", "");
  auto log = make();
  ASSERT_TRUE(log->SetKey(testKey()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log->List().size(), 3u);
  EXPECT_EQ(log->Open("after", "a", "local", "", ""), 4);  // IDs stay apart
  auto lines = linesOf(readFile(dir + "/sessions.enc"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[0])["seq"], 1);
  EXPECT_EQ(json::parse(lines[0])["prev"], "");
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 4);
  EXPECT_TRUE(a.Anchored);
}

// What a kill during the move into sealed form can leave, each state made
// by hand and unlocked again: every record is in the sealed file once, the
// plain file is gone, and the chain ends at the anchor.
TEST_F(SessionLogTest, AMoveCutShortLosesNothing) {
  auto key = testKey();
  const std::string sealed = dir + "/sessions.enc";
  // The records a log with the key would write for the plain lines, from seq
  // `from` on, chained onto `prev`.
  auto sealedCopy = [&](const std::vector<std::string>& plain, size_t count, int64_t from, std::string prev) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      auto j = nlohmann::ordered_json::parse(plain[i]);
      j.erase("seq");
      j.erase("prev");
      auto inner = nlohmann::ordered_json::object();
      inner["seq"] = 0;
      inner["prev"] = "";
      inner.update(j);
      std::string pt = Compact(inner);
      auto blob = key->Seal(atrest::labelSessionLog, std::span(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()));
      auto line = Compact(nlohmann::ordered_json{{"seq", from + static_cast<int64_t>(i)}, {"prev", prev},
                                                 {"ct", sysx::ToBase64(*blob)}});
      prev = Digest(line);
      out += line + "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    // Leaves the folder as the kill did, given the plain lines; returns the
    // records the log holds after the unlock.
    std::function<size_t(const std::vector<std::string>&)> leave;
  };
  std::vector<Case> cases = {
      {"a temporary file half written",
       [&](auto& plain) {
         writeFile(sealed + ".tmp", sealedCopy(plain, 3, 1, "").substr(0, 100));
         return plain.size();
       }},
      {"a sealed file of the first records only, as writing it line by line left it",
       [&](auto& plain) {
         writeFile(sealed, sealedCopy(plain, 3, 1, ""));
         return plain.size();
       }},
      {"the sealed file in place, its end not yet anchored",
       [&](auto& plain) {
         writeFile(sealed, sealedCopy(plain, plain.size(), 1, ""));
         return plain.size();
       }},
      {"the same, then a locked run that recorded more",
       [&](auto& plain) {
         writeFile(sealed, sealedCopy(plain, plain.size(), 1, ""));
         auto locked = make();
         locked->Open("while locked", "a", "local", "", "");
         return plain.size() + 1;
       }},
      {"the end anchored, the plain file not yet deleted",
       [&](auto& plain) {
         writeFile(sealed, sealedCopy(plain, plain.size(), 1, ""));
         head->value = Digest(linesOf(readFile(sealed)).back());
         return plain.size();
       }},
      {"the same, then a locked run that recorded more",
       [&](auto& plain) {
         writeFile(sealed, sealedCopy(plain, plain.size(), 1, ""));
         head->value = Digest(linesOf(readFile(sealed)).back());
         auto locked = make();
         locked->Open("while locked", "a", "local", "", "");
         locked->Open("while locked 2", "a", "local", "", "");
         return plain.size() + 2;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    head = std::make_shared<MemoryHead>();
    {
      auto log = make();
      for (int i = 0; i < 6; ++i) {
        auto id = log->Open(fmt::format("h{}", i), "a", "ssh", "", "");
        if (i % 2) log->Close(id, "closed");
      }
    }
    auto plain = linesOf(readFile(path));
    const size_t want = c.leave(plain);
    auto log = make();
    ASSERT_TRUE(log->SetKey(key));
    EXPECT_FALSE(fs::exists(path));
    auto a = log->Verify();
    EXPECT_TRUE(a.OK) << a.Reason << " at " << a.Broken;
    EXPECT_TRUE(a.Anchored);
    EXPECT_EQ(a.Records, static_cast<int64_t>(want));
    // Each session once, with its own ID.
    std::set<int64_t> ids;
    for (auto& row : log->List()) EXPECT_TRUE(ids.insert(row.ID).second) << row.Host;
    EXPECT_EQ(ids.size(), want - 3);  // three of the records are closes
  }

  // A move onto an existing sealed chain, cut short after the new file was
  // in place and before its end was anchored: the anchor names the old end,
  // followed only by records the plain file holds.
  fs::remove_all(dir);
  fs::create_directories(dir);
  head = std::make_shared<MemoryHead>();
  {
    auto log = make();
    ASSERT_TRUE(log->SetKey(key));
    log->Open("sealed", "a", "ssh", "", "");
  }
  const std::string oldEnd = head->value;
  {
    auto locked = make();
    locked->Open("locked 1", "a", "local", "", "");
    locked->Open("locked 2", "a", "local", "", "");
  }
  auto plain = linesOf(readFile(path));
  writeFile(sealed, readFile(sealed) + sealedCopy(plain, plain.size(), 2, oldEnd));
  ASSERT_EQ(head->value, oldEnd);
  auto log = make();
  ASSERT_TRUE(log->SetKey(key));
  EXPECT_FALSE(fs::exists(path));
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_TRUE(a.Anchored);
  EXPECT_EQ(a.Records, 3);
  EXPECT_EQ(log->List().size(), 3u);
}

// A sealed log that this vault's key does not open, met at the unlock: kept
// aside whole; the plain records start the new sealed file.
TEST_F(SessionLogTest, UnlockKeepsAnotherVaultsLogAside) {
  {
    auto other = make();
    ASSERT_TRUE(other->SetKey(testKey(9)));
    other->Open("foreign", "a", "ssh", "", "");
  }
  const std::string foreign = readFile(dir + "/sessions.enc");
  head->value.clear();
  {
    auto log = make();
    log->Open("mine", "a", "local", "", "");
  }
  auto log = make();
  ASSERT_TRUE(log->SetKey(testKey()));
  EXPECT_FALSE(fs::exists(path));
  auto aside = keptAside(dir, "sessions.enc");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), foreign);
  auto rows = log->List();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Host, "mine");
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 1);
  EXPECT_EQ(a.SetAside, aside[0]);
  log->Open("next", "a", "local", "", "");
  EXPECT_TRUE(log->Verify().OK);
}

TEST_F(SessionLogTest, FailedSwitchLeavesThePlainLog) {
  {
    auto log = make();
    for (int i = 0; i < 3; ++i) log->Open(fmt::format("h{}", i), "a", "local", "", "");
  }
  std::string plain = readFile(path);
  auto log = make();
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 100;  // the first sealed line does not fit
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto r = log->SetKey(testKey());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("sessions.enc"));
  EXPECT_FALSE(fs::exists(dir + "/sessions.enc"));
  EXPECT_EQ(log->File(), path);
  EXPECT_EQ(readFile(path), plain);
  EXPECT_EQ(log->List().size(), 3u);
  EXPECT_EQ(log->Open("h3", "a", "local", "", ""), 4);
  EXPECT_TRUE(log->Verify().OK);
}

// Terminals opening and closing sessions while the page lists and checks the
// log: every record lands whole in one chain, each session with its own ID.
TEST_F(SessionLogTest, ConcurrentUseKeepsOneChain) {
  auto log = make();
  log->clock = [] { return std::string("2026-03-01T09:00:00Z"); };
  constexpr int writers = 4, perWriter = 40;
  std::vector<std::vector<int64_t>> ids(writers);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        int64_t id = log->Open(fmt::format("w{}-{}", w, i), "a", "local", "", "");
        ids[w].push_back(id);
        log->Close(id, "closed");
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto a = log->Verify();
        EXPECT_TRUE(a.OK) << a.Reason;
        EXPECT_LE(log->List().size(), SessionLog::maxRows);
      }
    });
  for (auto& t : threads) t.join();

  std::set<int64_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(writers * perWriter));
  auto a = log->Verify();
  EXPECT_TRUE(a.OK) << a.Reason;
  EXPECT_EQ(a.Records, 2 * writers * perWriter);
  EXPECT_TRUE(a.Anchored);
  auto rows = make()->List();
  ASSERT_EQ(rows.size(), static_cast<size_t>(writers * perWriter));
  for (auto& row : rows) EXPECT_EQ(row.Status, "closed") << row.Host;
}

TEST_F(SessionLogTest, MissingKeychainAnchorsNothing) {
  auto log = std::make_unique<SessionLog>(path, [] { return std::shared_ptr<keyring::Backend>(); });
  log->Open("a", "a", "local", "", "");
  auto a = log->Verify();
  EXPECT_TRUE(a.OK);
  EXPECT_FALSE(a.Anchored);
}

// The keychain through its command-line tool: a stand-in `security` on PATH
// that keeps the one item in a file.
TEST_F(SessionLogTest, AnchorGoesToTheKeychainItem) {
  std::string bin = dir + "/bin";
  fs::create_directories(bin);
  fs::copy_file(QUILLOT_SOURCE_DIR "/internal/journal/testdata/security", bin + "/security");
  ASSERT_EQ(chmod((bin + "/security").c_str(), 0755), 0);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

  {
    SessionLog log(path);
    EXPECT_TRUE(log.Verify().OK);
    EXPECT_FALSE(log.Verify().Anchored);
    log.Open("a", "a", "local", "", "");
    auto line = linesOf(readFile(path)).at(0);
    EXPECT_EQ(readFile(bin + "/item"), "session-log-head " + Digest(line) + "\n");
    auto a = log.Verify();
    EXPECT_TRUE(a.OK) << a.Reason;
    EXPECT_TRUE(a.Anchored);
  }
  fs::remove(path);
  auto a = SessionLog(path).Verify();
  EXPECT_FALSE(a.OK);
  EXPECT_TRUE(a.Anchored);
  EXPECT_EQ(a.Reason, "the last record does not match the anchor held outside the file");
  setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(SessionLogTest, FolderIsCreatedPrivate) {
  path = dir + "/deep/er/sessions.jsonl";
  make()->Open("a", "a", "local", "", "");
  struct stat st;
  ASSERT_EQ(stat((dir + "/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(path));
}

TEST(SessionLogNames, SealedPathReplacesTheExtension) {
  EXPECT_EQ(sealedPath("/a/sessions.jsonl"), "/a/sessions.enc");
  EXPECT_EQ(sealedPath("/a.b/history"), "/a.b/history.enc");
  EXPECT_EQ(sealedPath("/a/x.tar.gz"), "/a/x.tar.enc");
  EXPECT_EQ(sealedPath("rel.json"), "rel.enc");
}

TEST(SessionLogNames, TimesAreRFC3339) {
  auto t = nowRFC3339();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))"))) << t;
  // The local offset is written out; a zone east of UTC by 5:30 here.
  const char* tz = getenv("TZ");
  std::optional<std::string> oldTZ = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "XST-5:30", 1);
  tzset();
  t = nowRFC3339();
  EXPECT_TRUE(t.ends_with("+05:30")) << t;
  if (oldTZ)
    setenv("TZ", oldTZ->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_FALSE(localUser().empty());
  EXPECT_FALSE(localClient().empty());
  EXPECT_FALSE(localClient().ends_with(".local"));
}

}  // namespace
}  // namespace journal
