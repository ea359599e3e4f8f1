// Saved hosts made into targets and dialled against real OpenSSH servers: the
// failures sshx really produces read as the fixed sentences.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gui/app/app.h"
#include "sshx/sshx.h"
#include "support/gate.h"
#include "support/sshd.h"

namespace {

namespace ts = testsupport;
using gui::App;

// Unlike the other sentences this one spans two sentences and ends in "\r\n"; friendly must return
// it exactly.
const std::string notKnown =
    "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
    "fingerprint.\r\n";
const std::string authFailed = "Authentication failed. Check the user, key or password for this host.";
const std::string refused = "Connection refused \xE2\x80\x94 nothing is listening on that address and port.";
const std::string unreachable = "Could not reach the host. Check the address and your network.";

// A loopback port that nothing listens on.
int closedPort() {
  // The socket is bound to port 0 because a is zeroed, so the kernel picks a free loopback port.
  // It is read back and the socket closed, after which connecting is refused while nothing else
  // takes that port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  // sin_port is in network byte order.
  return ntohs(a.sin_port);
}

class Friendly : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so app_ goes before dir_ and home_.
  ts::TempHome home_;  // known_hosts lives here
  ts::TempDir dir_{"gui-friendly"};
  std::unique_ptr<App> app_;

  // One saved host "h" at 127.0.0.1:port signing in as root with the identity.
  void start(int port, model::Identity identity) {
    // The store and both files live in dir_. The identity's ID and Username are forced to root,
    // and host "h" refers to it by that ID.
    auto st = store::Empty((dir_.Path() / "vault.yaml").string());
    identity.ID = "root";
    identity.Username = "root";
    st.Vault().Identities = {identity};
    st.Vault().Hosts = {{.ID = "h",
                         .Address = "127.0.0.1",
                         .Endpoint = std::vector<model::Endpoint>{{.Type = "ssh", .Port = port}},
                         .Identity = "root"}};
    app_ = std::make_unique<App>((dir_.Path() / "vault.yaml").string(), (dir_.Path() / "secrets.age").string(),
                                 std::move(st), false);
  }
  // Builds the target with the mutex held, dials without it; the failure.
  errs::Error dialFailure() {
    // A failure to build the target is returned as it is, so a test also sees errors that come
    // before dialling.
    auto t = app_->hold([](App::Held& h) { return h.target("h"); });
    if (!t) return t.error();
    auto c = sshx::Dial(t->target);
    // An unexpected success is closed and recorded as a failure. The empty Error it returns makes
    // the test's own checks fail too.
    if (c) {
      (*c)->Close();
      ADD_FAILURE() << "the dial succeeded";
      return errs::Error("");
    }
    return c.error();
  }
};

TEST_F(Friendly, RefusedPort) {
  auto key = ts::KeyPair::Make(home_.SshDir() / "id");
  // The key is only needed so a target can be built; the refused connection comes first.
  start(closedPort(), {.KeyPath = key.privatePath.string()});
  auto err = dialFailure();
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos) << err.Text();
  EXPECT_EQ(gui::friendly(err), refused);
}

// A host that takes the connection and never speaks SSH: the handshake's
// time limit reads as a timeout, and the failure names the host.
TEST_F(Friendly, SilentHostTimesOut) {
  auto key = ts::KeyPair::Make(home_.SshDir() / "id");
  ts::Gate silent;  // never opened
  start(silent.Port(), {.KeyPath = key.privatePath.string()});
  // Lowered so the test ends quickly, and set back to 60 right after the dial, before any check
  // can stop the test.
  sshx::SetHandshakeTimeoutForTesting(2);
  auto err = dialFailure();
  sshx::SetHandshakeTimeoutForTesting(60);
  // The text must not carry a "(null)" where a message belongs.
  EXPECT_EQ(err.Text().find("(null)"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("ssh: handshake failed: Timeout connecting to 127.0.0.1"), std::string::npos) << err.Text();
  EXPECT_EQ(gui::friendly(err), unreachable) << err.Text();
}

TEST_F(Friendly, WrongSavedPassword) {
  // Password logins here depend on mount namespaces, as the skip says.
  if (!ts::Sshd::PasswordLogins()) GTEST_SKIP() << "no mount namespaces here";
  // Public keys are off, so the saved password is the only way in.
  ts::Sshd sshd({.password = true, .pubkey = false});
  home_.TrustHost(sshd);
  start(sshd.Port(), {.PasswordRef = "pw_root"});
  {
    // The block closes this handle before the App unlocks the same file with "master".
    auto s = secret::New((dir_.Path() / "secrets.age").string(),
                         [](bool) -> errs::Result<std::string> { return std::string("master"); });
    // A low work factor keeps sealing quick in a test.
    s.WorkFactor = 10;
    ASSERT_TRUE(s.Set("pw_root", "wrong"));
    ASSERT_TRUE(s.Save());
  }
  ASSERT_TRUE(app_->hold([](App::Held& h) { return h.unlock("master", false); }));
  auto err = dialFailure();
  EXPECT_NE(err.Text().find("unable to authenticate"), std::string::npos) << err.Text();
  EXPECT_EQ(gui::friendly(err), authFailed);

  // The right saved password signs in.
  ASSERT_TRUE(app_->hold([](App::Held& h) -> errs::Result<> {
    // Replaced and saved through the App's own secrets, so the next target reads the right
    // password.
    if (auto r = h.secrets().Set("pw_root", ts::rootPassword); !r) return r;
    return h.secrets().Save();
  }));
  auto t = app_->hold([](App::Held& h) { return h.target("h"); });
  ASSERT_TRUE(t);
  auto c = sshx::Dial(t->target);
  ASSERT_TRUE(c) << c.error().Text() << sshd.Log();
  (*c)->Close();
}

TEST_F(Friendly, HostKeyNotInKnownHosts) {
  auto key = ts::KeyPair::Make(home_.SshDir() / "id");
  // home_ has no TrustHost call for this server, so its host key is not in known_hosts.
  ts::Sshd sshd({.authorized = {key.publicLine}});
  start(sshd.Port(), {.KeyPath = key.privatePath.string()});
  auto err = dialFailure();
  EXPECT_NE(err.Text().find("not in"), std::string::npos) << err.Text();
  EXPECT_EQ(gui::friendly(err), notKnown);
}

TEST_F(Friendly, ChangedHostKeyKeepsItsOwnText) {
  auto key = ts::KeyPair::Make(home_.SshDir() / "id");
  auto other = ts::KeyPair::Make(home_.Dir() / "otherhost");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  // The server's name with another key's type and blob makes the host key differ from the recorded
  // one.
  home_.WriteKnownHosts({sshd.KnownHostsName() + " " + other.typeName + " " + other.blobB64});
  start(sshd.Port(), {.KeyPath = key.privatePath.string()});
  auto err = dialFailure();
  ASSERT_TRUE(errs::Is(err, sshx::ErrHostKeyChanged)) << err.Text();
  // This error is not rewritten: friendly returns its text unchanged.
  EXPECT_EQ(gui::friendly(err), err.Text());
}

}  // namespace
