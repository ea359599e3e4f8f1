// Saved hosts made into dial requests, and the sentences failures read as.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/app/app.h"
#include "support/sshd.h"

namespace gui {
namespace {

namespace fs = std::filesystem;

// An application over a vault held in memory, in a folder of its own.
class TargetTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"gui-target"};
  std::unique_ptr<App> app_;

  fs::path secretsPath() const { return dir_.Path() / "secrets.age"; }

  void start(model::Vault v) {
    auto st = store::Empty((dir_.Path() / "vault.yaml").string());
    st.Vault() = std::move(v);
    app_ = std::make_unique<App>((dir_.Path() / "vault.yaml").string(), secretsPath().string(), std::move(st), false);
  }
  // A secrets file with one secret, written with a low work factor.
  void secretsFile(const std::string& passphrase, const std::string& name, const std::string& value) {
    auto s = secret::New(secretsPath().string(), [&](bool) -> errs::Result<std::string> { return passphrase; });
    s.WorkFactor = 10;
    ASSERT_TRUE(s.Set(name, value));
    ASSERT_TRUE(s.Save());
  }
  errs::Result<HostTarget> target(std::string_view ref) {
    return app_->hold([&](App::Held& h) { return h.target(ref); });
  }
};

// Hosts h0 -> h1 -> ... -> h<n>, each the jump host of the one before.
model::Vault jumpChain(int n) {
  model::Vault v;
  for (int i = 0; i <= n; ++i)
    v.Hosts.push_back({.ID = fmt::format("h{}", i),
                       .Address = fmt::format("10.0.0.{}", i),
                       .Identity = "me",
                       .Jump = i < n ? fmt::format("h{}", i + 1) : ""});
  v.Identities.push_back({.ID = "me", .Username = "u"});
  return v;
}

TEST_F(TargetTest, EightJumpHostsBuildNineFail) {
  start(jumpChain(8));
  auto t = target("h0");
  ASSERT_TRUE(t) << t.error().Text();
  const sshx::Target* hop = &t->target;
  for (int i = 0; i <= 8; ++i) {
    ASSERT_NE(hop, nullptr) << i;
    EXPECT_EQ(hop->Address, fmt::format("10.0.0.{}", i));
    EXPECT_EQ(hop->Username, "u");
    hop = hop->Jump.get();
  }
  EXPECT_EQ(hop, nullptr);

  start(jumpChain(9));
  auto deep = target("h0");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "jump chain deeper than 8 hops");
  // From the second host the same chain is short enough.
  EXPECT_TRUE(target("h1"));
}

TEST_F(TargetTest, JumpChainFailures) {
  model::Vault v;
  v.Groups = {{.ID = "via-b", .Name = "Via B", .Jump = "b"}, {.ID = "loop", .Name = "Loop", .Parent = "loop"}};
  v.Hosts = {{.ID = "a", .Address = "a.lan", .Jump = "b"},
             {.ID = "b", .Address = "b.lan", .Jump = "a"},
             {.ID = "lost", .Address = "l.lan", .Jump = "ghost"},
             {.ID = "deep", .Address = "d.lan", .Jump = "lost"},
             {.ID = "grouped", .Address = "g.lan", .Group = "via-b"},
             {.ID = "broken", .Address = "x.lan", .Jump = "looped"},
             {.ID = "looped", .Address = "y.lan", .Group = "loop"}};
  start(std::move(v));
  struct Case {
    std::string ref, text;
  } cases[] = {
      {"a", "jump chain deeper than 8 hops"},
      {"grouped", "jump chain deeper than 8 hops"},  // the group's jump host b, then a, b, ...
      {"lost", "jump host: host \"ghost\": not found"},
      {"deep", "jump host: host \"ghost\": not found"},  // not wrapped again
      {"broken", "group \"loop\": cycle in parent chain"},
      {"looped", "group \"loop\": cycle in parent chain"},
      {"nowhere", "host \"nowhere\": not found"},
  };
  for (const auto& c : cases) {
    auto t = target(c.ref);
    ASSERT_FALSE(t) << c.ref;
    EXPECT_EQ(t.error().Text(), c.text) << c.ref;
  }
  EXPECT_TRUE(errs::Is(target("lost").error(), store::ErrNotFound));
}

// Each hop is built on its own: address, effective port, user, key path,
// saved password and agent forwarding of its own host.
TEST_F(TargetTest, EveryHopHasItsOwnSettings) {
  model::Vault v;
  v.Groups = {{.ID = "dc", .Name = "DC", .Identity = "ops", .Jump = "bastion", .Env = model::EnvMap{{{"A", "1"}}}}};
  v.Hosts = {{.ID = "web",
              .Address = "web.lan",
              .Group = "dc",
              .Endpoint = std::vector<model::Endpoint>{{.Type = "ssh", .Port = 2222}},
              .Env = model::EnvMap{{{"B", "2"}}},
              .AgentForwarding = true},
             {.ID = "bastion", .Address = "bastion.example", .Identity = "jumper"}};
  v.Identities = {{.ID = "ops", .Username = "ops", .KeyPath = "~/.ssh/ops", .PasswordRef = "pw_ops"},
                  {.ID = "jumper", .Username = "j", .PasswordRef = "pw_jumper"}};
  start(std::move(v));
  secretsFile("master", "pw_ops", "ops-pass");
  ASSERT_TRUE(app_->hold([&](App::Held& h) { return h.unlock("master", false); }));

  auto t = target("web.lan");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->target.Address, "web.lan");
  EXPECT_EQ(t->target.Port, 2222);
  EXPECT_EQ(t->target.Username, "ops");
  EXPECT_EQ(t->target.KeyPath, "~/.ssh/ops");
  EXPECT_EQ(t->target.Password, "ops-pass");
  EXPECT_TRUE(t->target.AgentForwarding);
  EXPECT_TRUE(t->target.KeyPassphrase.empty());
  EXPECT_FALSE(t->target.AskKeyPassphrase);
  EXPECT_FALSE(t->target.HostKey);
  EXPECT_FALSE(t->target.Progress);
  // The outermost host's resolution.
  EXPECT_EQ(t->resolved.Host.ID, "web");
  EXPECT_EQ(t->resolved.Env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));

  ASSERT_TRUE(t->target.Jump);
  const auto& jump = *t->target.Jump;
  EXPECT_EQ(jump.Address, "bastion.example");
  EXPECT_EQ(jump.Port, 22);
  EXPECT_EQ(jump.Username, "j");
  EXPECT_EQ(jump.Password, "");  // a reference that names no stored secret
  EXPECT_FALSE(jump.AgentForwarding);
  EXPECT_FALSE(jump.Jump);
}

