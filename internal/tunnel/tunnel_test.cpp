#include "tunnel/tunnel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "tunnel/net.h"
#include "tunnel/testkit.h"

namespace tunnel {
namespace {

using namespace testkit;

TEST(Spec, AddressesAndDescription) {
  struct Case {
    Spec spec;
    std::string local, describe;
  } cases[] = {
      {{kindLocal, 8080, "127.0.0.1", 5432, ""}, "127.0.0.1:8080", "127.0.0.1:8080 \u2192 127.0.0.1:5432"},
      {{kindRemote, 9000, "127.0.0.1", 3000, ""}, "127.0.0.1:9000", "remote :9000 \u2192 127.0.0.1:3000"},
      {{kindDynamic, 1080, "", 0, ""}, "127.0.0.1:1080", "socks5 127.0.0.1:1080"},
      {{kindLocal, 8080, "fe80::1", 22, "::1"}, "[::1]:8080", "[::1]:8080 \u2192 [fe80::1]:22"},
      {{"", 1, "db", 2, "10.0.0.1"}, "10.0.0.1:1", "10.0.0.1:1 \u2192 db:2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.spec.localAddr(), c.local);
    EXPECT_EQ(c.spec.Describe(), c.describe);
  }
  // The arrow is U+2192 with one blank on each side.
  EXPECT_EQ((Spec{kindLocal, 1, "h", 2, ""}.Describe()), "127.0.0.1:1 \xE2\x86\x92 h:2");
}

// A server that reads a request up to the client's end of stream, then answers
// with `reply` and closes: only works when the half-close is passed on.
void answerAfterEof(const std::string& reply, sysx::UniqueFd c) {
  (void)ReadAll(c.Get());
  WriteAll(c.Get(), reply);
}

struct LocalTunnel : ::testing::Test {
  std::shared_ptr<FakeTransport> tr = std::make_shared<FakeTransport>();
  int port = FreePort();
  std::unique_ptr<Tunnel> start(int destPort, const std::string& kind = kindLocal) {
    auto t = Start(tr, Spec{kind, port, "127.0.0.1", destPort, ""});
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Text());
    return t ? std::move(*t) : nullptr;
  }
  // The same on a transport and a port of its own.
  std::unique_ptr<Tunnel> startAfresh(int destPort, const std::string& kind) {
    tr = std::make_shared<FakeTransport>();
    port = FreePort();
    return start(destPort, kind);
  }
};

TEST_F(LocalTunnel, RelaysBothWaysWithCountsAndHalfClose) {
  Server dest([](sysx::UniqueFd c) { answerAfterEof(std::string(250, 'r'), std::move(c)); });
  auto t = start(dest.Port());
  auto c = Dial(port);
  WriteAll(c.Get(), std::string(100, 'q'));
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(c.Get()), std::string(250, 'r'));
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  auto s = t->Stats();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.out, 100);
  EXPECT_EQ(s.in, 250);
  EXPECT_EQ(tr->Dialed(), std::vector<std::string>{fmt::format("127.0.0.1:{}", dest.Port())});
  t->Stop();
  EXPECT_FALSE(t->Err());
}

// The destination ends its side first: the client sees the end of stream and
// can still send, and the destination still receives it.
TEST_F(LocalTunnel, DestinationHalfCloseIsPassedOn) {
  std::promise<std::string> got;
  Server dest([&](sysx::UniqueFd c) {
    WriteAll(c.Get(), "bye");
    ::shutdown(c.Get(), SHUT_WR);
    got.set_value(ReadAll(c.Get()));
  });
  auto t = start(dest.Port());
  auto c = Dial(port);
  EXPECT_EQ(ReadAll(c.Get()), "bye");
  WriteAll(c.Get(), "late words");
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(got.get_future().get(), "late words");
  EXPECT_TRUE(ClosedByPeer(c.Get()));
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
}

TEST_F(LocalTunnel, RefusedDestinationOnlyCountsTotal) {
  int nobody = FreePort();
  auto t = start(nobody);
  auto c = Dial(port);
  EXPECT_TRUE(ClosedByPeer(c.Get()));
  EXPECT_TRUE(Eventually([&] { return t->Stats().total == 1 && t->Stats().active == 0; }));
  EXPECT_FALSE(t->Err());
}

