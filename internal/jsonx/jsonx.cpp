/*
 * Writes nlohmann JSON values as compact text with page-safe string escaping, and holds the
 * non-template half of record decoding: member lookup, error messages and path building.
 * EncodeJSON walks a value through appendJSON, which hands strings and object keys to appendString
 * and numbers to the integer or float writers; the header's ToJSONText reuses these same
 * appenders. On decoding, decodeRecord looks up each document member with JsonFields::find and
 * calls the matched field's decode. Failures come back as typeError texts carrying a dotted path
 * built by joinPath.
 */
#include "jsonx/jsonx.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "errs/utf8.h"

namespace jsonx {

// Decode gives the length of a valid sequence starting at i, or 0. A valid sequence is copied
// unchanged; otherwise one byte is replaced and skipped, so a three-byte bad run yields three
// replacement characters.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t len = errs::utf8::Decode(s, i, cp); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD, one per bad byte
      i += 1;
    }
  }
  return out;
}

namespace detail {

// A string in double quotes. Besides what JSON requires ('"', '\\' and the
// control characters), "<", ">", "&", U+2028 and U+2029 are escaped, so the
// text is safe inside a page; each byte of invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  auto flush = [&](std::size_t i) { out.append(s.substr(plain, i - plain)); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      std::size_t len = errs::utf8::Decode(s, i, cp);
      // Valid multi-byte sequences stay in the pending run, except the two line separators, which
      // are valid but still get escaped.
      if (len > 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      flush(i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        i += 1;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      }
      plain = i;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '<': escape = "\\u003c"; break;
      case '>': escape = "\\u003e"; break;
      case '&': escape = "\\u0026"; break;
      default: break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    flush(i);
    if (escape != nullptr) {
      out += escape;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    // The run restarts just after the escaped byte.
    plain = ++i;
  }
  // Copies the tail run; for a string with nothing to escape, this is the only append.
  flush(s.size());
  out += '"';
}

void appendInteger(std::string& out, std::int64_t v) {
  // 24 bytes hold any int64 in decimal: at most 19 digits plus a sign.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// The largest uint64 has 20 decimal digits, which fits in the same buffer.
void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

// nlohmann's own shortest form for a double ("1.5", "1e+100", null when not
// finite).
void appendFloat(std::string& out, double v) { out += Json(v).dump(); }

// Object keys also go through appendString, so they get the same escaping as values, and members
// come out in the order ordered_json keeps. Binary values fall back to nlohmann's own dump.
void appendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: appendInteger(out, v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: appendUnsigned(out, v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: appendFloat(out, v.get<double>()); break;
    case Json::value_t::string: appendString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendJSON(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: out += v.dump(); break;
  }
}

}  // namespace detail

std::string EncodeJSON(const Json& value) {
  std::string out;
  detail::appendJSON(out, value);
  return out;
}


// An exact match wins even when an earlier field would match ignoring case. Only then, unless
// exact_ is set, are names compared with ASCII letters folded, and the first field in list order
// wins; the document key "NAME" finds the field "name".
const JsonFields::Field* JsonFields::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
  if (exact_) return nullptr;
  // Folds only A to Z by adding 32; other bytes, including non-ASCII ones, compare as they are.
  auto lower = [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (const auto& f : fields_) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i) same = lower(f.name[i]) == lower(name[i]);
    if (same) return &f;
  }
  return nullptr;
}

namespace detail {

std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// Only a float can be non-finite, so integer kinds never count as out of range.
bool outOfRange(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// Array elements add their index to the path; object members add "*", so a key taken from the
// document never appears in a message.
std::optional<std::string> refuseOutOfRange(const Json& v, const std::string& path) {
  if (outOfRange(v)) return typeError(v, path, "value");
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = refuseOutOfRange(v[i], joinPath(path, std::to_string(i)))) return err;
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.items())
      if (auto err = refuseOutOfRange(item, joinPath(path, "*"))) return err;
  }
  return std::nullopt;
}

// The message names the kind of value and where it stood, never the value
// itself: a request body may hold a passphrase.
std::string typeError(const Json& v, const std::string& path, std::string_view type) {
  // With the path "count" and a string value, this gives "json: cannot unmarshal string into field
  // count of type integer".
  std::string what = outOfRange(v) ? "an out-of-range number" : jsonKind(v);
  if (path.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", what, type);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

// joinPath("", "a") gives "a", and joinPath("a", "0") gives "a.0".
std::string joinPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// A null member is skipped like an unknown one, leaving its field as it was. The first failing
// member stops decoding, but members decoded before it have already been written into the target.
std::optional<std::string> decodeRecord(const Json& v, const std::string& path, JsonFields& fields) {
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& [key, item] : v.items()) {
    const auto* f = fields.find(key);
    if (f == nullptr || item.is_null()) continue;  // unknown members are ignored
    if (auto err = f->decode(item, joinPath(path, f->name))) return err;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace jsonx
