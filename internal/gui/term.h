// What the four kinds of terminal socket share (SSH, local shell, mosh,
// serial): the query parameters, the JSON control messages from the page,
// the coloured notices written into the terminal, and the session core that
// runs every terminal session.
//
// Binary messages carry terminal bytes both ways; text messages carry JSON
// (progress events to the page, resizes and host-key answers from it).
//
// The session core. A TermSession owns the socket from its acceptance (and
// its registration with the application, so that a shutdown ends it), the
// "open" and "close" records of the session log, the page's resizes and
// host-key answers, and the ways a live session ends: the page closed the
// tab (or the connection broke, or a shutdown dropped it), the device ended
// it, or input could not be written to the device. Whichever comes first
// ends the session and wakes every side that waits, at once.
//
// While live, the page's messages go from the socket's I/O strand straight to
// the device (TermDevice::input), which must not block there: a device that
// takes no more holds the page's next messages back in the socket's bounded
// queue (and, once that is full, in the network) until it has room again.
// The device's output goes straight into the socket's bounded send queue
// through the TermLink, so a page that reads slowly holds the device back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.h"
#include "gui/app/app.h"
#include "gui/app/json.h"
#include "gui/transport/http.h"
#include "gui/transport/ws.h"

namespace gui {

// A decimal integer query parameter (optional sign, no blanks); 0 when it is
// missing or does not parse.
int64_t queryInt(const Request& r, std::string_view name);

// {"rows": n, "cols": n}: the terminal's new size in character cells.
struct resizeControl {
  int64_t rows = 0;
  int64_t cols = 0;
  template <class F>
  void jsonFields(F& f) {
    f("rows", rows);
    f("cols", cols);
  }
  // Both sizes within 1..65535.
  bool valid() const { return rows >= 1 && rows <= 65535 && cols >= 1 && cols <= 65535; }
};

// {"trust": true|false}: the answer to a host-key question.
struct trustControl {
  std::optional<bool> trust;
  template <class F>
  void jsonFields(F& f) {
    f("trust", trust);
  }
};

// Decodes a text message into a control shape: members matched by name,
// others ignored, missing ones left at zero. False when it does not decode.
template <class T>
bool readControl(std::string_view text, T& out) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  return fromJSON(value, out).has_value();
}

// Notices, each sent as one binary message. ESC [ ... m colours: red for
// failures, grey for status, blue for what is being opened.
namespace notice {
inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view grey = "\x1b[38;5;243m";
inline constexpr std::string_view blue = "\x1b[38;5;75m";
inline constexpr std::string_view reset = "\x1b[0m";

// colour + text + reset.
std::string paint(std::string_view colour, std::string_view text);
// CR LF, red, the message, reset, CR LF: a connection, lookup or start failed.
std::string failure(std::string_view message);
// CR LF, grey, the text, reset, CR LF: something ended.
std::string ended(std::string_view text);
// grey, the text, reset, CR LF: a status line.
std::string status(std::string_view text);
// blue, the text, reset, CR LF: what is being opened.
std::string opening(std::string_view text);
}  // namespace notice

// What the session log records of a session when it opens.
struct SessionRecord {
  std::string host;
  std::string address;
  std::string proto;
  std::string tab;
  std::string hostRef;
};

// How a live session ended; the first way wins.
enum class TermEnd {
  none,         // it has not
  pageClosed,   // the socket ended: the page closed it, it broke, a message was too large, or a shutdown
  deviceEnded,  // the device ended the session (an SSH shell ended or lost its connection)
  writeFailed,  // the page's input could not be written to the device
};

// How long the last words of a session (output queued before its end, the
// end notices) may take to reach the page before the socket is dropped anyway.
inline constexpr std::chrono::seconds lastWordsTime{5};

class TermLink;

// A terminal's device as the session core drives it.
class TermDevice {
 public:
  virtual ~TermDevice() = default;
  // The session goes live: the device starts sending its output to link.
  virtual void start(const std::shared_ptr<TermLink>& link) = 0;
  // One binary message from the page, on the socket's I/O strand; must not
  // block. False when the device takes nothing more for now: the page's
  // messages then wait until the device calls TermLink::room.
  virtual bool input(std::string& bytes) = 0;
  // A resize with both sizes within 1..65535, on the strand; must not block.
  virtual void resize(int rows, int cols) = 0;
  // The device's blocking work, on the handler's thread, from the start
  // until the session ends; none by default.
  virtual void serve() {}
  // The session has ended: whatever of the device waits is woken and fails
  // from now on. From any thread, once; must not block, nor call back into
  // the link.
  virtual void interrupt() = 0;
  // On the handler's thread after the end, once nothing calls the device any
  // more: stops what of it still runs, so that it can be released.
  virtual void stop() = 0;
};

