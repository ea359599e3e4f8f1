// WebSocket sessions: a request upgraded to a WebSocket, owned by the handler
// that accepted it.
//
// All socket I/O runs on the connection's strand of the server's I/O thread,
// or on the event loop the session was accepted on (loop.h);
// the session's operations may be called from any thread. From acceptance on
// the session reads the page's messages into a small queue (so a page that
// goes away is noticed even while nobody reads), and it sends messages from a
// queue bounded in bytes: send waits while the queue is full, offer takes
// only what fits and calls back when there is room again. Instead of being
// read from the queue, messages can be handed to a receiver on the strand as
// they arrive (receive). drop ends the session at once, without a close
// handshake, and wakes every waiter; the server drops every live session when
// it shuts down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "errs/error.h"
#include "gui/transport/http.h"
#include "gui/transport/loop.h"

namespace gui {

// A read that waited past its deadline; the session goes on.
extern const errs::Error errReadDeadline;  // "read: deadline exceeded"
// The session has ended: the page closed it, the connection broke, a message
// was too large, or it was dropped.
extern const errs::Error errSessionEnded;  // "websocket: session ended"

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct WsOptions {
  std::size_t readLimit = 1 << 20;     // largest message read; a larger one closes with 1009
  std::size_t inboundBytes = 4 << 20;  // reading pauses while this much waits unread
  std::size_t sendBytes = 1 << 20;     // send waits (and offer takes nothing) while this much is queued
};

// The byte stream under a session: the connection taken over from the HTTP
// server, which first yields the bytes the server had already read past the
// upgrade request (a page may send its first frames right behind it).
class WsTransport : public boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;
};

// How the WebSocket layer ends a WsTransport once the close frame has gone
// out (found by argument-dependent lookup). The sending side is shut down and
// what the page still sends is read and dropped until it closes its side or
// wsLingerTime has passed; only then is the connection closed. Closing with
// unread bytes would reset the connection, and a page that is still sending
// (the rest of a message that was too large, say) would then lose the close
// frame and see the connection break instead.
inline constexpr std::chrono::seconds wsLingerTime{3};
void teardown(boost::beast::role_type role, WsTransport& stream, boost::beast::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, WsTransport& stream, Handler&& handler);

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // Upgrades the request on the handler's thread: any origin that reads as
  // a URL (or none), no subprotocol, no compression. When the upgrade fails
  // the request has been answered with an HTTP error and the connection is
  // gone: 403 for an "Origin" header that is not a URL, and what the
  // WebSocket layer answers for a request that is no valid upgrade.
  // With a loop, the session does its I/O on that loop instead of the
  // server's (see loop.h); the loop must outlive the session.
  static errs::Result<std::shared_ptr<WsSession>> accept(Request& r, WsOptions options = {}, EventLoop* loop = nullptr);

  WsSession(Hijacked conn, WsOptions options);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // The next message of the page. Fails with errSessionEnded once the
  // session has ended (after the messages read before it), or with
  // errReadDeadline when the deadline passes first.
  errs::Result<WsMessage> read(std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);

  // From now on the page's messages go to the receiver, on the strand, as
  // they arrive (those already read first, in order) instead of to read().
  // The receiver must not block. It returns false when it can take no more
  // for now: the messages after it wait in the session's queue (and reading
  // pauses once inboundBytes wait there) until resume() is called. Once.
  void receive(std::function<bool(WsMessage&)> receiver);
  // The receiver takes messages again. Any thread, any time.
  void resume();

  // Calls fn once the session has ended (see ended()): at once when it has
  // already, else from the thread that ends it. fn must not block.
  void onEnd(std::function<void()> fn);

  // Sends one message whole, after the ones queued before it; waits while the
  // send queue is full. Fails with errSessionEnded once the session has ended.
  errs::Result<> send(std::string_view data, bool binary);

  // Queues as much of data as fits as binary output and returns how much it
  // took (0 when the queue is full; all of it once the session has ended,
  // as output then goes nowhere). When it took less than all of it, onRoom is
  // called once, from an I/O thread, as soon as the queue has room again or
  // the session ends.
  // Output offered faster than it is written is joined: it goes at the end of
  // the message queued last while that one waits, if that was offered output
  // too (never a message sent, nor one offered alone), up to 256 KiB.
  std::size_t offer(std::string_view data, std::function<void()> onRoom, bool alone = false);

  // Waits until everything queued has been written (true), the session has
  // ended, or the time is up (false).
  bool flush(std::chrono::steady_clock::duration limit);

  // True once the page has closed the session or the connection broke (what
  // it sent before may still wait to be read), or the session was dropped.
  bool ended() const;

  // Closes the connection without a close handshake; idempotent.
  void drop();

 private:
  void start();
  void readNext();
  void deliver();
  void writeNext();
  void finish(std::unique_lock<std::mutex>& lock);
  // Marks the reading ended (mu_ held, released on return) and tells those
  // waiting for the end.
  void readDone(std::unique_lock<std::mutex>& lock);

  boost::beast::websocket::stream<WsTransport> ws_;
  boost::beast::flat_buffer readBuf_;
  const WsOptions options_;
  std::shared_ptr<void> enlisted_;  // the server's registration

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsMessage> inbound_;
  std::size_t inboundBytes_ = 0;
  bool readPaused_ = false;
  bool readEnded_ = false;  // no more messages will arrive
  bool dropped_ = false;
  // Set once by receive; called on the strand only, without mu_ held.
  std::shared_ptr<std::function<bool(WsMessage&)>> receiver_;
  bool receiverFull_ = false;  // (strand) it refused the last message
  std::vector<std::function<void()>> onEnd_;

  struct Outgoing {
    bool binary;
    std::string data;
    bool joinable = false;  // offered output, which later output may join
  };
  std::deque<Outgoing> outbound_;
  std::size_t outboundBytes_ = 0;
  bool writing_ = false;
  std::vector<std::function<void()>> onRoom_;
};

}  // namespace gui
