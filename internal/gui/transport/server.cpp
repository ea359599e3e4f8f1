#include "gui/transport/server.h"

#include <sys/resource.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "gui/transport/jsonio.h"
#include "sysx/proc.h"

namespace gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// ---- The network side

namespace {

// The I/O threads. One: every piece of I/O work is short and never blocks,
// and with two the context hands each readiness it sees over to the other
// thread (a wake-up per message, on the path of every keystroke's echo).
constexpr int ioThreads = 1;

// The time in the HTTP date form (RFC 9110, IMF-fixdate): always English
// names, whatever the process's locale says.
std::string httpDate(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whether a Content-Type names JSON ("application/json", any parameters).
bool isJSONType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(bsv(type), "application/json");
}

// Once the strangers' header memory has been this high and is all given back,
// the allocator is asked to return its free pages to the system.
constexpr std::size_t trimAfterBytes = std::size_t{4} << 20;

}  // namespace

namespace detail {
class Connection;
// The connection to close for a new one while at the cap (see Server::Net).
std::shared_ptr<Connection> pickVictim(const std::map<Connection*, std::weak_ptr<Connection>>& conns);
}  // namespace detail

struct Server::Net {
  // The registry of live connections comes first: connections still queued
  // in the I/O context unregister themselves when it is destroyed.
  std::mutex connMu;
  std::condition_variable connCv;
  std::map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;

  ConnectionLimits limits;
  std::size_t cap = 0;  // open connections before a stranger's is closed
  // Orders connections by how long they have been waiting.
  std::atomic<std::uint64_t> clock{0};
  // Header bytes held by connections that have not shown the token, beyond
  // each one's allowance, and the most there was since it was last zero.
  std::atomic<std::size_t> strangerBytes{0};
  std::atomic<std::size_t> strangerPeak{0};

  // Takes n bytes from the strangers' amount; false when it is spent.
  bool charge(std::size_t n) {
    std::size_t now = strangerBytes.load();
    do {
      if (now + n > limits.strangerHeaderBytes) return false;
    } while (!strangerBytes.compare_exchange_weak(now, now + n));
    std::size_t peak = strangerPeak.load();
    while (now + n > peak && !strangerPeak.compare_exchange_weak(peak, now + n)) {
    }
    return true;
  }
  // Gives n bytes back. After a flood the freed buffers are returned to the
  // system rather than kept by the allocator for good.
  void refund(std::size_t n) {
    if (n == 0) return;
    if (strangerBytes.fetch_sub(n) == n && strangerPeak.exchange(0) >= trimAfterBytes) sysx::ReturnFreeMemory();
  }

  // One I/O thread (see server.h): the context is told so, so that it does
  // not wake a second thread for work its one thread is about to run.
  asio::io_context ioc{ioThreads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string addr;
  std::atomic<bool> shuttingDown{false};

  // The shutdown task waits for the lifetime to end.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;
  bool destroying = false;
  std::thread shutdownThread;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::function<void()> shutdownHook;

  // Connections taken over by their handlers (WebSocket sessions), each with
  // the function that drops it at shutdown.
  std::mutex takenMu;
  std::map<std::uint64_t, std::function<void()>> taken;
  std::uint64_t nextTaken = 0;
  bool takenClosed = false;

  // Handlers running on threads of their own; the server waits for them
  // before it goes.
  std::mutex handlersMu;
  std::condition_variable handlersCv;
  int handlers = 0;
  void handlerStarted() {
    std::lock_guard lock(handlersMu);
    ++handlers;
  }
  void handlerEnded() {
    std::lock_guard lock(handlersMu);
    --handlers;
    handlersCv.notify_all();
  }

  // Drops every taken-over connection and refuses new ones.
  void dropTaken() {
    std::map<std::uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(takenMu);
      takenClosed = true;
      all.swap(taken);
    }
    for (auto& [_, drop] : all) drop();
  }

  // Enlists a taken-over connection; the registration ends with the handle.
  std::shared_ptr<void> enlist(std::function<void()> drop) {
    std::unique_lock lock(takenMu);
    if (takenClosed) {
      lock.unlock();
      drop();
      return nullptr;
    }
    auto id = nextTaken++;
    taken.emplace(id, std::move(drop));
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
      std::lock_guard lock(takenMu);
      taken.erase(id);
    });
  }
};