// The side of a session that its device and the callbacks it hands out talk
// to; they may hold it beyond the session's end, when it takes nothing more.
class TermLink : public std::enable_shared_from_this<TermLink> {
 public:
  explicit TermLink(std::shared_ptr<WsSession> ws) : ws_(std::move(ws)) {}

  // Output, as much as the socket's send queue takes now (see
  // WsSession::offer).
  std::size_t offer(std::string_view bytes, std::function<void()> onRoom) { return ws_->offer(bytes, std::move(onRoom)); }
  // Output, waiting for room in the send queue; after the end it waits for
  // lastWordsTime at most. False once the socket is gone or the time is up.
  // A notice goes alone, as one binary message.
  bool output(std::string_view bytes, bool notice = false);
  // The device takes input again.
  void room() { ws_->resume(); }
  // Ends the session (unless it has ended already) and wakes every side.
  void end(TermEnd why);
  TermEnd ended() const;

 private:
  friend class TermSession;
  void attach(TermDevice& dev);
  void detach();
  // A message of the page for the device (on the strand).
  bool deliver(WsMessage& m);
  // Waits for the end.
  TermEnd wait();

  const std::shared_ptr<WsSession> ws_;
  // Held while the strand hands a message to the device; taken before mu_.
  std::mutex inputMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  TermEnd end_ = TermEnd::none;
  std::chrono::steady_clock::time_point endedAt_;
  TermDevice* dev_ = nullptr;  // while attached; written under both locks
  std::uint64_t rooms_ = 0;    // room in the send queue, as counted by output
};

// One terminal socket, from its acceptance to the end of its handler.
class TermSession {
 public:
  // Accepts the upgrade of the request (1 MiB message limit) and registers
  // the session with the application, which drops the socket when it shuts
  // down. None when the upgrade failed (the request has been answered) or the
  // application is shutting down.
  // With a loop, the socket's I/O runs on it (see EventLoop).
  static std::unique_ptr<TermSession> accept(App& app, Request& r, EventLoop* loop = nullptr);
  // A session over a socket accepted elsewhere, not registered.
  explicit TermSession(std::shared_ptr<WsSession> ws);
  // Writes the "close" record if the session was opened and run did not,
  // then gives what was sent last up to lastWordsTime to reach the page
  // (unless the page has stopped reading; a shutdown ends the wait at once)
  // and drops the socket without a close handshake.
  ~TermSession();
  TermSession(const TermSession&) = delete;
  TermSession& operator=(const TermSession&) = delete;

  // Terminal bytes (a notice) as one binary message; a failure to send is
  // ignored.
  void write(std::string_view bytes);
  // One JSON text message; a failure to send is ignored.
  void sendText(std::string_view text);
  // The page has gone: it closed the socket, or the socket broke.
  bool gone() const;
  // The page's answer to a host-key question: reads the page's messages until
  // {"trust": true|false} comes (binary messages and other text are dropped).
  // None when limit passes first, errSessionEnded when the socket ends.
  errs::Result<std::optional<bool>> trustAnswer(std::chrono::steady_clock::duration limit);

  // Where the device's output goes; valid from the acceptance on.
  const std::shared_ptr<TermLink>& link() const { return link_; }

  // Writes the "open" record; from here the "close" record ("closed") is
  // written on every way out.
  void open(App& app, const SessionRecord& rec);
  // The live session: sends the start notices, starts the device, hands it
  // the page's messages (binary ones as input, resizes as resizes, other
  // text dropped) and waits for the end. Then: when the device ended it and
  // the page has taken everything sent before, endNotice; the device stopped;
  // the "close" record. Returns how it ended. The caller releases the device
  // afterwards, and the socket goes with this session.
  TermEnd run(TermDevice& dev, const std::vector<std::string>& startNotices = {}, std::string_view endNotice = {});

 private:
  void closeRecord();

  std::shared_ptr<WsSession> ws_;
  std::shared_ptr<TermLink> link_;
  std::unique_ptr<App::Terminal> registration_;
  App* app_ = nullptr;      // set by open
  std::int64_t record_ = 0;  // the open record's ID
};

}  // namespace gui
