#pragma once
// The request multiplexer: exact-path routes, a catch-all "/", and a permanent redirect for any
// path that is not in clean form, answered before a route (and its middlewares) is reached.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "httpcore/handler.h"

namespace httpcore {

// The parts of a request target. Origin form ("/path?query") and absolute form
// ("http://host/path?query") are accepted; anything else is not a request target.
struct Target {
  std::string path;        // percent-decoded
  std::string_view query;  // raw, without '?'
  bool hasQuery = false;
};
std::optional<Target> parseTarget(std::string_view target);

// The path with doubled slashes and "." and ".." segments resolved, always absolute; a trailing
// slash is kept (except that "/" stays "/").
std::string cleanPath(std::string_view path);

// The plain-text 404 reply "404 page not found", where no route matches; also for a handler
// that answers as if none did.
void notFound(Response& res);

class Mux {
 public:
  // "/" is the catch-all; every other pattern matches only exactly.
  void Handle(std::string pattern, Handler handler);

  void ServeHTTP(Response& res, const Request& req) const;

 private:
  std::unordered_map<std::string, Handler> routes_;
};

}  // namespace httpcore
