/*
 * A WebSocket client for terminal tests: the constructor connects and upgrades synchronously,
 * starts the read chain, then runs the io_context on its own thread, where every later completion
 * handler runs. Received messages go into got_ under mu_, and cv_ wakes waiters on each message
 * and at the connection's end. Sends and close are posted to the I/O thread, queued in out_, and
 * written one at a time. The destructor closes, waits up to ten seconds for the end (else stops
 * the loop), then joins.
 */
#include "terminals/client.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace termtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TermClient::TermClient(const testsupport::Program& p, const std::string& route) : ws_(ioc_) {
  // base: "http://127.0.0.1:PORT"
  auto hostPort = p.base().substr(p.base().find("//") + 2);
  auto colon = hostPort.rfind(':');
  tcp::resolver resolver(ioc_);
  asio::connect(ws_.next_layer(), resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)));
  ws_.read_message_max(64 << 20);
  std::string target = route + (route.find('?') == std::string::npos ? "?" : "&") + "t=" + p.token();
  ws_.handshake(hostPort, target);  // throws on a refused upgrade
  // The read must be outstanding before run() starts: with no pending work run() would return at
  // once and the thread would end.
  readNext();
  io_ = std::thread([this] { ioc_.run(); });
}

TermClient::~TermClient() {
  close();
  if (!waitEnded(std::chrono::seconds(10))) ioc_.stop();
  io_.join();
}

void TermClient::readNext() {
  // Each completed read starts the next, so one read is always pending until an error, which is
  // also how a received close ends the connection.
  ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
    std::lock_guard lock(mu_);
    if (ec) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    got_.push_back({ws_.got_binary(), beast::buffers_to_string(buf_.data())});
    buf_.consume(buf_.size());
    cv_.notify_all();
    readNext();
  });
}

void TermClient::writeNext() {
  if (out_.empty()) {
    writing_ = false;
    if (closing_) ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
    return;
  }
  // Only one write is in flight; the front message stays in out_ until its write completes because
  // the buffer points into its data.
  writing_ = true;
  ws_.binary(out_.front().binary);
  ws_.async_write(asio::buffer(out_.front().data), [this](beast::error_code ec, std::size_t) {
    out_.pop_front();
    // After a failed write everything queued is dropped, and a pending close is never sent.
    if (ec) {
      out_.clear();
      writing_ = false;
      return;
    }
    writeNext();
  });
}

void TermClient::send(std::string_view bytes) {
  asio::post(ioc_, [this, m = Message{true, std::string(bytes)}] {
    out_.push_back(m);
    if (!writing_) writeNext();
  });
}

void TermClient::sendText(std::string_view json) {
  asio::post(ioc_, [this, m = Message{false, std::string(json)}] {
    out_.push_back(m);
    if (!writing_) writeNext();
  });
}

void TermClient::close() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  asio::post(ioc_, [this] {
    // A repeated close() posts again but starts the close handshake only once.
    if (closing_) return;
    closing_ = true;
    if (!writing_) writeNext();
  });
}

std::string TermClient::output() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : got_)
    if (m.binary) out += m.data;
  return out;
}

std::vector<std::string> TermClient::binaries() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : got_)
    if (m.binary) out.push_back(m.data);
  return out;
}

std::string TermClient::waitFor(std::string_view what, std::chrono::milliseconds limit) {
  return waitForAny({std::string(what)}, limit);
}

std::string TermClient::waitForAny(std::vector<std::string> any, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (bool last = false;;) {
    std::string out;
    for (const auto& m : got_)
      if (m.binary) out += m.data;
    for (const auto& what : any)
      if (out.find(what) != std::string::npos) return out;
    if (ended_ || last) return out;
    // After a timeout, last makes one final pass over got_, so output that came just before the
    // deadline still counts.
    last = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

bool TermClient::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

}  // namespace termtest
