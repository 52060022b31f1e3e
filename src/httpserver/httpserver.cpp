#include "httpserver/httpserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/log.h"
#include "httpcore/json_error.h"
#include "httpserver/middlewares.h"
#include "httpserver/routes.h"

namespace httpserver {

using httpcore::AsyncHandler;
using httpcore::Completion;
using httpcore::Handler;
using httpcore::Limits;
using httpcore::Middleware;
using httpcore::Mux;
using httpcore::Request;
using httpcore::Response;
using httpcore::Server;

namespace http = boost::beast::http;

HttpServer HttpServer::New(std::int64_t port, Application& app, types::BuildMeta buildMeta,
                           const MetricsSource* metrics) {
  return HttpServer(port, app, std::move(buildMeta), metrics);
}

Mux HttpServer::Routes() const {
  const Middleware logger = RequestLogger();
  // Scrapes come every few seconds and are counted; only the other methods' refusals are logged.
  const Middleware scrapeLogger = RequestLogger("GET");
  // One method filter per method, shared by every route that takes only that method.
  std::map<std::string_view, Middleware> methodFilters;
  const Middleware contentType = ContentTypeJSON();

  // Innermost first: the handler on its own copy of this value, then the method filter where
  // the route takes one method only, the cross-origin refusal, the content type, the request log
  // line, and outermost the request counter, which sees the status the route answered with.
  const Middleware sameOrigin = SameOrigin(refusals_);
  auto chain = [&](const Route& route) {
    Handler handler = [self = *this, member = route.handler](Response& res, const Request& req) {
      (self.*member)(res, req);
    };
    if (route.methods.size() == 1) {
      auto [filter, added] = methodFilters.try_emplace(route.methods.front());
      if (added) filter->second = HTTPMethod(std::string(route.methods.front()));
      handler = filter->second(std::move(handler));
    }
    const Middleware& log = route.path == "/metrics" ? scrapeLogger : logger;
    return CountRequests(route.path, requests_)(log(contentType(sameOrigin(std::move(handler)))));
  };

  Mux routes;
  for (const Route& route : RouteTable()) routes.Handle(std::string(route.path), chain(route));
  return routes;
}

namespace {

// A request for one of the routes that call the application's operations, with a method it takes;
// one that is refused before the operation is answered at once.
bool needsTheApplication(const Request& req) {
  if (isCrossOrigin(req)) return false;
  const Route* route = findRoute(req.path);
  return route != nullptr && route->control && std::ranges::find(route->methods, req.method) != route->methods.end();
}

}  // namespace

base::Result<std::unique_ptr<Server>> HttpServer::Listen(const Limits& limits) const {
  auto routes = std::make_shared<const Mux>(Routes());
  const std::string address = fmt::format(":{}", port_);
  base::log("Control interface serving on {}", address);
  Handler serve = [routes](Response& res, const Request& req) { routes->ServeHTTP(res, req); };
  // Everything but the application's operations is answered on the I/O thread; those run, the
  // whole route with its log line and count, where the application runs them.
  AsyncHandler dispatch = [serve, app = application_](Response& res, const Request& req, Completion& completion) {
    if (!needsTheApplication(req)) return completion.done(httpcore::runHandler(serve, res, req));
    completion.later();
    std::function<void()> operation = [&serve, &res, &req, &completion] {
      completion.done(httpcore::runHandler(serve, res, req));
    };
    if (app->Submit(std::move(operation))) return;
    httpcore::jsonError(res, "too many control operations waiting", http::status::service_unavailable);
    completion.done(true);
  };
  auto listening = Server::listen("", port_, std::move(dispatch), limits,
                                  std::shared_ptr<httpcore::ConnectionCounters>(refusals_, &refusals_->connections));
  // With port 0 the system chose one: name it, or no client could find the service.
  if (listening && port_ == 0) base::log("Control interface listening on :{}", (*listening)->port());
  return listening;
}

base::Status HttpServer::ServeForever() const {
  auto listening = Listen();
  if (!listening) return std::unexpected(listening.error());
  return (*listening)->serve();
}

void HttpServer::RootHandler(Response& res, const Request& req) const {
  if (req.path != "/") {
    error(res, "Not Found", http::status::not_found);
    return;
  }
  auto json = types::buildMetaJson(buildMeta_);
  if (!json) {
    error(res, json.error().text(), http::status::internal_server_error);
    return;
  }
  res.body() = std::move(*json);
  res.body().push_back('\n');
}

// The chain has set the JSON content type; a scrape answers in the text exposition format instead.
void HttpServer::MetricsHandler(Response& res, const Request&) const {
  const types::State state = application_->State();
  std::optional<AcquisitionStatistics> statistics;
  if (metrics_ != nullptr) statistics = metrics_->Statistics();
  auto text = renderMetrics(state, statistics, *requests_, *refusals_, buildMeta_.Version);
  if (!text) {
    error(res, text.error().text(), http::status::internal_server_error);
    return;
  }
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = std::move(*text);
}

void error(Response& res, std::string_view message, http::status code) {
  res.result(code);
  res.body() = httpcore::jsonErrorBody(message);
}

}  // namespace httpserver
