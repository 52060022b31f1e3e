#pragma once
// Reads the paths and their operations out of an OpenAPI document in YAML, as far as the
// document's own layout needs: block style, two-space indentation, the paths section at the top
// level. Enough to compare the description with the server's route table without a YAML library.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace openapi {

// Path to the HTTP methods (upper case) that the document gives it.
using PathMethods = std::map<std::string, std::set<std::string>, std::less<>>;

PathMethods ReadPaths(std::string_view yaml);

}  // namespace openapi
