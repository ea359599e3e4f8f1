// WebSocket sessions against a real client over loopback: the bounded send
// queue, reads with a deadline, the message limit, and drops; the origins
// accepted, frames sent right behind the upgrade request, the close status
// of a message too large while output flows, and receivers.
#include "gui/transport/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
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

// Output offered faster than it is written is joined into fewer messages of
// at most 256 KiB, behind the message being written and never into it; a
// text message keeps its place between them. The session runs on a loop of
// the test's own, held still from the first write's start until everything
// has been offered, so every later offer comes while that write is under way.
TEST_F(WsTest, OffersJoinBehindTheWriteButNotAcrossText) {
  onLoop = true;
  websocket::stream<tcp::socket> client(ioc);
  auto s = connect(client);
  const std::string a(1024, 'a'), b(1024, 'b');
  int offers = 0;
  std::promise<void> go;
  // Lets the loop go on; at the latest when the test ends, a failed check
  // included.
  std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> hold(&go, [](std::promise<void>* p) {
    p->set_value();
  });
  // The write of the first offer starts before the loop stops: the loop runs
  // what is posted to it in order.
  ASSERT_EQ(s->offer(a, nullptr), a.size());
  ++offers;
  std::promise<void> stopped;
  asio::post(loop->context(), [&stopped, wait = go.get_future().share()] {
    stopped.set_value();
    wait.wait();
  });
  stopped.get_future().wait();
  for (int i = 1; i < 300; ++i, ++offers) ASSERT_EQ(s->offer(a, nullptr), a.size());
  ASSERT_TRUE(s->send("{}", false));
  for (int i = 0; i < 300; ++i, ++offers) ASSERT_EQ(s->offer(b, nullptr), b.size());
  hold.reset();

  std::string bytes, text;
  std::vector<std::size_t> sizes;
  beast::flat_buffer buf;
  while (bytes.size() < 600 * 1024) {
    client.read(buf);
    std::string m = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (!client.got_binary()) {
      EXPECT_EQ(bytes.size(), 300u * 1024) << "the text message moved";
      text = m;
      continue;
    }
    sizes.push_back(m.size());
    EXPECT_LE(m.size(), 256u << 10);
    bytes += m;
  }
  EXPECT_EQ(text, "{}");
  EXPECT_EQ(bytes, std::string(300 * 1024, 'a') + std::string(300 * 1024, 'b'));
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), a.size()) << "output joined the message being written";
  const int messages = static_cast<int>(sizes.size());
  EXPECT_LT(messages, offers / 10);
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

// A server whose "GET /ws" accepts every upgrade it can, hands the session to
// the test and keeps its handler until the session has ended; and clients
// that speak raw TCP to it.
class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Server>("0123456789abcdef0123456789abcdef");
    server->handle("GET /ws", [this](Reply&, Request& r) {
      auto s = WsSession::accept(r);
      if (!s) return;
      auto gone = std::make_shared<std::promise<void>>();
      (*s)->onEnd([gone] { gone->set_value(); });
      {
        std::lock_guard lock(mu);
        sessions.push_back(*s);
        cv.notify_all();
      }
      gone->get_future().wait();
    });
    auto url = server->start(lifetime.get_token());
    ASSERT_TRUE(url) << url.error().Text();
    auto addr = server->addr();
    port = addr.substr(addr.rfind(':') + 1);
  }
  // The sessions go before the server that runs them.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      for (auto& s : sessions) s->drop();
      sessions.clear();
    }
    server.reset();
  }

  // The next session the handler accepted.
  std::shared_ptr<WsSession> next() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return taken < sessions.size(); }));
    return taken < sessions.size() ? sessions[taken++] : nullptr;
  }

  tcp::socket dial() {
    tcp::socket sock(ioc);
    tcp::resolver resolver(ioc);
    asio::connect(sock, resolver.resolve("127.0.0.1", port));
    return sock;
  }
  // The upgrade request, with more header lines.
  std::string upgrade(const std::string& more = {}) const {
    return "GET /ws?t=" + server->token() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           more + "\r\n";
  }

  std::unique_ptr<Server> server;
  std::stop_source lifetime;
  std::string port;
  asio::io_context ioc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WsSession>> sessions;
  std::size_t taken = 0;
};

