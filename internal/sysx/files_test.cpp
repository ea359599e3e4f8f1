#include "sysx/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool isFolder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sysx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = sysx::PlatformFileOps();
  }
  void TearDown() override {
    sysx::PlatformFileOps() = saved_;
    fs::remove_all(dir_);
  }
  std::string dir_;
  sysx::FileOps saved_{};
};

// What the swapped operations saw, in order.
std::vector<std::string>* opTrace = nullptr;

TEST_F(FilesTest, ReplaceWritesFlushesRenamesThenFlushesTheFolder) {
  const std::string target = dir_ + "/vault.yaml";
  spit(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::vector<std::string> trace;
  opTrace = &trace;
  sysx::PlatformFileOps().write = [](int fd, const void* b, size_t n) {
    opTrace->push_back("write");
    return ::write(fd, b, n < 3 ? n : 3);  // short writes: the rest must follow
  };
  sysx::PlatformFileOps().fsync = [](int fd) {
    opTrace->push_back(isFolder(fd) ? "sync folder" : "sync file");
    return ::fsync(fd);
  };
  sysx::PlatformFileOps().rename = [](const char* from, const char* to) {
    opTrace->push_back(std::string("rename ") + from + " " + to);
    return ::rename(from, to);
  };
  const mode_t oldMask = ::umask(0277);  // would leave the new file read-only
  auto r = sysx::ReplaceFile(target, std::string_view("new text"), sysx::TempName::Random(".vault-", ".yaml"));
  ::umask(oldMask);
  opTrace = nullptr;
  ASSERT_TRUE(r) << r.error().Text();

  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[0], "write");
  EXPECT_EQ(trace[1], "write");
  EXPECT_EQ(trace[2], "write");
  EXPECT_EQ(trace[3], "sync file");
  EXPECT_THAT(trace[4], MatchesRegex("rename " + dir_ + "/\\.vault-[0-9]+\\.yaml " + target));
  EXPECT_EQ(trace[5], "sync folder");
  EXPECT_EQ(slurp(target), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"vault.yaml"});
}

// A replacement asked to keep another mode gets exactly that mode, whatever
// the umask takes away.
TEST_F(FilesTest, ReplaceWithAModeOfItsOwn) {
  const std::string target = dir_ + "/known_hosts";
  spit(target, "old\n");
  const mode_t oldMask = ::umask(0077);
  auto r = sysx::ReplaceFile(target, std::string_view("new\n"), sysx::TempName::Random(".known_hosts-", ".tmp"), 0644);
  ::umask(oldMask);
  ASSERT_TRUE(r) << r.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"known_hosts"});
}

// Every failure before the rename leaves the target as it was and no
// temporary file behind, and names the step and the file.
TEST_F(FilesTest, FailedReplaceKeepsTheTargetAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    sysx::TempName temp;
    std::function<void(const std::string& dir)> arrange;
    std::string wantStep;
    std::string wantName;  // the start of the file's name in the folder
    std::errc wantErrno;
  };
  const auto failWrite = [](const std::string&) {
    sysx::PlatformFileOps().write = [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
  };
  const auto failWriteHalfway = [](const std::string&) {
    sysx::PlatformFileOps().write = [](int fd, const void* b, size_t n) -> ssize_t {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, b, 1);
    };
  };
  const auto failFileSync = [](const std::string&) {
    sysx::PlatformFileOps().fsync = [](int fd) {
      if (isFolder(fd)) return ::fsync(fd);
      errno = EIO;
      return -1;
    };
  };
  const auto failRename = [](const std::string&) {
    sysx::PlatformFileOps().rename = [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    };
  };
  const Case cases[] = {
      {"write fails (disk full)", sysx::TempName::Random(".vault-", ".yaml"), failWrite, "write", ".vault-",
       std::errc::no_space_on_device},
      {"write fails after a part", sysx::TempName::TargetPlus(".tmp"), failWriteHalfway, "write", "target.tmp",
       std::errc::no_space_on_device},
      {"file flush fails", sysx::TempName::Random(".secrets-", ".age"), failFileSync, "sync", ".secrets-",
       std::errc::io_error},
      {"file flush fails, fixed name", sysx::TempName::TargetPlus(".tmp"), failFileSync, "sync", "target.tmp",
       std::errc::io_error},
      {"rename fails", sysx::TempName::Random(".vault-", ".yaml"), failRename, "rename", ".vault-",
       std::errc::cross_device_link},
      {"rename fails, fixed name", sysx::TempName::TargetPlus(".tmp"), failRename, "rename", "target.tmp",
       std::errc::cross_device_link},
      {"a folder stands at the fixed name", sysx::TempName::TargetPlus(".tmp"),
       [](const std::string& dir) { fs::create_directory(dir + "/target.tmp"); }, "remove", "target.tmp",
       std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ + "/target";
    spit(target, "old");
    const auto before = names(dir_);
    c.arrange(dir_);
    const auto planted = names(dir_);
    auto r = sysx::ReplaceFile(target, std::string_view("new"), c.temp);
    sysx::PlatformFileOps() = saved_;
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(c.wantStep + " " + dir_ + "/" + c.wantName));
    EXPECT_TRUE(r.error().Is(c.wantErrno)) << r.error().Text();
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(dir_), planted);
    fs::remove_all(dir_ + "/target.tmp");
    EXPECT_EQ(names(dir_), before);
  }
}

