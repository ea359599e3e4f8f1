/*
 * Turns the route table's text into parsed parts and answers its questions. parsePattern splits
 * "METHOD /path" once per added route, and canonical gives the key that Router::add compares to
 * refuse duplicates. At match time, splitPath cuts the raw path, matchPattern decodes and compares
 * it segment by segment against each entry, and compareSpecificity picks among the hits.
 * allowHeader lists the methods of every pattern whose path matched when none accepts the method.
 * unescape serves both path segments and query components, differing only in whether '+' becomes a
 * blank.
 */
#include "gui/transport/router.h"

#include <algorithm>

namespace gui {

int detail::hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

using detail::hexDigit;

// Decodes in one pass, copying plain bytes. The first bad escape fails the whole string rather
// than being copied through.
errs::Result<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters, both hex digits. For "a%2", i is 1 and 1 + 2 >= 3, so it
      // fails quoting "%2": at most three characters from the '%'.
      if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return errs::Fail(errs::Errorf("invalid URL escape {}", errs::Quote(bad)));
      }
      // The high digit counts sixteen times, so "%41" gives 4 * 16 + 1 = 65; the i += 2 skips the
      // two digits consumed.
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

errs::Result<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
errs::Result<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A pair holding ';' is not valid; it is skipped as a whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A key that fails to decode is treated as a different name.
    if (!key || *key != name) continue;
    // A pair without '=' yields an empty value, as does a missing name, so "t" and "" look alike
    // to the caller; a value that fails to decode lets a later pair with the same name answer.
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) continue;
    return *value;
  }
  return {};
}

namespace detail {

PatternParts parsePattern(std::string_view pattern) {
  auto blank = pattern.find(' ');
  if (blank == std::string_view::npos) throw std::logic_error("route pattern without a method: " + std::string(pattern));
  PatternParts parts;
  auto method = boost::beast::http::string_to_verb(boost::beast::string_view(pattern.data(), blank));
  if (method == boost::beast::http::verb::unknown)
    throw std::logic_error("route pattern with an unknown method: " + std::string(pattern));
  parts.method = method;
  std::string_view path = pattern.substr(blank + 1);
  if (path.empty() || path.front() != '/') throw std::logic_error("route path must start with /: " + std::string(pattern));
  // A trailing slash marks a subtree and is dropped, so "/api/" gives the segments {"api"} and
  // matches any path below it.
  if (path.size() > 1 && path.back() == '/') {
    parts.subtree = true;
    path.remove_suffix(1);
  }
  // The root becomes a subtree with no segments, which matches every path, "/" itself included.
  if (path == "/") {
    parts.subtree = true;
    return parts;
  }
  for (auto seg : splitPath(path)) parts.segments.emplace_back(seg);
  return parts;
}

std::vector<std::string_view> splitPath(std::string_view rawPath) {
  std::vector<std::string_view> out;
  // Only one leading slash is stripped, so empty segments survive: "/api/state/" gives "api",
  // "state" and "", and "/a//b" gives "a", "" and "b".
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);
  if (rawPath.empty()) return out;
  while (true) {
    auto slash = rawPath.find('/');
    out.push_back(rawPath.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rawPath.remove_prefix(slash + 1);
  }
  return out;
}

bool isWildcard(std::string_view segment) {
  // "{}" also counts, with an empty name.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

bool matchPattern(const std::vector<std::string>& pattern, bool subtree, const std::vector<std::string_view>& path,
                  std::map<std::string, std::string>& params) {
  // A subtree needs at least as many path segments as it has; only the first pattern.size() of
  // them are compared, and the rest are not decoded.
  if (subtree ? path.size() < pattern.size() : path.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto decoded = unescapePath(path[i]);
    if (!decoded) return false;
    if (isWildcard(pattern[i])) {
      // The name is the text between the braces; a repeated name keeps the last value.
      params[pattern[i].substr(1, pattern[i].size() - 2)] = std::move(*decoded);
    } else if (*decoded != pattern[i]) {
      return false;
    }
  }
  return true;
}

std::string canonical(const std::vector<std::string>& segments, bool subtree) {
  std::string out;
  // Wildcard names are erased, so "/hosts/{id}" and "/hosts/{name}" both give "/hosts/{}", while
  // the subtree "/api/" stays apart from the exact "/api".
  for (const auto& s : segments) out += "/" + (isWildcard(s) ? std::string("{}") : s);
  if (subtree) out += "/";
  return out;
}

int compareSpecificity(const std::vector<std::string>& a, bool aSubtree, const std::vector<std::string>& b,
                       bool bSubtree) {
  // The order is: exact before subtree, then a literal before a wildcard at the first position
  // where they differ, then the longer pattern. Equal patterns give 0, and the caller keeps the
  // earlier entry.
  if (aSubtree != bSubtree) return aSubtree ? 1 : -1;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool wa = isWildcard(a[i]), wb = isWildcard(b[i]);
    if (wa != wb) return wa ? 1 : -1;
  }
  if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
  return 0;
}

std::string allowHeader(const std::vector<boost::beast::http::verb>& methods) {
  std::vector<std::string> names;
  for (auto m : methods) {
    { auto n = boost::beast::http::to_string(m); names.emplace_back(n.data(), n.size()); }
    // GET also answers HEAD, so it brings HEAD into the list.
    if (m == boost::beast::http::verb::get) names.emplace_back("HEAD");
  }
  // Sorted by bytes and deduplicated, because several matching patterns may share a method: GET
  // from "GET /" and from "GET /api/state" give "GET, HEAD" once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace detail
}  // namespace gui
