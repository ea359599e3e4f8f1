#include "tunnel/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <barrier>
#include <thread>

#include "tunnel/net.h"
#include "tunnel/testkit.h"

namespace tunnel {
namespace {

using namespace testkit;

// Hands out a fresh fake SSH connection per dial and keeps them all.
struct Dialer {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTransport>> made;
  std::optional<errs::Error> fail;

  DialFunc func() {
    return [this]() -> errs::Result<Connection> {
      std::lock_guard l(mu);
      if (fail) return errs::Fail(*fail);
      auto t = std::make_shared<FakeTransport>();
      made.push_back(t);
      return Connection{t, t};
    };
  }
  // A dial that returns only once every starter has dialled, so that none
  // registers before all of them have connected.
  DialFunc together(std::barrier<>& sync) {
    return [inner = func(), &sync]() {
      auto r = inner();
      sync.arrive_and_wait();
      return r;
    };
  }
  int open() {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& t : made) n += t->Closed() ? 0 : 1;
    return n;
  }
  size_t count() {
    std::lock_guard l(mu);
    return made.size();
  }
  std::shared_ptr<FakeTransport> at(size_t i) {
    std::lock_guard l(mu);
    return made.at(i);
  }
};

TEST(Manager, StartRunsOnceAndStopUnregisters) {
  Manager m;
  Dialer d;
  Server dest(Echo);
  int port = FreePort();
  Spec spec{kindLocal, port, "127.0.0.1", dest.Port(), ""};
  ASSERT_TRUE(m.Start("db", d.func(), spec));
  ASSERT_TRUE(m.Start("db", d.func(), spec));  // already running: no second dial
  EXPECT_EQ(d.count(), 1u);

  auto c = Dial(port);
  WriteAll(c.Get(), "12345");
  ::shutdown(c.Get(), SHUT_WR);
  EXPECT_EQ(ReadAll(c.Get()), "12345");
  EXPECT_TRUE(Eventually([&] { return m.Status("db").active == 0; }));
  auto st = m.Status("db");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.in, 5);
  EXPECT_EQ(st.out, 5);
  EXPECT_FALSE(st.err);

  ASSERT_TRUE(m.Stop("db"));
  EXPECT_TRUE(d.at(0)->Closed());
  st = m.Status("db");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.total + st.active + st.in + st.out, 0);

  auto again = m.Stop("db");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tunnel \"db\" is not running");
}

TEST(Manager, FailedStartsRegisterNothing) {
  Manager m;
  Dialer d;
  auto busy = net::listenTCP("127.0.0.1", 0, false);
  int busyPort = net::localPort(busy->Get());

  // The port is taken: the connection made for it is closed again.
  auto r = m.Start("x", d.func(), Spec{kindLocal, busyPort, "127.0.0.1", 1, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("listen: ", 0), 0u);
  ASSERT_EQ(d.count(), 1u);
  EXPECT_TRUE(d.at(0)->Closed());
  EXPECT_FALSE(m.Status("x").running);

  // The kind is looked at only once connected.
  r = m.Start("x", d.func(), Spec{"tcp", 1, "", 0, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown tunnel kind \"tcp\"");
  EXPECT_TRUE(d.at(1)->Closed());

  // The dial's own failure comes back unchanged.
  const errs::Error refused = errs::Error::Sentinel("dial: refused");
  d.fail = refused;
  r = m.Start("x", d.func(), Spec{kindLocal, FreePort(), "127.0.0.1", 1, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == refused);
  d.fail.reset();

  // And the ID can be started at once.
  busy->Reset();
  EXPECT_TRUE(m.Start("x", d.func(), Spec{kindLocal, busyPort, "127.0.0.1", 1, ""}));
  EXPECT_TRUE(m.Status("x").running);
}

TEST(Manager, FailedRemoteTunnelRestartsOnANewConnection) {
  Manager m;
  Dialer d;
  Server dest([](sysx::UniqueFd c) { WriteAll(c.Get(), "hello"); });
  int serverPort = FreePort();
  Spec spec{kindRemote, serverPort, "127.0.0.1", dest.Port(), ""};
  ASSERT_TRUE(m.Start("r", d.func(), spec));
  d.at(0)->Close();  // the SSH connection drops
  EXPECT_TRUE(Eventually([&] { return !m.Status("r").running; }));
  auto st = m.Status("r");
  ASSERT_TRUE(st.err);
  EXPECT_EQ(st.err->Text(), "SSH connection lost: connection closed");

  ASSERT_TRUE(m.Start("r", d.func(), spec));
  ASSERT_EQ(d.count(), 2u);
  EXPECT_EQ(d.at(0)->Closes(), 2);  // once by the drop, once by the manager
  EXPECT_TRUE(m.Status("r").running);
  auto c = Dial(serverPort);
  EXPECT_EQ(ReadAll(c.Get()), "hello");
}

TEST(Manager, ConcurrentStartsKeepOne) {
  Manager m;
  Dialer d;
  constexpr int starterCount = 6;
  std::barrier sync(starterCount);
  DialFunc slow = d.together(sync);
  int port = FreePort();
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < starterCount; ++i)
    starters.emplace_back([&] {
      // Only one can listen on the port; the others fail their listen.
      if (m.Start("same", slow, Spec{kindDynamic, port, "", 0, ""})) ok.fetch_add(1);
    });
  for (auto& t : starters) t.join();
  EXPECT_GE(ok.load(), 1);
  EXPECT_TRUE(m.Status("same").running);
  ASSERT_EQ(d.count(), static_cast<size_t>(starterCount));
  EXPECT_EQ(d.open(), 1);
}

TEST(Manager, ConcurrentStartsOfARemoteForwardKeepTheFirstRegistered) {
  // Listening on distinct fake servers, every start succeeds; the re-check
  // keeps exactly one and closes the others' connections.
  Manager m;
  Dialer d;
  constexpr int starterCount = 4;
  std::barrier sync(starterCount);
  DialFunc slow = d.together(sync);
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < starterCount; ++i)
    starters.emplace_back([&] {
      if (m.Start("same", slow, Spec{kindRemote, FreePort(), "127.0.0.1", 1, ""})) ok.fetch_add(1);
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok.load(), starterCount);
  EXPECT_EQ(d.open(), 1);
}

TEST(Manager, StopAll) {
  Manager m;
  m.StopAll();  // nothing to do
  Dialer d;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m.Start(id, d.func(), Spec{kindDynamic, FreePort(), "", 0, ""}));
  d.at(1)->Close();  // one connection is already gone
  m.StopAll();
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(m.Status(id).running) << id;
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(d.at(i)->Closed());
  EXPECT_FALSE(m.Stop("a"));
}

}  // namespace
}  // namespace tunnel
