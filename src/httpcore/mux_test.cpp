#include "httpcore/mux.h"

#include <gtest/gtest.h>

#include <string>

namespace httpcore {
namespace {

TEST(CleanPathTest, ResolvesSegmentsAndKeepsTrailingSlash) {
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
  for (const std::string target : {"", "v1/state", "*x", "://x/", "ht tp://x/", "/%", "/%4", "/%zz", "/a%g0"}) {
    EXPECT_FALSE(parseTarget(target).has_value()) << target;
  }
}

}  // namespace
}  // namespace httpcore
