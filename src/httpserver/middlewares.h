#pragma once
// The steps every route passes before its handler: the request log line, the JSON content type
// and, on routes that take one method only, the method filter.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "httpcore/handler.h"
#include "httpserver/metrics.h"

namespace httpserver {

// Logs "<method> <target>" for every request that reaches a route, before the handler runs; a
// target longer than kMaxLoggedTarget bytes is cut there and followed by its length. With
// `quietMethod`, requests of that method are not logged (a monitoring system's scrapes, which
// would fill the log every few seconds; they are counted all the same).
httpcore::Middleware RequestLogger(std::string_view quietMethod = {});
inline constexpr std::size_t kMaxLoggedTarget = 256;
std::string loggedTarget(std::string_view target);

// Adds "application/json" to the response's Content-Type (an added value, not a replacement).
httpcore::Middleware ContentTypeJSON();

// Counts every answer of the route under its pattern and the status it carries, also the method
// filter's refusals and a handler that fails (as the 500 the connection then answers).
httpcore::Middleware CountRequests(std::string_view route, std::shared_ptr<RequestCounter> counter);

// Refuses with 403 a request that a web page of another origin sent: one whose Origin header
// names another origin than the host it was sent to ("http://" and its Host). Clients that send
// no Origin (curl, scripts) pass. Counted in `refusals`.
httpcore::Middleware SameOrigin(std::shared_ptr<Refusals> refusals);
// True for a request whose Origin names another origin than the one it was sent to.
bool isCrossOrigin(const httpcore::Request& req);

// Passes only requests whose method equals `method` byte for byte; answers any other with the
// plain-text 404 "404 page not found".
httpcore::Middleware HTTPMethod(std::string method);

}  // namespace httpserver
