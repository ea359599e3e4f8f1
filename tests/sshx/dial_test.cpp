// Dialling against real OpenSSH servers: stages, host keys, every kind of
// authentication, failures and jump chains.
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <stop_token>
#include <thread>
#include <chrono>
#include <cstdio>
#include <future>

#include "helpers.h"
#include "sshkey/testkeys.h"
#include "sshx/shell.h"
#include "support/gate.h"

namespace {

using namespace sshxtest;

TEST(Dial, KeyFileDirectReportsStagesInOrder) {
  World w;
  Reports rep;
  auto t = w.target();
  t.Progress = rep.fn();
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text() << w.sshd.Log();
  EXPECT_EQ(rep.stages, (std::vector<std::string>{"connect", "verify", "auth"}));
  EXPECT_EQ(rep.details, (std::vector<std::string>{t.addr(), w.sshd.HostFingerprints()[0], "root"}));
  EXPECT_TRUE((*c)->Alive());
  auto connected = sshx::Run(**c, "true");
  EXPECT_FALSE(connected.error) << connected.error->Text();
  (*c)->Close();
  EXPECT_FALSE((*c)->Alive());
  EXPECT_TRUE(sshx::Run(**c, "true").error);
  EXPECT_TRUE(w.sshd.WaitNoConnections());
}

TEST(Dial, UnknownHostWithoutPromptIsRefused) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  auto t = targetFor(sshd, &key);
  auto c = sshx::Dial(t);
  ASSERT_FALSE(c);
  const std::string& e = c.error().Text();
  EXPECT_EQ(e.rfind("dial " + t.addr() + ": ", 0), 0u) << e;
  EXPECT_NE(e.find("host " + t.addr() + " is not in " + home.KnownHosts().string() + " (key " +
                   sshd.HostFingerprints()[0] + "); connect interactively once to trust it"),
            std::string::npos)
      << e;
  EXPECT_EQ(home.ReadKnownHosts(), "");
}

TEST(Dial, PromptTrustsAndRecordsTheKey) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd sshd({.authorized = {key.publicLine}});
  auto t = targetFor(sshd, &key);
  std::vector<std::string> asked;
  t.HostKey = [&](const std::string& h, const std::string& type, const std::string& fp) -> errs::Result<bool> {
    asked = {h, type, fp};
    return true;
  };
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(asked, (std::vector<std::string>{t.addr(), "ssh-ed25519", sshd.HostFingerprints()[0]}));
  EXPECT_EQ(home.ReadKnownHosts(), sshd.KnownHostsLines()[0] + "\n");
  (*c)->Close();
  // The second dial finds the key and does not ask.
  asked.clear();
  auto again = sshx::Dial(t);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(asked.empty());
}

TEST(Dial, ChangedKeyIsRefusedByIdentity) {
  World w;
  auto other = ts::KeyPair::Make(w.home.Dir() / "otherhost");
  w.home.WriteKnownHosts({w.sshd.KnownHostsName() + " " + other.typeName + " " + other.blobB64});
  auto t = w.target();
  bool asked = false;
  t.HostKey = [&](auto&, auto&, auto&) -> errs::Result<bool> {
    asked = true;
    return true;
  };
  auto c = sshx::Dial(t);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errs::Is(c.error(), sshx::ErrHostKeyChanged)) << c.error().Text();
  EXPECT_FALSE(asked);
}

