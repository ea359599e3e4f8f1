// Errors as values.
//
// An Error is an immutable chain of nodes: each node has its text and, when it
// wraps another failure, a pointer to that failure's node. A fixed failure
// ("not found", "wrong passphrase", ...) is one node created once; its identity
// is that node, so callers can ask Is(err, store::ErrNotFound) no matter how
// many times it was wrapped on the way up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace errs {

class Error {
 public:
  // An error with the given text and no cause.
  explicit Error(std::string text);
  Error(const char* text) : Error(std::string(text)) {}

  // A fixed failure: one value per process, compared by identity.
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // A platform failure: "<op> <path>: <strerror>" (Go-like lower-case wording)
  // when path is not empty, else "<op>: <strerror>". The errno is kept so that
  // callers can test for, say, a missing file through any number of wraps.
  static Error FromErrno(int code, std::string_view op, std::string_view path = {});

  // A new error whose text is `text` and whose cause is *this.
  Error Wrap(std::string text) const;

  const std::string& Text() const noexcept { return node_->text; }
  const char* what() const noexcept { return node_->text.c_str(); }

  // The wrapped cause, or nullptr.
  std::shared_ptr<const Error> Cause() const;

  // True when target's identity is this error or any error it wraps.
  bool Is(const Error& target) const noexcept;
  // True when this error or any error it wraps carries that errno.
  bool Is(std::errc code) const noexcept;
  // The first errno found along the chain, or 0.
  int SysErrno() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int errNo = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) noexcept { return err.Is(target); }
inline bool Is(const Error& err, std::errc code) noexcept { return err.Is(code); }

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Text the way Go's %q writes it: in double quotes, with quotes, backslashes,
// control characters, non-printable runes and invalid UTF-8 escaped.
std::string Quote(std::string_view s);

namespace detail {
template <class T>
inline constexpr bool isErrorV = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class... A>
const Error* firstError(const A&... a) {
  const Error* found = nullptr;
  (
      [&] {
        if constexpr (isErrorV<A>) {
          if (found == nullptr) found = &a;
        }
      }(),
      ...);
  return found;
}
}  // namespace detail

// fmt-style formatting whose Error arguments print as their text; the first
// Error argument becomes the cause, like Go's %w:
//   Errorf("host {}: {}", Quote(ref), store::ErrNotFound)
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  if (const Error* cause = detail::firstError(args...)) return cause->Wrap(std::move(text));
  return Error(std::move(text));
}

}  // namespace errs

template <>
struct fmt::formatter<errs::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const errs::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
