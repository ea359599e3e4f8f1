#include "journal/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/testutil.h"
#include "jsonx/jsonx.h"
#include "sysx/files.h"

namespace journal {
namespace {

namespace fs = std::filesystem;

using jsonx::ToJSON;
using testutil::readFile;
using testutil::writeFile;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class HistoryTest : public testutil::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    path = dir + "/history.json";
  }

  std::unique_ptr<History> make() {
    auto h = std::make_unique<History>(path);
    h->clock = [this] { return fmt::format("2026-03-01T10:00:{:02}.25+02:00", ++tick % 60); };
    return h;
  }

  std::vector<std::string> commands(History& h, const std::string& host = "", size_t limit = 5000) {
    std::vector<std::string> out;
    for (auto& e : h.List(host, limit)) out.push_back(e.Command);
    return out;
  }

  std::string path;
  int tick = 0;
};

TEST(LooksSecret, TheListedMarks) {
  struct {
    const char* line;
    bool secret;
  } cases[] = {
      {"curl -d PASSWORD=x", true},    {"export Token=abc", true},     {"SECRET=1 ./run", true},
      {"x --api_key=1", true},         {"x apikey=2", true},           {"passwd bob", true},
      {"passwd", false},               {"passwd\tbob", false},         {"echo -----BEGIN OPENSSH", true},
      {"echo -----begin", true},       {"echo ----begin", false},      {"password: x", false},
      {"ls -la", false},               {"git push token", false},      {"API_KEY = 1", false},
      // Lower-cased as Unicode: the Kelvin sign is a k, the dotted capital I an i.
      {"export TO\xe2\x84\xaa" "EN=abc", true}, {"x --AP\xc4\xb0_KEY=1", true}, {"echo -----BEG\xc4\xb0N", true},
      {"\xe2\x84\xaa \xc4\xb0 passwd", false},
  };
  for (auto& c : cases) EXPECT_EQ(looksSecret(c.line), c.secret) << c.line;
}

