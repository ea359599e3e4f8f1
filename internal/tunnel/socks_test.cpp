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
  Server dest{Echo};
  int port = FreePort();
  std::unique_ptr<Tunnel> t;
  void SetUp() override {
    auto r = Start(tr, Spec{kindDynamic, port, "", 0, ""});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    t = std::move(*r);
  }
};

// Byte-level rules: what a client sends, what it gets back before the
// connection ends, and what was dialled.
TEST_F(SocksFront, ByteRules) {
  const int refusedPort = FreePort();
  auto cases = SocksCases(dest.Port(), refusedPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tr->Dialed().size();
    EXPECT_EQ(SocksExchange(port, c.send), c.want);
    auto dialed = tr->Dialed();
    if (c.dialed.empty())
      EXPECT_EQ(dialed.size(), before);
    else
      EXPECT_EQ(dialed.back(), c.dialed);
  }
  EXPECT_TRUE(Eventually([&] { return t->Stats().active == 0; }));
  // The exchange is not counted; only the relayed payloads are.
  auto s = t->Stats();
  EXPECT_EQ(s.out, socksCasesPayload);
  EXPECT_EQ(s.in, socksCasesPayload);
  EXPECT_EQ(s.total, static_cast<int64_t>(cases.size()));
}

// A server that speaks first: its greeting must come after the reply.
TEST_F(SocksFront, SuccessReplyComesBeforeTheServersFirstBytes) {
  Server banner([](sysx::UniqueFd c) {
    WriteAll(c.Get(), "SSH-2.0-banner\r\n");
    (void)ReadAll(c.Get());
  });
  auto conn = Dial(port);
  WriteAll(conn.Get(), Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(banner.Port()));
  EXPECT_EQ(ReadN(conn.Get(), 2 + 10), Bytes({5, 0}) + socksReplyBytes(0));
  EXPECT_EQ(ReadN(conn.Get(), 16), "SSH-2.0-banner\r\n");
}

// A transport that records what it was asked to open and refuses it.
struct Refusing : Transport {
  std::vector<std::string> dialed;
  errs::Result<> Dial(const std::string&, const std::string& addr, sysx::UniqueFd, RelayHooks) override {
    dialed.push_back(addr);
    return errs::Fail(errs::Error("refused"));
  }
  errs::Result<std::unique_ptr<Listener>> Listen(const std::string&, const std::string&) override {
    return errs::Fail(errs::Error("no"));
  }
};

// How each address type is written for the transport: IPv6 in its RFC 5952
// text form, dotted only for IPv4-mapped addresses.
TEST(SocksHandshake, DestinationText) {
  auto v6 = [](std::initializer_list<int> tail) {
    std::string a(16 - tail.size(), '\0');
    for (int b : tail) a.push_back(static_cast<char>(b));
    return Bytes({4}) + a;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Bytes({1, 192, 0, 2, 7}), "192.0.2.7:80"},
      {v6({1}), "[::1]:80"},
      {v6({2}), "[::2]:80"},
      {v6({1, 2, 3, 4}), "[::102:304]:80"},
      {v6({0, 0, 3, 4}), "[::304]:80"},
      {v6({0xff, 0xff, 10, 0, 0, 1}), "10.0.0.1:80"},
      {Bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "[2001:db8::1]:80"},
      {Bytes({3, 3}) + "a:b", "[a:b]:80"},
      {Bytes({3, 0}), ":80"},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(want);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sysx::UniqueFd client(sv[0]);
    WriteAll(client.Get(), Bytes({5, 1, 0, 5, 1, 0}) + addr + PortBytes(80));
    Refusing tr;
    auto r = socksHandshake(sysx::UniqueFd(sv[1]), tr, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "refused");
    EXPECT_EQ(tr.dialed, std::vector<std::string>{want});
    EXPECT_EQ(ReadAll(client.Get()), Bytes({5, 0}) + socksReplyBytes(socksRefused));
  }
}

}  // namespace
}  // namespace tunnel
