/*
 * Implements what every terminal socket shares: reading an integer query parameter, building
 * coloured notices, the TermLink that carries device output into the socket and records how the
 * session ended, and the TermSession that owns the socket and its session-log records.
 * TermSession::run attaches the device to the link, starts it, routes the page's messages through
 * TermLink::deliver, and blocks in TermLink::wait until the first end. It then sends the end
 * notice, detaches and stops the device and writes the "close" record. In TermLink, mu_ guards
 * end_, rooms_, endedAt_ and dev_, and inputMu_ is always taken before mu_.
 */
#include "gui/term.h"

#include <charconv>

#include "sysx/proc.h"

namespace gui {

// std::from_chars accepts a leading '-' but not a '+', so one '+' is stripped first: "+12" gives
// 12, while "", "12x" and " 3" give 0.
int64_t queryInt(const Request& r, std::string_view name) {
  std::string text = r.query(name);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  // "+-1" is no number.
  if (digits.size() != text.size() && digits.front() == '-') return 0;
  return value;
}

namespace notice {

std::string paint(std::string_view colour, std::string_view text) {
  std::string out;
  out.reserve(colour.size() + text.size() + reset.size());
  out.append(colour).append(text).append(reset);
  return out;
}

std::string failure(std::string_view message) { return "\r\n" + paint(red, message) + "\r\n"; }
std::string ended(std::string_view text) { return "\r\n" + paint(grey, text) + "\r\n"; }
std::string status(std::string_view text) { return paint(grey, text) + "\r\n"; }
std::string opening(std::string_view text) { return paint(blue, text) + "\r\n"; }

}  // namespace notice

// ---- TermLink ----

bool TermLink::output(std::string_view bytes, bool notice) {
  // The room callback lives in the socket, so it holds the link weakly and does nothing once the
  // link has gone.
  std::weak_ptr<TermLink> weak = weak_from_this();
  auto onRoom = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      ++self->rooms_;
      self->cv_.notify_all();
    }
  };
  for (;;) {
    std::uint64_t before;
    {
      std::lock_guard lock(mu_);
      // The count is read before offering, so a room signal that arrives between the offer and the
      // wait still changes it and the wait does not miss it.
      before = rooms_;
    }
    bytes.remove_prefix(ws_->offer(bytes, onRoom, notice));
    // A socket that has ended takes everything, and sends none of it.
    if (bytes.empty()) return !ws_->ended();
    std::unique_lock lock(mu_);
    auto moved = [&] { return rooms_ != before; };
    // Before the end it waits with no limit for room or the end. After the end only room helps,
    // and only until endedAt_ + lastWordsTime: ended at t and called at t+2s, it waits at most 3s
    // more and then returns false.
    if (end_ == TermEnd::none) cv_.wait(lock, [&] { return moved() || end_ != TermEnd::none; });
    if (!moved() && !cv_.wait_until(lock, endedAt_ + lastWordsTime, moved)) return false;
  }
}

void TermLink::end(TermEnd why) {
  std::lock_guard lock(mu_);
  // The first real end wins; later calls, and calls with none, change nothing.
  if (end_ != TermEnd::none || why == TermEnd::none) return;
  end_ = why;
  endedAt_ = std::chrono::steady_clock::now();
  // interrupt is called under mu_, which is why a device must not call back into the link from it.
  if (dev_ != nullptr) dev_->interrupt();
  cv_.notify_all();
}

TermEnd TermLink::ended() const {
  std::lock_guard lock(mu_);
  return end_;
}

void TermLink::attach(TermDevice& dev) {
  std::lock_guard input(inputMu_);
  std::lock_guard lock(mu_);
  dev_ = &dev;
  // A link that ended before the device was attached interrupts it at once, so the device never
  // waits for an end that has already come.
  if (end_ != TermEnd::none) dev.interrupt();
}

void TermLink::detach() {
  std::lock_guard input(inputMu_);
  std::lock_guard lock(mu_);
  dev_ = nullptr;
}

