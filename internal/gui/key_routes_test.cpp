#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "gui/keys.h"
#include "sshkey/generate.h"
#include "sshkey/read.h"
#include "support/sshd.h"

namespace gui {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Keys, DescribeKey) {
  struct Case {
    sshkey::Algorithm algorithm;
    int bits;
    std::string type;
    int64_t wantBits;
  } cases[] = {
      {sshkey::Algorithm::ed25519, 0, "Ed25519", 256},
      {sshkey::Algorithm::ecdsa, 256, "ECDSA", 256},
      {sshkey::Algorithm::ecdsa, 384, "ECDSA", 384},
      {sshkey::Algorithm::ecdsa, 521, "ECDSA", 521},
      {sshkey::Algorithm::rsa, 2048, "RSA", 2048},
  };
  for (const auto& c : cases) {
    auto key = sshkey::Generate(c.algorithm, c.bits);
    ASSERT_TRUE(key);
    auto kind = describeKey(key->publicBlob);
    EXPECT_EQ(kind.type, c.type);
    EXPECT_EQ(kind.bits, c.wantBits) << c.type;
  }
  // Another wire type is shown as itself; an RSA blob without its numbers has no size.
  const std::string cert = std::string("\0\0\0\x20", 4) + "ssh-ed25519-cert-v01@openssh.com";
  EXPECT_EQ(describeKey(cert).type, "ssh-ed25519-cert-v01@openssh.com");
  EXPECT_EQ(describeKey(cert).bits, 0);
  const std::string rsa = std::string("\0\0\0\x07", 4) + "ssh-rsa";
  EXPECT_EQ(describeKey(rsa).type, "RSA");
  EXPECT_EQ(describeKey(rsa).bits, 0);
}

