// WebSocket sessions against a real client over loopback: the bounded send
// queue, reads with a deadline, the message limit, and drops.
#include "gui/transport/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "gui/transport/ws_testutil.h"

namespace gui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testutil::WsTest;

TEST_F(WsTest, MessagesBothWaysAndReadDeadline) {
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);

  auto none = s->read(50ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::Is(none.error(), errReadDeadline));
  EXPECT_FALSE(s->ended());  // a deadline does not end the session

  client.binary(true);
  client.write(asio::buffer(std::string("\x01\x02keys", 6)));
  client.text(true);
  client.write(asio::buffer(std::string(R"({"rows":40})")));
  auto bin = s->read(5s);
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x01\x02keys", 6));
  auto text = s->read(5s);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, R"({"rows":40})");

  ASSERT_TRUE(s->send("out", true));
  ASSERT_TRUE(s->send(R"({"event":"ready"})", false));
  beast::flat_buffer buf;
  client.read(buf);
  EXPECT_TRUE(client.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "out");
  buf.consume(buf.size());
  client.read(buf);
  EXPECT_TRUE(client.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"ready"})");
}

// The page going away is seen without anybody reading, after what it sent.
TEST_F(WsTest, EndIsSeenWhileNobodyReads) {
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  client.binary(true);
  client.write(asio::buffer(std::string("last")));
  client.close(websocket::close_code::normal);
  for (int i = 0; i < 500 && !s->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->ended());
  auto last = s->read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "last");
  auto after = s->read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errs::Is(after.error(), errSessionEnded));
}

// A message at the limit passes; one byte more closes the session with 1009.
TEST_F(WsTest, MessageLimit) {
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  client.binary(true);
  std::string big(1 << 20, 'x');
  client.write(asio::buffer(big));
  auto got = s->read(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), big.size());

  big.push_back('y');
  client.write(asio::buffer(big));
  beast::flat_buffer buf;
  beast::error_code ec;
  client.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.reason().code, websocket::close_code::too_big);
  EXPECT_FALSE(s->read(10s));
}

// With a page that does not read, offer takes only what fits and says when
// there is room again; nothing is lost or reordered.
TEST_F(WsTest, OfferIsBoundedAndResumes) {
  options.sendBytes = 64 << 10;
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);

  std::atomic<int> rooms{0};
  std::string chunk(16 << 10, '\0');
  std::uint64_t offered = 0;
  std::uint8_t next = 0;
  // Fill until the queue refuses: the kernel's socket buffers take some, the
  // queue the rest, then nothing more.
  std::size_t took = 0;
  for (int i = 0; i < 100000; ++i) {
    for (auto& c : chunk) c = static_cast<char>(next++);
    took = s->offer(chunk, [&] { ++rooms; });
    offered += took;
    next = static_cast<std::uint8_t>(next - (chunk.size() - took));
    if (took < chunk.size()) break;
  }
  ASSERT_LT(took, chunk.size()) << "the queue never filled";
  EXPECT_LT(offered, 64u << 20);
  EXPECT_EQ(rooms.load(), 0);

  // The page reads everything: room comes back, and the bytes arrive in order.
  std::uint64_t received = 0;
  std::uint8_t expect = 0;
  beast::flat_buffer buf;
  while (received < offered) {
    client.read(buf);
    for (auto b : beast::buffers_to_string(buf.data())) {
      ASSERT_EQ(static_cast<std::uint8_t>(b), expect) << "at byte " << received;
      ++expect;
      ++received;
    }
    buf.consume(buf.size());
  }
  for (int i = 0; i < 500 && rooms.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rooms.load(), 1);
}

// A sender waiting on a full queue is woken by a drop, which closes the
// connection without a close handshake.
TEST_F(WsTest, DropWakesWaitersWithoutHandshake) {
  options.sendBytes = 1024;
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  auto blocked = std::async(std::launch::async, [&] {
    std::string chunk(4096, 'z');
    for (;;) {
      auto r = s->send(chunk, true);
      if (!r) return r.error();
    }
  });
  auto reader = std::async(std::launch::async, [&] { return s->read(); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);  // waiting on the full queue
  s->drop();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(errs::Is(blocked.get(), errSessionEnded));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->offer("late", nullptr), 4u);  // output after the end goes nowhere

  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    client.read(buf, ec);
    if (ec) break;
    buf.consume(buf.size());
  }
  EXPECT_NE(ec, websocket::error::closed);  // no close frame came
}

// What was sent just before a drop reaches the page when the sender flushes
// first; a flush waiting on a page that reads nothing ends at its limit, or
// at once by a drop.
TEST_F(WsTest, FlushThenDropDeliversTheLastMessages) {
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  ASSERT_TRUE(s->send("one", true));
  ASSERT_TRUE(s->send(std::string(300000, 'x'), true));
  ASSERT_TRUE(s->send("last", true));
  EXPECT_TRUE(s->flush(10s));
  s->drop();
  std::vector<std::string> got;
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    client.read(buf, ec);
    if (ec) break;
    got.push_back(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[2], "last");
}

TEST_F(WsTest, DropEndsAFlushWaitingOnAPageThatReadsNothing) {
  options.sendBytes = 64 << 20;  // every send below is queued at once
  websocket::stream<tcp::socket> idle(ioc);
  auto s = connect(idle);
  std::string chunk(1 << 20, 'y');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s->send(chunk, true));  // far more than the socket buffers hold
  EXPECT_FALSE(s->flush(100ms));
  auto flushed = std::async(std::launch::async, [&] { return s->flush(60s); });
  EXPECT_EQ(flushed.wait_for(300ms), std::future_status::timeout);
  s->drop();
  ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
}

// Shutting the server down drops the sessions it handed out.
TEST_F(WsTest, ShutdownDropsLiveSessions) {
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  auto reader = std::async(std::launch::async, [&] { return s->read(); });
  lifetime.request_stop();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(s->ended());
}

}  // namespace
}  // namespace gui
