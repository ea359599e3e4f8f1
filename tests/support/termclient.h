// The page's side of a terminal socket, for tests and benchmarks: a
// Boost.Beast WebSocket client on its own I/O thread that keeps every message
// the program sends, in order, and sees how the connection ended.
//
// Two ways to look at what came: the whole output so far (Output, WaitFor),
// or message by message from a cursor (Next, Event, Until).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "support/program.h"

namespace testsupport {

struct Message {
  bool binary = false;
  std::string data;
};

// How an end without a close frame is reported (as browsers report it).
inline constexpr int closeDropped = 1006;

class TermClient {
 public:
  // Opens the socket at route ("/api/local-terminal?rows=30&cols=100"); the
  // token is added as "t". Throws when the upgrade fails.
  TermClient(const Program& p, const std::string& route);
  // The same for a server at base ("http://127.0.0.1:PORT") with its token.
  TermClient(const std::string& base, const std::string& token, const std::string& route);
  ~TermClient();  // closes (if still open) and joins
  TermClient(const TermClient&) = delete;
  TermClient& operator=(const TermClient&) = delete;

  void Send(std::string_view bytes);     // one binary message (keystrokes)
  void SendText(std::string_view json);  // one text message (a control)

  // Waits until the terminal output (all binary messages so far, joined)
  // holds `what`; returns the output either way.
  std::string WaitFor(std::string_view what, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The same for the first of several texts.
  std::string WaitForAny(std::vector<std::string> any, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The binary messages received so far.
  std::vector<std::string> Binaries();
  std::string Output();

  // The next message after the cursor (and moves the cursor past it); none
  // when the connection ended and everything before the end was taken, or
  // the time ran out.
  std::optional<Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next text message after the cursor, as JSON; throws when none comes.
  // Binary messages on the way (shell output may come before "ready") stay
  // for Until.
  nlohmann::json Event(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Takes binary messages from the cursor on until their bytes, joined,
  // contain needle; returns what it took (all of it, also when needle never
  // came), after the bytes that event passed over.
  std::string Until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until the program has ended the connection.
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the end: the close code that came, or closeDropped when the
  // connection ended without a close frame; none when it did not end in time.
  std::optional<int> CloseCode(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Stops reading from the connection (what the program sends meanwhile
  // waits in its queues and the kernel's buffers), and starts again.
  void Pause();
  void Resume();

  // Closes the socket with a close handshake, as a page closing its tab.
  void Close();
  // Breaks the connection off, as a page that crashed.
  void Abort();

 private:
  void readNext();
  void writeNext();
  void queue(Message m);

  boost::asio::io_context ioc_;
  // Keeps the I/O thread running while nothing is outstanding (paused).
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::thread io_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
  std::size_t cursor_ = 0;  // next's place in got_
  std::string early_;       // output that event passed over
  bool ended_ = false;
  std::optional<int> code_;
  // Touched on the I/O thread only.
  std::deque<Message> out_;
  bool writing_ = false;
  bool closing_ = false;
  bool paused_ = false;
  bool reading_ = false;
};

}  // namespace testsupport
