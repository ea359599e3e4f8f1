#include "tunnel/socks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tunnel/testkit.h"
#include "tunnel/tunnel.h"

namespace tunnel {
namespace {

using namespace testkit;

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
  const int refusedPort = freePort();
  auto cases = socksCases(dest.port(), refusedPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tr->dialed().size();
    EXPECT_EQ(socksExchange(port, c.send), c.want);
    auto dialed = tr->dialed();
    if (c.dialed.empty())
      EXPECT_EQ(dialed.size(), before);
    else
      EXPECT_EQ(dialed.back(), c.dialed);
  }
  EXPECT_TRUE(eventually([&] { return t->Stats().active == 0; }));
  // The exchange is not counted; only the relayed payloads are.
  auto s = t->Stats();
  EXPECT_EQ(s.out, kSocksCasesPayload);
  EXPECT_EQ(s.in, kSocksCasesPayload);
  EXPECT_EQ(s.total, static_cast<int64_t>(cases.size()));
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