bool TermLink::deliver(WsMessage& m) {
  // inputMu_ is held through the whole hand-over, so detach waits until the device has finished
  // with the current message.
  std::lock_guard input(inputMu_);
  // Input after the end, or for a device already let go, goes nowhere.
  if (dev_ == nullptr || ended() != TermEnd::none) return true;
  if (!m.binary) {
    resizeControl size;
    // Text messages are resizes; undecodable or out-of-range ones are ignored and reading goes on.
    if (readControl(m.data, size) && size.valid()) dev_->resize(static_cast<int>(size.rows), static_cast<int>(size.cols));
    return true;
  }
  // A false from the device pauses reading of the page's messages until the device calls room.
  return dev_->input(m.data);
}

TermEnd TermLink::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return end_ != TermEnd::none; });
  return end_;
}

// ---- TermSession ----

std::unique_ptr<TermSession> TermSession::accept(App& app, Request& r, EventLoop* loop) {
  auto ws = WsSession::accept(r, WsOptions{.readLimit = 1 << 20}, loop);
  if (!ws) return nullptr;
  auto s = std::make_unique<TermSession>(std::move(*ws));
  std::weak_ptr<WsSession> weak = s->ws_;
  // The shutdown callback holds the socket weakly, so the registration does not keep it alive.
  s->registration_ = app.openTerminal([weak] {
    if (auto live = weak.lock()) live->drop();
  });
  if (!s->registration_) return nullptr;  // shutting down: dropped on return
  return s;
}

TermSession::TermSession(std::shared_ptr<WsSession> ws)
    : ws_(std::move(ws)), link_(std::make_shared<TermLink>(ws_)) {}

// The close record comes first, then up to lastWordsTime for queued output, then the drop, and the
// registration is released last.
TermSession::~TermSession() {
  closeRecord();
  ws_->flush(lastWordsTime);
  ws_->drop();
  registration_.reset();
  // What the session used is free now: the pages the allocator would keep
  // for itself go back to the system, so that a long-running window returns
  // to its idle size once its terminals have closed.
  sysx::ReturnFreeMemory();
}

void TermSession::write(std::string_view bytes) { (void)ws_->send(bytes, true); }

void TermSession::sendText(std::string_view text) { (void)ws_->send(text, false); }

bool TermSession::gone() const { return ws_->ended(); }

errs::Result<std::optional<bool>> TermSession::trustAnswer(std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    // A past deadline is clamped to zero, so the read still takes a message that is already
    // waiting.
    if (left < std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    auto m = ws_->read(left);
    // A read deadline means the page did not answer in time, reported as an empty optional rather
    // than an error.
    if (!m && errs::Is(m.error(), errReadDeadline)) return std::optional<bool>();
    if (!m) return errs::Fail(m.error());
    if (m->binary) continue;  // keystrokes typed during the question are lost
    trustControl answer;
    // Text without a "trust" member, or that does not decode, is skipped and the next message is
    // read.
    if (!readControl(m->data, answer) || !answer.trust) continue;
    return answer.trust;
  }
}

void TermSession::open(App& app, const SessionRecord& rec) {
  app_ = &app;
  record_ = app.sessions().Open(rec.host, rec.address, rec.proto, rec.tab, rec.hostRef);
}

void TermSession::closeRecord() {
  if (app_ == nullptr) return;
  app_->sessions().Close(record_, "closed");
  app_ = nullptr;
}

TermEnd TermSession::run(TermDevice& dev, const std::vector<std::string>& startNotices, std::string_view endNotice) {
  for (const auto& text : startNotices) write(text);
  link_->attach(dev);
  dev.start(link_);
  std::weak_ptr<TermLink> weak = link_;
  ws_->receive([weak](WsMessage& m) {
    auto link = weak.lock();
    return !link || link->deliver(m);
  });
  ws_->onEnd([weak] {
    if (auto link = weak.lock()) link->end(TermEnd::pageClosed);
  });
  // serve returns at once for devices without blocking work; wait then holds the handler's thread
  // until the first end.
  dev.serve();
  const TermEnd why = link_->wait();
  // What the device sent before its end is queued by now: the notice follows
  // it, unless the page reads nothing of it in time.
  if (why == TermEnd::deviceEnded && !endNotice.empty() && ws_->flush(lastWordsTime)) write(endNotice);
  // The device is detached before it is stopped, so no page message reaches a device that is
  // stopping.
  link_->detach();
  dev.stop();
  closeRecord();
  return why;
}

}  // namespace gui
