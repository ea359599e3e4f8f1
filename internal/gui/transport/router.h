// The route table: method + path patterns with "{name}" segments.
//
// A pattern is "METHOD /path". A "{name}" segment matches exactly one path
// segment, taken raw and then percent-decoded; a pattern ending in "/" also
// matches every path below it. Of the patterns that match a path, the most
// specific wins: an exact path over a subtree, a literal segment over a
// "{name}" at the first place where they differ, a longer subtree over a
// shorter one. A GET pattern also answers HEAD.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "errs/error.h"

namespace gui {

// Percent-decodes one path segment ("%2F" included); fails on a bad escape.
errs::Result<std::string> unescapePath(std::string_view s);
// Percent-decodes a query component ('+' is a blank); fails on a bad escape.
errs::Result<std::string> unescapeQuery(std::string_view s);
// The first value of the query parameter `name` in a raw query ("a=1&t=x").
std::string queryValue(std::string_view rawQuery, std::string_view name);

template <class Route>
class Router {
 public:
  struct Match {
    const Route* route = nullptr;                // null when nothing accepts the method
    std::map<std::string, std::string> params;   // "{name}" values, decoded
    std::string allow;                           // for 405: "GET, HEAD" and the like
  };

  // Adds "METHOD /path". Two routes with the same pattern are a programming
  // error and throw std::logic_error.
  void add(std::string_view pattern, Route route);

  // Finds the route for a method and a raw path (without the query).
  Match match(boost::beast::http::verb method, std::string_view rawPath) const;

  struct Entry {
    std::string text;
    boost::beast::http::verb method;
    std::vector<std::string> segments;  // "{name}" kept as written
    bool subtree = false;
    Route route;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

namespace detail {

// The value of one hexadecimal digit, or -1.
int hexDigit(char c);

struct PatternParts {
  boost::beast::http::verb method;
  std::vector<std::string> segments;
  bool subtree = false;
};
PatternParts parsePattern(std::string_view pattern);
std::vector<std::string_view> splitPath(std::string_view rawPath);
bool isWildcard(std::string_view segment);
// Whether the pattern matches the path; fills params (decoded) when it does.
// A segment with a bad escape matches nothing.
bool matchPattern(const std::vector<std::string>& pattern, bool subtree,
                  const std::vector<std::string_view>& path, std::map<std::string, std::string>& params);
// The pattern with every "{name}" written "{}": equal for conflicting patterns.
std::string canonical(const std::vector<std::string>& segments, bool subtree);
// < 0 when a is more specific than b, > 0 when b is, 0 when equal.
int compareSpecificity(const std::vector<std::string>& a, bool aSubtree, const std::vector<std::string>& b,
                       bool bSubtree);
std::string allowHeader(const std::vector<boost::beast::http::verb>& methods);

}  // namespace detail

template <class Route>
void Router<Route>::add(std::string_view pattern, Route route) {
  auto parts = detail::parsePattern(pattern);
  auto key = detail::canonical(parts.segments, parts.subtree);
  for (const auto& e : entries_) {
    if (e.method == parts.method && detail::canonical(e.segments, e.subtree) == key)
      throw std::logic_error("route " + std::string(pattern) + " conflicts with " + e.text);
  }
  entries_.push_back(Entry{std::string(pattern), parts.method, std::move(parts.segments), parts.subtree,
                           std::move(route)});
}

template <class Route>
typename Router<Route>::Match Router<Route>::match(boost::beast::http::verb method,
                                                   std::string_view rawPath) const {
  using boost::beast::http::verb;
  Match best;
  const Entry* bestEntry = nullptr;
  std::vector<verb> methods;
  auto path = detail::splitPath(rawPath);
  for (const auto& e : entries_) {
    std::map<std::string, std::string> params;
    if (!detail::matchPattern(e.segments, e.subtree, path, params)) continue;
    methods.push_back(e.method);
    bool accepts = e.method == method || (e.method == verb::get && method == verb::head);
    if (!accepts) continue;
    if (bestEntry == nullptr ||
        detail::compareSpecificity(e.segments, e.subtree, bestEntry->segments, bestEntry->subtree) < 0) {
      bestEntry = &e;
      best.params = std::move(params);
    }
  }
  if (bestEntry != nullptr) {
    best.route = &bestEntry->route;
  } else {
    best.allow = detail::allowHeader(methods);
  }
  return best;
}

}  // namespace gui
