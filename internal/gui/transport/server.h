// The HTTP side of the application server: a loopback HTTP/1.1 server for the
// built-in page and its API, guarded by an access token made fresh at every
// run. It knows requests, replies, routes and sockets, nothing of the vault;
// the application (app.h) and its features register their routes here.
//
// Threads. One I/O thread accepts connections, reads request headers,
// routes, checks the token, reads bodies and writes replies; it never takes the
// application's mutex, calls libssh or starts a process. Every handler not
// marked otherwise runs on a new thread of its own (one per request, no
// pool), so a handler may block: take the mutex, dial, run a process, pump a
// terminal. Nothing is sent before the handler returns: the reply a handler
// builds while it holds a lock is exactly what goes out, and it is written
// once the handler has returned. A WebSocket handler takes the connection
// over (Request::hijack, through ws.h) and keeps its thread for the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "gui/transport/http.h"
#include "gui/transport/router.h"

namespace gui {

struct Route {
  Handler handler;
  RouteOptions options;
};

// What open connections may hold. Loopback is open to every user of the
// machine, so a connection that has not shown the token yet may belong to a
// stranger: strangers share a bounded amount of header memory, and when the
// connections reach their cap a new one closes the stranger's connection that
// has been waiting longest, so that the page is still answered.
struct ConnectionLimits {
  // A connection between requests is closed after this long.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // Open connections (taken-over ones not counted) before the longest waiting
  // stranger's is closed; 0: made from the process's descriptor limit.
  std::size_t connections = 0;
  // Header bytes that connections which have not shown the token may hold
  // together, beyond a small allowance each; a request past it is answered 503.
  std::size_t strangerHeaderBytes = std::size_t{32} << 20;
};

// The connection cap for a descriptor limit: half of what is left after a
// reserve for the rest of the program (SSH connections, tunnels, terminals).
std::size_t connectionCap(std::size_t descriptorLimit);

class Server final : public Routes {
 public:
  explicit Server(std::string token);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers "METHOD /path" with its handler. Routes are added before start.
  void add(std::string_view pattern, Handler handler, RouteOptions options) override;
  // The route table.
  const Router<Route>& handler() const { return routes_; }
  // The run's token: 32 lower-case hexadecimal digits.
  const std::string& token() const { return token_; }

  // Runs once the lifetime has ended and the HTTP side has shut down: the
  // application ends what it still runs (terminals, tunnels).
  void onShutdown(std::function<void()> fn);

  // Listens on 127.0.0.1 (a port the system picks), starts serving and
  // returns the page's URL "http://127.0.0.1:PORT/?t=TOKEN". When the
  // lifetime is cancelled the server stops accepting, closes idle
  // connections, waits at most 3 seconds for requests in progress, drops
  // every taken-over connection and runs the shutdown hook.
  errs::Result<std::string> start(std::stop_token lifetime);

  // "127.0.0.1:PORT" once started.
  std::string addr() const;

  // The connection limits; set before start.
  void limits(const ConnectionLimits& l);

 private:
  friend class detail::Connection;
  struct Net;
  std::unique_ptr<Net> net_;
  Router<Route> routes_;
  std::string token_;
  // Whether a request carries the run's token: the header "X-Quillot-Token"
  // when not empty, else the query parameter "t" of the target (pass an empty
  // target to accept the header alone), compared in constant time.
  bool checkToken(std::string_view header, std::string_view target) const;
  void acceptLoop();
  void shutdown();
};

// 16 bytes from the secure random source as 32 lower-case hexadecimal digits.
errs::Result<std::string> newToken();

// The page's files and the completion catalogue (files.cpp).
void servePageFiles(Reply& w, Request& r);
void serveCatalogue(Reply& w, Request& r);

// Header limits of the HTTP server.
inline constexpr std::size_t maxHeaderBytes = (1 << 20) + 4096;
inline constexpr int headerTimeoutSeconds = 5;
// What each connection may buffer of a header before it counts against the
// strangers' shared amount.
inline constexpr std::size_t headerAllowance = 16384;

}  // namespace gui
