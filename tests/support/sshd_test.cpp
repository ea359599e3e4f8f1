// The fixtures themselves, checked with OpenSSH's own client.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/sshd.h"

namespace ts = testsupport;

namespace {

// Runs `ssh ... true`-style commands against the fixture server with the
// temporary HOME's known_hosts and nothing from the real user.
ts::ProcResult ssh(const ts::TempHome& home, const ts::Sshd& sshd, std::vector<std::string> extra,
                   const std::string& command, std::vector<std::string> env = {}) {
  // -F /dev/null keeps every ssh_config out, and StrictHostKeyChecking=yes makes the login fail
  // unless the temporary known_hosts already holds the server's key, so each call also checks what
  // TrustHost wrote. BatchMode=no lets an askpass helper answer password prompts.
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-p", std::to_string(sshd.Port()), "-o",
                                   "UserKnownHostsFile=" + home.KnownHosts().string(), "-o",
                                   "StrictHostKeyChecking=yes", "-o", "BatchMode=no", "-o", "ConnectTimeout=10"};
  // Extra options go before the destination, since ssh takes everything after the host as the
  // remote command.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("root@127.0.0.1");
  argv.push_back(command);
  return ts::RunProgram(argv, env);
}

TEST(Fixture, KeyLoginAndFingerprints) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  home.TrustHost(sshd);
  auto r = ssh(home, sshd, {"-i", key.privatePath.string(), "-o", "BatchMode=yes"}, "echo hello");
  EXPECT_EQ(r.status, 0) << r.output << sshd.Log();
  EXPECT_NE(r.output.find("hello"), std::string::npos);
  // Exactly one fingerprint, because the default SshdOptions generate only an ed25519 host key.
  ASSERT_EQ(sshd.HostFingerprints().size(), 1u);
  EXPECT_EQ(sshd.HostFingerprints()[0].rfind("SHA256:", 0), 0u);
  EXPECT_EQ(key.typeName, "ssh-ed25519");
  // After ssh has exited, the server must hold no leftover connection from this process.
  EXPECT_TRUE(sshd.WaitNoConnections());
}

TEST(Fixture, SessionsSeeAnEmptyHomeFolder) {
  if (!ts::Sshd::PasswordLogins()) GTEST_SKIP() << "no mount namespaces here";
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  home.TrustHost(sshd);
  // Nothing of the real home (start-up files included) is visible, and what a
  // session writes there stays in the fixture's folder.
  auto r = ssh(home, sshd, {"-i", key.privatePath.string(), "-o", "BatchMode=yes"},
               "ls -A ~; echo mark > ~/.fixture-probe; echo end");
  EXPECT_EQ(r.status, 0) << r.output << sshd.Log();
  // The output must be exactly "end\n": ls -A of an empty folder prints nothing, so any start-up
  // file in the session's home would show up here.
  EXPECT_EQ(r.output, "end\n");
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  // The probe must not appear in the real home of the user running the test, which shows the write
  // stayed in the fixture's own folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(pw->pw_dir) / ".fixture-probe"));
}

TEST(Fixture, UnknownKeyRefused) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  // The server trusts a different key of another type, so it is reachable but refuses the one
  // offered.
  auto other = ts::KeyPair::Make(home.SshDir() / "other", ts::KeyPair::Type::rsa);
  ts::Sshd sshd({.authorized = {other.publicLine}});
  home.TrustHost(sshd);
  auto r = ssh(home, sshd, {"-i", key.privatePath.string(), "-o", "BatchMode=yes"}, "true");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
}

TEST(Fixture, PasswordLogin) {
  if (!ts::Sshd::PasswordLogins()) GTEST_SKIP() << "no mount namespaces here";
  ts::TempHome home;
  ts::Sshd sshd({.password = true, .pubkey = false});
  home.TrustHost(sshd);
  auto askpass = home.Dir() / "askpass";
  // The helper prints rootPassword; SSH_ASKPASS_REQUIRE=force and DISPLAY make ssh run it instead
  // of reading a terminal.
  ts::WriteFile(askpass, std::string("#!/bin/sh\necho '") + ts::rootPassword + "'\n");
  // ssh must be able to execute the helper.
  std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
  std::vector<std::string> env = {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY=:0"};
  auto ok = ssh(home, sshd, {"-o", "PreferredAuthentications=password"}, "echo in", env);
  EXPECT_EQ(ok.status, 0) << ok.output << sshd.Log();
  // The same helper now answers a wrong password, and NumberOfPasswordPrompts=1 makes ssh give up
  // after one try.
  ts::WriteFile(askpass, "#!/bin/sh\necho wrong\n");
  auto bad = ssh(home, sshd, {"-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1"},
                 "true", env);
  EXPECT_NE(bad.status, 0);
}

TEST(Fixture, AgentHoldsKey) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Agent agent;
  agent.Add(key.privatePath);
  // ssh-add -l lists the fingerprints of the keys the agent holds.
  auto r = ts::RunProgram({"ssh-add", "-l"}, {"SSH_AUTH_SOCK=" + agent.Socket()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find(key.fingerprint), std::string::npos) << r.output;
}

}  // namespace