TEST(Dial, EncryptedKeyFiles) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "enc", ts::KeyPair::Type::ed25519, "s3cret");
  auto pem = ts::KeyPair::Make(home.SshDir() / "pem", ts::KeyPair::Type::rsa, "s3cret", "PEM");
  ts::Sshd sshd({.authorized = {key.publicLine, pem.publicLine}});
  home.TrustHost(sshd);
  for (const auto* k : {&key, &pem}) {
    auto t = targetFor(sshd, k);
    t.Password = "irrelevant";  // the key's failure wins over any other method
    auto none = sshx::Dial(t);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(),
              "key " + k->privatePath.string() + " is encrypted and no passphrase is available");

    t.KeyPassphrase = "wrong";
    auto bad = sshx::Dial(t);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text().rfind("unlock key " + k->privatePath.string() + ": ", 0), 0u)
        << bad.error().Text();

    t.KeyPassphrase = "";
    std::string askedFor;
    t.AskKeyPassphrase = [&](const std::string& p) -> errs::Result<std::string> {
      askedFor = p;
      return std::string("s3cret");
    };
    auto ok = sshx::Dial(t);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(askedFor, k->privatePath.string());
  }
}

// A target whose dial fails before it reaches the network, or at port 1.
sshx::Target nowhere() {
  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = 1;
  t.Username = "root";
  return t;
}

// libssh 0.10 crashes when it decrypts a key under an AEAD cipher: the dial
// refuses such a key before handing it the passphrase.
TEST(Dial, AeadProtectedKeyIsRefusedNotDecrypted) {
  ts::TempHome home;
  const auto path = home.SshDir() / "chacha";
  auto made = ts::RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "s3cret", "-Z",
                              "chacha20-poly1305@openssh.com", "-f", path.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = 1;
  t.Username = "root";
  t.KeyPath = path.string();
  t.KeyPassphrase = "s3cret";
  auto c = sshx::Dial(t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "unlock key " + path.string() +
                                  ": keys protected with the cipher chacha20-poly1305@openssh.com are not supported");
}

// A key whose passphrase check asks for too much work is refused before
// anything tries to open it, passphrase or not: OpenSSL would derive a
// PKCS#8 key's secret (here for many minutes) even without one. So is such a
// key behind a block that cannot be read, or before a NUL, where the SSH
// library stops reading: the key checked is the key read.
TEST(Dial, CostlyKeyIsRefusedBeforeAnyDerivation) {
  ts::TempHome home;
  const std::string costly = sshkey::testing::pkcs8WithIterations(2147483647);
  auto plain = ts::KeyPair::Make(home.Dir() / "plain");
  ts::WriteFile(home.SshDir() / "costly", costly);
  ts::WriteFile(home.SshDir() / "behind", sshkey::testing::malformedBlock("ENCRYPTED PRIVATE KEY") + costly);
  ts::WriteFile(home.SshDir() / "nul", costly + std::string(1, '\0') + ts::ReadFile(plain.privatePath));
  for (const std::string name : {"costly", "behind", "nul"}) {
    const auto path = home.SshDir() / name;
    for (const std::string pass : {"", "s3cret"}) {
      SCOPED_TRACE(name + " " + pass);
      sshx::Target t = nowhere();
      t.KeyPath = path.string();
      t.KeyPassphrase = pass;
      auto c =
          sshkey::testing::withinAMinute<errs::Result<std::shared_ptr<sshx::Client>>>([t] { return sshx::Dial(t); });
      ASSERT_TRUE(c) << "the key's secret was derived";
      ASSERT_FALSE(*c);
      EXPECT_EQ(c->error().Text(), "unlock key " + path.string() +
                                       ": its passphrase check asks for 2147483647 iterations (at most 10000000), "
                                       "more than this build allows");
    }
  }
}

// Whether a key needs a passphrase is told by its armour, as in the key
// listing, never learnt by deriving its secret: a PKCS#8 key encrypted under
// the empty passphrase, which the SSH library would open on a try without
// one, wants a passphrase, and the empty one opens it.
TEST(Dial, EncryptedIsToldByTheArmour) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "sealed", ts::KeyPair::Type::ecdsa, "", "PKCS8");
  ts::WriteFile(key.privatePath, sshkey::testing::pkcs8(key.privatePath, "", {"-iter", "1000"}));
  ts::Sshd sshd({.authorized = {key.publicLine}});
  home.TrustHost(sshd);
  auto t = targetFor(sshd, &key);
  auto none = sshx::Dial(t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "key " + key.privatePath.string() + " is encrypted and no passphrase is available");
  t.AskKeyPassphrase = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
  auto ok = sshx::Dial(t);
  ASSERT_TRUE(ok) << ok.error().Text();
}