TEST_F(HistoryTest, StoringRules) {
  struct {
    std::string command;
    bool stored;
    std::string kept;
  } cases[] = {
      {" \t  \t", false, ""},
      {"  ls -la \t", true, "ls -la"},
      {"\xc2\xa0\r\nls\xe3\x80\x80", true, "ls"},
      {"\xe2\x80\x83", false, ""},
      {std::string(2000, 'a'), true, std::string(2000, 'a')},
      {std::string(2001, 'b'), false, ""},
      {" " + std::string(2000, 'c') + " ", true, std::string(2000, 'c')},
      {[] {
         std::string s;
         for (int i = 0; i < 1001; ++i) s += "\xc3\xa9";
         return s;
       }(),
       false, ""},
      {"mysql --PASSWORD=hunter2", false, ""},
      {"passwd", true, "passwd"},
      {"passwd root", false, ""},
      {"cat <<EOF\n-----Begin RSA PRIVATE KEY", false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40));
    fs::remove(path);
    auto h = make();
    EXPECT_EQ(h->Record(c.command, "web"), c.stored);
    auto got = commands(*h);
    if (c.stored) {
      EXPECT_THAT(got, ::testing::ElementsAre(c.kept));
      EXPECT_THAT(commands(*make()), ::testing::ElementsAre(c.kept));
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(HistoryTest, FileIsACompactArrayNewestFirst) {
  auto h = make();
  h->Record("ls", "web");
  h->Record("uptime", "");
  EXPECT_EQ(readFile(path),
            R"([{"command":"uptime","host":"","at":"2026-03-01T10:00:02.25+02:00"},)"
            R"({"command":"ls","host":"web","at":"2026-03-01T10:00:01.25+02:00"}])");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(HistoryTest, RepeatsOnlyRefreshTheNewest) {
  auto h = make();
  h->Record("ls", "a");
  h->Record("ls", "a");  // same as the newest: only its time changes
  ASSERT_EQ(h->List("", 10).size(), 1u);
  EXPECT_EQ(h->List("", 10)[0].At, "2026-03-01T10:00:02.25+02:00");
  h->Record("ls", "b");  // another host
  h->Record("pwd", "a");
  h->Record("ls", "a");  // after a different command
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("ls", "pwd", "ls", "ls"));
  EXPECT_THAT(commands(*make()), ::testing::ElementsAre("ls", "pwd", "ls", "ls"));
}

TEST_F(HistoryTest, KeepsTheNewest2000AndListsByHost) {
  // A full history on disk: "cmd 1999" newest, "cmd 0" oldest.
  nlohmann::ordered_json full = nlohmann::ordered_json::array();
  for (int i = 1999; i >= 0; --i)
    full.push_back(ToJSON(HistoryEntry{fmt::format("cmd {}", i), i % 2 ? "odd" : "even", "2026-01-01T00:00:00Z"}));
  writeFile(path, full.dump());
  auto h = make();
  h->Record("cmd 2000", "even");
  auto all = h->List("", 5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Command, "cmd 2000");
  EXPECT_EQ(all.back().Command, "cmd 1");
  EXPECT_EQ(make()->List("", 5000).size(), 2000u);

  auto odd = h->List("odd", History::listLimit);
  ASSERT_EQ(odd.size(), 200u);
  EXPECT_EQ(odd.front().Command, "cmd 1999");
  EXPECT_EQ(odd.back().Command, "cmd 1601");
  for (auto& e : odd) EXPECT_EQ(e.Host, "odd");
  auto newest = h->List("", History::listLimit);
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.back().Command, "cmd 1801");
  EXPECT_TRUE(h->List("od", 200).empty());

  // A file holding more than the cap is cut to it by the next recorded line,
  // also when that line only refreshes the newest entry.
  full.insert(full.begin(), ToJSON(HistoryEntry{"newest", "", "2026-01-01T00:00:00Z"}));
  writeFile(path, full.dump());
  auto over = make();
  ASSERT_EQ(over->List("", 5000).size(), 2001u);
  over->Record("newest", "");
  EXPECT_EQ(over->List("", 5000).size(), 2000u);
  EXPECT_EQ(make()->List("", 5000).size(), 2000u);
}

TEST_F(HistoryTest, ClearLeavesNull) {
  auto h = make();
  h->Record("ls", "");
  h->Clear();
  EXPECT_EQ(readFile(path), "null");
  EXPECT_TRUE(h->List("", 200).empty());
  EXPECT_TRUE(make()->List("", 200).empty());
}

// The files kept aside beside the history, by name.
std::vector<std::string> keptAside(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".unreadable-")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that does not read as a history is moved aside, whole, under a name
// that says so, and the history starts anew beside it; the next line never
// lands on it. Empty files and null are an empty history.
TEST_F(HistoryTest, UnreadableFilesAreKeptAside) {
  const std::string good = R"({"command":"ls","host":"a","at":"2026-01-01T00:00:00Z"})";
  const std::vector<std::string> unreadable = {
      "[" + good + "]trailing",       "[" + good + "," + good.substr(0, 20), R"({"command":"ls"})", "[1,2]",
      R"([{"command":5}])", "[" + good + ",null]"};
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFile(path, text);
    auto h = make();
    EXPECT_TRUE(h->List("", 200).empty());
    auto aside = keptAside(dir, "history.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), text);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(.*/history\.json\.unreadable-\d{8}T\d{6})"))) << aside[0];
    auto told = h->Unreadable();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->file, path);
    EXPECT_EQ(told->keptAs, aside[0]);
    h->Record("pwd", "");
    EXPECT_THAT(commands(*make()), ::testing::ElementsAre("pwd"));
    EXPECT_EQ(readFile(aside[0]), text);
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (std::string text : {"", " \n", "null"}) {
    SCOPED_TRACE(text);
    writeFile(path, text);
    auto h = make();
    EXPECT_TRUE(h->List("", 200).empty());
    EXPECT_FALSE(h->Unreadable());
  }
  writeFile(path, R"([{"command":"ls","host":"a","at":"2026-01-01T00:00:00Z","extra":1},{"command":"pwd"}])");
  EXPECT_THAT(commands(*make()), ::testing::ElementsAre("ls", "pwd"));
  // Members are read by their exact names.
  writeFile(path, R"([{"command":"ls","Host":"web"}])");
  auto entries = make()->List("", 200);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Host, "");
  EXPECT_TRUE(keptAside(dir, "history.json").empty());
}

// When the unreadable file cannot be moved, it stays where it is and
// nothing is written over it until the history is cleared.
TEST_F(HistoryTest, AnUnreadableFileThatCannotBeMovedIsNotWrittenOver) {
  writeFile(path, "[{\"command\":");
  sysx::FileOps saved = sysx::PlatformFileOps();
  sysx::PlatformFileOps().rename = [](const char* from, const char* to) {
    if (std::string_view(to).find(".unreadable-") != std::string_view::npos) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  auto h = make();
  h->Record("ls", "");
  sysx::PlatformFileOps() = saved;
  EXPECT_EQ(readFile(path), "[{\"command\":");
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("ls"));
  auto told = h->Unreadable();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->file, path);
  EXPECT_EQ(told->keptAs, "");
  h->Clear();
  EXPECT_EQ(readFile(path), "null");
  EXPECT_FALSE(h->Unreadable());
}

