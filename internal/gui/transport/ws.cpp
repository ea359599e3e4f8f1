#include "gui/transport/ws.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "gui/transport/router.h"

namespace gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const errs::Error errReadDeadline = errs::Error::Sentinel("read: deadline exceeded");
const errs::Error errSessionEnded = errs::Error::Sentinel("websocket: session ended");

namespace {
// The largest message that offers are joined into.
constexpr std::size_t joinedBytes = 256 << 10;
}  // namespace

// ---- teardown ----

void teardown(beast::role_type, WsTransport& stream, beast::error_code& ec) {
  // Every read and write of a session is asynchronous; this is only here
  // for the WebSocket layer's synchronous paths, which close at once.
  auto& socket = stream.next_layer().socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

namespace {

// Reads and drops what the page still sends (see async_teardown).
struct LingerOp {
  beast::tcp_stream& tcp;
  beast::role_type role;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(bufSize);
  bool started = false;
  static constexpr std::size_t bufSize = 16 << 10;

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      if (role == beast::role_type::server) tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      tcp.expires_after(wsLingerTime);
    }
    if (!ec) return tcp.async_read_some(asio::buffer(buf.get(), bufSize), std::move(self));
    // The page closed its side (or broke the connection off), or did not
    // close it in time: either way the connection goes now.
    beast::error_code ignored;
    tcp.expires_never();
    if (role == beast::role_type::client) tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    tcp.socket().close(ignored);
    if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset) ec = {};
    self.complete(ec);
  }
};

}  // namespace

template <class Handler>
void async_teardown(beast::role_type role, WsTransport& stream, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(LingerOp{stream.next_layer(), role}, handler,
                                                        stream.next_layer());
}

// ---- origins ----

namespace {

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool hexDigit(char c) { return detail::hexDigit(c) >= 0; }

// Whether every byte of s is allowed by ok or is part of a "%" and two hex
// digits.
template <class Ok>
bool madeOf(std::string_view s, Ok ok) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!ok(s[i])) return false;
  }
  return true;
}

bool pchar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }

// The host and port of an authority ("host", "host:port", "[v6]:port").
bool hostPort(std::string_view hp) {
  std::string_view port;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(hp.substr(1, close - 1));
    in6_addr addr{};
    bool future = literal.size() > 1 && (literal[0] == 'v' || literal[0] == 'V');
    if (future) {
      auto dot = literal.find('.');
      future = dot != std::string::npos && dot > 1 && dot + 1 < literal.size() &&
               std::all_of(literal.begin() + 1, literal.begin() + static_cast<std::ptrdiff_t>(dot), hexDigit) &&
               std::all_of(literal.begin() + static_cast<std::ptrdiff_t>(dot) + 1, literal.end(),
                           [](char c) { return unreserved(c) || subDelim(c) || c == ':'; });
    }
    if (!future && ::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    auto rest = hp.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    auto colon = hp.find(':');
    if (!madeOf(hp.substr(0, colon), [](char c) { return unreserved(c) || subDelim(c); })) return false;
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether text is a URI reference by the generic syntax of URIs (RFC 3986):
// an absolute URI such as "https://example.com:8080" or a relative reference
// such as "null".
bool readsAsURL(std::string_view text) {
  std::string_view rest = text;
  auto colon = text.find(':');
  auto stop = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    // A scheme; in a relative reference no colon comes before the first "/".
    std::string_view scheme = text.substr(0, colon);
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) return false;
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
        }))
      return false;
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!madeOf(authority.substr(0, at), [](char c) { return unreserved(c) || subDelim(c) || c == ':'; }))
        return false;
      authority.remove_prefix(at + 1);
    }
    if (!hostPort(authority)) return false;
  }
  auto hash = rest.find('#');
  auto pathAndQuery = rest.substr(0, hash);
  auto fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  auto inPath = [](char c) { return pchar(c) || c == '/' || c == '?'; };
  return madeOf(pathAndQuery, inPath) && madeOf(fragment, inPath);
}

// Answers the request with status and text, and closes the connection.
void refuse(Hijacked& conn, const Request& r, unsigned status, std::string_view text) {
  Reply reply;
  httpError(reply, status, text);
  auto& res = reply.message();
  res.version(r.message().version());
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(conn.socket, res, ec);
  conn.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  conn.socket.close(ec);
}

}  // namespace

// ---- sessions ----

