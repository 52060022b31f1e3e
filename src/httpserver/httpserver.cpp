#include "httpserver/httpserver.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "httpserver/middlewares.h"

namespace httpserver {

namespace http = boost::beast::http;

httpserver httpserver::New(std::int64_t port, application& app, types::BuildMeta buildMeta) {
  return httpserver(port, app, std::move(buildMeta));
}

mux httpserver::Routes() const {
  const Middleware logger = RequestLogger();
  const Middleware post = HTTPMethod("POST");
  const Middleware get = HTTPMethod("GET");
  const Middleware contentType = ContentTypeJSON();

  using Member = void (httpserver::*)(Response&, const Request&) const;
  // Innermost first: the handler on its own copy of this value, then the method filter where
  // the route has one, the content type, and the request log line outermost.
  auto chain = [&](Member member, const Middleware* method) {
    Handler handler = [self = *this, member](Response& res, const Request& req) { (self.*member)(res, req); };
    if (method != nullptr) handler = (*method)(std::move(handler));
    return logger(contentType(std::move(handler)));
  };

  mux routes;
  routes.Handle("/v1/state", chain(&httpserver::StateHandler, &get));
  routes.Handle("/v1/config/exposure-time", chain(&httpserver::ConfigurationHandler, nullptr));
  routes.Handle("/v1/config/filename", chain(&httpserver::ConfigurationHandler, nullptr));
  routes.Handle("/v1/start", chain(&httpserver::StartHandler, &post));
  routes.Handle("/v1/stop", chain(&httpserver::StopHandler, &post));
  routes.Handle("/v1/reset", chain(&httpserver::ResetHandler, &post));
  routes.Handle("/", chain(&httpserver::RootHandler, &get));
  return routes;
}

base::Result<std::unique_ptr<server>> httpserver::Listen() const {
  auto routes = std::make_shared<const mux>(Routes());
  const std::string address = fmt::format(":{}", port_);
  base::log("Control interface serving on {}", address);
  return server::listen(port_, [routes](Response& res, const Request& req) { routes->ServeHTTP(res, req); });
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

void error(Response& res, std::string_view message, http::status code) {
  res.result(code);
  std::string body = "{\"error\": ";
  base::appendJsonString(body, message);
  body.push_back('}');
  res.body() = std::move(body);
}

}  // namespace httpserver
