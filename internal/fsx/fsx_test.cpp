/*
 * Tests the fsx helpers and the local lister against known inputs: mode strings from a table of
 * type and permission bits, time text under several TZ settings, JSON member order, lexical path
 * joining, HOME lookup, and ReadDir over the Fixture folder. The TZ fixture saves TZ before each
 * test and restores it afterwards, calling tzset so that localtime_r sees each change. ReadDir
 * results are compared with fixtureWant by name and with lstat for sizes.
 */
#include "fsx/fsx.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include <gtest/gtest.h>

#include "fsx/fixture_test.h"

namespace fsx {
namespace {

using namespace std::chrono;

TEST(ModeString, Table) {
  // Each row pairs a full st_mode with its text; rows that mix type and special bits show the
  // fixed letter order, so 07777 on a folder gives d, u, g and t before the permissions.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0755, "Lrwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02755, "grwxr-xr-x"},
      {S_IFDIR | 07777, "dugtrwxrwxrwx"},
      {S_IFCHR | 04000 | 0600, "Ducrw-------"},
      {0170000 | 0644, "?rw-r--r--"},  // a type this platform does not know
      {0644, "-rw-r--r--"},            // no type bits: a plain file
  };
  // Octal output makes a failing mode readable as the bits written in the table.
  for (const auto& [mode, want] : cases) EXPECT_EQ(modeString(mode), want) << std::oct << mode;
}

class TZ : public ::testing::Test {
 protected:
  // Only a set TZ is saved; when TZ is unset, saved_ stays empty and TearDown unsets it again.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // tzset after restoring makes the C library re-read TZ, so later tests see the original zone.
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // POSIX TZ strings count west as positive, so XST-5:30 is five and a half hours ahead of UTC and
  // XST+3 is three hours behind.
  static void set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

using FormatTimeTest = TZ;

TEST_F(FormatTimeTest, Table) {
  const Time base = Time(seconds(1700000000));  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    Time t;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"UTC0", base, "2023-11-14T22:13:20Z"},
      {"UTC0", base + nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", base + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {"UTC0", base + nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"XST-5:30", base, "2023-11-15T03:43:20+05:30"},
      {"XST+3", base + microseconds(120), "2023-11-14T19:13:20.00012-03:00"},
      {"UTC0", Time(seconds(-1)) + milliseconds(250), "1969-12-31T23:59:59.25Z"},
  };
  // set is called for each row because each row names its own zone.
  for (const auto& c : cases) {
    set(c.tz);
    EXPECT_EQ(formatTime(c.t), c.want) << c.tz;
  }
}

TEST_F(FormatTimeTest, JsonMembers) {
  set("UTC0");
  // The aggregate order follows the Entry members: Name, Size, ModTime, IsDir, Mode, Link.
  Entry e{"x y", 42, Time(seconds(1700000000)) + milliseconds(10), true, "drwxr-xr-x", true};
  // ordered_json keeps insertion order, so the dump must match fill's member order exactly.
  nlohmann::ordered_json j = e;
  EXPECT_EQ(j.dump(),
            R"({"Name":"x y","Size":42,"ModTime":"2023-11-14T22:13:20.01Z","IsDir":true,"Mode":"drwxr-xr-x","Link":true})");
  // An empty vector of Entry serialises as an empty array, not null.
  nlohmann::json list = std::vector<Entry>{};
  EXPECT_EQ(list.dump(), "[]");
}

struct Want {
  std::string mode;
  bool dir;
  bool link;
};

// The expected description of every fixture entry, shared in spirit with the
// SFTP listing test.
const std::map<std::string, Want>& fixtureWant() {
  // Keyed by name, so at() below fails the test for any listed name the fixture did not make.
  // Links expect Lrwxrwxrwx; IsDir is true only for linkdir, whose target is sub, and false for
  // broken, whose target does not exist.
  static const std::map<std::string, Want> w = {
      {"C", {"-rw-r-----", false, false}},       {"a", {"-rw-------", false, false}},
      {"b", {"-rw-r--r--", false, false}},       {"broken", {"Lrwxrwxrwx", false, true}},
      {"fifo", {"prw--w----", false, false}},    {"frac", {"-rw-r--r--", false, false}},
      {"linkdir", {"Lrwxrwxrwx", true, true}},   {"linkfile", {"Lrwxrwxrwx", false, true}},
      {"sock", {"Srwxr-xr-x", false, false}},    {"sticky", {"dtrwxrwxrwx", true, false}},
      {"sub", {"drwxr-xr-x", true, false}},      {"suid", {"urwxr-xr-x", false, false}},
  };
  return w;
}

TEST(LocalReadDir, Fixture) {
  testing::Fixture fx;
  Local l;
  auto got = l.ReadDir(fx.dir());
  ASSERT_TRUE(got.has_value()) << got.error().Text();

  std::vector<std::string> names;
  for (const auto& e : *got) names.push_back(e.Name);
  // Byte order: capitals first.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b", "broken", "fifo", "frac", "linkdir", "linkfile", "sock",
                                             "sticky", "sub", "suid"}));
  // Every listed entry is checked against the table and against lstat, which does not follow
  // links, so the sizes must be those of the entry itself.
  for (const auto& e : *got) {
    SCOPED_TRACE(e.Name);
    const Want& w = fixtureWant().at(e.Name);
    EXPECT_EQ(e.Mode, w.mode);
    EXPECT_EQ(e.IsDir, w.dir);
    EXPECT_EQ(e.Link, w.link);
    struct stat st {};
    ASSERT_EQ(::lstat(fx.p(e.Name).c_str(), &st), 0);
    EXPECT_EQ(e.Size, st.st_size);  // the link's own size, not its target's
  }
  // The fixture set frac's modification time with a 123456789 ns fraction, which must come through
  // whole.
  const auto& frac = *std::find_if(got->begin(), got->end(), [](const Entry& e) { return e.Name == "frac"; });
  EXPECT_EQ(frac.ModTime, Time(seconds(1700000000)) + nanoseconds(123456789));
  const auto& lf = *std::find_if(got->begin(), got->end(), [](const Entry& e) { return e.Name == "linkfile"; });
  EXPECT_EQ(lf.Size, 1);  // "b": the length of the link text
}