// Any origin is accepted that reads as a URL, and a request without one; an
// "Origin" that is no URL is answered with an HTTP error and no session.
TEST_F(WsServerTest, OriginMustReadAsAURL) {
  struct Case {
    std::string origin;
    unsigned status;
  } cases[] = {
      {"", 101},
      {"http://127.0.0.1:8080", 101},
      {"https://example.com", 101},
      {"null", 101},
      {"file://", 101},
      {"chrome-extension://abcdefgh", 101},
      {"http://[::1]:80", 101},
      {"http://user@host.example/a%20b?q=1#f", 101},
      {"http://[::1", 403},
      {"http://a b", 403},
      {"%zz", 403},
      {"::1", 403},
      {"http://host:port", 403},
      {"ht tp://x", 403},
      {"http://x/%4", 403},
      {"http://[zz]", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto sock = dial();
    asio::write(sock, asio::buffer(upgrade(c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n")));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    beast::http::read(sock, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 101) {
      EXPECT_NE(next(), nullptr);
    } else {
      EXPECT_EQ(res.body(), "websocket: the Origin header " + errs::Quote(c.origin) + " is not a valid URL\n");
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(sessions.size(), 8u);  // only the accepted ones
}

// Frames the page sends in the same write as its upgrade request are read as
// messages, not lost with the request's buffer.
TEST_F(WsServerTest, FramesRightBehindTheUpgradeAreRead) {
  auto frame = [](std::string_view payload) {
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string f;
    f += static_cast<char>(0x82);  // a whole binary message
    f += static_cast<char>(0x80 | payload.size());
    for (auto k : key) f += static_cast<char>(k);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  };
  auto sock = dial();
  asio::write(sock, asio::buffer(upgrade() + frame("early") + frame("keys")));
  beast::flat_buffer buf;
  beast::http::response<beast::http::empty_body> res;
  beast::http::read(sock, buf, res);
  ASSERT_EQ(res.result_int(), 101u);
  auto s = next();
  ASSERT_TRUE(s);
  for (const char* want : {"early", "keys"}) {
    auto m = s->read(5s);
    ASSERT_TRUE(m) << want << ": " << m.error().Text();
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->data, want);
  }
}

// A message over the limit while output flows to the page: the page still
// gets the close frame with 1009, each time, not a broken connection.
TEST_F(WsServerTest, TooLargeWhileOutputFlowsClosesWith1009) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    websocket::stream<tcp::socket> page(dial());
    page.read_message_max(64 << 20);
    page.auto_fragment(false);  // a browser sends a message as one frame
    page.handshake("127.0.0.1", "/ws?t=" + server->token());
    auto s = next();
    ASSERT_TRUE(s);
    std::thread producer([s] {
      const std::string chunk(16 << 10, 'o');
      while (s->send(chunk, true)) {
      }
    });
    // The page reads all the while, as a browser does, if a little behind
    // (output waits in the socket buffers), and sends one byte too many.
    const std::string big((1 << 20) + 1, 'x');
    beast::flat_buffer buf;
    beast::error_code readEc;
    std::function<void()> readMore = [&] {
      page.async_read(buf, [&](beast::error_code ec, std::size_t) {
        buf.consume(buf.size());
        if (ec) {
          readEc = ec;
          return;
        }
        std::this_thread::sleep_for(1ms);
        readMore();
      });
    };
    readMore();
    page.binary(true);
    page.async_write(asio::buffer(big), [](beast::error_code, std::size_t) {});
    ioc.restart();
    ioc.run_for(20s);
    s->drop();
    producer.join();
    EXPECT_EQ(readEc, websocket::error::closed) << readEc.message();
    EXPECT_EQ(page.reason().code, websocket::close_code::too_big);
  }
}

// With a receiver, messages go to it as they arrive, those read before it
// first; a receiver that is full holds the next ones back until resume, and
// the end of the session is still seen meanwhile.
TEST_F(WsServerTest, ReceiverTakesMessagesAndHoldsBack) {
  websocket::stream<tcp::socket> page(dial());
  page.handshake("127.0.0.1", "/ws?t=" + server->token());
  auto s = next();
  ASSERT_TRUE(s);
  page.binary(true);
  page.write(asio::buffer(std::string("one")));
  std::this_thread::sleep_for(100ms);  // read into the queue before there is a receiver

  std::mutex gotMu;
  std::condition_variable gotCv;
  std::vector<std::string> got;
  auto count = [&](std::size_t n) {
    std::unique_lock lock(gotMu);
    return gotCv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  };
  s->receive([&](WsMessage& m) {
    std::lock_guard lock(gotMu);
    got.push_back(m.data);
    gotCv.notify_all();
    return m.data != "stop";
  });
  for (const char* m : {"two", "stop", "three", "four"}) page.write(asio::buffer(std::string(m)));
  ASSERT_TRUE(count(3));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(gotMu);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "stop"}));
  }
  auto ended = std::make_shared<std::promise<void>>();
  s->onEnd([ended] { ended->set_value(); });
  page.close(websocket::close_code::normal);
  EXPECT_EQ(ended->get_future().wait_for(10s), std::future_status::ready);
  s->resume();
  ASSERT_TRUE(count(5));
  std::lock_guard lock(gotMu);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "stop", "three", "four"}));
}

}  // namespace
}  // namespace gui