namespace detail {

// One HTTP connection: reads a request, routes it, checks the token, reads
// its body and runs its handler, then writes the reply and starts over.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  ~Connection() {
    auto& net = *server_.net_;
    net.refund(charged_);
    std::lock_guard lock(net.connMu);
    net.conns.erase(this);
    net.connCv.notify_all();
  }

  void start() {
    auto& net = *server_.net_;
    {
      std::lock_guard lock(net.connMu);
      net.conns.emplace(this, weak_from_this());
    }
    since_ = ++net.clock;
    readRequest();
  }

  // Whether the connection may be closed to make room for a new one: a
  // stranger's (no request on it carried the token) that runs no handler.
  // Read under the registry's lock.
  bool evictable() const { return !trusted_ && !inHandler_ && !evicted_ && !hijacked_; }
  bool waiting() const { return idle_; }
  std::uint64_t since() const { return since_; }
  void markEvicted() { evicted_ = true; }

  // Closes the connection to make room (see evictable).
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->hijacked_ || self->inHandler_) {
        self->evicted_ = false;
        return;
      }
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }

  // On shutdown: an idle connection is closed, a busy one after its reply.
  void closeIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->hijacked_) return;
      if (self->idle_) {
        beast::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.close();
      } else {
        self->closing_ = true;
      }
    });
  }

 private:
  void readRequest() {
    auto& net = *server_.net_;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    lines_ = {};
    // The body limit is applied once the request is routed and guarded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    route_ = nullptr;
    params_.clear();
    bodyError_.reset();
    bodyUnread_ = false;
    req_.reset();
    reply_.reset();
    serializer_.reset();
    // What a large header needed is not kept between requests.
    if (buffer_.capacity() > headerAllowance) buffer_.shrink_to_fit();
    settleCharge();
    since_ = ++net.clock;
    idle_ = true;
    if (closing_ || net.shuttingDown) return close();
    if (first_ || buffer_.size() > 0) {
      // The first request's headers are timed from the connection's start.
      first_ = false;
      stream_.expires_after(std::chrono::seconds(headerTimeoutSeconds));
      return readHeader();
    }
    // Between requests a connection may stay idle for a while; the header's
    // time limit starts with the next request's first byte.
    stream_.expires_after(net.limits.idle);
    stream_.async_read_some(buffer_.prepare(headerAllowance), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->idle_ = false;
      self->stream_.expires_after(std::chrono::seconds(headerTimeoutSeconds));
      self->readHeader();
    });
  }

  // Reads until the request's header is parsed. Beast's own header reader
  // would throw on a field line that its field store cannot hold (names and
  // values have 16-bit sizes), dropping the connection without a reply; here
  // each line is looked at before the parser sees it, and such a line is
  // answered 431 like a header over the limit.
  void readHeader() {
    if (buffer_.size() > 0) {
      if (overlongField()) return onHeader(http::error::header_limit);
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      lines_.scanned -= std::min(used, lines_.scanned);
      if (ec != http::error::need_more) return onHeader(ec);
    }
    // Free room first; when there is none the buffer doubles (at least one
    // allowance), which a stranger pays for from the shared amount.
    const std::size_t len = buffer_.size(), room = buffer_.capacity() - len;
    const std::size_t want = room > 0 ? room : std::max(len, headerAllowance);
    if (!makeRoom(want)) return replyNow(503, "503 Service Unavailable");
    stream_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec == asio::error::eof) {
        // The end of the stream: a request cut short, or none at all.
        ec = {};
        if (self->parser_->got_some()) {
          self->parser_->put_eof(ec);
        } else {
          ec = http::error::end_of_stream;
        }
      }
      if (ec) return self->onHeader(ec);
      self->readHeader();
    });
  }

  // Charges a stranger for growing the buffer to take n more bytes; false
  // when the strangers' amount is spent.
  bool makeRoom(std::size_t n) {
    const std::size_t len = buffer_.size();
    if (trusted_ || n <= buffer_.capacity() - len) return true;
    const std::size_t grown = std::max(2 * len, len + n);
    const std::size_t owed = grown > headerAllowance ? grown - headerAllowance : 0;
    if (owed <= charged_) return true;
    if (!server_.net_->charge(owed - charged_)) return false;
    charged_ = owed;
    return true;
  }

  // Brings the charge in line with the buffer as it is now: nothing once the
  // connection has shown the token.
  void settleCharge() {
    const std::size_t size = buffer_.capacity();
    const std::size_t owed = trusted_ || size <= headerAllowance ? 0 : size - headerAllowance;
    if (owed >= charged_) return;
    server_.net_->refund(charged_ - owed);
    charged_ = owed;
  }

  // Whether the buffered header holds a field line longer than Beast can
  // store. Scans each byte once; the request line is not a field.
  bool overlongField() {
    constexpr std::size_t maxFieldLine = 65533 + 1;  // the longest storable field, and its CR
    const auto data = buffer_.data();
    const char* p = static_cast<const char*>(data.data());
    auto& l = lines_;
    for (; !l.headerEnd && l.scanned < data.size(); ++l.scanned) {
      if (p[l.scanned] != '\n') {
        if (++l.length > maxFieldLine && !l.startLine) return true;
        continue;
      }
      const bool blank = l.length == 0 || (l.length == 1 && p[l.scanned - 1] == '\r');
      if (blank && !l.startLine) l.headerEnd = true;
      if (!blank) l.startLine = false;
      l.length = 0;
    }
    return false;
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    stream_.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) return replyNow(431, "431 Request Header Fields Too Large");
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return close();
      return replyNow(400, "400 Bad Request");
    }
    auto& msg = parser_->get();
    std::string_view target = sv(msg.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty() || path.front() != '/' || !unescapePath(path)) return replyNow(400, "400 Bad Request");

    // A request that changes something carries the token in its header: a
    // page on another site can make a browser send the query parameter (a
    // form, an image, a "simple" request), never that header.
    const bool changes = msg.method() != http::verb::get && msg.method() != http::verb::head;
    std::string_view header;
    if (auto it = msg.find("X-Quillot-Token"); it != msg.end()) header = sv(it->value());
    const bool token = server_.checkToken(header, changes ? std::string_view() : target);
    if (token) {
      trusted_ = true;
      settleCharge();
    }

    auto match = server_.handler().match(msg.method(), path);
    if (match.route == nullptr) {
      reply_ = std::make_shared<Reply>();
      reply_->header("Allow", match.allow);
      httpError(*reply_, 405, "Method Not Allowed");
      return finishUnread();
    }
    route_ = match.route;
    params_ = std::move(match.params);

    if (route_->options.guarded && !token) {
      reply_ = std::make_shared<Reply>();
      httpError(*reply_, 403, "forbidden");
      return finishUnread();
    }

    // The body is read only now, after routing and the guard.
    if (parser_->is_done()) return dispatch();
    // The open routes take no body: it is left unread, and the connection
    // closes after the reply.
    if (!route_->options.guarded) {
      bodyUnread_ = true;
      return dispatch();
    }
    // A body that changes something is JSON, which a cross-site form cannot
    // send.
    if (changes && !isJSONType(sv(msg[http::field::content_type]))) {
      reply_ = std::make_shared<Reply>();
      writeErr(*reply_, 415, "Request bodies must be JSON (Content-Type: application/json).");
      return finishUnread();
    }
    parser_->body_limit(maxBodyBytes);
    if (auto len = parser_->content_length(); len && *len > maxBodyBytes) {
      bodyError_ = "http: request body too large";
      bodyUnread_ = true;
      return dispatch();
    }
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      continue_ = http::response<http::empty_body>(http::status::continue_, msg.version());
      return http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) {
        self->bodyError_ = "http: request body too large";
        self->bodyUnread_ = true;
      } else if (ec) {
        // A body that does not parse (a broken chunk, say) is answered; a
        // connection that ended or broke is closed.
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream)
          return self->replyNow(400, "400 Bad Request");
        return self->close();
      }
      self->dispatch();
    });
  }

  void dispatch() {
    req_ = std::make_shared<Request>(parser_->release(), std::move(params_), bodyError_);
    reply_ = std::make_shared<Reply>();
    if (!route_->options.ownThread) {
      runHandler();
      return send();
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    req_->hijacker_ = [weak]() -> Hijacked {
      auto self = weak.lock();
      if (!self) throw std::logic_error("hijack: connection gone");
      return self->hijack();
    };
    Server::Net* net = server_.net_.get();
    inHandler_ = true;
    // While the handler runs, the socket is watched for the client going
    // away. Not for a request whose body was left unread (what follows is
    // that body), nor for an upgrade, whose handler takes the socket over.
    if (!bodyUnread_ && !boost::beast::websocket::is_upgrade(req_->message())) watch();
    net->handlerStarted();
    try {
      std::thread([self = shared_from_this(), net]() mutable {
        self->runHandler();
        asio::post(self->stream_.get_executor(), [self] { self->send(); });
        // The connection is the I/O context's from here; the server waits for
        // this thread before it goes, so nothing of it may outlive the count.
        self.reset();
        net->handlerEnded();
      }).detach();
    } catch (const std::system_error&) {
      net->handlerEnded();
      reply_ = std::make_shared<Reply>();
      httpError(*reply_, 503, "503 Service Unavailable");
      send();
    }
  }

  // Reads what the client sends while its handler runs: the start of a
  // pipelined request is kept (up to an allowance) for later; the end of the
  // stream or a broken connection tells the handler that its client is gone.
  void watch() {
    if (buffer_.size() >= headerAllowance) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(headerAllowance - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              self->watching_ = false;
                              if (ec && ec != asio::error::operation_aborted) self->req_->gone_.request_stop();
                              if (auto then = std::exchange(self->afterWatch_, nullptr)) return then();
                              if (!ec) self->watch();
                            });
  }

  // Ends the watch, then runs `then` on the connection's strand.
  void endWatch(std::function<void()> then) {
    if (!watching_) return then();
    afterWatch_ = std::move(then);
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void runHandler() {
    try {
      route_->handler(*reply_, *req_);
    } catch (const std::exception&) {
      if (hijacked_) return;
      reply_ = std::make_shared<Reply>();
      httpError(*reply_, 500, "500 Internal Server Error");
    }
  }

  // Runs on the handler's thread while the connection waits for it.
  Hijacked hijack() {
    // Any watch on the socket ends first: from here the socket is the
    // handler's alone.
    std::promise<void> quiet;
    asio::post(stream_.get_executor(), [this, &quiet] { endWatch([&quiet] { quiet.set_value(); }); });
    quiet.get_future().wait();
    hijacked_ = true;
    {
      auto& net = *server_.net_;
      std::lock_guard lock(net.connMu);
      net.conns.erase(this);
      net.connCv.notify_all();
    }
    stream_.expires_never();
    Server::Net* net = server_.net_.get();
    Hijacked h{stream_.release_socket(), std::move(buffer_),
               [net](std::function<void()> drop) { return net->enlist(std::move(drop)); }};
    return h;
  }

  // A reply made before the request was read in full (no handler ran).
  void replyNow(unsigned status, std::string_view text) {
    reply_ = std::make_shared<Reply>();
    httpError(*reply_, status, text);
    bodyUnread_ = true;
    send();
  }

  void finishUnread() {
    bodyUnread_ = parser_ && !parser_->is_done();
    send();
  }

  void send() {
    if (hijacked_) return;
    if (watching_) return endWatch([this] { send(); });
    inHandler_ = false;
    auto& res = reply_->message();
    unsigned version = 11;
    bool keepAlive = false;
    bool head = false;
    if (req_) {
      version = req_->message().version();
      keepAlive = req_->message().keep_alive();
      head = req_->message().method() == http::verb::head;
    } else if (parser_ && parser_->is_header_done()) {
      version = parser_->get().version();
      keepAlive = parser_->get().keep_alive();
      head = parser_->get().method() == http::verb::head;
    }
    keepAlive = keepAlive && !bodyUnread_ && !closing_ && !server_.net_->shuttingDown;
    res.version(version);
    res.set(http::field::date, httpDate(std::time(nullptr)));
    unsigned code = res.result_int();
    res.keep_alive(keepAlive);
    if (code == 204 || code == 304 || (code >= 100 && code < 200)) {
      // These replies have no body and announce none.
      res.body().clear();
      res.erase(http::field::content_length);
      res.erase(http::field::transfer_encoding);
    } else {
      res.prepare_payload();
    }
    auto done = [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keepAlive) return self->closeGracefully();
      self->readRequest();
    };
    if (head) {
      // HEAD: the headers of the GET reply, without its body.
      serializer_.emplace(res);
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, res, std::move(done));
    }
  }

  // After the last reply: stop sending, and when the client may still be
  // sending a body we did not read, read and drop it for a while so that
  // closing does not reset the connection before the client read the reply.
  void closeGracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!bodyUnread_ || ec) return close();
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(headerTimeoutSeconds));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 4 * maxBodyBytes) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Where overlongField() got to in the buffered header.
  struct {
    std::size_t scanned = 0;  // bytes of buffer_ looked at
    std::size_t length = 0;   // of the line being scanned
    bool startLine = true;    // that line is the request line (or a blank line before it)
    bool headerEnd = false;   // the blank line after the fields was seen
  } lines_;
  bool first_ = true;
  std::atomic<bool> idle_{true};  // waiting for a request's first byte
  bool closing_ = false;
  std::atomic<bool> hijacked_{false};
  // Read by the accept loop when it looks for a connection to close.
  std::atomic<bool> trusted_{false};    // a request on it carried the token
  std::atomic<bool> inHandler_{false};  // a handler runs on a thread of its own
  std::atomic<bool> evicted_{false};    // picked to be closed for a new connection
  std::atomic<std::uint64_t> since_{0};  // when its current wait began
  std::size_t charged_ = 0;             // bytes taken from the strangers' amount
  bool watching_ = false;               // a watch() read is pending
  std::function<void()> afterWatch_;    // what runs once that read has ended

  const Route* route_ = nullptr;
  std::map<std::string, std::string> params_;
  std::optional<std::string> bodyError_;
  bool bodyUnread_ = false;
  std::shared_ptr<Request> req_;
  std::shared_ptr<Reply> reply_;
  http::response<http::empty_body> continue_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::array<char, 16384> drainBuf_{};
  std::size_t drained_ = 0;
};

