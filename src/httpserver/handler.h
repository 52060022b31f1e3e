#pragma once
// The shapes every step of the control interface shares: a request as the routes see it, the
// response a handler fills in, handlers and the middlewares that wrap them.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string_view>

namespace httpserver {

// Views into the request message that the connection owns; valid while the handler runs.
struct Request {
  std::string_view method;  // as sent, case kept
  std::string_view target;  // as received: path and, if present, '?' and the query
  std::string_view path;    // the target's path, percent-decoded
  std::string_view query;   // the raw query, without '?'
  std::string_view body;
};

// The status starts as 200; a handler that sets nothing answers 200 with an empty body.
using Response = boost::beast::http::response<boost::beast::http::string_body>;

using Handler = std::function<void(Response&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace httpserver
