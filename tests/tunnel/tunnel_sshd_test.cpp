// Tunnels over real SSH connections to a loopback OpenSSH server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "sshx/sshx.h"
#include "support/sshd.h"
#include "tunnel/manager.h"
#include "tunnel/net.h"
#include "tunnel/socks.h"
#include "tunnel/testkit.h"
#include "tunnel/tunnel.h"

namespace {

namespace ts = testsupport;
using namespace tunnel;
using namespace tunnel::testkit;

// A server that reads a request up to the client's end of stream, then answers
// and closes: only works when the half-close is passed on.
void answerAfterEof(const std::string& reply, sysx::UniqueFd c) {
  (void)ReadAll(c.Get());
  WriteAll(c.Get(), reply);
}

// A minimal HTTP server: answers every request with "hello <path>".
void http(sysx::UniqueFd c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c.Get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto sp = req.find(' ');
  std::string body = "hello " + req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  WriteAll(c.Get(), fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
}

// A TCP relay in front of a server, for tests that break connections as a
// network failure would: Cut ends every relay it carries at that moment (both
// sockets closed); later connections pass again. Each relay's thread owns its
// sockets, so nothing else touches a descriptor while it is being closed.
class Link {
 public:
  explicit Link(int to) : server_([this, to](sysx::UniqueFd c) { relay(std::move(c), to); }) {}
  int port() const { return server_.Port(); }

  // Returns how many relays it ended.
  int Cut() {
    std::lock_guard l(mu_);
    const uint64_t one = 1;
    for (auto& w : wakes_) (void)::write(w->Get(), &one, sizeof one);
    const int n = static_cast<int>(wakes_.size());
    wakes_.clear();
    return n;
  }

 private:
  void relay(sysx::UniqueFd c, int to) {
    auto wake = std::make_shared<sysx::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
    {
      std::lock_guard l(mu_);
      wakes_.push_back(wake);
    }
    Pump(std::move(c), Dial(to), {}, wake->Get());
    std::lock_guard l(mu_);
    std::erase(wakes_, wake);
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<sysx::UniqueFd>> wakes_;
  Server server_;  // last, so that its threads end before the rest goes
};

// Calls fn(local, remote, state) for every TCP socket of this machine, with
// the fields as /proc/net prints them.
void eachSocket(const std::function<void(const std::string&, const std::string&, const std::string&)>& fn) {
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      fn(local, remote, state);
    }
  }
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16); }

// The addresses that listen on a TCP port on this machine.
std::vector<std::string> listeners(int port) {
  std::vector<std::string> out;
  eachSocket([&](const std::string& local, const std::string&, const std::string& state) {
    if (state != "0A" || portOf(local) != port) return;
    // The address as the kernel prints it: 32-bit words in host order.
    std::string hex = local.substr(0, local.find(':'));
    unsigned char raw[16];
    for (size_t w = 0; w < hex.size() / 8; ++w) {
      uint32_t v = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
      std::memcpy(raw + w * 4, &v, 4);
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, raw, text, sizeof text);
    out.push_back(text);
  });
  return out;
}

// True when a TCP connect to the port on this machine is under way.
bool connecting(int port) {
  bool found = false;
  eachSocket([&](const std::string&, const std::string& remote, const std::string& state) {
    found = found || (state == "02" && portOf(remote) == port);
  });
  return found;
}

class SshdTunnels : public ::testing::Test {
 protected:
  ts::TempHome home;
  ts::KeyPair user = ts::KeyPair::Make(home.Dir() / "id");
  std::unique_ptr<ts::Sshd> sshd;

  virtual std::vector<std::string> extra() { return {}; }
  void SetUp() override {
    sshd = std::make_unique<ts::Sshd>(ts::SshdOptions{.authorized = {user.publicLine}, .extra = extra()});
    home.TrustHost(*sshd);
  }
  sshx::Target target() const {
    sshx::Target t;
    t.Address = sshd->Host();
    t.Port = sshd->Port();
    t.Username = "root";
    t.KeyPath = user.privatePath.string();
    return t;
  }
  std::shared_ptr<sshx::Client> connect() const {
    auto c = sshx::Dial(target());
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
  }
  // Dials the server, or the given port in front of it.
  DialFunc dialer(int port = 0) const {
    return [this, port]() -> errs::Result<Connection> {
      auto t = target();
      if (port != 0) t.Port = port;
      auto c = sshx::Dial(t);
      if (!c) return errs::Fail(c.error());
      return Connection{*c, *c};
    };
  }
  std::unique_ptr<Tunnel> start(std::shared_ptr<sshx::Client> c, const Spec& spec) {
    auto t = tunnel::Start(std::move(c), spec);
    if (!t) throw std::runtime_error(t.error().Text());
    return std::move(*t);
  }
};

