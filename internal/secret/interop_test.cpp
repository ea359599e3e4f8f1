// The secrets file against two independent age implementations: the npm
// package age-encryption (run with node) and the `age` command-line tool
// (which reads a passphrase only from a terminal, so it runs on a PTY here).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "secret/age.h"
#include "secret/test_files.h"
#include "secret/secret.h"

namespace fs = std::filesystem;

namespace {

const std::string pass = "corrèct hörse ☃ staple";
const fs::path sourceDir = QUILLOT_SOURCE_DIR;

using secret::testing::slurp;
using secret::testing::spit;

// Runs argv on a new pseudo-terminal, typing `answer` and Enter after every
// passphrase prompt. Gives the exit status (-1 when it did not exit) and
// everything written to the terminal.
std::pair<int, std::string> runOnPty(const std::vector<std::string>& argv, const std::string& answer) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  std::string screen;
  if (pid < 0) return {-1, "forkpty failed"};
  std::size_t handled = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // A safety net against a hung tool, not a measure of speed.
    if (::poll(&p, 1, 120000) <= 0) {
      ::kill(pid, SIGKILL);
      screen += "[no output for 120 s]";
      break;
    }
    char buf[1024];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the tool has closed the terminal
    screen.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      auto at = screen.find("passphrase", handled);
      if (at == std::string::npos) break;
      auto colon = screen.find(':', at);
      if (colon == std::string::npos) break;
      std::string line = answer + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      handled = colon + 1;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, screen};
}

// Runs the npm package through node; the passphrase goes in the environment.
int runNode(const std::string& mode, const fs::path& in, const fs::path& out, int workFactor = 0) {
  ::setenv("AGE_JS", (sourceDir / "node_modules/age-encryption/dist/index.js").c_str(), 1);
  ::setenv("AGE_PASSPHRASE", pass.c_str(), 1);
  std::string cmd = fmt::format("node '{}' {} '{}' '{}' {}",
                                (sourceDir / "internal/secret/testdata/age-js.mjs").string(), mode, in.string(),
                                out.string(), workFactor);
  return std::system(cmd.c_str());
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path.empty());
    dir_ = tmp_.path;
    path_ = dir_ / "secrets.age";
  }

  secret::Store open(int workFactor) {
    secret::Store s(path_.string(), [](bool) -> errs::Result<std::string> { return pass; });
    s.WorkFactor = workFactor;
    return s;
  }
  // Writes a store holding these secrets and answers its payload text.
  std::string saveSample(int workFactor) {
    auto s = open(workFactor);
    EXPECT_TRUE(s.Set("pw_web", "hunter2"));
    EXPECT_TRUE(s.Set("pw_db", "ünïcode: \"quoted\"\nsecond line"));
    EXPECT_TRUE(s.Set("pw_10", "null"));
    EXPECT_TRUE(s.Save());
    auto plain = secret::age::decrypt(slurp(path_), pass);
    EXPECT_TRUE(plain);
    return plain.value_or("");
  }
  void expectSample() {
    auto s = open(10);
    EXPECT_EQ(s.Get("pw_web").value_or("?"), "hunter2");
    EXPECT_EQ(s.Get("pw_db").value_or("?"), "ünïcode: \"quoted\"\nsecond line");
    EXPECT_EQ(s.Get("pw_10").value_or("?"), "null");
  }

  secret::testing::TempDir tmp_{"secret-interop"};
  fs::path dir_, path_;
  const std::string sample_ = "pw_web: hunter2\npw_db: \"ünïcode: \\\"quoted\\\"\\nsecond line\"\npw_10: \"null\"\n";
};

TEST_F(Interop, NpmPackageOpensOurFile) {
  std::string payload = saveSample(10);
  ASSERT_EQ(runNode("decrypt", path_, dir_ / "out", 0), 0);
  EXPECT_EQ(slurp(dir_ / "out"), payload);
}

TEST_F(Interop, WeOpenTheNpmPackagesFile) {
  spit(dir_ / "in", sample_);
  ASSERT_EQ(runNode("encrypt", dir_ / "in", path_, 10), 0);
  ASSERT_TRUE(slurp(path_).starts_with("age-encryption.org/v1\n-> scrypt "));
  expectSample();
}

// Also the one check of the default work factor: the age tool opens a file
// written at it.
TEST_F(Interop, AgeToolOpensOurFileAtTheDefaultWorkFactor) {
  std::string payload = saveSample(0);
  auto h = secret::age::parseHeader(slurp(path_));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->stanzas.size(), 1u);
  EXPECT_EQ(h->stanzas[0].args.at(2), "18");
  auto [status, screen] = runOnPty({"age", "-d", "-o", (dir_ / "out").string(), path_.string()}, pass);
  ASSERT_EQ(status, 0) << screen;
  EXPECT_EQ(slurp(dir_ / "out"), payload);
}

TEST_F(Interop, WeOpenTheAgeToolsFile) {
  spit(dir_ / "in", sample_);
  auto [status, screen] = runOnPty({"age", "-p", "-o", path_.string(), (dir_ / "in").string()}, pass);
  ASSERT_EQ(status, 0) << screen;
  expectSample();
}

}  // namespace
