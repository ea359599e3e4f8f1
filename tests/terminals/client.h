// The page's side of a terminal socket, for tests: a Boost.Beast WebSocket
// client on its own I/O thread that keeps every message the program sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/program.h"

namespace termtest {

struct Message {
  bool binary = false;
  std::string data;
};

class TermClient {
 public:
  // Opens the socket at route ("/api/local-terminal?rows=30&cols=100"); the
  // token is added as "t". Throws when the upgrade fails.
  TermClient(const testsupport::Program& p, const std::string& route);
  ~TermClient();  // closes (if still open) and joins
  TermClient(const TermClient&) = delete;
  TermClient& operator=(const TermClient&) = delete;

  void send(std::string_view bytes);     // one binary message (keystrokes)
  void sendText(std::string_view json);  // one text message (a control)

  // Waits until the terminal output (all binary messages so far, joined)
  // holds `what`; returns the output either way.
  std::string waitFor(std::string_view what, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same for the first of several texts.
  std::string waitForAny(std::vector<std::string> any, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The binary messages received so far.
  std::vector<std::string> binaries();
  std::string output();
  // Waits until the program has ended the connection.
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Closes the socket with a close handshake, as a page closing its tab.
  void close();

 private:
  void readNext();
  void writeNext();

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::thread io_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
  bool ended_ = false;
  std::deque<Message> out_;  // touched on the I/O thread only
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace termtest