TEST_F(SshdTunnels, LocalForwardRelaysAHalfClosingClient) {
  Server dest([](sysx::UniqueFd c) { answerAfterEof(std::string(250'000, 'r'), std::move(c)); });
  int port = FreePort();
  auto t = start(connect(), Spec{kindLocal, port, "127.0.0.1", dest.Port(), ""});
  for (int round = 0; round < 3; ++round) {
    auto c = Dial(port);
    WriteAll(c.Get(), std::string(100'000, 'q'));
    ::shutdown(c.Get(), SHUT_WR);
    EXPECT_EQ(ReadAll(c.Get()).size(), 250'000u);
  }
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  auto s = t->Stats();
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.out, 300'000);
  EXPECT_EQ(s.in, 750'000);
}

TEST_F(SshdTunnels, StopEndsIdleRelays) {
  Server dest([](sysx::UniqueFd c) { (void)ReadAll(c.Get()); });  // never answers
  int port = FreePort();
  auto t = start(connect(), Spec{kindLocal, port, "127.0.0.1", dest.Port(), ""});
  auto c = Dial(port);
  WriteAll(c.Get(), "x");
  ASSERT_TRUE(Eventually([&] { return dest.Accepted() == 1 && t->Stats().out == 1; }));
  t->Stop();
  EXPECT_TRUE(ClosedByPeer(c.Get()));
  // A relay whose open was just returning when the stop came ends a moment later.
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
}

TEST_F(SshdTunnels, CurlThroughTheSocksFront) {
  Server dest(http);
  std::unique_ptr<Server> dest6;
  try {
    dest6 = std::make_unique<Server>(http, "::1");
  } catch (const std::exception&) {
  }
  int port = FreePort();
  auto t = start(connect(), Spec{kindDynamic, port, "", 0, ""});
  std::string proxy = fmt::format("127.0.0.1:{}", port);
  struct Case {
    std::string flag, url, body;
  };
  std::vector<Case> cases = {
      {"--socks5", fmt::format("http://127.0.0.1:{}/v4", dest.Port()), "hello /v4"},
      {"--socks5-hostname", fmt::format("http://localhost:{}/name", dest.Port()), "hello /name"},
  };
  if (dest6) cases.push_back({"--socks5", fmt::format("http://[::1]:{}/v6", dest6->Port()), "hello /v6"});
  for (const auto& c : cases) {
    auto r = ts::RunProgram({"curl", "-sS", "--max-time", "60", c.flag, proxy, c.url},
                            {"NO_PROXY=", "no_proxy=", "ALL_PROXY=", "all_proxy="});
    EXPECT_EQ(r.status, 0) << c.flag << " " << c.url << ": " << r.output;
    EXPECT_EQ(r.output, c.body) << c.flag << " " << c.url;
  }
  if (!dest6) GTEST_SKIP() << "no IPv6 loopback here";
}

TEST_F(SshdTunnels, SocksByteRules) {
  Server dest(Echo);
  int port = FreePort();
  auto t = start(connect(), Spec{kindDynamic, port, "", 0, ""});
  auto cases = SocksCases(dest.Port(), FreePort());
  for (const auto& c : cases) EXPECT_EQ(SocksExchange(port, c.send), c.want) << c.name;
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  EXPECT_EQ(t->Stats().out, socksCasesPayload);
  EXPECT_EQ(t->Stats().in, socksCasesPayload);
}

TEST_F(SshdTunnels, SocksReplyComesBeforeAServerThatSpeaksFirst) {
  int port = FreePort();
  auto t = start(connect(), Spec{kindDynamic, port, "", 0, ""});
  // The SSH server itself speaks first.
  auto c = Dial(port);
  WriteAll(c.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(sshd->Port()));
  EXPECT_EQ(ReadN(c.Get(), 12), Bytes({5, 0}) + socksReplyBytes(0));
  EXPECT_EQ(ReadN(c.Get(), 8), "SSH-2.0-");
}

TEST_F(SshdTunnels, RemoteForwardReachedFromTheServersSide) {
  Server dest([](sysx::UniqueFd c) { answerAfterEof("pong from this machine", std::move(c)); });
  int serverPort = FreePort();
  auto t = start(connect(), Spec{kindRemote, serverPort, "127.0.0.1", dest.Port(), ""});
  auto c = Dial(serverPort);  // sshd listens on this machine's loopback
  WriteAll(c.Get(), "ping");
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(c.Get()), "pong from this machine");
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  EXPECT_EQ(t->Stats().total, 1);
  EXPECT_EQ(t->Stats().out, 4);
  EXPECT_EQ(t->Stats().in, 22);
  t->Stop();
  // The forward is withdrawn.
  EXPECT_TRUE(Eventually([&] { return listeners(serverPort).empty(); }));
}

// The server's connect to the destination hangs, so the channel open stays
// unanswered: stopping the tunnel does not wait for it, and closing the
// connection ends it.
TEST_F(SshdTunnels, StopWhileTheServerIsStillConnecting) {
  FullQueue full;
  for (const char* kind : {kindLocal, kindDynamic}) {
    SCOPED_TRACE(kind);
    Manager m;
    int port = FreePort();
    ASSERT_TRUE(m.Start("t", dialer(), Spec{kind, port, "127.0.0.1", full.Port(), ""}));
    auto c = Dial(port);
    if (std::string(kind) == kindDynamic)
      WriteAll(c.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(full.Port()));
    ASSERT_TRUE(Eventually([&] { return m.Status("t").active == 1; }));
    ASSERT_TRUE(Eventually([&] { return connecting(full.Port()); }));  // the server's connect hangs
    auto stopped = std::async(std::launch::async, [&] { return m.Stop("t"); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(ReadAll(c.Get()), std::string(kind) == kindDynamic ? Bytes({5, 0}) : "");
    EXPECT_TRUE(sshd->WaitNoConnections());
  }
}

class GatewayPortsClientSpecified : public SshdTunnels {
  std::vector<std::string> extra() override { return {"GatewayPorts clientspecified"}; }
};

TEST_F(GatewayPortsClientSpecified, RemoteForwardStaysOnTheServersLoopback) {
  int serverPort = FreePort();
  auto t = start(connect(), Spec{kindRemote, serverPort, "127.0.0.1", 1, ""});
  auto addrs = listeners(serverPort);
  ASSERT_FALSE(addrs.empty());
  for (const auto& a : addrs) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

// Those told of a connection's end hear of it before a remote forward's
// listener fails, so the tunnel names its lost connection even when another
// party told first takes its time.
TEST_F(SshdTunnels, RemoteForwardNamesItsLostConnectionHoweverSlowlyTheEndIsTold) {
  Link link(sshd->Port());
  home.WriteKnownHosts(sshd->KnownHostsLines(fmt::format("[127.0.0.1]:{}", link.port())));
  auto t = target();
  t.Port = link.port();
  auto c = sshx::Dial(t);
  ASSERT_TRUE(c) << c.error().Text();
  (*c)->OnEnd([](const errs::Error&) { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
  auto forward = start(*c, Spec{kindRemote, FreePort(), "127.0.0.1", 1, ""});
  ASSERT_EQ(link.Cut(), 1);
  ASSERT_TRUE(Eventually([&] { return forward->Err().has_value(); }));
  EXPECT_TRUE(forward->Err()->Text().starts_with("SSH connection lost: ")) << forward->Err()->Text();
}

TEST_F(SshdTunnels, BrokenConnectionMidRun) {
  Link link(sshd->Port());
  auto trusted = sshd->KnownHostsLines();
  for (auto& l : sshd->KnownHostsLines(fmt::format("[127.0.0.1]:{}", link.port()))) trusted.push_back(l);
  home.WriteKnownHosts(trusted);
  Manager m;
  Server dest(Echo);
  Server far([](sysx::UniqueFd c) { WriteAll(c.Get(), "remote ok"); });
  int localPort = FreePort(), serverPort = FreePort();
  ASSERT_TRUE(m.Start("local", dialer(link.port()), Spec{kindLocal, localPort, "127.0.0.1", dest.Port(), ""}));
  ASSERT_TRUE(m.Start("remote", dialer(link.port()), Spec{kindRemote, serverPort, "127.0.0.1", far.Port(), ""}));

  auto busy = Dial(localPort);
  WriteAll(busy.Get(), "before");
  EXPECT_EQ(ReadN(busy.Get(), 6), "before");

  ASSERT_EQ(link.Cut(), 2);
  EXPECT_TRUE(ClosedByPeer(busy.Get()));  // the relay ended with its connection

  // Both failed by themselves with their connection; the local one no
  // longer listens. Starting it again brings it back.
  for (const char* id : {"local", "remote"}) {
    EXPECT_TRUE(Eventually([&] { return !m.Status(id).running; })) << id;
    ASSERT_TRUE(m.Status(id).err.has_value()) << id;
    EXPECT_TRUE(m.Status(id).err->Text().starts_with("SSH connection lost: ")) << m.Status(id).err->Text();
  }
  EXPECT_TRUE(Eventually([&] { return net::listenTCP("127.0.0.1", localPort, false).has_value(); }));
  ASSERT_TRUE(m.Start("local", dialer(link.port()), Spec{kindLocal, localPort, "127.0.0.1", dest.Port(), ""}));
  EXPECT_TRUE(m.Status("local").running);
  auto again = Dial(localPort);
  WriteAll(again.Get(), "after");
  EXPECT_EQ(ReadN(again.Get(), 5), "after");
  ASSERT_TRUE(m.Start("remote", dialer(link.port()), Spec{kindRemote, serverPort, "127.0.0.1", far.Port(), ""}));
  EXPECT_TRUE(m.Status("remote").running);
  auto c = Dial(serverPort);
  EXPECT_EQ(ReadAll(c.Get()), "remote ok");
  m.StopAll();
  EXPECT_FALSE(m.Status("remote").running);
  EXPECT_TRUE(sshd->WaitNoConnections());
}

}  // namespace
