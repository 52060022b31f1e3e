#pragma once
// Reads what the tests compare out of an OpenAPI document in YAML, as far as the document's own
// layout needs: block style, two-space indentation, the paths section at the top level. Enough to
// compare the description with the server without a YAML library.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace openapi {

// Path to the HTTP methods (upper case) that the document gives it.
using PathMethods = std::map<std::string, std::set<std::string>, std::less<>>;

PathMethods ReadPaths(std::string_view yaml);

// (path, method) to the response statuses the document lists for that operation.
using OperationStatuses = std::map<std::pair<std::string, std::string>, std::set<unsigned>>;

OperationStatuses ReadStatuses(std::string_view yaml);

// The plain value of the key at the end of a chain of nested keys (components, schemas, ...).
std::optional<std::string> ReadScalar(std::string_view yaml, const std::vector<std::string>& keys);

}  // namespace openapi
