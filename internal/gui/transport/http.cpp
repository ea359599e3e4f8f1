/*
 * Implements the request accessors and the reply builder on top of Beast messages. A Reply starts
 * as an HTTP/1.1 200. Its status is fixed by the first call to status or to write, and later
 * status calls are ignored. hijack hands out the connection-taking function once and then forgets
 * it.
 */
#include "gui/transport/http.h"

#include <stdexcept>

#include "gui/transport/router.h"

namespace gui {

std::string Request::pathValue(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

std::string Request::query(std::string_view name) const {
  auto t = target();
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return queryValue(t.substr(q + 1), name);
}

std::string_view Request::header(std::string_view name) const {
  auto it = msg_.find(bsv(name));
  if (it == msg_.end()) return {};
  return sv(it->value());
}

Hijacked Request::hijack() {
  if (!hijacker_) throw std::logic_error("hijack: this request's connection cannot be taken over");
  auto take = std::move(hijacker_);
  // The member is cleared after the move, so a second hijack throws instead of calling a
  // moved-from function.
  hijacker_ = nullptr;
  return take();
}

// The 11 selects HTTP/1.1.
Reply::Reply() : msg_(http::status::ok, 11) {}

void Reply::header(std::string_view name, std::string_view value) { msg_.set(bsv(name), bsv(value)); }

void Reply::status(unsigned code) {
  if (statusSet_) return;
  msg_.result(code);
  statusSet_ = true;
}

void Reply::write(std::string_view bytes) {
  status(200);
  msg_.body().append(bytes);
}

std::string_view Reply::headerValue(std::string_view name) const {
  auto it = msg_.find(bsv(name));
  if (it == msg_.end()) return {};
  return sv(it->value());
}

void httpError(Reply& w, unsigned status, std::string_view text) {
  // Any Content-Length set earlier is dropped before the error text becomes the body.
  w.message().erase(http::field::content_length);
  w.header("Content-Type", "text/plain; charset=utf-8");
  w.header("X-Content-Type-Options", "nosniff");
  w.status(status);
  w.write(text);
  w.write("\n");
}

}  // namespace gui