// A temporary file left behind by an earlier run keeps its mode through
// open(), so it is set again before the rename.
TEST_F(HistoryTest, LeftoverTemporaryFileIsMadePrivate) {
  writeFile(path + ".tmp", "stale");
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0644), 0);
  make()->Record("ls", "");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(commands(*make()), ::testing::ElementsAre("ls"));
}

TEST_F(HistoryTest, FailedWritesKeepTheEntriesForTheNextOne) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // the rename over it fails
  auto h = make();
  h->Record("one", "");
  h->Record("two", "");
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("two", "one"));
  ASSERT_EQ(rmdir(path.c_str()), 0);
  h->Record("three", "");
  EXPECT_THAT(commands(*make()), ::testing::ElementsAre("three", "two", "one"));
}

TEST_F(HistoryTest, FolderIsCreatedPrivate) {
  path = dir + "/new/history.json";
  make()->Record("ls", "");
  struct stat st;
  ASSERT_EQ(stat((dir + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HistoryTest, UnlockSealsThePlainFileAsItIs) {
  {
    auto h = make();
    h->Record("ls", "a");
    h->Record("pwd", "b");
  }
  std::string plain = readFile(path);
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  auto h = make();
  ASSERT_TRUE(h->SetKey(key));
  std::string sealed = dir + "/history.enc";
  EXPECT_EQ(h->File(), sealed);
  EXPECT_FALSE(fs::exists(path));
  auto back = key->OpenFile(sealed, atrest::labelHistory);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("pwd", "ls"));

  h->Record("uptime", "");
  EXPECT_FALSE(fs::exists(path));
  auto again = make();
  ASSERT_TRUE(again->SetKey(key));
  EXPECT_THAT(commands(*again), ::testing::ElementsAre("uptime", "pwd", "ls"));
  again->Clear();
  back = key->OpenFile(sealed, atrest::labelHistory);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "null");
}

// Lines recorded while the vault was locked go into the plain file even when
// a sealed one exists; the unlock carries them over in front of the sealed
// ones instead of deleting them.
TEST_F(HistoryTest, UnlockCarriesOverWhatTheSealedFileLacks) {
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  {
    auto h = make();
    ASSERT_TRUE(h->SetKey(key));  // no plain file: nothing to move
    h->Record("sealed", "");
  }
  make()->Record("plain", "");
  auto h = make();
  ASSERT_TRUE(h->SetKey(key));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("plain", "sealed"));
  EXPECT_THAT(commands(*make()), ::testing::ElementsAre());  // locked again: no plain file
  auto again = make();
  ASSERT_TRUE(again->SetKey(key));
  EXPECT_THAT(commands(*again), ::testing::ElementsAre("plain", "sealed"));
}

// The states a kill during the move can leave, each unlocked again: every
// entry is there once, and the plain file goes only then.
TEST_F(HistoryTest, AMoveCutShortLosesNothing) {
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  const std::string sealed = dir + "/history.enc";
  struct {
    const char* name;
    std::function<void()> leave;
    std::vector<std::string> want;
  } cases[] = {
      {"the temporary file half written",
       [&] { writeFile(sealed + ".tmp", "half a blob"); },
       {"pwd", "ls"}},
      {"sealed, the plain file not yet deleted",
       [&] { ASSERT_TRUE(key->SealToFile(sealed, atrest::labelHistory, bytesOf(readFile(path)))); },
       {"pwd", "ls"}},
      {"the same, then a line recorded while locked",
       [&] {
         ASSERT_TRUE(key->SealToFile(sealed, atrest::labelHistory, bytesOf(readFile(path))));
         make()->Record("uptime", "");
       },
       {"uptime", "pwd", "ls"}},
      {"the same, then the newest line again",
       [&] {
         ASSERT_TRUE(key->SealToFile(sealed, atrest::labelHistory, bytesOf(readFile(path))));
         make()->Record("pwd", "");
       },
       {"pwd", "ls"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      auto h = make();
      h->Record("ls", "");
      h->Record("pwd", "");
    }
    c.leave();
    auto h = make();
    ASSERT_TRUE(h->SetKey(key));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(commands(*h), ::testing::ElementsAreArray(c.want));
    auto again = make();
    ASSERT_TRUE(again->SetKey(key));
    EXPECT_THAT(commands(*again), ::testing::ElementsAreArray(c.want));
  }
}

TEST_F(HistoryTest, FailedSwitchLeavesThePlainHistory) {
  {
    auto h = make();
    h->Record("ls", "");
    h->Record("pwd", "");
  }
  std::string plain = readFile(path);
  std::string sealed = dir + "/history.enc";
  ASSERT_EQ(mkdir((sealed + ".tmp").c_str(), 0700), 0);  // the sealed file cannot be written
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  auto h = make();
  auto r = h->SetKey(key);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("history.enc"));
  EXPECT_FALSE(fs::exists(sealed));
  EXPECT_EQ(h->File(), path);
  EXPECT_EQ(readFile(path), plain);
  EXPECT_THAT(commands(*h), ::testing::ElementsAre("pwd", "ls"));

  // Lines recorded meanwhile go to the plain file, and the next unlock
  // carries them over with the rest.
  h->Record("uptime", "");
  EXPECT_FALSE(fs::exists(sealed));
  ASSERT_EQ(rmdir((sealed + ".tmp").c_str()), 0);
  auto again = make();
  ASSERT_TRUE(again->SetKey(key));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(commands(*again), ::testing::ElementsAre("uptime", "pwd", "ls"));
}

