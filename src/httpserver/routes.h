#pragma once
// The control interface's routes: one table that registers the handlers, answers 405 with the
// methods a path takes, and that the API description is checked against.

#include <span>
#include <string_view>
#include <vector>

#include "httpcore/handler.h"

namespace httpserver {

class HttpServer;
using RouteHandler = void (HttpServer::*)(httpcore::Response&, const httpcore::Request&) const;

struct Route {
  std::string_view path;
  // A route with one method is guarded by the method filter; one with several dispatches itself.
  std::vector<std::string_view> methods;
  RouteHandler handler = nullptr;
  // The handler calls the application's operations (anything but State), so it runs where those
  // run (application::Submit), never on an I/O thread.
  bool control = false;
};

// In the order of registration; "/" is the catch-all and comes last.
std::span<const Route> RouteTable();

// The route registered for exactly this path, if any.
const Route* findRoute(std::string_view path);

// The value of an Allow header for the route: its methods joined by ", ".
std::string allowHeader(const Route& route);

}  // namespace httpserver