TEST_F(LocalTunnel, StopEndsIdleRelaysAndPendingSocksClients) {
  Server dest([](sysx::UniqueFd c) { (void)ReadAll(c.Get()); });  // never answers
  auto t = start(dest.Port());
  auto idle = Dial(port);
  WriteAll(idle.Get(), "x");
  EXPECT_TRUE(Eventually([&] { return dest.Accepted() == 1; }));

  int socksPort = FreePort();
  auto socks = Start(tr, Spec{kindDynamic, socksPort, "", 0, ""});
  ASSERT_TRUE(socks.has_value());
  auto silent = Dial(socksPort);  // connects and sends nothing
  EXPECT_TRUE(Eventually([&] { return (*socks)->Stats().active == 1; }));

  t->Stop();
  (*socks)->Stop();
  EXPECT_TRUE(ClosedByPeer(idle.Get()));
  EXPECT_TRUE(ClosedByPeer(silent.Get()));
  // A relay whose open was just returning when the stop came ends a moment later.
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  EXPECT_FALSE(t->Err());
  // The port is free again.
  auto again = net::listenTCP("127.0.0.1", port, false);
  EXPECT_TRUE(again.has_value());
}

// The transport may take minutes to open the far side (the SSH server's own
// connect hangs, or the server has gone silent): Stop does not wait for it, and
// the open ends with the transport.
TEST_F(LocalTunnel, StopWhileTheFarSideIsOpening) {
  FullQueue full;
  const std::string where = fmt::format("127.0.0.1:{}", full.Port());
  for (const char* kind : {kindLocal, kindDynamic}) {
    SCOPED_TRACE(kind);
    auto t = startAfresh(full.Port(), kind);
    ASSERT_TRUE(t);
    auto c = Dial(port);
    if (std::string(kind) == kindDynamic)
      WriteAll(c.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(full.Port()));
    ASSERT_TRUE(Eventually([&] { return tr->Dialed() == std::vector<std::string>{where}; }));
    auto stopped = std::async(std::launch::async, [&] { t->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string rest = ReadAll(c.Get());  // closed without a reply
    EXPECT_EQ(rest, std::string(kind) == kindDynamic ? Bytes({5, 0}) : "");
    t.reset();
    tr->Close();
    EXPECT_TRUE(Eventually([&] { return tr.use_count() == 1; }));  // the pending open has ended
  }
}

// The connection under the tunnel gone, nothing can be carried: the tunnel
// has failed and refuses connections instead of taking and closing them.
TEST_F(LocalTunnel, BrokenConnectionEndsTheTunnel) {
  Server dest(Echo);
  for (const char* kind : {kindLocal, kindDynamic}) {
    SCOPED_TRACE(kind);
    auto t = startAfresh(dest.Port(), kind);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->Err());
    tr->Close();
    ASSERT_TRUE(Eventually([&] { return t->Err().has_value(); }));
    EXPECT_EQ(t->Err()->Text(), "SSH connection lost: connection closed");
    EXPECT_TRUE(Eventually([&] { return net::listenTCP("127.0.0.1", port, false).has_value(); }));
    EXPECT_EQ(t->Stats().total, 0);
    t->Stop();
    EXPECT_TRUE(t->Err().has_value());  // a stop does not clear it
  }
  // A transport that has ended already fails the tunnel at its start.
  port = FreePort();
  auto late = start(dest.Port());
  ASSERT_TRUE(late);
  EXPECT_TRUE(Eventually([&] { return late->Err().has_value(); }));
}

// Why the far side of a connection could not be opened is kept until one
// gets through; a stop is no such failure.
TEST_F(LocalTunnel, RefusedFarSideIsKeptUntilOneGetsThrough) {
  Server dest(Echo);
  const int nobody = FreePort();
  int socksPort = FreePort();
  auto socks = Start(tr, Spec{kindDynamic, socksPort, "", 0, ""});
  ASSERT_TRUE(socks.has_value());
  auto socksTo = [&](int destPort) {
    auto c = Dial(socksPort);
    WriteAll(c.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(destPort));
    return c;
  };
  auto t = start(nobody);
  EXPECT_FALSE(t->LastRefusal());
  {
    auto c = Dial(port);
    EXPECT_TRUE(ClosedByPeer(c.Get()));
  }
  ASSERT_TRUE(Eventually([&] { return t->LastRefusal().has_value(); }));
  EXPECT_NE(t->LastRefusal()->Text().find(fmt::format("127.0.0.1:{}", nobody)), std::string::npos)
      << t->LastRefusal()->Text();
  EXPECT_FALSE(t->Err());  // it still runs

  EXPECT_FALSE((*socks)->LastRefusal());
  (void)ReadAll(socksTo(nobody).Get());
  ASSERT_TRUE(Eventually([&] { return (*socks)->LastRefusal().has_value(); }));
  auto through = socksTo(dest.Port());
  EXPECT_EQ(ReadN(through.Get(), 10), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(Eventually([&] { return !(*socks)->LastRefusal().has_value(); }));
  (*socks)->Stop();
}

TEST(Start, Failures) {
  auto tr = std::make_shared<FakeTransport>();
  auto busy = net::listenTCP("127.0.0.1", 0, false);
  int busyPort = net::localPort(busy->Get());

  auto r = Start(tr, Spec{"bogus", 1, "", 0, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown tunnel kind \"bogus\"");

  r = Start(tr, Spec{kindLocal, busyPort, "127.0.0.1", 1, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("listen: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(errs::Is(r.error(), std::errc::address_in_use));

  // The SOCKS5 front is for this machine only.
  for (const char* bind : {"0.0.0.0", "::"}) {
    r = Start(tr, Spec{kindDynamic, FreePort(), "", 0, bind});
    ASSERT_FALSE(r) << bind;
    EXPECT_TRUE(errs::Is(r.error(), errNotLoopback)) << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind("listen: ", 0), 0u);
  }
  for (const char* bind : {"127.0.0.2", "localhost"}) {
    r = Start(tr, Spec{kindDynamic, FreePort(), "", 0, bind});
    EXPECT_TRUE(r.has_value()) << bind << ": " << (r ? "" : r.error().Text());
  }
  // A local forward may listen where it is told.
  r = Start(tr, Spec{kindLocal, FreePort(), "127.0.0.1", 1, "0.0.0.0"});
  EXPECT_TRUE(r.has_value());
}

TEST(Remote, ListensOnTheServersLoopbackAndRelays) {
  auto tr = std::make_shared<FakeTransport>();
  Server dest([](sysx::UniqueFd c) { answerAfterEof("pong!", std::move(c)); });
  int serverPort = FreePort();
  auto t = Start(tr, Spec{kindRemote, serverPort, "127.0.0.1", dest.Port(), ""});
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(tr->Listened(), std::vector<std::string>{fmt::format("localhost:{}", serverPort)});

  auto c = Dial(serverPort);  // a client on the server's side
  WriteAll(c.Get(), "ping");
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(c.Get()), "pong!");
  EXPECT_TRUE(Eventually([&] { return (*t)->Stats().active == 0; }));
  auto s = (*t)->Stats();
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.out, 4);  // what the initiator sent
  EXPECT_EQ(s.in, 5);
}

TEST(Remote, RefusedDestinationClosesTheChannel) {
  auto tr = std::make_shared<FakeTransport>();
  int serverPort = FreePort();
  auto t = Start(tr, Spec{kindRemote, serverPort, "127.0.0.1", FreePort(), ""});
  ASSERT_TRUE(t.has_value());
  auto c = Dial(serverPort);
  EXPECT_TRUE(ClosedByPeer(c.Get()));
  EXPECT_TRUE(Eventually([&] { return (*t)->Stats().total == 1 && (*t)->Stats().active == 0; }));
}

TEST(Remote, DroppedConnectionFailsTheTunnelButNotItsRelays) {
  auto tr = std::make_shared<FakeTransport>();
  Server dest(Echo);
  int serverPort = FreePort();
  auto t = Start(tr, Spec{kindRemote, serverPort, "127.0.0.1", dest.Port(), ""});
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->Err());
  tr->Close();
  EXPECT_TRUE(Eventually([&] { return (*t)->Err().has_value(); }));
  EXPECT_EQ((*t)->Err()->Text(), "SSH connection lost: connection closed");
  (*t)->Stop();
  EXPECT_TRUE((*t)->Err().has_value());  // a stop does not clear it
}

// The tunnel names its lost connection, never its listener's own failure,
// however long the transport takes to tell of the end: here another party
// told before the tunnel is slow.
TEST(Remote, LostConnectionIsNamedHoweverSlowlyTheEndIsTold) {
  auto tr = std::make_shared<FakeTransport>();
  std::unique_ptr<Tunnel> t;
  bool failedMeanwhile = false;
  tr->OnEnd([&](const errs::Error&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (!failedMeanwhile && std::chrono::steady_clock::now() < until) {
      failedMeanwhile = t->Err().has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto started = Start(tr, Spec{kindRemote, FreePort(), "127.0.0.1", 1, ""});
  ASSERT_TRUE(started.has_value());
  t = std::move(*started);
  tr->Close();  // runs the end callbacks on this thread
  EXPECT_FALSE(failedMeanwhile);
  ASSERT_TRUE(Eventually([&] { return t->Err().has_value(); }));
  EXPECT_EQ(t->Err()->Text(), "SSH connection lost: connection closed");
  t->Stop();
}

TEST(Remote, StopWhileConnectingToTheDestination) {
  FullQueue full;
  int fullPort = full.Port();

  auto tr = std::make_shared<FakeTransport>();
  int serverPort = FreePort();
  auto t = Start(tr, Spec{kindRemote, serverPort, "127.0.0.1", fullPort, ""});
  ASSERT_TRUE(t.has_value());
  auto c = Dial(serverPort);
  EXPECT_TRUE(Eventually([&] { return (*t)->Stats().total == 1; }));
  EXPECT_EQ((*t)->Stats().active, 1);  // still connecting
  (*t)->Stop();
  EXPECT_EQ((*t)->Stats().active, 0);
  EXPECT_TRUE(ClosedByPeer(c.Get()));
}

TEST(Accept, TransientFailuresAreRetried) {
  struct Case {
    int err;
    detail::AcceptStep step;
  } cases[] = {
      {ECONNABORTED, detail::AcceptStep::retry}, {EINTR, detail::AcceptStep::retry},
      {EPROTO, detail::AcceptStep::retry},       {EMFILE, detail::AcceptStep::backOff},
      {ENFILE, detail::AcceptStep::backOff},     {ENOBUFS, detail::AcceptStep::backOff},
      {EBADF, detail::AcceptStep::fail},         {EINVAL, detail::AcceptStep::fail},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::acceptStep(c.err), c.step) << c.err;
}

// Accept failures seen by the loop, for the test below.
std::mutex retryMu;
std::condition_variable retryCv;
int emfileSeen = 0;
void countRetry(int e) {
  std::lock_guard l(retryMu);
  if (e == EMFILE) ++emfileSeen;
  retryCv.notify_all();
}

TEST(Accept, OutOfDescriptorsBacksOffAndRecovers) {
  detail::onAcceptRetry = countRetry;
  auto tr = std::make_shared<FakeTransport>();
  Server dest(Echo);
  int port = FreePort();
  auto t = Start(tr, Spec{kindLocal, port, "127.0.0.1", dest.Port(), ""});
  ASSERT_TRUE(t.has_value());
  // The client's socket is made first; once no descriptor is left, its
  // connect lands in the backlog and the tunnel's accept runs out.
  sysx::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest = ::dup(0);  // the lowest free descriptor number
  ::close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(::connect(c.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  {
    std::unique_lock l(retryMu);
    retryCv.wait(l, [] { return emfileSeen >= 2; });  // failed and tried again
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  detail::onAcceptRetry = nullptr;

  WriteAll(c.Get(), "after");
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(c.Get()), "after");
  EXPECT_FALSE((*t)->Err());
  (*t)->Stop();
}

}  // namespace
}  // namespace tunnel