// A sealed history that does not open (another vault's, a flipped bit, cut
// short) is kept aside as it is, found either when the history is first read
// or at the unlock that finds a plain file to move; the plain entries then
// start the new sealed file.
TEST_F(HistoryTest, UnreadableSealedFilesAreKeptAside) {
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  const std::string sealed = dir + "/history.enc";
  struct {
    const char* name;
    std::function<void(std::string&)> spoil;
  } cases[] = {
      {"another vault's",
       [](std::string& b) {
         auto other = atrest::KeyForTest(atrest::Bytes(32, 4));
         auto blob = other->Seal(atrest::labelHistory, bytesOf(R"([{"command":"x","host":"","at":"t"}])"));
         b.assign(blob->begin(), blob->end());
       }},
      {"a flipped bit", [](std::string& b) { b[b.size() / 2] ^= 0x10; }},
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }},
      {"shorter than a nonce", [](std::string& b) { b.resize(10); }},
  };
  for (bool atUnlock : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (atUnlock ? ", at the unlock" : ", on first use"));
      fs::remove_all(dir);
      fs::create_directories(dir);
      {
        auto h = make();
        ASSERT_TRUE(h->SetKey(key));
        h->Record("sealed", "");
      }
      std::string bytes = readFile(sealed);
      c.spoil(bytes);
      writeFile(sealed, bytes);
      if (atUnlock) make()->Record("plain", "");
      auto h = make();
      ASSERT_TRUE(h->SetKey(key));
      auto told = h->Unreadable();
      auto aside = keptAside(dir, "history.enc");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(readFile(aside[0]), bytes);
      ASSERT_TRUE(told);
      EXPECT_EQ(told->file, sealed);
      EXPECT_EQ(told->keptAs, aside[0]);
      if (atUnlock) {
        EXPECT_FALSE(fs::exists(path));
        EXPECT_THAT(commands(*h), ::testing::ElementsAre("plain"));
      } else {
        EXPECT_TRUE(h->List("", 200).empty());
      }
      h->Record("next", "");
      auto again = make();
      ASSERT_TRUE(again->SetKey(key));
      EXPECT_EQ(commands(*again).front(), "next");
      EXPECT_FALSE(again->Unreadable());
      EXPECT_EQ(readFile(aside[0]), bytes);
    }
  }
}

// A plain file that does not read as a history at the unlock is kept aside
// as it is; nothing is sealed from it.
TEST_F(HistoryTest, UnlockKeepsAnUnreadablePlainFileAside) {
  writeFile(path, "[{\"command\":\"ls\"");
  auto key = atrest::KeyForTest(atrest::Bytes(32, 3));
  auto h = make();
  ASSERT_TRUE(h->SetKey(key));
  auto aside = keptAside(dir, "history.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(aside[0]), "[{\"command\":\"ls\"");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir + "/history.enc"));
  ASSERT_TRUE(h->Unreadable());
  EXPECT_EQ(h->Unreadable()->keptAs, aside[0]);
  EXPECT_TRUE(h->List("", 200).empty());
}

}  // namespace
}  // namespace journal
