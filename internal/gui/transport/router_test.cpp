/*
 * Checks the router against a table like the server's, including a "GET /" root that catches every
 * path. The cases cover specificity, HEAD via GET, the Allow list for a 405, one raw segment per
 * "{id}" decoded afterwards, refused patterns, and first-value query lookup.
 */
#include "gui/transport/router.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

using boost::beast::http::verb;

// Each route's value is its own pattern, so a match can be checked by comparing strings.
Router<std::string> table() {
  Router<std::string> r;
  for (const char* p : {"GET /", "GET /specs.json", "GET /api/state", "POST /api/hosts", "PUT /api/hosts/{id}",
                        "DELETE /api/hosts/{id}", "POST /api/hosts/{id}/password", "GET /api/sessions",
                        "GET /api/sessions/verify", "GET /api/history", "POST /api/history",
                        "DELETE /api/history", "GET /api/items/{id}", "GET /api/items/new"})
    r.add(p, p);
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  auto r = table();
  struct Case {
    verb method;
    const char* path;
    const char* route;  // null: 405
  } cases[] = {
      {verb::get, "/", "GET /"},
      {verb::get, "/app.js", "GET /"},
      {verb::get, "/specs.json", "GET /specs.json"},
      {verb::get, "/api/state", "GET /api/state"},
      {verb::head, "/api/state", "GET /api/state"},  // GET answers HEAD
      {verb::get, "/api/nothing", "GET /"},          // unknown GET under /api/ goes to the files
      {verb::get, "/api/state/", "GET /"},
      {verb::get, "/api/sessions/verify", "GET /api/sessions/verify"},
      {verb::get, "/api/items/new", "GET /api/items/new"},  // a literal beats {id}
      {verb::get, "/api/items/other", "GET /api/items/{id}"},
      {verb::put, "/api/hosts/web", "PUT /api/hosts/{id}"},
      {verb::post, "/api/hosts/web/password", "POST /api/hosts/{id}/password"},
      {verb::post, "/api/state", nullptr},
      {verb::post, "/api/unknown", nullptr},
      {verb::put, "/api/hosts", nullptr},
      {verb::delete_, "/api/history", "DELETE /api/history"},
  };
  // A null expected route means no entry accepts the method there.
  for (const auto& c : cases) {
    auto m = r.match(c.method, c.path);
    if (c.route == nullptr) {
      EXPECT_EQ(m.route, nullptr) << c.path;
    } else {
      ASSERT_NE(m.route, nullptr) << c.path;
      EXPECT_EQ(*m.route, c.route) << c.path;
    }
  }
}

TEST(Router, AllowListsTheMethodsOfThePath) {
  auto r = table();
  // The root subtree matches every path, so GET and HEAD appear here and in each list below, even
  // where the path has no GET of its own.
  EXPECT_EQ(r.match(verb::post, "/api/state").allow, "GET, HEAD");
  EXPECT_EQ(r.match(verb::get, "/api/hosts/x").route != nullptr, true);
  EXPECT_EQ(r.match(verb::post, "/api/hosts/x").allow, "DELETE, GET, HEAD, PUT");
  EXPECT_EQ(r.match(verb::patch, "/api/history").allow, "DELETE, GET, HEAD, POST");
}

TEST(Router, IdIsOneRawSegmentThenDecoded) {
  auto r = table();
  // "%2F" decodes to a slash only after splitting, so the value "a/b c" stays one segment.
  auto m = r.match(verb::put, "/api/hosts/a%2Fb%20c");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(*m.route, "PUT /api/hosts/{id}");
  EXPECT_EQ(m.params["id"], "a/b c");
  // A decoded slash does not split the segment; a real one does.
  EXPECT_EQ(r.match(verb::put, "/api/hosts/a/b").route, nullptr);
  // A bad escape matches no {id} route.
  EXPECT_EQ(r.match(verb::put, "/api/hosts/%zz").route, nullptr);
}

// Only the method and the canonical shape count for a conflict, so a renamed wildcard clashes,
// while another method or a missing or unknown method fails in a different way.
TEST(Router, ConflictingPatternsAreRefused) {
  Router<int> r;
  r.add("GET /api/hosts/{id}", 1);
  EXPECT_THROW(r.add("GET /api/hosts/{name}", 2), std::logic_error);
  EXPECT_NO_THROW(r.add("PUT /api/hosts/{name}", 3));
  EXPECT_THROW(r.add("/api/x", 4), std::logic_error);
  EXPECT_THROW(r.add("FROB /api/x", 4), std::logic_error);
}

TEST(Query, FirstValueDecoded) {
  EXPECT_EQ(queryValue("t=abc&t=def", "t"), "abc");
  EXPECT_EQ(queryValue("a=1&t=x%20y+z", "t"), "x y z");
  EXPECT_EQ(queryValue("a=1", "t"), "");
  EXPECT_EQ(queryValue("t", "t"), "");
  // A value that fails to decode, or a pair holding ';', is skipped, and a later pair with the
  // same name answers.
  EXPECT_EQ(queryValue("t=%zz&t=ok", "t"), "ok");
  EXPECT_EQ(queryValue("t=a;b&t=ok", "t"), "ok");
}

}  // namespace
}  // namespace gui
