#include "gui/transport/jsonio.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <locale.h>

#include "gui/transport/router.h"

namespace gui {

namespace {
using json = jsonx::Json;
}  // namespace

void writeJSONText(Reply& w, unsigned status, std::string_view text) {
  w.header("Content-Type", "application/json");
  w.status(status);
  w.write(text);
  w.write("\n");
}

void writeJSON(Reply& w, unsigned status, const json& value) { writeJSONText(w, status, jsonx::EncodeJSON(value)); }

void writeErr(Reply& w, unsigned status, std::string_view message) {
  json body = json::object();
  body["error"] = std::string(message);
  writeJSON(w, status, body);
}

namespace detail {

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

// The parser's message ("[json.exception.parse_error.101] parse error at
// line 1, column 9: syntax error while parsing value - invalid literal; last
// read: '<token>'") without its tag and without the token it quotes.
std::string withoutBodyText(std::string msg, int id, const std::string& token) {
  if (auto close = msg.find("] "); !msg.empty() && msg.front() == '[' && close != std::string::npos)
    msg.erase(0, close + 2);
  if (id == 406) return "number out of range";  // "number overflow parsing '<token>'"
  for (std::string quoted : {"; last read: '" + token + "'", " '" + token + "'"})
    for (auto at = msg.find(quoted); at != std::string::npos; at = msg.find(quoted, at)) msg.erase(at, quoted.size());
  return msg;
}

// nlohmann's own DOM builder, with a limit on nesting, that puts the numbers
// taken out of the text back as infinities.
class DepthLimited {
 public:
  DepthLimited(json& out, std::vector<OutOfRangeNumber> outOfRange)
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
  // Keeps the parser's message without the text it had read: that text is
  // a piece of the body, which may hold a passphrase.
  template <class Exception>
  bool parse_error(std::size_t, const std::string& token, const Exception& ex) {
    error = withoutBodyText(ex.what(), ex.id, token);
    return false;
  }
  std::optional<std::string> error;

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

errs::Result<> parseBody(const Request& r, json& out) {
  if (r.bodyError()) return errs::Fail(errs::Error(*r.bodyError()));
  std::string text = jsonx::ValidUTF8(r.body());
  replaceLoneSurrogates(text);
  // One value; what follows it is not read (strict = false).
  DepthLimited sax(out, takeOutOfRangeNumbers(text));
  try {
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, false);
  } catch (const json::exception& e) {
    // Thrown by the builder, not the parser: its message quotes no body text.
    sax.error = withoutBodyText(e.what(), e.id, {});
  }
  if (sax.tooDeep) {
    out = json();
    return errs::Fail(errs::Errorf("json: exceeded max depth of {} nested values", maxDepth));
  }
  if (sax.error) {
    out = json();
    return errs::Fail(errs::Error(std::move(*sax.error)));
  }
  return {};
}

}  // namespace detail
}  // namespace gui
