// The /v1/ endpoints: each turns one request into one call of the application.

#include <cstdint>
#include <string>

#include "base/log.h"
#include "httpserver/exposure.h"
#include "httpserver/httpserver.h"
#include "httpserver/json_body.h"
#include "httpserver/responses.h"
#include "httpserver/routes.h"

namespace httpserver {

using httpcore::Request;
using httpcore::Response;

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

void writeJson(Response& res, std::string json) {
  res.body() = std::move(json);
  res.body().push_back('\n');
}

// Start, Stop and Reset answer alike: the error's text logged and sent, or an empty 200.
void callOperation(Response& res, std::string_view name, const base::Status& result) {
  // The operation has already run when this is called, as its result is an argument; only the
  // outcome is handled here.
  if (!result) {
    base::log("Unable to {}: {}", name, result.error().text());
    error(res, result.error().text(), http::status::internal_server_error);
    return;
  }
  base::log("self.application.{}() has returned", name);
}

}  // namespace

void HttpServer::StateHandler(Response& res, const Request&) const {
  const types::State state = application_->State();
  StateResponse response{
      .State = std::string(types::toString(state.Key)),
      .Error = state.Error ? state.Error->text() : std::string(),
      .Clients = state.ConnectedClients,
  };
  writeJson(res, toJson(response));
}

void HttpServer::ConfigurationHandler(Response& res, const Request& req) const {
  if (req.method == "GET") {
    ReadConfigHandler(res, req);
  } else if (req.method == "PUT") {
    WriteConfigHandler(res, req);
  } else {
    if (const Route* route = findRoute(req.path)) res.set(http::field::allow, allowHeader(*route));
    error(res, "method not allowed", http::status::method_not_allowed);
  }
}

void HttpServer::ReadConfigHandler(Response& res, const Request& req) const {
  const types::Configuration config = application_->Configuration();
  if (req.path.ends_with("filename")) {
    writeJson(res, toJson(Value{json::value(config.Filename)}));
  } else if (req.path.ends_with("exposure-time")) {
    // Integer division truncates toward zero, as the whole milliseconds should.
    const std::int64_t ms = config.ExposureTime.count() / kNanosecondsPerMillisecond;
    writeJson(res, toJson(Value{json::value(ms)}));
  } else {
    error(res, "Not Found", http::status::not_found);
  }
}

// Changes only the field its path names, in one step of the application, so that a concurrent
// PUT of the other field is not overwritten with the value read before it.
void HttpServer::WriteConfigHandler(Response& res, const Request& req) const {
  const auto member = valueMemberText(req.body);
  base::Status result;
  if (req.path.ends_with("filename")) {
    if (!member) return error(res, member.error().text(), http::status::internal_server_error);
    if (kindOf(*member) != JsonKind::String) {
      return error(res, "Filename is expected to be string", http::status::conflict);
    }
    const auto value = readValueMember(req.body);
    if (!value) return error(res, value.error().text(), http::status::internal_server_error);
    const std::string filename(value->get_string());
    result = application_->UpdateConfiguration([&](types::Configuration& c) { c.Filename = filename; });
  } else if (req.path.ends_with("exposure-time")) {
    if (!member) return error(res, member.error().text(), http::status::internal_server_error);
    if (kindOf(*member) != JsonKind::Number) {
      return error(res, "Exposure time is expected to be int", http::status::conflict);
    }
    const auto ms = truncatedMilliseconds(*member);
    if (!ms) return error(res, "Exposure time is out of range", http::status::conflict);
    const base::Duration exposure(*ms * kNanosecondsPerMillisecond);
    result = application_->UpdateConfiguration([&](types::Configuration& c) { c.ExposureTime = exposure; });
  } else {
    return error(res, "Not Found", http::status::not_found);
  }
  if (!result) error(res, result.error().text(), http::status::internal_server_error);
}

// The body stays as every operation's; the series' id goes in a header, so that the client that
// started a series knows which one it is without asking again (and racing other clients).
void HttpServer::StartHandler(Response& res, const Request&) const {
  const base::Result<std::int64_t> started = application_->Start();
  if (!started) {
    callOperation(res, "Start", std::unexpected(started.error()));
    return;
  }
  res.set(kSeriesIdHeader, std::to_string(*started));
  callOperation(res, "Start", {});
}

void HttpServer::StopHandler(Response& res, const Request&) const { callOperation(res, "Stop", application_->Stop()); }

void HttpServer::ResetHandler(Response& res, const Request&) const {
  callOperation(res, "Reset", application_->Reset());
}

}  // namespace httpserver
