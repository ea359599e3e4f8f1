#include "gui/transport/ws.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace gui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const errs::Error errReadDeadline = errs::Error::Sentinel("read: deadline exceeded");
const errs::Error errSessionEnded = errs::Error::Sentinel("websocket: session ended");

errs::Result<std::shared_ptr<WsSession>> WsSession::accept(Request& r, WsOptions options) {
  Hijacked conn = r.hijack();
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

// Runs on the strand.
void WsSession::readNext() {
  ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    std::unique_lock lock(self->mu_);
    if (ec || self->dropped_) {
      self->readEnded_ = true;
      self->cv_.notify_all();
      return;
    }
    WsMessage m{self->ws_.got_binary(), beast::buffers_to_string(self->readBuf_.data())};
    self->readBuf_.consume(self->readBuf_.size());
    self->inboundBytes_ += m.data.size();
    self->inbound_.push_back(std::move(m));
    self->cv_.notify_all();
    if (self->inboundBytes_ >= self->options_.inboundBytes) {
      self->readPaused_ = true;
      return;
    }
    lock.unlock();
    self->readNext();
  });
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

errs::Result<> WsSession::send(std::string_view data, bool binary) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return dropped_ || outboundBytes_ < options_.sendBytes; });
  if (dropped_) return errs::Fail(errSessionEnded);
  outbound_.push_back(Outgoing{binary, std::string(data)});
  outboundBytes_ += data.size();
  if (!writing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
  return {};
}

std::size_t WsSession::offer(std::string_view data, std::function<void()> onRoom) {
  std::unique_lock lock(mu_);
  // Output for a session that has ended goes nowhere, and must not hold back
  // whoever produces it.
  if (dropped_) return data.size();
  std::size_t room = outboundBytes_ < options_.sendBytes ? options_.sendBytes - outboundBytes_ : 0;
  std::size_t take = std::min(room, data.size());
  if (take > 0) {
    outbound_.push_back(Outgoing{true, std::string(data.substr(0, take))});
    outboundBytes_ += take;
    if (!writing_) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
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
  auto enlisted = std::move(enlisted_);
  cv_.notify_all();
  lock.unlock();
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(self->ws_).socket().close(ec);
  });
  for (auto& fn : room) fn();
  enlisted.reset();
}

}  // namespace gui
