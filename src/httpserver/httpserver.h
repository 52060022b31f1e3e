#pragma once
// The HTTP control interface: routes, handlers and the server that runs them.
//
//   auto server = httpserver::HttpServer::New(22000, application, buildMeta);
//   base::Status served = server.ServeForever();  // returns only when serving fails

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpcore/handler.h"
#include "httpcore/mux.h"
#include "httpcore/server.h"
#include "httpserver/application.h"
#include "httpserver/metrics.h"
#include "types/state.h"

namespace httpserver {

// The header of a successful POST /v1/start that gives the started series' id: "Morv-Series-Id: 7".
inline constexpr std::string_view kSeriesIdHeader = "Morv-Series-Id";

// A value that is not changed after construction; every route holds a copy of it.
class HttpServer {
 public:
  // The application, and the metrics source where given, must outlive every server that Listen
  // makes. Without a metrics source /metrics gives the state, receivers and requests only.
  static HttpServer New(std::int64_t port, Application& app, types::BuildMeta buildMeta,
                        const MetricsSource* metrics = nullptr);

  // Listen, then Serve: returns only with the error that ends serving.
  base::Status ServeForever() const;

  // Builds the routes, logs "Control interface serving on :<port>" and opens the port. The
  // returned server accepts once its Serve runs; port 0 takes a free port (see httpcore::Server::port).
  base::Result<std::unique_ptr<httpcore::Server>> Listen(const httpcore::Limits& limits = {}) const;

  // The routes, each wrapped in its middlewares.
  httpcore::Mux Routes() const;

  void RootHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void StateHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void ConfigurationHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void ReadConfigHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void WriteConfigHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void StartHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void StopHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void ResetHandler(httpcore::Response& res, const httpcore::Request& req) const;
  void MetricsHandler(httpcore::Response& res, const httpcore::Request& req) const;

 private:
  HttpServer(std::int64_t port, Application& app, types::BuildMeta buildMeta, const MetricsSource* metrics)
      : port_(port),
        application_(&app),
        buildMeta_(std::move(buildMeta)),
        metrics_(metrics),
        requests_(std::make_shared<RequestCounter>()),
        refusals_(std::make_shared<Refusals>()) {}

  std::int64_t port_;
  Application* application_;  // not owned
  types::BuildMeta buildMeta_;
  const MetricsSource* metrics_;  // not owned; may be null
  // Shared by every copy of this value, so that all routes count into one set of counters.
  std::shared_ptr<RequestCounter> requests_;
  std::shared_ptr<Refusals> refusals_;
};

// The error reply of a route: the status and the body {"error": "<message>"} (see httpcore::jsonErrorBody),
// without a Content-Type, which the route's middleware sets; outside the routes, httpcore::jsonError.
void error(httpcore::Response& res, std::string_view message, boost::beast::http::status code);

}  // namespace httpserver
