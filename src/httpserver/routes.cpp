/*
 * Keeps the route table and answers lookups in it. The table is built on the first call and lives
 * until the program ends, so the spans and Route pointers handed out stay valid.
 */
#include "httpserver/routes.h"

#include <string>

#include "httpserver/httpserver.h"

namespace httpserver {

std::span<const Route> RouteTable() {
  static const std::vector<Route> routes = {
      {"/v1/state", {"GET"}, &HttpServer::StateHandler},
      {"/v1/config/exposure-time", {"GET", "PUT"}, &HttpServer::ConfigurationHandler, true},
      {"/v1/config/filename", {"GET", "PUT"}, &HttpServer::ConfigurationHandler, true},
      {"/v1/start", {"POST"}, &HttpServer::StartHandler, true},
      {"/v1/stop", {"POST"}, &HttpServer::StopHandler, true},
      {"/v1/reset", {"POST"}, &HttpServer::ResetHandler, true},
      {"/metrics", {"GET"}, &HttpServer::MetricsHandler},
      {"/", {"GET"}, &HttpServer::RootHandler},
  };
  return routes;
}

const Route* findRoute(std::string_view path) {
  for (const Route& route : RouteTable()) {
    // Paths are compared whole, so "/" is found only for "/" itself, not as a catch-all.
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::string allowHeader(const Route& route) {
  std::string out;
  for (const auto method : route.methods) {
    // The separator goes before each method but the first: "GET, PUT".
    if (!out.empty()) out.append(", ");
    out.append(method);
  }
  return out;
}

}  // namespace httpserver