errs::Result<std::shared_ptr<WsSession>> WsSession::accept(Request& r, WsOptions options, EventLoop* loop) {
  Hijacked conn = r.hijack();
  // Any origin is welcome, but only one that reads as a URL can be told
  // apart from another at all.
  if (std::string_view origin = r.header("Origin"); !origin.empty() && !readsAsURL(origin)) {
    const std::string text = fmt::format("websocket: the Origin header {} is not a valid URL", errs::Quote(origin));
    refuse(conn, r, 403, text);
    return errs::Fail(errs::Error(text));
  }
  if (loop) {
    // The connection moves to the loop before any I/O is started on it. One
    // thread serves the loop at a time, so its handlers need no strand.
    beast::error_code ec;
    const auto protocol = conn.socket.local_endpoint(ec).protocol();
    asio::ip::tcp::socket moved(loop->context());
    if (!ec) {
      const int fd = conn.socket.release(ec);
      if (!ec) {
        moved.assign(protocol, fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec) return errs::Fail(errs::Errorf("websocket: accept: {}", ec.message()));
    conn.socket = std::move(moved);
  }
  auto enlist = std::move(conn.enlist);
  auto s = std::make_shared<WsSession>(std::move(conn), options);
  beast::error_code ec;
  // No async operation runs yet, so the handshake may run on this thread. A
  // request that is no upgrade gets its HTTP error from Beast here.
  s->ws_.accept(r.message(), ec);
  if (ec) {
    s->drop();
    return errs::Fail(errs::Errorf("websocket: accept: {}", ec.message()));
  }
  if (enlist) {
    std::weak_ptr<WsSession> weak = s;
    auto handle = enlist([weak] {
      if (auto live = weak.lock()) live->drop();
    });
    std::lock_guard lock(s->mu_);
    s->enlisted_ = std::move(handle);
  }
  s->start();
  return s;
}

WsSession::WsSession(Hijacked conn, WsOptions options) : ws_(std::move(conn.socket)), options_(options) {
  // What the server read past the request comes first.
  ws_.next_layer().buffer() = std::move(conn.buffer);
  ws_.read_message_max(options_.readLimit);
  ws_.auto_fragment(false);
  websocket::permessage_deflate pmd;
  pmd.server_enable = false;
  pmd.client_enable = false;
  ws_.set_option(pmd);
}

WsSession::~WsSession() = default;

void WsSession::start() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
}

// Runs on the strand; one read at a time.
void WsSession::readNext() {
  ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    std::unique_lock lock(self->mu_);
    if (ec || self->dropped_) return self->readDone(lock);
    WsMessage m{self->ws_.got_binary(), beast::buffers_to_string(self->readBuf_.data())};
    self->readBuf_.consume(self->readBuf_.size());
    if (auto receiver = self->receiver_; receiver && !self->receiverFull_ && self->inbound_.empty()) {
      lock.unlock();
      const bool more = (*receiver)(m);
      lock.lock();
      if (!more) self->receiverFull_ = true;
    } else {
      self->inboundBytes_ += m.data.size();
      self->inbound_.push_back(std::move(m));
      self->cv_.notify_all();
      if (self->inboundBytes_ >= self->options_.inboundBytes) {
        self->readPaused_ = true;
        return;
      }
    }
    lock.unlock();
    self->readNext();
  });
}

void WsSession::readDone(std::unique_lock<std::mutex>& lock) {
  readEnded_ = true;
  cv_.notify_all();
  auto ends = std::move(onEnd_);
  onEnd_.clear();
  lock.unlock();
  for (auto& fn : ends) fn();
}

errs::Result<WsMessage> WsSession::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return dropped_ || readEnded_ || !inbound_.empty(); };
  if (deadline) {
    if (!cv_.wait_for(lock, *deadline, ready)) return errs::Fail(errReadDeadline);
  } else {
    cv_.wait(lock, ready);
  }
  if (dropped_ || inbound_.empty()) return errs::Fail(errSessionEnded);
  WsMessage m = std::move(inbound_.front());
  inbound_.pop_front();
  inboundBytes_ -= m.data.size();
  if (readPaused_ && inboundBytes_ < options_.inboundBytes) {
    readPaused_ = false;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
  }
  return m;
}

void WsSession::receive(std::function<bool(WsMessage&)> receiver) {
  {
    std::lock_guard lock(mu_);
    receiver_ = std::make_shared<std::function<bool(WsMessage&)>>(std::move(receiver));
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->deliver(); });
}

