// The application server: a loopback HTTP/1.1 and WebSocket server for the
// built-in page, guarded by an access token made fresh at every run.
//
// Adding routes. Every route of the program is registered in one place,
// Server::handler() in routes.cpp, in table order. A feature declares one
// function that registers its routes and calls it from there:
//
//   // history.h
//   void registerHistoryRoutes(Server& s);
//
//   // history.cpp
//   void registerHistoryRoutes(Server& s) {
//     s.handle("GET /api/history", [&s](Reply& w, Request& r) { getHistory(s, w, r); });
//     s.handle("POST /api/history", [&s](Reply& w, Request& r) { postHistory(s, w, r); });
//   }
//
// A route is guarded by the token and runs on a thread of its own unless its
// RouteOptions say otherwise; only the page's files and the catalogue are
// served without the token and on the I/O threads. A handler reads the
// request (pathValue for "{id}", query, header, readJSON for the body) and
// answers through the Reply (writeJSON, writeErr, or status/header/write).
// Nothing is sent before the handler returns: the reply a handler builds
// while it holds the server mutex is exactly what goes out, and it is written
// to the socket once the handler has returned (and released the mutex).
//
// Feature state. State that the server owns for a feature (the command
// history, the session log) is a member of Server, added in the block marked
// "Feature state" below with the feature's header included above it; gui::New
// sets its file paths (server.cpp, after "Feature file paths").
//
// Threads. The I/O threads accept connections, read request headers, route,
// check the token and read bodies; they never take the server mutex, call
// libssh or start a process. Every handler not marked otherwise runs on a new
// thread of its own (one per request, no pool), so a handler may block: take
// the mutex, dial, run a process, pump a terminal. A WebSocket handler calls
// Request::hijack() on that thread and keeps the socket for the session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "atrest/atrest.h"
#include "errs/error.h"
#include "gui/history.h"
#include "gui/json.h"
#include "gui/router.h"
#include "gui/sessionlog.h"
#include "keyring/keyring.h"
#include "secret/secret.h"
#include "store/store.h"
#include "tunnel/manager.h"

namespace gui {

namespace http = boost::beast::http;

// Beast speaks boost::string_view; the rest of the program std::string_view.
inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

class Server;
namespace detail {
class Connection;
}

// A connection that a handler took over (WebSocket sessions). The socket is
// the handler's from then on; the server writes nothing more to it.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes already read past the request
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

 private:
  friend class detail::Connection;
  http::request<http::string_body> msg_;
  std::map<std::string, std::string> params_;
  std::optional<std::string> bodyError_;
  std::function<Hijacked()> hijacker_;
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

struct Route {
  Handler handler;
  RouteOptions options;
};

// The fixed failure returned by the server's passphrase callback.
extern const errs::Error errLocked;  // "locked"

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Fields. mu guards every field marked "mu"; vault, tunnels, token
  // and the listener are written before serving starts and read without it.
  // (Inside Server's own members, name the namespaces ::store and ::secret:
  // the members below hide them.)
  std::mutex mu;
  std::string vault;                         // the vault file's path as given to New
  std::shared_ptr<::store::Store> store;     // mu: the open vault; an empty placeholder while sealed
  std::shared_ptr<::secret::Store> secrets;  // mu: the secrets file
  std::shared_ptr<tunnel::Manager> tunnels;  // the running tunnels (locks of its own)
  std::string token;                         // 32 lower-case hexadecimal digits
  std::string passphrase;                    // mu: the cached master passphrase; empty: none
  bool unlocked = false;                     // mu: the secrets file opens with the cached passphrase
  bool vaultLocked = false;                  // mu: the vault is sealed and not opened yet
  atrest::KeyPtr vaultKey;                   // mu: the data key of an opened sealed vault
  std::unique_ptr<keyring::Backend> ring;    // mu: the keychain item of the master passphrase
  bool ringOnce = false;                     // mu: ring has been looked up

  // The secrets store's passphrase callback (the caller holds mu): the cached
  // passphrase, else for an existing file the keychain's (then cached), else
  // errLocked.
  errs::Result<std::string> askPassphrase(bool create);
  // The keychain item of the master passphrase, looked up once (mu held);
  // null when there is no keychain.
  keyring::Backend* keyringBackend();

  // ---- Feature state (each feature adds its member here).
  // The command history and the session log, each with a lock of its own
  // that is never taken before mu.
  gui::history history;
  gui::sessionLog sessions;

  // ---- Routes.
  // Registers "METHOD /path" with its handler; see the top of this file.
  void handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // The route table with every route of the program (routes.cpp); built once.
  const Router<Route>& handler();
  // Whether the request carries the run's token: the header
  // "X-Quillot-Token" when not empty, else the query parameter "t",
  // compared in constant time.
  bool guard(const Request& r) const;

  // Listens on 127.0.0.1 (a port the system picks), starts serving and
  // returns the page's URL "http://127.0.0.1:PORT/?t=TOKEN". When the
  // lifetime is cancelled the server stops accepting, closes idle
  // connections, waits at most 3 seconds for requests in progress and stops
  // every tunnel.
  errs::Result<std::string> Start(std::stop_token lifetime);

  // "127.0.0.1:PORT" once started.
  std::string addr() const;

 private:
  friend class detail::Connection;
  struct Net;
  std::unique_ptr<Net> net_;
  Router<Route> routes_;
  bool routesBuilt_ = false;
  bool checkToken(std::string_view header, std::string_view target) const;
  void acceptLoop();
  void shutdown();
};

// 16 bytes from the secure random source as 32 lower-case hexadecimal digits.
errs::Result<std::string> newToken();

// Builds the server for the vault and secrets files; see server.cpp.
errs::Result<std::unique_ptr<Server>> New(const std::string& vaultPath, const std::string& secretsPath);

// The page's files and the completion catalogue (files.cpp).
void servePageFiles(Reply& w, Request& r);
void serveCatalogue(Reply& w, Request& r);

// Header limits of the HTTP server.
inline constexpr std::size_t maxHeaderBytes = (1 << 20) + 4096;
inline constexpr int headerTimeoutSeconds = 5;

}  // namespace gui
