// UTF-8 decoding shared by the text quoting here and the YAML writer and reader.
#pragma once

#include <string_view>
#include <vector>

namespace errs::utf8 {

// Decodes one sequence at s[i]; returns its length and sets cp, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
inline size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline size_t EncodedLength(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Decodes the whole text; false (and the offset of the bad byte in *bad) when
// it is not valid UTF-8.
inline bool DecodeAll(std::string_view s, std::vector<char32_t>& out, size_t* bad = nullptr) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = Decode(s, i, cp);
    if (n == 0) {
      if (bad) *bad = i;
      return false;
    }
    out.push_back(cp);
    i += n;
  }
  return true;
}

// The length of the white-space character (Unicode White_Space) that s
// starts or ends with, or 0.
inline size_t SpaceAt(std::string_view s, bool atEnd) {
  static constexpr std::string_view wide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  if (s.empty()) return 0;
  char c = atEnd ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : wide)
    if (atEnd ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// s without the white space (Unicode White_Space) at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace errs::utf8