TEST_F(TargetTest, SavedPasswords) {
  model::Vault v;
  v.Hosts = {{.ID = "pw", .Address = "p.lan", .Identity = "withpw"}, {.ID = "plain", .Address = "q.lan", .Identity = "nopw"}};
  v.Identities = {{.ID = "withpw", .Username = "u", .PasswordRef = "pw_withpw"}, {.ID = "nopw", .Username = "v"}};
  start(std::move(v));

  // No secrets file: no password, and nothing asks for a passphrase.
  auto t = target("pw");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->target.Password, "");
  EXPECT_FALSE(fs::exists(secretsPath()));
  EXPECT_FALSE(app_->hold([](App::Held& h) { return h.tryUnlock(); }));

  // A secrets file that nothing opens: the host with a password reference
  // fails with "locked", the other builds.
  secretsFile("master", "pw_withpw", "s3");
  auto locked = target("pw");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(errs::Is(locked.error(), errLocked));
  EXPECT_EQ(friendly(locked.error()), "The secret store is locked. Unlock it to use this host's saved password.");
  EXPECT_TRUE(target("plain"));

  ASSERT_TRUE(app_->hold([&](App::Held& h) { return h.unlock("master", false); }));
  t = target("pw");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->target.Password, "s3");
}

TEST(Friendly, Table) {
  const std::string notKnown =
      "This host is not in ~/.ssh/known_hosts yet.\r\nOpen it once in a terminal tab so you can check its "
      "fingerprint.\r\n";
  const std::string auth = "Authentication failed. Check the user, key or password for this host.";
  const std::string refused = "Connection refused \xE2\x80\x94 nothing is listening on that address and port.";
  const std::string unreachable = "Could not reach the host. Check the address and your network.";
  const std::string locked = "The secret store is locked. Unlock it to use this host's saved password.";
  const errs::Error changed =
      errs::Errorf("handshake with web:22: {}", sshx::ErrHostKeyChanged.Wrap("host key for web is not in "
                                                                             "known_hosts as it was: host key has changed"));
  struct Case {
    errs::Error err;
    std::string want;
  } cases[] = {
      {errLocked, locked},
      {errs::Errorf("jump host: {}", errLocked), locked},
      // A changed key keeps its own text, though it mentions known_hosts.
      {changed, changed.Text()},
      {errs::Error("host web:22 is not in /root/.ssh/known_hosts (key ssh-ed25519 SHA256:x)"), notKnown},
      // "known_hosts" without "not in" goes on to the later rules.
      {errs::Error("knownhosts: /root/.ssh/known_hosts:3: bad line"), "knownhosts: /root/.ssh/known_hosts:3: bad line"},
      {errs::Error("known_hosts: connection refused"), refused},
      {errs::Error("not in known_hosts; unable to authenticate"), notKnown},
      {errs::Error("ssh: unable to authenticate, attempted methods [none password]"), auth},
      {errs::Error("unable to authenticate after connection refused"), auth},
      {errs::Error("dial 127.0.0.1:1: connection refused"), refused},
      {errs::Error("dial 10.0.0.1:22: i/o timeout"), unreachable},
      {errs::Error("dial 10.9.9.9:22: no route to host"), unreachable},
      // Comparisons are case-sensitive.
      {errs::Error("Connection Refused"), "Connection Refused"},
      {errs::Error("Unable To Authenticate"), "Unable To Authenticate"},
      {errs::Error("something else"), "something else"},
      {errs::Error(""), ""},
      // A jump host's failure names the hop that failed, however deep.
      {errs::Error("jump host: dial bastion:22: ssh: unable to authenticate, attempted methods [none]"),
       "Jump host bastion:22: " + auth},
      {errs::Error("jump host: jump host: dial 10.0.0.1:2222: connection refused"), "Jump host 10.0.0.1:2222: " + refused},
      {errs::Error("jump host: handshake with [fe80::1]:22: ssh: unable to authenticate"), "Jump host [fe80::1]:22: " + auth},
      {errs::Error("jump host: tunnel to inner:22: dial tcp: i/o timeout"), "Jump host inner:22: " + unreachable},
      {errs::Error("jump host: dial j:22: host j:22 is not in /root/.ssh/known_hosts (key ssh-ed25519 SHA256:x)"),
       "Jump host j:22: " + notKnown},
      // The hop asked for, behind a jump host, is the one the title names.
      {errs::Error("handshake with web:22: ssh: unable to authenticate"), auth},
      {errs::Error("tunnel to web:22: ssh: rejected: connection refused"), refused},
      // A jump host's failure in its own words stays as it is.
      {errs::Error("jump host: dial j:22: something else"), "jump host: dial j:22: something else"},
      {errs::Error("jump host: host \"j\": not found"), "jump host: host \"j\": not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly(c.err), c.want) << c.err.Text();
}

}  // namespace
}  // namespace gui
