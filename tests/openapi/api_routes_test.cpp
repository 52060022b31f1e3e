// The API description and the server's route table must name the same paths and methods: a route
// added, removed or given another method without its description (or the reverse) fails here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "api_paths.h"
#include "httpserver/routes.h"

namespace {

using openapi::PathMethods;
using openapi::ReadPaths;

// Described before the route that serves it lands; compared like any other once it is served.
const std::set<std::string, std::less<>> kDescribedAhead = {"/metrics"};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

PathMethods routeTable() {
  PathMethods routes;
  for (const auto& route : httpserver::RouteTable()) {
    auto& methods = routes[std::string(route.path)];
    for (const auto method : route.methods) methods.emplace(method);
  }
  return routes;
}

TEST(ApiDescription, NamesTheRoutesOfTheServer) {
  const std::string yaml = readFile(MORV_SOURCE_DIR "/docs/openapi.yaml");
  ASSERT_FALSE(yaml.empty()) << "cannot read docs/openapi.yaml";
  PathMethods described = ReadPaths(yaml);
  const PathMethods served = routeTable();
  ASSERT_FALSE(served.empty());

  for (const auto& path : kDescribedAhead) {
    if (!served.contains(path)) {
      EXPECT_TRUE(described.contains(path)) << path << " is no longer described";
      described.erase(path);
    }
  }
  for (const auto& [path, methods] : served) {
    const auto found = described.find(path);
    if (found == described.end()) {
      ADD_FAILURE() << "route " << path << " is not described";
      continue;
    }
    EXPECT_EQ(found->second, methods) << "methods of " << path;
  }
  for (const auto& [path, methods] : described) {
    EXPECT_TRUE(served.contains(path)) << "described path " << path << " has no route";
  }
}

// The reader on the shapes the document uses; each row is a document and the paths it holds.
TEST(ApiDescription, ReaderFindsPathsAndOperations) {
  struct Case {
    const char* name;
    const char* yaml;
    PathMethods want;
  };
  const Case cases[] = {
      {"paths and methods",
       "openapi: 3.1.0\npaths:\n  /a:\n    get:\n      summary: x\n    put:\n      responses: {}\n"
       "  /b/c:\n    post:\n      operationId: c\n",
       {{"/a", {"GET", "PUT"}}, {"/b/c", {"POST"}}}},
      {"path-level keys that are not methods",
       "paths:\n  /a:\n    description: 'x: y'\n    parameters: []\n    servers: []\n    delete:\n      x: 1\n",
       {{"/a", {"DELETE"}}}},
      {"nested keys named like methods do not count",
       "paths:\n  /a:\n    get:\n      responses:\n        put:\n          x: 1\n        post: {}\n",
       {{"/a", {"GET"}}}},
      {"block text that looks like keys",
       "info:\n  description: |\n    paths:\n      /fake:\n        get:\npaths:\n  /a:\n    get:\n      description: "
       "|\n"
       "        post:\n    head:\n      x: 1\n",
       {{"/a", {"GET", "HEAD"}}}},
      {"quoted paths, comments, blank lines and CRLF",
       "paths:\r\n  # a comment\r\n\r\n  \"/q\":\r\n    options:\r\n      x: 1\r\n",
       {{"/q", {"OPTIONS"}}}},
      {"sections after paths end it",
       "paths:\n  /a:\n    get: {}\ncomponents:\n  /not-a-path:\n    get: {}\n",
       {{"/a", {"GET"}}}},
      {"a path with no operations", "paths:\n  /a:\n    summary: none\n", {{"/a", {}}}},
      {"no paths section", "openapi: 3.1.0\ninfo:\n  title: x\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadPaths(c.yaml), c.want) << c.name;
  }
}

}  // namespace