std::shared_ptr<Connection> pickVictim(const std::map<Connection*, std::weak_ptr<Connection>>& conns) {
  // Waiting for a request first, each group by how long it has waited: a
  // stranger's new connection sending its first request is the last choice.
  Connection* best = nullptr;
  for (const auto& [c, _] : conns) {
    if (!c->evictable()) continue;
    if (best == nullptr || (c->waiting() && !best->waiting()) ||
        (c->waiting() == best->waiting() && c->since() < best->since()))
      best = c;
  }
  if (best == nullptr) return nullptr;
  auto victim = conns.at(best).lock();  // none: it is being destroyed
  if (victim) victim->markEvicted();
  return victim;
}

}  // namespace detail

std::size_t connectionCap(std::size_t descriptorLimit) {
  constexpr std::size_t reserve = 128, least = 16, most = 4096;
  if (descriptorLimit <= reserve + 2 * least) return least;
  return std::min((descriptorLimit - reserve) / 2, most);
}

// ---- Server

Server::Server(std::string token) : net_(std::make_unique<Net>()), token_(std::move(token)) {}

Server::~Server() {
  auto& net = *net_;
  {
    std::lock_guard lock(net.stopMu);
    net.destroying = true;
  }
  net.stopCv.notify_all();
  net.onStop.reset();
  if (net.shutdownThread.joinable()) net.shutdownThread.join();
  // Handlers that took their connection over end once it is dropped; every
  // handler thread is done before the I/O side goes.
  net.dropTaken();
  {
    std::unique_lock lock(net.handlersMu);
    net.handlersCv.wait(lock, [&] { return net.handlers == 0; });
  }
  net.work.reset();
  net.ioc.stop();
  for (auto& t : net.threads)
    if (t.joinable()) t.join();
}

