#include "support/termclient.h"

#include <algorithm>
#include <utility>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

TermClient::TermClient(const Program& p, const std::string& route) : TermClient(p.Base(), p.Token(), route) {}

TermClient::TermClient(const std::string& base, const std::string& token, const std::string& route) : ws_(ioc_) {
  // base: "http://127.0.0.1:PORT"
  auto hostPort = base.substr(base.find("//") + 2);
  auto colon = hostPort.rfind(':');
  tcp::resolver resolver(ioc_);
  const tcp::endpoint at = *resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1)).begin();
  // A receive buffer of a fixed size: left to the kernel, it grows to tens of
  // MiB on loopback, and a client that stops reading would see the program
  // go on sending into it long after the program itself held back.
  ws_.next_layer().open(at.protocol());
  ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(1 << 20));
  ws_.next_layer().connect(at);
  ws_.next_layer().set_option(tcp::no_delay(true));  // as browsers do
  ws_.read_message_max(64 << 20);
  // Large messages leave in frames of 4 KiB, as a page's may: the program
  // then sees that a message is too large only at the frame that makes it
  // so, after reading what came before, and its close frame is not lost to a
  // reset of the connection under it.
  ws_.auto_fragment(true);
  ws_.write_buffer_bytes(4096);
  std::string target = route + (route.find('?') == std::string::npos ? "?" : "&") + "t=" + token;
  ws_.handshake(hostPort, target);  // throws on a refused upgrade
  readNext();
  io_ = std::thread([this] { ioc_.run(); });
}

TermClient::~TermClient() {
  Close();
  if (!WaitEnded(std::chrono::seconds(10))) ioc_.stop();
  work_.reset();
  io_.join();
}

void TermClient::readNext() {
  if (paused_ || reading_) return;
  reading_ = true;
  ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
    reading_ = false;
    std::lock_guard lock(mu_);
    if (ec) {
      // A close frame that came is the end's code, also when another
      // operation (a write, our own close) took it in.
      int code = static_cast<int>(ws_.reason().code);
      code_ = code != 0 ? code : closeDropped;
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
  writing_ = true;
  ws_.binary(out_.front().binary);
  ws_.async_write(asio::buffer(out_.front().data), [this](beast::error_code ec, std::size_t) {
    out_.pop_front();
    if (ec) {
      out_.clear();
      writing_ = false;
      return;
    }
    writeNext();
  });
}

void TermClient::queue(Message m) {
  asio::post(ioc_, [this, m = std::move(m)]() mutable {
    out_.push_back(std::move(m));
    if (!writing_) writeNext();
  });
}

void TermClient::Send(std::string_view bytes) { queue({true, std::string(bytes)}); }
void TermClient::SendText(std::string_view json) { queue({false, std::string(json)}); }

void TermClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  asio::post(ioc_, [this] {
    if (closing_) return;
    closing_ = true;
    if (!writing_) writeNext();
  });
}

void TermClient::Abort() {
  asio::post(ioc_, [this] {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  });
}

void TermClient::Pause() {
  asio::post(ioc_, [this] { paused_ = true; });
}

void TermClient::Resume() {
  asio::post(ioc_, [this] {
    paused_ = false;
    readNext();
  });
}

std::string TermClient::Output() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& m : got_)
    if (m.binary) out += m.data;
  return out;
}

std::vector<std::string> TermClient::Binaries() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& m : got_)
    if (m.binary) out.push_back(m.data);
  return out;
}

std::string TermClient::WaitFor(std::string_view what, milliseconds limit) {
  return WaitForAny({std::string(what)}, limit);
}

std::string TermClient::WaitForAny(std::vector<std::string> any, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (bool last = false;;) {
    std::string out;
    for (const auto& m : got_)
      if (m.binary) out += m.data;
    for (const auto& what : any)
      if (out.find(what) != std::string::npos) return out;
    if (ended_ || last) return out;
    last = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

std::optional<Message> TermClient::Next(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return cursor_ < got_.size() || ended_; });
  if (cursor_ == got_.size()) return std::nullopt;
  return got_[cursor_++];
}

nlohmann::json TermClient::Event(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = Next(std::max(left, milliseconds(0)));
    if (!m) throw std::runtime_error("no event came");
    if (!m->binary) return nlohmann::json::parse(m->data);
    early_ += m->data;
  }
}

std::string TermClient::Until(std::string_view needle, milliseconds limit) {
  std::string out = std::exchange(early_, {});
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = Next(left);
    if (!m) break;
    if (m->binary) out += m->data;
  }
  return out;
}

bool TermClient::WaitEnded(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::optional<int> TermClient::CloseCode(milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return ended_; });
  return code_;
}

}  // namespace testsupport
