// Requests and replies as a handler sees them, and the route table a feature
// registers its handlers in. The HTTP server itself is server.h; features
// include this header, never server.h.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace gui {

namespace http = boost::beast::http;

// Beast speaks boost::string_view; the rest of the program std::string_view.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

namespace detail {
class Connection;
}

// Request bodies are limited to 1 MiB.
inline constexpr std::size_t maxBodyBytes = 1 << 20;

// A connection that a handler took over (WebSocket sessions). The socket is
// the handler's from then on; the server writes nothing more to it.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes already read past the request
  // Enlists the taken connection with the server: `drop` is called when the
  // server shuts down. The registration lasts as long as the returned handle.
  std::function<std::shared_ptr<void>(std::function<void()> drop)> enlist;
};

// One request, as its handler sees it.
class Request {
 public:
  Request() = default;
  // A request as the server hands it to a handler; tests build them too.
  explicit Request(http::request<http::string_body> msg, std::map<std::string, std::string> params = {},
                   std::optional<std::string> bodyError = std::nullopt)
      : msg_(std::move(msg)), params_(std::move(params)), bodyError_(std::move(bodyError)) {}

  http::verb method() const { return msg_.method(); }  // HEAD stays HEAD
  // The raw request target ("/api/hosts/a%20b?x=1").
  std::string_view target() const { return sv(msg_.target()); }
  // The value of a "{name}" segment of the route, percent-decoded.
  std::string pathValue(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string query(std::string_view name) const;
  // A header's value (names match without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
  // The body, read in full before the handler runs (at most maxBodyBytes).
  const std::string& body() const { return msg_.body(); }
  // Why the body could not be read ("http: request body too large"), if so.
  const std::optional<std::string>& bodyError() const { return bodyError_; }
  // The whole request, for websocket::stream::accept.
  const http::request<http::string_body>& message() const { return msg_; }

  // Takes the connection over: no reply is written for this request and the
  // socket belongs to the caller. Only for routes running on their own thread.
  Hijacked hijack();

  // Stop is requested once the client has gone away (closed or reset its
  // side of the connection) while the handler runs, so that work done for
  // it alone can end.
  std::stop_token clientGone() const { return gone_.get_token(); }

 private:
  friend class detail::Connection;
  http::request<http::string_body> msg_;
  std::map<std::string, std::string> params_;
  std::optional<std::string> bodyError_;
  std::function<Hijacked()> hijacker_;
  std::stop_source gone_;
};

// The reply under construction. Nothing is sent before the handler returns.
class Reply {
 public:
  Reply();
  // Sets a header, replacing a previous value.
  void header(std::string_view name, std::string_view value);
  // Sets the status; the first call wins (200 when never called).
  void status(unsigned code);
  // Appends to the body (and fixes the status at 200 if none was set).
  void write(std::string_view bytes);

  unsigned statusCode() const { return msg_.result_int(); }
  std::string_view headerValue(std::string_view name) const;
  const std::string& body() const { return msg_.body(); }
  http::response<http::string_body>& message() { return msg_; }

 private:
  http::response<http::string_body> msg_;
  bool statusSet_ = false;
};

// A plain-text error reply: "text/plain; charset=utf-8", "nosniff", the
// status, the text and a line feed.
void httpError(Reply& w, unsigned status, std::string_view text);

using Handler = std::function<void(Reply&, Request&)>;

struct RouteOptions {
  bool guarded = true;    // the token is required
  bool ownThread = true;  // runs on a thread of its own (else on an I/O thread: must not block)
};

// Where features register their handlers: "METHOD /path" patterns with
// "{name}" segments (see router.h).
class Routes {
 public:
  virtual ~Routes() = default;
  virtual void add(std::string_view pattern, Handler handler, RouteOptions options) = 0;
  void handle(std::string_view pattern, Handler handler, RouteOptions options = {}) {
    add(pattern, std::move(handler), options);
  }
};

}  // namespace gui
