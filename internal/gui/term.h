// What the four kinds of terminal socket share (SSH, local shell, mosh,
// serial): accepting the socket, the query parameters, the JSON control
// messages from the page, and the coloured notices written into the terminal.
//
// Binary messages carry terminal bytes both ways; text messages carry JSON
// (progress events to the page, resizes and host-key answers from it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// One terminal socket, from acceptance to the end of its handler: accepted
// with a 1 MiB message limit, registered with the application so that a
// shutdown drops it, and dropped, without a close handshake, when this goes
// (once what was sent before has been written).
class TermSocket {
 public:
  // Accepts the upgrade of the request; none when the upgrade failed (the
  // WebSocket side has answered) or the application is shutting down.
  static std::unique_ptr<TermSocket> accept(App& app, Request& r);
  ~TermSocket();
  TermSocket(const TermSocket&) = delete;
  TermSocket& operator=(const TermSocket&) = delete;

  WsSession& ws() { return *ws_; }
  const std::shared_ptr<WsSession>& shared() const { return ws_; }

  // Sends terminal bytes (a notice or output) as one binary message; a
  // failure to send is ignored.
  void write(std::string_view bytes) { (void)ws_->send(bytes, true); }
  // Sends one JSON text message; a failure to send is ignored.
  void sendText(std::string_view text) { (void)ws_->send(text, false); }

 private:
  TermSocket(std::shared_ptr<WsSession> ws) : ws_(std::move(ws)) {}
  std::shared_ptr<WsSession> ws_;
  std::unique_ptr<App::Terminal> registration_;
};

}  // namespace gui