TEST(Dial, KeyFileProblems) {
  ts::TempHome home;
  ts::WriteFile(home.Dir() / "notakey", "hello\n");
  sshx::Target t = nowhere();
  t.KeyPath = "~/notakey";
  auto parse = sshx::Dial(t);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Text(), "parse key " + (home.Dir() / "notakey").string() + ": ssh: no key found");
  t.KeyPath = "~/missing";
  auto missing = sshx::Dial(t);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("read key: ", 0), 0u);
  EXPECT_TRUE(errs::Is(missing.error(), std::errc::no_such_file_or_directory));
  t.KeyPath = "~/.ssh";  // a folder
  auto folder = sshx::Dial(t);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "read key: open " + home.SshDir().string() + ": not a regular file (a folder)");
  EXPECT_TRUE(errs::Is(folder.error(), std::errc::is_a_directory));
  // Nothing was created: the dial failed before preparing its host-key check.
  EXPECT_FALSE(std::filesystem::exists(home.KnownHosts()));
}

TEST(Dial, NoMethodAndNetworkFailures) {
  ts::TempHome home;
  sshx::Target t = nowhere();
  auto none = sshx::Dial(t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no authentication method available for 127.0.0.1");
  {
    ts::ScopedEnv agent("SSH_AUTH_SOCK", (home.Dir() / "no-agent.sock").c_str());
    EXPECT_FALSE(sshx::Dial(t));
  }

  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  t.Port = ntohs(a.sin_port);
  t.Password = "x";
  auto refused = sshx::Dial(t);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().rfind("dial 127.0.0.1:" + std::to_string(t.Port) + ": ", 0), 0u);
  // The known_hosts file was created on the way (the methods were ready).
  EXPECT_TRUE(std::filesystem::exists(home.KnownHosts()));
}

TEST(Dial, SilentServerCannotHangTheDial) {
  // Accepts TCP (the kernel completes the handshake) but never speaks.
  ts::TempHome home;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  sshx::SetHandshakeTimeoutForTesting(1);
  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = ntohs(a.sin_port);
  t.Username = "root";
  t.Password = "x";
  auto c = sshx::Dial(t);
  sshx::SetHandshakeTimeoutForTesting(60);
  ::close(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("dial " + t.addr() + ": ssh: handshake failed: ", 0), 0u) << c.error().Text();
}

// A stop request abandons a dial wherever it waits: at a host that never
// speaks, directly or behind a jump host (whose connection goes with it); a
// dial asked to stop before it starts connects nowhere.
TEST(Dial, CancelAbandonsTheDial) {
  World w;
  ts::Gate silent;
  sshx::Target direct = w.target();
  direct.Port = silent.Port();
  sshx::Target behind = direct;
  behind.Jump = std::make_shared<sshx::Target>(w.target());
  int reached = 0;
  for (sshx::Target* t : {&direct, &behind}) {
    std::stop_source stop;
    t->Cancel = stop.get_token();
    ++reached;
    std::jthread cut([&] {
      while (silent.Accepted() < reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop.request_stop();
    });
    auto c = sshx::Dial(*t);
    ASSERT_FALSE(c);
    EXPECT_TRUE(errs::Is(c.error(), sshx::ErrDialCanceled)) << c.error().Text();
    EXPECT_TRUE(w.sshd.WaitNoConnections());
  }
  for (sshx::Target* t : {&direct, &behind}) {
    std::stop_source stop;
    stop.request_stop();
    t->Cancel = stop.get_token();
    auto c = sshx::Dial(*t);
    ASSERT_FALSE(c);
    EXPECT_TRUE(errs::Is(c.error(), sshx::ErrDialCanceled)) << c.error().Text();
  }
  EXPECT_EQ(silent.Accepted(), reached);
  EXPECT_TRUE(w.sshd.WaitNoConnections());
}

// A Unix socket at path that does not answer: bound but not listening (an
// agent that died), listening but never taking a connection (an agent that
// hangs), or that with its queue full.
struct SilentAgent {
  enum Kind { stale, listening, queueFull } kind;
  std::string path;
  int listener = -1, queued = -1;
  SilentAgent(Kind k, std::string p) : kind(k), path(std::move(p)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (kind == stale) return;
    EXPECT_EQ(::listen(listener, kind == listening ? 16 : 0), 0);
    if (kind == listening) return;
    // Fill the queue: connect until one would wait.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        break;
      }
      if (queued >= 0) ::close(queued);
      queued = c;
    }
  }
  ~SilentAgent() {
    ::close(listener);  // also releases a connect that still waits
    if (queued >= 0) ::close(queued);
  }
};

