#include "gui/term.h"

#include <charconv>

namespace gui {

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

std::unique_ptr<TermSocket> TermSocket::accept(App& app, Request& r) {
  auto ws = WsSession::accept(r, WsOptions{.readLimit = 1 << 20});
  if (!ws) return nullptr;
  std::unique_ptr<TermSocket> t(new TermSocket(std::move(*ws)));
  std::weak_ptr<WsSession> weak = t->ws_;
  t->registration_ = app.openTerminal([weak] {
    if (auto live = weak.lock()) live->drop();
  });
  if (!t->registration_) return nullptr;  // shutting down: dropped on return
  return t;
}

// What the handler sent last (a failure notice, say) still reaches the page
// before the connection goes, unless the page has stopped reading; a
// shutdown's drop ends the wait at once.
TermSocket::~TermSocket() {
  ws_->flush(std::chrono::seconds(5));
  ws_->drop();
}

}  // namespace gui
