/*
 * listedName first checks the whole name as UTF-8. A valid name is returned unchanged unless it
 * starts with $'; any other name is rewritten in $'...' form. listedPath applies this to each
 * element of the path.
 */
#include "gui/app/json.h"

#include "errs/utf8.h"

namespace gui {

std::string listedName(std::string_view name) {
  if (!name.starts_with("$'")) {
    size_t i = 0;
    for (char32_t cp; i < name.size();) {
      const size_t n = errs::utf8::Decode(name, i, cp);
      // Decoding stops at the first invalid byte, which leaves i short of the name's size.
      if (n == 0) break;
      i += n;
    }
    if (i == name.size()) return std::string(name);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "$'";
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    if (const size_t n = errs::utf8::Decode(name, i, cp); n != 0) {
      if (cp == '\\' || cp == '\'') out.push_back('\\');
      out.append(name.substr(i, n));
      i += n;
      continue;
    }
    // When a decode fails, exactly one byte is escaped, and decoding resumes at the next byte.
    const auto b = static_cast<unsigned char>(name[i++]);
    out += "\\x";
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  out.push_back('\'');
  return out;
}

std::string listedPath(std::string_view path) {
  std::string out;
  // Slashes are kept. A leading "/" gives an empty first element, and an empty element is listed
  // as empty.
  for (size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1))
    out += listedName(path.substr(0, slash)) + "/";
  return out + listedName(path);
}

}  // namespace gui
