#include "gui/json.h"

#include <cmath>
#include <cstdlib>

#include <locale.h>

#include "errs/utf8.h"
#include "gui/server.h"

namespace gui {

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    if (std::size_t len = errs::utf8::decode(s, i, cp); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD, one per bad byte
      i += 1;
    }
  }
  return out;
}

std::string encodeJSON(const json& value) {
  std::string raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  // "<", ">", "&" and the two separators can only stand inside strings here.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void writeJSON(Reply& w, unsigned status, const json& value) {
  w.header("Content-Type", "application/json");
  w.status(status);
  w.write(encodeJSON(value));
  w.write("\n");
}

void writeErr(Reply& w, unsigned status, std::string_view message) {
  json body = json::object();
  body["error"] = validUTF8(message);
  writeJSON(w, status, body);
}

const JsonFields::Field* JsonFields::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (f.name == name) return &f;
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

std::string jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

bool outOfRange(const json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

std::optional<std::string> refuseOutOfRange(const json& v, const std::string& path) {
  if (outOfRange(v)) return typeError(v, path, "value");
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto err = refuseOutOfRange(v[i], joinPath(path, std::to_string(i)))) return err;
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.items())
      if (auto err = refuseOutOfRange(item, joinPath(path, key))) return err;
  }
  return std::nullopt;
}

std::string typeError(const json& v, const std::string& path, std::string_view type) {
  std::string what = jsonKind(v);
  if (outOfRange(v)) {
    what = "an out-of-range number";
  } else if (v.is_number()) {
    what += " " + v.dump();
  }
  if (path.empty()) return fmt::format("json: cannot unmarshal {} into value of type {}", what, type);
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

std::string joinPath(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::optional<std::string> decodeRecord(const json& v, const std::string& path, JsonFields& fields) {
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& [key, item] : v.items()) {
    const auto* f = fields.find(key);
    if (f == nullptr || item.is_null()) continue;  // unknown members are ignored
    if (auto err = f->decode(item, joinPath(path, f->name))) return err;
  }
  return std::nullopt;
}

namespace {

// The value of the four hexadecimal digits at s[i], if they are that.
std::optional<unsigned> hex4(const std::string& s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Rewrites every \u escape of a surrogate that is not half of a pair as
// \ufffd, so that it reads as U+FFFD like invalid UTF-8 does (a browser
// writes a string's lone surrogate that way). The text keeps its length.
void replaceLoneSurrogates(std::string& s) {
  auto isHigh = [](unsigned v) { return v >= 0xD800 && v <= 0xDBFF; };
  auto isLow = [](unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; };
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    auto v = s[i + 1] == 'u' ? hex4(s, i + 2) : std::nullopt;
    if (!v) {
      ++i;  // an escaped character ("\\" among them) is passed over whole
      continue;
    }
    if (isHigh(*v) && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      if (auto low = hex4(s, i + 8); low && isLow(*low)) {
        i += 11;  // a pair
        continue;
      }
    }
    if (isHigh(*v) || isLow(*v)) s.replace(i + 2, 4, "fffd");
    i += 5;
  }
}

// A number too large for a double: nlohmann's parser refuses it, which would
// fail the whole body even where it is the value of a member that nothing
// reads. Each one is found before parsing, written over with "0" and blanks
// (the text keeps its length, so later error positions stay right), and put
// into the value as an infinity of its sign, which no JSON text gives
// otherwise; decoding refuses it only where a member reads it.
struct OutOfRangeNumber {
  std::size_t index;  // among the numbers of the text, in order
  bool negative;
};

std::vector<OutOfRangeNumber> takeOutOfRangeNumbers(std::string& s) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  std::vector<OutOfRangeNumber> out;
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    if (ch == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (ch != '-' && (ch < '0' || ch > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && std::string_view("+-.eE0123456789").find(s[end]) != std::string_view::npos) ++end;
    char* stop = nullptr;
    const double v = c ? ::strtod_l(s.c_str() + i, &stop, c) : std::strtod(s.c_str() + i, &stop);
    if (stop == s.c_str() + end && std::isinf(v)) {
      out.push_back({numbers, v < 0});
      s.replace(i, end - i, "0" + std::string(end - i - 1, ' '));
    }
    ++numbers;
    i = end;
  }
  return out;
}

// Nesting deeper than this is refused before anything walks the value:
// copying or writing a value recurses once per level, on a thread's stack.
// No request of the page comes near it.
constexpr std::size_t maxDepth = 1000;

// nlohmann's own DOM builder, with a limit on nesting, that puts the numbers
// taken out of the text back as infinities.
class depthLimited {
 public:
  depthLimited(json& out, std::vector<OutOfRangeNumber> outOfRange)
      : dom_(out, true), outOfRange_(std::move(outOfRange)) {}
  bool tooDeep = false;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return taken() || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return taken() || dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return taken() || dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool enter() {
    if (++depth_ <= maxDepth) return true;
    tooDeep = true;
    return false;
  }
  // Whether this number of the text was taken out; if so, it is put back.
  bool taken() {
    const std::size_t index = numbers_++;
    if (next_ >= outOfRange_.size() || outOfRange_[next_].index != index) return false;
    const double inf = std::numeric_limits<double>::infinity();
    (void)dom_.number_float(outOfRange_[next_++].negative ? -inf : inf, {});
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::vector<OutOfRangeNumber> outOfRange_;
  std::size_t next_ = 0;
  std::size_t numbers_ = 0;
};

}  // namespace

std::optional<std::string> parseBody(const Request& r, json& out) {
  if (r.bodyError()) return *r.bodyError();
  std::string text = validUTF8(r.body());
  replaceLoneSurrogates(text);
  try {
    // One value; what follows it is not read (strict = false).
    depthLimited sax(out, takeOutOfRangeNumbers(text));
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
    if (sax.tooDeep) {
      out = json();
      return fmt::format("json: exceeded max depth of {} nested values", maxDepth);
    }
  } catch (const json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the words.
    if (auto close = msg.find("] "); !msg.empty() && msg.front() == '[' && close != std::string::npos)
      msg.erase(0, close + 2);
    return msg;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace gui