TEST(Dial, AgentSocketThatDoesNotAnswerIsLeftOut) {
  ts::TempHome home;
  sshx::Target t = nowhere();
  for (auto kind : {SilentAgent::stale, SilentAgent::listening, SilentAgent::queueFull}) {
    SCOPED_TRACE(kind);
    std::future<errs::Result<std::shared_ptr<sshx::Client>>> dialled;  // outlives the agent, which releases it
    SilentAgent agent(kind, (home.Dir() / "agent.sock").string());
    ts::ScopedEnv env("SSH_AUTH_SOCK", agent.path.c_str());
    dialled = std::async(std::launch::async, [&] { return sshx::Dial(t); });
    ASSERT_EQ(dialled.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dial waits for the agent";
    auto c = dialled.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "no authentication method available for 127.0.0.1");
    ::unlink(agent.path.c_str());
  }
}

TEST(Dial, ATcpConnectThatNeverCompletesFailsAfter15Seconds) {
  ts::TempHome home;
  FullQueue full;
  ASSERT_GE(full.queued, 0);
  sshx::Target t = nowhere();
  t.Port = full.port;
  t.Password = "x";
  const auto started = std::chrono::steady_clock::now();
  auto c = sshx::Dial(t);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), fmt::format("dial {0}: dial tcp {0}: i/o timeout", t.addr()));
  EXPECT_GE(took, std::chrono::milliseconds(14900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(Dial, AgentKeys) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "agentkey");
  ts::Agent agent;
  agent.Add(key.privatePath);
  home.UseAgent(agent);
  ts::Sshd sshd({.authorized = {key.publicLine}});
  home.TrustHost(sshd);
  auto t = targetFor(sshd);
  auto methods = sshx::authMethods(t);
  ASSERT_TRUE(methods);
  ASSERT_EQ(methods->size(), 1u);
  EXPECT_EQ((*methods)[0].kind, sshx::AuthMethod::Kind::agent);
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text() << sshd.Log();
}

TEST(Dial, MethodOrder) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "k");
  ts::Agent agent;
  home.UseAgent(agent);
  sshx::Target t;
  t.KeyPath = key.privatePath.string();
  t.Password = "pw";
  auto m = sshx::authMethods(t);
  ASSERT_TRUE(m);
  std::vector<sshx::AuthMethod::Kind> kinds;
  for (const auto& x : *m) kinds.push_back(x.kind);
  using K = sshx::AuthMethod::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::keyFile, K::agent, K::password, K::keyboardInteractive}));
  EXPECT_EQ(sshx::staticKeyboardInteractive("pw", {false, true}), (std::vector<std::string>{"pw", ""}));
}

TEST(Dial, PasswordAndKeyboardInteractive) {
  if (!ts::Sshd::PasswordLogins()) GTEST_SKIP() << "no mount namespaces here";
  ts::TempHome home;
  ts::Sshd pw({.password = true, .pubkey = false});
  ts::Sshd kbd({.kbdInteractive = true, .pubkey = false});
  home.TrustHost(pw);
  home.TrustHost(kbd);
  for (const ts::Sshd* s : {&pw, &kbd}) {
    auto t = targetFor(*s);
    t.Password = ts::rootPassword;
    auto ok = sshx::Dial(t);
    ASSERT_TRUE(ok) << ok.error().Text() << s->Log();
    (*ok)->Close();
    t.Password = "wrong";
    auto bad = sshx::Dial(t);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Text().find("unable to authenticate"), std::string::npos) << bad.error().Text();
  }
}

