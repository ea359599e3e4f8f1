#include "tunnel/socks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/testkit.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using namespace testkit;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

std::string portBytes(int port) { return bytes({port >> 8, port & 0xff}); }

struct SocksFront : ::testing::Test {
  std::shared_ptr<FakeTransport> tr = std::make_shared<FakeTransport>();
  Server dest{echo};
  int port = freePort();
  std::unique_ptr<Tunnel> t;
  void SetUp() override {
    auto r = Start(tr, Spec{kDynamic, port, "", 0, ""});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    t = std::move(*r);
  }
};

// Byte-level rules: what a client sends, what it gets back before the
// connection ends, and what was dialled.
TEST_F(SocksFront, ByteRules) {
  const std::string ok = socksReplyBytes(0), methodOk = bytes({5, 0});
  const int refusedPort = freePort();
  struct Case {
    std::string name, send, want, dialed;
  } cases[] = {
      {"version 4", bytes({4, 1, 0}), "", ""},
      {"BIND", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1}) + portBytes(dest.port()),
       methodOk + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"unknown address type", bytes({5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80}),
       methodOk + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), ""},
      {"no methods offered", bytes({5, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(dest.port()) + "hi",
       methodOk + ok + "hi", fmt::format("127.0.0.1:{}", dest.port())},
      {"password method only", bytes({5, 1, 2, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(dest.port()),
       methodOk + ok, fmt::format("127.0.0.1:{}", dest.port())},
      {"empty host name", bytes({5, 1, 0, 5, 1, 0, 3, 0}) + portBytes(refusedPort),
       methodOk + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), fmt::format(":{}", refusedPort)},
      {"host name unresolved", bytes({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + portBytes(dest.port()) + "data",
       methodOk + ok + "data", fmt::format("localhost:{}", dest.port())},
      {"IPv6", bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + portBytes(refusedPort),
       methodOk + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), fmt::format("[::1]:{}", refusedPort)},
      {"IPv4-mapped IPv6",
       bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}) + portBytes(dest.port()),
       methodOk + ok, fmt::format("127.0.0.1:{}", dest.port())},
      {"refused", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(refusedPort),
       methodOk + bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), fmt::format("127.0.0.1:{}", refusedPort)},
      {"truncated request", bytes({5, 1, 0, 5, 1, 0, 1, 127}), methodOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tr->dialed().size();
    auto conn = dial(port);
    writeAll(conn.get(), c.send);  // data right behind the request included
    ::shutdown(conn.get(), SHUT_WR);
    EXPECT_EQ(readAll(conn.get()), c.want);
    auto dialed = tr->dialed();
    if (c.dialed.empty())
      EXPECT_EQ(dialed.size(), before);
    else
      EXPECT_EQ(dialed.back(), c.dialed);
  }
  EXPECT_TRUE(eventually([&] { return t->Stats().active == 0; }));
  // The exchange is not counted; only the relayed payloads are.
  auto s = t->Stats();
  EXPECT_EQ(s.out, 2 + 4);
  EXPECT_EQ(s.in, 2 + 4);
  EXPECT_EQ(s.total, static_cast<int64_t>(std::size(cases)));
}

// A server that speaks first: its greeting must come after the reply.
TEST_F(SocksFront, SuccessReplyComesBeforeTheServersFirstBytes) {
  Server banner([](sysx::UniqueFd c) {
    writeAll(c.get(), "SSH-2.0-banner\r\n");
    (void)readAll(c.get());
  });
  auto conn = dial(port);
  writeAll(conn.get(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(banner.port()));
  EXPECT_EQ(readN(conn.get(), 2 + 10), bytes({5, 0}) + socksReplyBytes(0));
  EXPECT_EQ(readN(conn.get(), 16), "SSH-2.0-banner\r\n");
}

}  // namespace
}  // namespace tunnel
