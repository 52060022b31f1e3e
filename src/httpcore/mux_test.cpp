/*
 * Tests cleanPath and parseTarget as plain functions and then Mux::ServeHTTP with a Request built
 * by hand. No connection takes part, so the path is given already decoded, and the strings behind
 * the Request's views have to live through each loop step. Inputs come from tables or lists, and
 * the failure messages carry the input that went wrong.
 */
#include "httpcore/mux.h"

#include <gtest/gtest.h>

#include <string>

namespace httpcore {
namespace {

TEST(CleanPathTest, ResolvesSegmentsAndKeepsTrailingSlash) {
  // Only segments that are exactly "." or ".." are special, so "..." and "b.." pass unchanged.
  // Inputs without a leading slash come back absolute, "a/b" as "/a/b".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/v1/state", "/v1/state"},
      {"/v1/state/", "/v1/state/"},
      {"//v1//state", "/v1/state"},
      {"/v1/./state", "/v1/state"},
      {"/v1/x/../state", "/v1/state"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/...", "/a/..."},
      {"/.a/b..", "/.a/b.."},
      {"*", "/*"},
      {"a/b", "/a/b"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(ParseTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
    bool hasQuery;
  };
  // Only the path is decoded: %2F turns into a slash there, while %20 in a query and '+' in a path
  // stay as sent. "/v1/state?" and "/v1/state" both have an empty query and differ in hasQuery
  // alone.
  const Case cases[] = {
      {"/v1/state", "/v1/state", "", false},
      {"/v1/state?", "/v1/state", "", true},
      {"/v1/state?a=1&b=%20", "/v1/state", "a=1&b=%20", true},
      {"/v1/%73tate", "/v1/state", "", false},
      {"/a%2Fb", "/a/b", "", false},
      {"/a+b", "/a+b", "", false},
      {"http://host:22000/v1/state?x", "/v1/state", "x", true},
      {"http://host", "", "", false},
      {"http://host?q", "", "q", true},
  };
  for (const auto& c : cases) {
    const auto target = parseTarget(c.target);
    ASSERT_TRUE(target.has_value()) << c.target;
    EXPECT_EQ(target->path, c.path) << c.target;
    EXPECT_EQ(target->query, c.query) << c.target;
    EXPECT_EQ(target->hasQuery, c.hasQuery) << c.target;
  }
}

TEST(ParseTargetTest, RefusesWhatIsNoRequestTarget) {
  // Targets without a leading '/' fail for want of a valid, non-empty scheme before "://". The
  // others have a '%' that two hex digits do not follow.
  for (const std::string target : {"", "v1/state", "*x", "://x/", "ht tp://x/", "/%", "/%4", "/%zz", "/a%g0"}) {
    EXPECT_FALSE(parseTarget(target).has_value()) << target;
  }
}

// Where a request goes: to the route of exactly its path, else to the catch-all "/", else to the
// plain-text 404. A path not in clean form is redirected, its query kept, before any route runs.
TEST(MuxTest, RoutesRedirectsOrAnswersNotFound) {
  namespace http = boost::beast::http;
  struct Case {
    std::string path;
    std::string query;
    bool catchAll;
    unsigned status;
    std::string body;
    std::string location;
  };
  const std::string notFoundText = "404 page not found\n";
  // "/a/" is already clean, so it is not redirected to "/a" but falls to the catch-all or the 404.
  // In the last row the "." segment goes, and the space, quote and percent sign come back as %20,
  // %22 and %25.
  const Case cases[] = {
      {"/a", "", true, 200, "exact", ""},
      {"/a", "", false, 200, "exact", ""},
      {"/b", "", true, 200, "any", ""},
      {"/a/", "", true, 200, "any", ""},
      {"/b", "", false, 404, notFoundText, ""},
      {"/a/", "", false, 404, notFoundText, ""},
      {"//a", "x=1", true, 301, "", "/a?x=1"},
      {"/b/../a", "", false, 301, "", "/a"},
      {"/x/./b c\"%", "", true, 301, "", "/x/b%20c%22%25"},
  };
  for (const auto& c : cases) {
    // Each case needs its own Mux, because a route once added cannot be taken out and some cases
    // must run without the catch-all.
    Mux mux;
    mux.Handle("/a", [](Response& res, const Request&) { res.body() = "exact"; });
    if (c.catchAll) mux.Handle("/", [](Response& res, const Request&) { res.body() = "any"; });
    const std::string target = c.query.empty() ? c.path : c.path + "?" + c.query;
    const Request req{.method = "GET", .target = target, .path = c.path, .query = c.query, .body = ""};
    Response res(http::status::ok, 11);

    mux.ServeHTTP(res, req);

    EXPECT_EQ(res.result_int(), c.status) << c.path;
    EXPECT_EQ(res.body(), c.body) << c.path;
    // A field that is not set reads as an empty string, so the rows with no location also check
    // that none is sent.
    EXPECT_EQ(res[http::field::location], c.location) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << c.path;
    } else {
      EXPECT_EQ(res[http::field::content_type], "") << c.path;
    }
  }
}

}  // namespace
}  // namespace httpcore
