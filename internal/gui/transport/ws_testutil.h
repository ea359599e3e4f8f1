// A started server whose one route ("GET /ws") hands each accepted WebSocket
// session to the test, and a Beast client to connect to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "gui/transport/server.h"
#include "gui/transport/ws.h"

namespace gui::testutil {

class WsTest : public ::testing::Test {
 protected:
  using tcp = boost::asio::ip::tcp;
  using WsClient = boost::beast::websocket::stream<tcp::socket>;

  void SetUp() override {
    server = std::make_unique<Server>("0123456789abcdef0123456789abcdef");
    server->handle("GET /ws", [this](Reply&, Request& r) {
      // A loop of the handler's own, as a terminal has: declared first, it
      // goes last, after the session, and before the server.
      std::unique_ptr<EventLoop> own = onLoop ? std::make_unique<EventLoop>() : nullptr;
      auto s = WsSession::accept(r, options, own.get());
      if (!s) return;
      loop = own.get();
      if (own) onLoopSession = *s;
      accepted.set_value(*s);
      // The handler keeps its thread while the test drives the session.
      done.get_future().wait();
    });
    auto url = server->start(lifetime.get_token());
    ASSERT_TRUE(url) << url.error().Text();
  }
  void TearDown() override {
    // A session on its handler's loop is dropped while the handler still
    // holds it. Left for the server to drop as it goes, it could outlive its
    // loop: the server's drop holds it for a moment, meanwhile the handler
    // may end and its loop with it.
    if (auto s = onLoopSession.lock()) s->drop();
    done.set_value();
    server.reset();
  }

  // Connects a client and returns the server's side of the session.
  std::shared_ptr<WsSession> connect(WsClient& c) {
    auto addr = server->addr();
    auto port = addr.substr(addr.rfind(':') + 1);
    tcp::resolver resolver(ioc);
    boost::asio::connect(c.next_layer(), resolver.resolve("127.0.0.1", port));
    c.read_message_max(64 << 20);
    c.handshake("127.0.0.1", "/ws?t=" + server->token());
    auto f = accepted.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
  }

  WsOptions options;
  // The session does its I/O on a loop of its own instead of the server's
  // I/O threads; connect sets loop to it.
  bool onLoop = false;
  EventLoop* loop = nullptr;
  std::weak_ptr<WsSession> onLoopSession;
  std::unique_ptr<Server> server;
  std::stop_source lifetime;
  std::promise<std::shared_ptr<WsSession>> accepted;
  std::promise<void> done;
  boost::asio::io_context ioc;
};

}  // namespace gui::testutil
