/*
 * Builds middlewares: each function returns a wrapper that takes the next handler and gives back
 * one that works around it. A request passes inwards through the wrappers, and a filter that
 * refuses it writes the answer itself and does not call next. Counters are held by shared_ptr, so
 * the handlers built from one middleware add to the same figures.
 */
#include "httpserver/middlewares.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "httpcore/json_error.h"
#include "httpcore/mux.h"

namespace httpserver {

using httpcore::Handler;
using httpcore::Middleware;
using httpcore::Request;
using httpcore::Response;

namespace http = boost::beast::http;

std::string loggedTarget(std::string_view target) {
  // A target may be as long as the header allows (64 KiB); the log keeps its start and its length.
  if (target.size() <= kMaxLoggedTarget) return std::string(target);
  // A target of 300 bytes gives its first 256, then "... (300 bytes)".
  return fmt::format("{}... ({} bytes)", target.substr(0, kMaxLoggedTarget), target.size());
}

Middleware RequestLogger(std::string_view quietMethod) {
  // The lambdas keep a view, not a copy, so the text behind quietMethod must outlive the handlers.
  return [quietMethod](Handler next) -> Handler {
    return [quietMethod, next = std::move(next)](Response& res, const Request& req) {
      if (quietMethod.empty() || req.method != quietMethod) base::log("{} {}", req.method, loggedTarget(req.target));
      next(res, req);
    };
  };
}

Middleware ContentTypeJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Response& res, const Request& req) {
      // Set before next runs, so the header is already there when an inner step answers.
      res.insert(http::field::content_type, "application/json");
      next(res, req);
    };
  };
}

Middleware CountRequests(std::string_view route, std::shared_ptr<RequestCounter> counter) {
  // route is held as a view too and must outlive the handlers.
  return [route, counter = std::move(counter)](Handler next) -> Handler {
    return [route, counter, next = std::move(next)](Response& res, const Request& req) {
      try {
        next(res, req);
      } catch (...) {
        // The exception leaves no final status in res, so 500 is counted here and the exception
        // passed on.
        counter->count(route, static_cast<unsigned>(http::status::internal_server_error));
        throw;
      }
      // Read only after next has returned, since the inner steps set the status.
      counter->count(route, res.result_int());
    };
  };
}

namespace {

// Lower case, and without the port where it is HTTP's own, as browsers leave it out of Origin.
std::string normalisedAuthority(std::string_view authority) {
  std::string out(authority);
  // tolower is undefined for negative values, which a plain char above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.ends_with(":80")) out.resize(out.size() - 3);
  return out;
}

}  // namespace

bool isCrossOrigin(const httpcore::Request& req) {
  if (req.origin.empty()) return false;
  constexpr std::string_view kScheme = "http://";
  const std::string origin = normalisedAuthority(req.origin);
  // "null" (a sandboxed page, a file) and any other scheme are other origins.
  if (!origin.starts_with(kScheme)) return true;
  return req.host.empty() || origin.substr(kScheme.size()) != normalisedAuthority(req.host);
}

Middleware SameOrigin(std::shared_ptr<Refusals> refusals) {
  return [refusals = std::move(refusals)](Handler next) -> Handler {
    return [refusals, next = std::move(next)](Response& res, const Request& req) {
      if (isCrossOrigin(req)) {
        refusals->crossOrigin.fetch_add(1);
        res.result(http::status::forbidden);
        res.body() = httpcore::jsonErrorBody("cross-origin request refused");
        return;
      }
      next(res, req);
    };
  };
}

Middleware HTTPMethod(std::string method) {
  return [method = std::move(method)](Handler next) -> Handler {
    return [method, next = std::move(next)](Response& res, const Request& req) {
      if (req.method != method) {
        httpcore::notFound(res);
        return;
      }
      next(res, req);
    };
  };
}

}  // namespace httpserver
