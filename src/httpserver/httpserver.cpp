#include "httpserver/httpserver.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/json_writer.h"
#include "base/log.h"
#include "httpserver/middlewares.h"
#include "httpserver/routes.h"

namespace httpserver {

namespace http = boost::beast::http;

httpserver httpserver::New(std::int64_t port, application& app, types::BuildMeta buildMeta,
                           const metricsSource* metrics) {
  return httpserver(port, app, std::move(buildMeta), metrics);
}

mux httpserver::Routes() const {
  const Middleware logger = RequestLogger();
  // One method filter per method, shared by every route that takes only that method.
  std::map<std::string_view, Middleware> methodFilters;
  const Middleware contentType = ContentTypeJSON();

  // Innermost first: the handler on its own copy of this value, then the method filter where
  // the route takes one method only, the content type, the request log line, and outermost the
  // request counter, which sees the status the route answered with.
  auto chain = [&](const Route& route) {
    Handler handler = [self = *this, member = route.handler](Response& res, const Request& req) {
      (self.*member)(res, req);
    };
    if (route.methods.size() == 1) {
      auto [filter, added] = methodFilters.try_emplace(route.methods.front());
      if (added) filter->second = HTTPMethod(std::string(route.methods.front()));
      handler = filter->second(std::move(handler));
    }
    return CountRequests(route.path, requests_)(logger(contentType(std::move(handler))));
  };

  mux routes;
  for (const Route& route : RouteTable()) routes.Handle(std::string(route.path), chain(route));
  return routes;
}

base::Result<std::unique_ptr<server>> httpserver::Listen(const Limits& limits) const {
  auto routes = std::make_shared<const mux>(Routes());
  const std::string address = fmt::format(":{}", port_);
  base::log("Control interface serving on {}", address);
  auto listening =
      server::listen(port_, [routes](Response& res, const Request& req) { routes->ServeHTTP(res, req); }, limits);
  // With port 0 the system chose one: name it, or no client could find the service.
  if (listening && port_ == 0) base::log("Control interface listening on :{}", (*listening)->port());
  return listening;
}

base::Status httpserver::ServeForever() const {
  auto listening = Listen();
  if (!listening) return std::unexpected(listening.error());
  return (*listening)->serve();
}

void httpserver::RootHandler(Response& res, const Request& req) const {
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
void httpserver::MetricsHandler(Response& res, const Request&) const {
  const types::State state = application_->State();
  std::optional<AcquisitionStatistics> statistics;
  if (metrics_ != nullptr) statistics = metrics_->Statistics();
  auto text = renderMetrics(state, statistics, *requests_);
  if (!text) {
    error(res, text.error().text(), http::status::internal_server_error);
    return;
  }
  res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  res.body() = std::move(*text);
}

void error(Response& res, std::string_view message, http::status code) {
  res.result(code);
  std::string body = "{\"error\": ";
  base::appendJsonString(body, message);
  body.push_back('}');
  res.body() = std::move(body);
}

}  // namespace httpserver