// How each file of a ~/.ssh folder is listed.
TEST(Keys, ReadKey) {
  ts::TempDir dir("gui-readkey");
  const auto made = [&](const std::string& name, const std::string& pass, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-f", (dir.Path() / name).string(), "-N", pass,
                                     "-C", name + "-comment"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ts::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string line = ts::ReadFile(dir.Path() / (name + ".pub"));
    return line.substr(0, line.rfind(' '));  // without the comment
  };
  const std::string ed = made("ed", "", {"-t", "ed25519"});
  const std::string rsa = made("rsa", "", {"-t", "rsa", "-b", "2048"});
  made("sealed", "pass phrase", {"-t", "ecdsa", "-b", "384"});
  const std::string sealedWithPub = made("sealed-pub", "pass phrase", {"-t", "ecdsa", "-b", "384"});
  fs::remove(dir.Path() / "sealed.pub");
  fs::remove(dir.Path() / "rsa.pub");
  // A .pub that belongs to another key is believed.
  made("other", "", {"-t", "ed25519"});
  fs::copy_file(dir.Path() / "ed.pub", dir.Path() / "other.pub", fs::copy_options::overwrite_existing);

  auto row = readKey((dir.Path() / "ed").string());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "ed");
  EXPECT_EQ(row->path, (dir.Path() / "ed").string());
  EXPECT_EQ(row->type, "Ed25519");
  EXPECT_EQ(row->bits, 256);
  EXPECT_EQ(row->publicKey, ed);
  EXPECT_EQ(row->comment, "ed-comment");
  EXPECT_FALSE(row->encrypted);

  row = readKey((dir.Path() / "rsa").string());  // no .pub: derived, no comment
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, "RSA");
  EXPECT_EQ(row->bits, 2048);
  EXPECT_EQ(row->publicKey, rsa);
  EXPECT_EQ(row->comment, "");

  row = readKey((dir.Path() / "sealed").string());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, "encrypted");
  EXPECT_EQ(row->bits, 0);
  EXPECT_EQ(row->publicKey, "");
  EXPECT_TRUE(row->encrypted);

  row = readKey((dir.Path() / "sealed-pub").string());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, "ECDSA");
  EXPECT_EQ(row->bits, 384);
  EXPECT_EQ(row->publicKey, sealedWithPub);
  EXPECT_TRUE(row->encrypted);

  row = readKey((dir.Path() / "other").string());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->publicKey, ed);
  EXPECT_EQ(row->comment, "ed-comment");

  // Not listed: no private key text, a broken one, a FIFO (at once), a
  // device, a file past 1 MiB, a folder.
  ts::WriteFile(dir.Path() / "notes", "hello\n");
  ts::WriteFile(dir.Path() / "broken", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  ts::WriteFile(dir.Path() / "huge", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(maxKeyFileBytes, 'A'));
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.Path() / "zero");
  fs::create_directory(dir.Path() / "folder");
  const auto start = std::chrono::steady_clock::now();
  for (const std::string name : {"notes", "broken", "huge", "fifo", "zero", "folder", "missing"})
    EXPECT_FALSE(readKey((dir.Path() / name).string())) << name;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Keys, WriteExactGivesTheModeWhateverTheUmask) {
  ts::TempDir dir("gui-writeexact");
  const mode_t old = ::umask(0077);
  auto pub = writeExact((dir.Path() / "k.pub").string(), "line\n", 0644);
  ::umask(0);
  auto priv = writeExact((dir.Path() / "k").string(), "secret\n", 0600);
  ::umask(old);
  ASSERT_TRUE(pub) << pub.error().Text();
  ASSERT_TRUE(priv) << priv.error().Text();
  EXPECT_EQ(modeOf(dir.Path() / "k.pub"), 0644u);
  EXPECT_EQ(modeOf(dir.Path() / "k"), 0600u);
  EXPECT_EQ(ts::ReadFile(dir.Path() / "k"), "secret\n");

  // Never over an existing file, nor through a link.
  auto again = writeExact((dir.Path() / "k").string(), "other\n", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists)) << again.error().Text();
  EXPECT_EQ(ts::ReadFile(dir.Path() / "k"), "secret\n");
  fs::create_symlink(dir.Path() / "elsewhere", dir.Path() / "link");
  EXPECT_FALSE(writeExact((dir.Path() / "link").string(), "x", 0600));
  EXPECT_FALSE(fs::exists(dir.Path() / "elsewhere"));
}

// A write the kernel stops part-way (the file size limit of a child
// process): the half-written file is removed, so the name stays free.
TEST(Keys, WriteExactRemovesAHalfWrittenFile) {
  ts::TempDir dir("gui-writehalf");
  const std::string path = (dir.Path() / "key").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = writeExact(path, std::string(4096, 'k'), 0600);
    ::_exit(!r && r.error().Is(std::errc::file_too_large) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(writeExact(path, "key\n", 0600));
}

TEST(Keys, NamesThatShadowOpenSSHFiles) {
  for (const std::string name : {"config", "rc", "environment", "authorized-keys", "known-hosts", "known-hosts.old",
                                 "known-hosts2", "id-ed25519.pub", ".pub", "agent.sock"})
    EXPECT_TRUE(shadowsOpenSSHFile(name)) << name;
  for (const std::string name : {"id-ed25519", "config2", "my-config", "rc.d", "pub", "known", "work.pub.bak", "agent"})
    EXPECT_FALSE(shadowsOpenSSHFile(name)) << name;
}

TEST(Keys, StoredKeyText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\nb", "a\nb\n"},
      {"a\r\nb\r\n\r\n  \t\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\n\nb\n", "a\n\nb\n"},
      {" \n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(storedKeyText(c.in), c.want) << c.in;
}

TEST(Keys, TypesOffered) {
  const json types = keyTypes();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0]["id"], "ed25519");
  EXPECT_EQ(types[1]["bits"], json({256, 384, 521}));
  EXPECT_EQ(types[2].dump(),
            R"({"id":"rsa","name":"RSA","bits":[3072,4096],"note":"Slow to generate, accepted everywhere."})");
}

}  // namespace
}  // namespace gui
