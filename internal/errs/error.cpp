/*
 * Implements the errs::Error chain. Each Error points to an immutable node holding its text, its
 * cause and an errno, so copies share nodes and identity is the node's address. FromErrno builds
 * platform errors in lower-case wording, Wrap puts a new node in front of an existing chain, and
 * Is and SysErrno walk the chain from the outermost node inward. Quote renders text the way Go's
 * %q does, using utf8::Decode and a local approximation of printable runes.
 */
#include "errs/error.h"
#include "errs/utf8.h"

#include <cerrno>
#include <cstring>

namespace errs {

// A root node has no cause and errno 0, so Is(std::errc) never matches it.
Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, 0})) {}

Error Error::FromErrno(int code, std::string_view op, std::string_view path) {
  std::string msg = std::strerror(code);
  // The first letter is lowered only when the second is not a capital, so "No such file or
  // directory" becomes "no such file or directory" while an all-capitals start is kept.
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  std::string text(op);
  // With a path the text reads "open /x: ..."; without one "open: ..."; with op and path both
  // empty it is just the message.
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  if (!text.empty()) text += ": ";
  text += msg;
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

Error Error::Wrap(std::string text) const {
  // The new node shares the old one as its cause and has errno 0, so an errno is found only on the
  // inner node that carries it.
  return Error(std::make_shared<const Node>(Node{std::move(text), node_, 0}));
}

std::shared_ptr<const Error> Error::Cause() const {
  if (!node_->cause) return nullptr;
  // The returned Error wraps the cause's own node, so identity tests against a sentinel still work
  // on it.
  return std::shared_ptr<const Error>(new Error(node_->cause));
}

// Comparison is by node address: a new Error with the same text as a sentinel does not match it,
// but a copy of the sentinel does.
bool Error::Is(const Error& target) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

bool Error::Is(std::errc code) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->errNo != 0 && n->errNo == static_cast<int>(code)) return true;
  return false;
}

int Error::SysErrno() const noexcept {
  // The search goes from the outermost node inward, so the outermost errno wins.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->errNo != 0) return n->errNo;
  return 0;
}

namespace {


// An approximation of "graphic" runes: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Controls, format characters, separators other
// than the space, private-use and non-characters count as non-printable.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x180E || r == 0x1680) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches any rune whose low 16 bits are FFFE or FFFF, in any plane: 0x1FFFE & 0xFFFE gives
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    // Decode returns the byte length of one rune, or 0 for invalid UTF-8; in that case a single
    // byte is escaped, so 0xFF becomes \xff, and the loop moves on by one byte.
    size_t n = utf8::Decode(s, i, r);
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      // Printable runes are copied as their original bytes, not re-encoded.
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace errs
