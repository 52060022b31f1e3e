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

// Called once the response is filled in, from whichever thread filled it in; false when the
// handler failed (the connection then answers 500).
using Completion = std::function<void(bool handled)>;
// What a connection hands its request to: it fills in the response now, on the I/O thread, or
// later on another thread, and then calls the completion once. The request and the response stay
// as they are until then.
using AsyncHandler = std::function<void(Response&, const Request&, Completion)>;

// Runs `handler` here and now; false if it threw, which is logged with the request line.
bool runHandler(const Handler& handler, Response& res, const Request& req) noexcept;

// The handler run in place, on the I/O thread.
AsyncHandler inPlace(Handler handler);

}  // namespace httpserver