void WsSession::resume() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      self->receiverFull_ = false;
    }
    self->deliver();
  });
}

// Runs on the strand: hands the queued messages to the receiver while it
// takes them, and reads on once the queue has room.
void WsSession::deliver() {
  std::unique_lock lock(mu_);
  auto receiver = receiver_;
  if (!receiver) return;
  while (!receiverFull_ && !dropped_ && !inbound_.empty()) {
    WsMessage m = std::move(inbound_.front());
    inbound_.pop_front();
    inboundBytes_ -= m.data.size();
    lock.unlock();
    const bool more = (*receiver)(m);
    lock.lock();
    if (!more) receiverFull_ = true;
  }
  if (readPaused_ && !readEnded_ && !dropped_ && inboundBytes_ < options_.inboundBytes) {
    readPaused_ = false;
    lock.unlock();
    readNext();
  }
}

void WsSession::onEnd(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (!dropped_ && !readEnded_) {
    onEnd_.push_back(std::move(fn));
    return;
  }
  lock.unlock();
  fn();
}

errs::Result<> WsSession::send(std::string_view data, bool binary) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return dropped_ || outboundBytes_ < options_.sendBytes; });
  if (dropped_) return errs::Fail(errSessionEnded);
  outbound_.push_back(Outgoing{binary, std::string(data)});
  outboundBytes_ += data.size();
  if (!writing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  return {};
}

std::size_t WsSession::offer(std::string_view data, std::function<void()> onRoom, bool alone) {
  std::unique_lock lock(mu_);
  // Output for a session that has ended goes nowhere, and must not hold back
  // whoever produces it.
  if (dropped_) return data.size();
  std::size_t room = outboundBytes_ < options_.sendBytes ? options_.sendBytes - outboundBytes_ : 0;
  std::size_t take = std::min(room, data.size());
  if (take > 0) {
    // Output that comes faster than it is written joins the output queued
    // last, unless that is being written: fewer, larger messages.
    const bool inWrite = writing_ && outbound_.size() == 1;
    if (!alone && !outbound_.empty() && !inWrite && outbound_.back().joinable &&
        outbound_.back().data.size() + take <= joinedBytes) {
      outbound_.back().data.append(data.substr(0, take));
    } else {
      outbound_.push_back(Outgoing{true, std::string(data.substr(0, take)), !alone});
      if (!writing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    }
    outboundBytes_ += take;
  }
  if (take < data.size() && onRoom) onRoom_.push_back(std::move(onRoom));
  return take;
}

// Runs on the strand; one write at a time.
void WsSession::writeNext() {
  std::unique_lock lock(mu_);
  if (writing_ || dropped_ || outbound_.empty()) return;
  writing_ = true;
  // A deque keeps references to its elements when others are added at the
  // back, so the front stays put while it is written.
  Outgoing& front = outbound_.front();
  lock.unlock();
  ws_.binary(front.binary);
  ws_.async_write(asio::buffer(front.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    std::unique_lock lock(self->mu_);
    self->writing_ = false;
    if (ec) {
      // The connection broke under us: nothing more can be sent.
      return self->finish(lock);
    }
    self->outboundBytes_ -= self->outbound_.front().data.size();
    self->outbound_.pop_front();
    self->cv_.notify_all();
    std::vector<std::function<void()>> room;
    if (self->outboundBytes_ < self->options_.sendBytes) room.swap(self->onRoom_);
    lock.unlock();
    for (auto& fn : room) fn();
    self->writeNext();
  });
}

bool WsSession::flush(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return dropped_ || (outbound_.empty() && !writing_); }) && !dropped_;
}

bool WsSession::ended() const {
  std::lock_guard lock(mu_);
  return dropped_ || readEnded_;
}

void WsSession::drop() {
  std::unique_lock lock(mu_);
  finish(lock);
}

// Marks the session dropped (mu_ held, released on return), wakes every
// waiter, and closes the socket on the strand.
void WsSession::finish(std::unique_lock<std::mutex>& lock) {
  if (dropped_) return;
  dropped_ = true;
  // What is still queued stays until the session goes: a write in progress
  // may be using it.
  auto room = std::move(onRoom_);
  onRoom_.clear();
  auto ends = std::move(onEnd_);
  onEnd_.clear();
  auto enlisted = std::move(enlisted_);
  cv_.notify_all();
  lock.unlock();
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
  for (auto& fn : room) fn();
  for (auto& fn : ends) fn();
  enlisted.reset();
}

}  // namespace gui