// What body says, run in a child process whose writes stop part-way past
// the file size limit (SIGXFSZ ignored, so the write fails instead).
std::string saidUnderFileLimit(rlim_t bytes, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(out[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string said = body();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return said;
}

// A write the kernel stops part-way: the file size limit of a child process
// lets the first bytes through and then fails the write.
TEST_F(FilesTest, WriteStoppedPartWayByTheSystem) {
  const std::string target = dir_ + "/target";
  spit(target, "old");
  const std::string said = saidUnderFileLimit(4, [&] {
    auto r = sysx::ReplaceFile(target, std::string(100, 'x'), sysx::TempName::Random(".vault-", ".yaml"));
    return r ? "replaced" : r.error().Text() + (r.error().Is(std::errc::file_too_large) ? " [EFBIG]" : "");
  });
  EXPECT_THAT(said, MatchesRegex("write " + dir_ + "/\\.vault-[0-9]+\\.yaml: file too large \\[EFBIG\\]"));
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
}

// An appended line is a line of its own whatever the file ends with, and
// every byte before it stays.
TEST_F(FilesTest, AppendedLineStartsALineOfItsOwn) {
  const std::string target = dir_ + "/appended";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "new\n"},
      {"a\n", "a\nnew\n"},
      {"a", "a\nnew\n"},
      {"a\r\n", "a\r\nnew\n"},
      {"a\r", "a\r\nnew\n"},
      {"a\n# no line feed", "a\n# no line feed\nnew\n"},
      {"a\n\n", "a\n\nnew\n"},
  };
  for (const auto& c : cases) {
    spit(target, c.before);
    sysx::UniqueFd fd(::open(target.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sysx::AppendLine(fd.Get(), target, "new"));
    EXPECT_EQ(slurp(target), c.after) << c.before;
  }
}

// A write the kernel stops part-way (the file size limit of a child
// process) leaves the file as it was, not half a line.
TEST_F(FilesTest, AppendCutShortLeavesTheFileAsItWas) {
  const std::string target = dir_ + "/appended";
  spit(target, "kept");
  const std::string said = saidUnderFileLimit(10, [&] {
    sysx::UniqueFd fd(::open(target.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    auto r = sysx::AppendLine(fd.Get(), target, std::string(100, 'x'));
    return r ? "appended" : r.error().Text();
  });
  EXPECT_EQ(said, "write " + target + ": short write (6 of 102 bytes)");
  EXPECT_EQ(slurp(target), "kept");
}

TEST_F(FilesTest, ReplaceIntoAMissingFolderCreatesNothing) {
  for (const auto& temp : {sysx::TempName::Random(".vault-", ".yaml"), sysx::TempName::TargetPlus(".tmp")}) {
    auto r = sysx::ReplaceFile(dir_ + "/missing/x", std::string_view("new"), temp);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith("open " + dir_ + "/missing/"));
    EXPECT_TRUE(r.error().Is(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(names(dir_).empty());
  }
}

// A link planted at the fixed temporary name never redirects the write: it
// is removed, and the file it points to keeps its content.
TEST_F(FilesTest, LinkPlantedAtTheFixedNameIsReplacedNotFollowed) {
  const std::string outside = dir_ + "/outside";
  spit(outside, "precious");
  const std::string target = dir_ + "/vault.enc";
  ASSERT_EQ(::symlink(outside.c_str(), (target + ".tmp").c_str()), 0);
  // A dangling link too: following it would create the file it names.
  ASSERT_EQ(::symlink((dir_ + "/created").c_str(), (dir_ + "/history.enc.tmp").c_str()), 0);

  ASSERT_TRUE(sysx::ReplaceFile(target, std::string_view("sealed"), sysx::TempName::TargetPlus(".tmp")));
  ASSERT_TRUE(sysx::ReplaceFile(dir_ + "/history.enc", std::string_view("h"), sysx::TempName::TargetPlus(".tmp")));
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_EQ(slurp(target), "sealed");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"history.enc", "outside", "vault.enc"}));
}

// After the rename only the folder's flush can fail: the failure is reported
// and the new content is in place.
TEST_F(FilesTest, FailedFolderFlushIsReported) {
  const std::string target = dir_ + "/target";
  spit(target, "old");
  sysx::PlatformFileOps().fsync = [](int fd) {
    if (!isFolder(fd)) return ::fsync(fd);
    errno = EIO;
    return -1;
  };
  auto r = sysx::ReplaceFile(target, std::string_view("new"), sysx::TempName::TargetPlus(".tmp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync " + dir_ + ": input/output error");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, MakeFoldersCreatesMissingParentsPrivate) {
  const mode_t oldMask = ::umask(0);
  auto r = sysx::MakeFolders(dir_ + "/a/b/c/");
  ::umask(oldMask);
  ASSERT_TRUE(r) << r.error().Text();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
  }
  // Folders that exist keep their mode.
  ASSERT_EQ(::chmod((dir_ + "/a").c_str(), 0755), 0);
  ASSERT_TRUE(sysx::MakeFolders(dir_ + "/a/d"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A file in the way is the folder that failed.
  spit(dir_ + "/file", "x");
  for (const std::string& want : {dir_ + "/file", dir_ + "/file/b/c"}) {
    auto bad = sysx::MakeFolders(want);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "mkdir " + dir_ + "/file: not a directory");
    EXPECT_TRUE(bad.error().Is(std::errc::not_a_directory));
  }
}

TEST(ParentOf, Paths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"a/b", "a"},  {"b", "."},     {"/b", "/"},
      {"/", "/"},         {"a//b", "a"},   {"//b", "/"}, {"./b", "."}, {"", "."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(sysx::ParentOf(path), want) << path;
}

// Reading with a cap: what is not a regular file is refused at once (a FIFO
// with no writer would block a plain open), and nothing past the cap is kept.
TEST_F(FilesTest, CappedRead) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  spit(dir_ + "/ten", "0123456789");
  spit(dir_ + "/empty", "");
  ASSERT_EQ(::symlink((dir_ + "/ten").c_str(), (dir_ + "/link").c_str()), 0);
  struct Case {
    std::string path;
    size_t cap;
    std::string want;     // the content, when the read succeeds
    std::string wantErr;  // else the error text
  };
  const std::string big = "read /proc/self/status: larger than 16 bytes";
  const Case cases[] = {
      {dir_ + "/ten", 10, "0123456789", ""},
      {dir_ + "/ten", 1 << 20, "0123456789", ""},
      {dir_ + "/link", 10, "0123456789", ""},
      {dir_ + "/empty", 0, "", ""},
      {dir_ + "/ten", 9, "", "read " + dir_ + "/ten: larger than 9 bytes"},
      {dir_ + "/ten", 0, "", "read " + dir_ + "/ten: larger than 0 bytes"},
      // Its size reads as 0, so the cap holds while reading.
      {"/proc/self/status", 16, "", big},
      {dir_ + "/missing", 10, "", "open " + dir_ + "/missing: no such file or directory"},
      {fifo, 10, "", "open " + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", 10, "", "open /dev/zero: not a regular file (a device)"},
      {"/dev/null", 10, "", "open /dev/null: not a regular file (a device)"},
      {dir_, 10, "", "open " + dir_ + ": not a regular file (a folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    auto fut = std::async(std::launch::async, [&] { return sysx::ReadFile(c.path, c.cap); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "readFile hung";
    auto r = fut.get();
    auto b = sysx::ReadBytes(c.path, c.cap);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
      ASSERT_TRUE(b) << b.error().Text();
      EXPECT_EQ(std::string(b->begin(), b->end()), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.wantErr);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Text(), c.wantErr);
    }
  }
  auto over = sysx::ReadFile(dir_ + "/ten", 3);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(std::errc::file_too_large));
  auto proc = sysx::ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_THAT(*proc, HasSubstr("Name:"));
}

}  // namespace
