#pragma once
// The shapes every step of serving a request shares: a request as the routes see it, the
// response a handler fills in, handlers and the middlewares that wrap them.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string_view>

namespace httpcore {

// Views into the request message that the connection owns; valid while the handler runs.
struct Request {
  std::string_view method;  // as sent, case kept
  std::string_view target;  // as received: path and, if present, '?' and the query
  std::string_view path;    // the target's path, percent-decoded
  std::string_view query;   // the raw query, without '?'
  std::string_view body;
  std::string_view host{};  // the Host header's value as sent; empty when there is none
};

// The status starts as 200; a handler that sets nothing answers 200 with an empty body.
using Response = boost::beast::http::response<boost::beast::http::string_body>;

using Handler = std::function<void(Response&, const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// What a connection gives its handler with the request. The request and the response stay as
// they are until `done`.
class Completion {
 public:
  // The response is filled in; false when the handler failed (the connection then answers 500).
  // Called once, from whichever thread filled it in.
  virtual void done(bool handled) = 0;
  // Called before the request is handed on to another thread, which then calls `done`: the
  // connection and its server wait for it.
  virtual void later() = 0;

 protected:
  ~Completion() = default;
};

// Fills in the response now, on the I/O thread, or hands the request on to be filled in later.
using AsyncHandler = std::function<void(Response&, const Request&, Completion&)>;

// Runs `handler` here and now; false if it threw, which is logged with the request line.
bool runHandler(const Handler& handler, Response& res, const Request& req) noexcept;

// The handler run in place, on the I/O thread.
AsyncHandler inPlace(Handler handler);

}  // namespace httpcore