TEST(Dial, KeyOfAnotherTypeCountsAsUnknown) {
  World w;
  auto rsa = ts::KeyPair::Make(w.home.Dir() / "rsahost", ts::KeyPair::Type::rsa);
  w.home.WriteKnownHosts({w.sshd.KnownHostsName() + " " + rsa.typeName + " " + rsa.blobB64});
  auto t = w.target();
  auto refused = sshx::Dial(t);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("is not in"), std::string::npos) << refused.error().Text();
  t.HostKey = [](auto&, auto&, auto&) -> errs::Result<bool> { return true; };
  auto ok = sshx::Dial(t);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(w.home.ReadKnownHosts(), w.sshd.KnownHostsName() + " " + rsa.typeName + " " + rsa.blobB64 + "\n" +
                                         w.sshd.KnownHostsLines()[0] + "\n");
}

TEST(Dial, KeyRefusedDoesNotFallBackToAgent) {
  // Each method name is tried once: a refused key file means the agent's
  // keys (also "publickey") are not offered.
  ts::TempHome home;
  auto good = ts::KeyPair::Make(home.SshDir() / "good");
  auto stranger = ts::KeyPair::Make(home.SshDir() / "stranger");
  ts::Agent agent;
  agent.Add(good.privatePath);
  home.UseAgent(agent);
  ts::Sshd sshd({.authorized = {good.publicLine}});
  home.TrustHost(sshd);
  auto c = sshx::Dial(targetFor(sshd, &stranger));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("unable to authenticate"), std::string::npos) << c.error().Text();
}

// Two jump hosts: T through J1, J1 through J2.
struct Chain {
  ts::TempHome home;
  ts::KeyPair key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd j2{{.authorized = {key.publicLine}}};
  ts::Sshd j1{{.authorized = {key.publicLine}}};
  ts::Sshd target{{.authorized = {key.publicLine}}};
  Chain() {
    home.TrustHost(j2);
    home.TrustHost(j1);
    home.TrustHost(target);
  }
  sshx::Target chain() const {
    auto t2 = std::make_shared<sshx::Target>(targetFor(j2, &key));
    auto t1 = std::make_shared<sshx::Target>(targetFor(j1, &key));
    t1->Jump = t2;
    auto t = targetFor(target, &key);
    t.Jump = t1;
    return t;
  }
};

TEST(Dial, TwoHopChainOrderAndClose) {
  Chain ch;
  Reports rep;
  auto t = ch.chain();
  t.Progress = rep.fn();
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(rep.stages, (std::vector<std::string>{"jump", "jump", "connect", "verify", "auth", "connect", "verify",
                                                  "auth", "connect", "verify", "auth"}));
  EXPECT_EQ(rep.details[0], t.Jump->addr());
  EXPECT_EQ(rep.details[1], t.Jump->Jump->addr());
  EXPECT_EQ(rep.details[10], "root");
  EXPECT_EQ(ch.j2.ConnectionCount(), 1);
  auto up = sshx::Run(**c, "true");
  EXPECT_FALSE(up.error) << up.error->Text();
  (*c)->Close();
  EXPECT_TRUE(ch.j2.WaitNoConnections());
  EXPECT_TRUE(ch.j1.WaitNoConnections());
  EXPECT_TRUE(ch.target.WaitNoConnections());
}

