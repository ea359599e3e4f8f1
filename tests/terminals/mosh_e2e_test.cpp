// The real mosh, end to end: a mosh tab to a host served by the sshd fixture
// (mosh-server runs there, on this machine), directly and through a jump
// host. An `ssh` first on PATH points ssh at a configuration of the test's own
// (its known_hosts and key), since ssh reads the real user's files otherwise.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "terminals/helpers.h"

namespace termtest {
namespace {

namespace fs = std::filesystem;
using testsupport::Program;

const std::string exited = "\r\n\x1b[38;5;243m\u2014 mosh exited \u2014\x1b[0m\r\n";

// The mosh-server processes started for this test: they carry the marker in
// their environment (set by the fixture's sshd).
std::vector<pid_t> markedServers(const std::string& marker) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find(marker) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(MoshEndToEnd, DirectAndThroughAJumpHost) {
  testsupport::TempDir home("mosh-e2e");
  auto key = testsupport::KeyPair::Make(home.Path() / "id_e2e");
  std::string marker = "QUILLOT_MOSH_E2E=" + std::to_string(std::random_device{}());
  // mosh-server ends by itself when its client has been gone a while.
  testsupport::Sshd target({.authorized = {key.publicLine},
                            .extra = {"SetEnv MOSH_SERVER_NETWORK_TMOUT=30 " + marker}});
  testsupport::Sshd jump({.authorized = {key.publicLine}});

  auto bin = home.Path() / "bin";
  fs::create_directories(bin);
  auto knownHosts = home.Path() / "known_hosts";
  std::string lines;
  for (const auto* s : {&target, &jump})
    for (const auto& l : s->KnownHostsLines()) lines += l + "\n";
  testsupport::WriteFile(knownHosts, lines);
  auto config = home.Path() / "ssh_config";
  testsupport::WriteFile(config, "Host *\n"
                                 "  UserKnownHostsFile " + knownHosts.string() + "\n"
                                 "  GlobalKnownHostsFile /dev/null\n"
                                 "  StrictHostKeyChecking yes\n"
                                 "  IdentityFile " + key.privatePath.string() + "\n"
                                 "  IdentitiesOnly yes\n"
                                 "  BatchMode yes\n"
                                 "  LogLevel ERROR\n");
  testsupport::WriteFile(bin / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + config.string() + " \"$@\"\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);

  model::Vault v;
  v.Identities = {identity("root", "root", key.privatePath.string())};
  v.Hosts = {host("direct", "127.0.0.1", target.Port(), "root"), host("jh", "127.0.0.1", jump.Port(), "root"),
             host("viajump", "127.0.0.1", target.Port(), "root", "jh")};
  writeVault(home.Path(), v);
  Program p(QUILLOT_APP, home.Path(), {.pathFirst = {bin}});

  for (std::string id : {"direct", "viajump"}) {
    SCOPED_TRACE(id);
    TermClient t(p, "/api/mosh/" + id + "?rows=24&cols=80&tab=e2e");
    // mosh-client takes the screen over once the session is up; keys typed
    // before that would go to the ssh that starts the server.
    auto out = t.WaitForAny({"\x1b[?1049h", exited}, 60s);
    ASSERT_NE(out.find("\x1b[?1049h"), std::string::npos) << out << "\n" << target.Log() << jump.Log();
    std::string got;
    for (int i = 0; i < 20 && got.find("mosh-e2e-42") == std::string::npos; ++i) {
      t.Send("echo mosh-e2e-$((6*7))\r");
      got = t.WaitFor("mosh-e2e-42", 3s);
    }
    EXPECT_NE(got.find("mosh-e2e-42"), std::string::npos) << got;
    t.Send("exit\r");
    out = t.WaitFor(exited, 30s);
    EXPECT_NE(out.find(exited), std::string::npos) << out;
    auto rows = sessions(p);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["kind"], "mosh");
    EXPECT_EQ(rows[0]["host_id"], id);
    t.Close();
    EXPECT_EQ(waitStatus(p, "closed")[0]["status"], "closed");
  }
  for (pid_t pid : markedServers(marker)) ::kill(pid, SIGTERM);
}

}  // namespace
}  // namespace termtest