void Server::add(std::string_view pattern, Handler handler, RouteOptions options) {
  routes_.add(pattern, Route{std::move(handler), options});
}

void Server::onShutdown(std::function<void()> fn) { net_->shutdownHook = std::move(fn); }

bool Server::checkToken(std::string_view header, std::string_view target) const {
  std::string value(header);
  if (value.empty()) {
    auto q = target.find('?');
    if (q != std::string_view::npos) value = queryValue(target.substr(q + 1), "t");
  }
  if (token_.empty() || value.size() != token_.size()) return false;
  return CRYPTO_memcmp(value.data(), token_.data(), token_.size()) == 0;
}

std::string Server::addr() const { return net_->addr; }

void Server::limits(const ConnectionLimits& l) { net_->limits = l; }

errs::Result<std::string> Server::start(std::stop_token lifetime) {
  auto& net = *net_;
  if (net.acceptor) return errs::Fail(errs::Error("server already started"));
  beast::error_code ec;
  // The acceptor lives on a strand of its own: its accept loop and the
  // shutdown's close never touch it at the same time.
  tcp::acceptor acceptor(asio::make_strand(net.ioc));
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Fail(errs::Errorf("listen tcp 127.0.0.1:0: {}", ec.message()));
  net.addr = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
  net.cap = net.limits.connections;
  if (net.cap == 0) {
    rlimit files{};
    std::size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
      limit = files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                              : static_cast<std::size_t>(files.rlim_cur);
    net.cap = connectionCap(limit);
  }
  net.acceptor.emplace(std::move(acceptor));
  net.work.emplace(net.ioc.get_executor());

  acceptLoop();
  for (int i = 0; i < ioThreads; ++i)
    net.threads.emplace_back([&net] {
      // A handler that throws loses its connection; the server goes on.
      for (;;) {
        try {
          net.ioc.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });

  net.shutdownThread = std::thread([this, &net] {
    {
      std::unique_lock lock(net.stopMu);
      net.stopCv.wait(lock, [&] { return net.stopRequested || net.destroying; });
      if (net.destroying) return;
    }
    shutdown();
  });
  net.onStop.emplace(std::move(lifetime), std::function<void()>([&net] {
                       {
                         std::lock_guard lock(net.stopMu);
                         net.stopRequested = true;
                       }
                       net.stopCv.notify_all();
                     }));
  return fmt::format("http://{}/?t={}", net.addr, token_);
}

void Server::acceptLoop() {
  auto& net = *net_;
  net.acceptor->async_accept(asio::make_strand(net.ioc), [this, &net](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || net.shuttingDown) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      auto timer = std::make_shared<asio::steady_timer>(net.acceptor->get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, &net, timer](beast::error_code) {
        if (!net.shuttingDown) acceptLoop();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At the cap, the new connection closes a stranger's that has waited
    // longest; with none to close it is served all the same.
    std::shared_ptr<detail::Connection> victim;
    {
      std::lock_guard lock(net.connMu);
      if (net.conns.size() >= net.cap) victim = detail::pickVictim(net.conns);
    }
    if (victim) victim->evict();
    victim.reset();
    std::make_shared<detail::Connection>(*this, std::move(socket))->start();
    acceptLoop();
  });
}

void Server::shutdown() {
  auto& net = *net_;
  net.shuttingDown = true;
  asio::post(net.acceptor->get_executor(), [&net] {
    beast::error_code ec;
    net.acceptor->close(ec);
  });
  std::vector<std::shared_ptr<detail::Connection>> live;
  {
    std::lock_guard lock(net.connMu);
    for (auto& [_, weak] : net.conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->closeIfIdle();
  live.clear();
  {
    std::unique_lock lock(net.connMu);
    net.connCv.wait_for(lock, std::chrono::seconds(3), [&] { return net.conns.empty(); });
  }
  // Connections taken over by their handlers are not waited for: dropped.
  net.dropTaken();
  if (net.shutdownHook) net.shutdownHook();
}

// ---- Construction

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

errs::Result<std::string> newToken() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return errs::Fail(errs::Error("read random bytes: the secure random source failed"));
  return hex(raw.data(), raw.size());
}

}  // namespace gui
