#include "sshx/capped.h"

#include <algorithm>

namespace sshx {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that c starts (1 for anything that starts
// none).
size_t sequenceLength(char c) {
  const auto b = static_cast<unsigned char>(c);
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Where the kept start ends: after its last line end when that is near its
// end, else before a character that the cut would split.
size_t startCut(const std::string& s) {
  if (const size_t nl = s.rfind('\n'); nl != std::string::npos && s.size() - (nl + 1) <= CappedOutput::cutSlack)
    return nl + 1;
  const size_t stop = s.size() < 4 ? 0 : s.size() - 4;
  for (size_t i = s.size(); i > stop; --i) {
    if (continuation(s[i - 1])) continue;
    return i - 1 + sequenceLength(s[i - 1]) > s.size() ? i - 1 : s.size();
  }
  return s.size();
}

// Where the kept end begins: after its first line end when that is near its
// start (and some of it is left), else after the rest of a character that the
// cut split.
size_t endCut(const std::string& s) {
  if (const size_t nl = s.find('\n'); nl != std::string::npos && nl < CappedOutput::cutSlack && nl + 1 < s.size())
    return nl + 1;
  size_t i = 0;
  while (i < 3 && i < s.size() && continuation(s[i])) ++i;
  return i;
}

}  // namespace

void CappedOutput::Append(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < limit_.head) {
    const size_t n = std::min(limit_.head - head_.size(), chunk.size());
    head_.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
  }
  if (chunk.empty() || limit_.tail == 0) return;
  if (chunk.size() >= limit_.tail) {
    tail_.assign(chunk.substr(chunk.size() - limit_.tail));
    return;
  }
  tail_.append(chunk);
  if (tail_.size() >= 2 * limit_.tail) tail_.erase(0, tail_.size() - limit_.tail);
}

CappedOutput::Kept CappedOutput::Take() {
  if (tail_.size() > limit_.tail) tail_.erase(0, tail_.size() - limit_.tail);
  Kept k;
  k.leftOut = total_ - head_.size() - tail_.size();
  if (k.leftOut == 0) {
    k.start = std::move(head_);
    k.start += tail_;
  } else {
    const size_t h = startCut(head_);
    const size_t t = endCut(tail_);
    k.leftOut += (head_.size() - h) + t;
    head_.resize(h);
    k.start = std::move(head_);
    k.end = tail_.substr(t);
  }
  head_.clear();
  tail_.clear();
  total_ = 0;
  return k;
}

}  // namespace sshx