TEST(LocalReadDir, EmptyFolderGivesEmptyList) {
  testing::Fixture fx;
  // root_/empty holds nothing, so the result must be a value with no entries, not an error.
  auto got = Local().ReadDir(fx.empty());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(LocalReadDir, Failures) {
  testing::Fixture fx;
  Local l;
  // ENOENT from open comes back under the open prefix with the path unquoted.
  auto missing = l.ReadDir(fx.p("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errs::Is(missing.error(), std::errc::no_such_file_or_directory));
  EXPECT_EQ(missing.error().Text(), "open " + fx.p("nothing") + ": no such file or directory");

  // A regular file fails on O_DIRECTORY, giving not_a_directory.
  auto file = l.ReadDir(fx.p("b"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(errs::Is(file.error(), std::errc::not_a_directory)) << file.error().Text();

  // A link to a folder is listed through.
  auto through = l.ReadDir(fx.p("linkdir"));
  ASSERT_TRUE(through.has_value());
  EXPECT_TRUE(through->empty());
}

// A NUL would cut the path short ("/tmp\0/etc" is /tmp to the system): such a
// path is refused, never listed.
TEST(LocalReadDir, PathWithNulIsRefused) {
  testing::Fixture fx;
  // Three shapes: a NUL in the middle, a NUL at the end and a lone NUL; checkPath must refuse each
  // one before anything is opened.
  for (const std::string& path : {fx.dir() + std::string(1, '\0') + "/etc", fx.dir() + std::string(1, '\0'),
                                  std::string(1, '\0')}) {
    auto got = Local().ReadDir(path);
    // The message streams got->size(), so a wrongful success reports how many entries were listed.
    ASSERT_FALSE(got.has_value()) << got->size() << " entries";
    EXPECT_TRUE(errs::Is(got.error(), std::errc::invalid_argument)) << got.error().Text();
    // Unlike the ENOENT case above, the path is quoted here, so the NUL appears escaped.
    EXPECT_EQ(got.error().Text(), "open " + errs::Quote(path) + ": invalid argument");
  }
}

TEST(JoinPath, CleansLexically) {
  // Rows cover trailing and doubled slashes, . and .. at the root and in relative paths, and empty
  // sides.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/home/u", "a", "/home/u/a"},  {"/home/u/", "a", "/home/u/a"}, {".", "a", "a"},
      {"", "a", "a"},                 {"/", "a", "/a"},               {"/a/./b//", "c", "/a/b/c"},
      {"/a/b/..", "c", "/a/c"},       {"/..", "c", "/c"},             {"../x", "y", "../x/y"},
      {"x/../..", "y", "../y"},       {"a", "", "a"},                 {"", "", ""},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(joinPath(dir, name), want) << dir << " + " << name;
}

TEST(LocalHome, FromEnvironment) {
  // HOME is saved first and put back after both calls so the unset case does not leak into other
  // tests; an originally unset HOME comes back as an empty value.
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/some/where", 1);
  auto h = Local().Home();
  ::unsetenv("HOME");
  auto none = Local().Home();
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "/some/where");
  // An unset HOME must be an error, not an empty string.
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace fsx