TEST(Dial, FailedDialThroughChainClosesEverything) {
  Chain ch;
  ch.home.WriteKnownHosts(ch.j2.KnownHostsLines());  // J1 and the target unknown
  auto t = ch.chain();
  auto c = sshx::Dial(t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("jump host: handshake with " + t.Jump->addr() + ": ", 0), 0u)
      << c.error().Text();
  EXPECT_NE(c.error().Text().find("not in"), std::string::npos);
  EXPECT_TRUE(ch.j2.WaitNoConnections());

  // A jump host that cannot reach the target.
  ch.home.WriteKnownHosts({});
  ch.home.TrustHost(ch.j2);
  ch.home.TrustHost(ch.j1);
  auto t2 = ch.chain();
  t2.Port = 1;
  auto bad = sshx::Dial(t2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("tunnel to 127.0.0.1:1: ", 0), 0u) << bad.error().Text();
  EXPECT_TRUE(ch.j2.WaitNoConnections());
  EXPECT_TRUE(ch.j1.WaitNoConnections());
}

// Through a jump host the connect is the jump host's: no time limit of our
// own applies, and the dial ends when the jump host's attempt does.
TEST(Dial, AJumpHostWhoseTargetNeverAnswers) {
  ts::TempHome home;
  auto key = ts::KeyPair::Make(home.SshDir() / "id");
  ts::Sshd jump{{.authorized = {key.publicLine}}};
  home.TrustHost(jump);
  FullQueue full;
  ASSERT_GE(full.queued, 0);
  sshx::Target t = nowhere();
  t.Port = full.port;
  t.KeyPath = key.privatePath.string();
  t.Jump = std::make_shared<sshx::Target>(targetFor(jump, &key));
  Reports rep;
  t.Progress = rep.fn();
  const auto started = std::chrono::steady_clock::now();
  auto dialled = std::async(std::launch::async, [&] { return sshx::Dial(t); });
  // The jump host's connect retries its SYN for minutes; past our own 15 s
  // the dial still waits for it.
  EXPECT_EQ(dialled.wait_for(std::chrono::seconds(17)), std::future_status::timeout);
  {
    std::lock_guard lock(rep.mu);
    EXPECT_EQ(rep.stages, (std::vector<std::string>{"jump", "connect", "verify", "auth"}));
  }
  // Once nothing listens there, the jump host's next try is refused.
  full.close();
  ASSERT_EQ(dialled.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  auto c = dialled.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("tunnel to " + t.addr() + ": ", 0), 0u) << c.error().Text();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(17));
  EXPECT_TRUE(jump.WaitNoConnections());
}

TEST(Dial, JumpTargetsInheritPromptButKeepTheirOwn) {
  Chain ch;
  ch.home.WriteKnownHosts({});
  auto t = ch.chain();
  std::vector<std::string> asked;
  t.HostKey = [&](const std::string& h, auto&, auto&) -> errs::Result<bool> {
    asked.push_back(h);
    return true;
  };
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(asked, (std::vector<std::string>{t.Jump->Jump->addr(), t.Jump->addr(), t.addr()}));
  // A host reached through a jump host is recorded under its name alone.
  EXPECT_NE(ch.home.ReadKnownHosts().find(ch.target.KnownHostsName() + " ssh-ed25519"), std::string::npos);
}

TEST(Dial, ExpandPath) {
  ts::TempHome home;
  const std::string h = home.Dir().string();
  EXPECT_EQ(*sshx::ExpandPath("~"), h);
  EXPECT_EQ(*sshx::ExpandPath("~/.ssh/id_ed25519"), h + "/.ssh/id_ed25519");
  EXPECT_EQ(*sshx::ExpandPath("~keys/id"), h + "/keys/id");
  EXPECT_EQ(*sshx::ExpandPath("~//a/./b/../c/"), h + "/a/c");
  EXPECT_EQ(*sshx::ExpandPath("/abs/~x"), "/abs/~x");
  EXPECT_EQ(*sshx::ExpandPath(""), "");
  sshx::Target t;
  t.Address = "::1";
  t.Port = 2222;
  EXPECT_EQ(t.addr(), "[::1]:2222");
}

}  // namespace

