// The /v1/ endpoints: each turns one request into one call of the application.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/log.h"
#include "httpserver/httpserver.h"
#include "httpserver/json_body.h"
#include "httpserver/responses.h"

namespace httpserver {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
// The whole milliseconds whose nanosecond count still fits a signed 64-bit integer.
constexpr std::int64_t kMaxMilliseconds = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMillisecond;
constexpr std::int64_t kMinMilliseconds = std::numeric_limits<std::int64_t>::min() / kNanosecondsPerMillisecond;

enum class ExposureKind { NotANumber, OutOfRange, Valid };

// A JSON number of milliseconds, truncated toward zero, as a duration.
std::pair<ExposureKind, base::Duration> exposureTime(const json::value& v) {
  std::int64_t ms = 0;
  if (v.is_int64()) {
    ms = v.get_int64();
  } else if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(kMaxMilliseconds)) return {ExposureKind::OutOfRange, {}};
    ms = static_cast<std::int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    const double whole = std::trunc(v.get_double());
    // Written so that infinities fail too.
    if (!(whole >= static_cast<double>(kMinMilliseconds) && whole <= static_cast<double>(kMaxMilliseconds))) {
      return {ExposureKind::OutOfRange, {}};
    }
    ms = static_cast<std::int64_t>(whole);
  } else {
    return {ExposureKind::NotANumber, {}};
  }
  if (ms > kMaxMilliseconds || ms < kMinMilliseconds) return {ExposureKind::OutOfRange, {}};
  return {ExposureKind::Valid, base::Duration(ms * kNanosecondsPerMillisecond)};
}

void writeJson(Response& res, std::string json) {
  res.body() = std::move(json);
  res.body().push_back('\n');
}

// Start, Stop and Reset answer alike: the error's text logged and sent, or an empty 200.
void callOperation(Response& res, std::string_view name, const base::Status& result) {
  if (!result) {
    base::log("Unable to {}: {}", name, result.error().text());
    error(res, result.error().text(), http::status::internal_server_error);
    return;
  }
  base::log("self.application.{}() has returned", name);
}

}  // namespace

void httpserver::StateHandler(Response& res, const Request&) const {
  const types::State state = application_->State();
  StateResponse response{
      .State = std::string(types::toString(state.Key)),
      .Error = state.Error ? state.Error->text() : std::string(),
      .Clients = state.ConnectedClients,
  };
  writeJson(res, toJson(response));
}

void httpserver::ConfigurationHandler(Response& res, const Request& req) const {
  if (req.method == "GET") {
    ReadConfigHandler(res, req);
  } else if (req.method == "PUT") {
    WriteConfigHandler(res, req);
  } else {
    error(res, "method not allowed", http::status::method_not_allowed);
  }
}

void httpserver::ReadConfigHandler(Response& res, const Request& req) const {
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
void httpserver::WriteConfigHandler(Response& res, const Request& req) const {
  const auto body = readValueMember(req.body);
  base::Status result;
  if (req.path.ends_with("filename")) {
    if (!body) return error(res, body.error().text(), http::status::internal_server_error);
    if (!body->is_string()) return error(res, "Filename is expected to be string", http::status::conflict);
    const std::string filename(body->get_string());
    result = application_->UpdateConfiguration([&](types::Configuration& c) { c.Filename = filename; });
  } else if (req.path.ends_with("exposure-time")) {
    if (!body) return error(res, body.error().text(), http::status::internal_server_error);
    const auto [kind, exposure] = exposureTime(*body);
    if (kind == ExposureKind::NotANumber) {
      return error(res, "Exposure time is expected to be int", http::status::conflict);
    }
    if (kind == ExposureKind::OutOfRange) return error(res, "Exposure time is out of range", http::status::conflict);
    result = application_->UpdateConfiguration([&](types::Configuration& c) { c.ExposureTime = exposure; });
  } else {
    return error(res, "Not Found", http::status::not_found);
  }
  if (!result) error(res, result.error().text(), http::status::internal_server_error);
}

void httpserver::StartHandler(Response& res, const Request&) const { callOperation(res, "Start", application_->Start()); }

void httpserver::StopHandler(Response& res, const Request&) const { callOperation(res, "Stop", application_->Stop()); }

void httpserver::ResetHandler(Response& res, const Request&) const { callOperation(res, "Reset", application_->Reset()); }

}  // namespace httpserver
