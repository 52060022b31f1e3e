#pragma once
// The JSON bodies of the control endpoints.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

namespace httpserver {

// The body of GET /v1/state: {"state":"READY","error":"...","connected_clients":1}; "error" is
// left out when empty.
struct StateResponse {
  std::string State;
  std::string Error;
  std::int64_t Clients = 0;
};
std::string toJson(const StateResponse& response);

// The body of the configuration endpoints in both directions: {"value":...}.
struct Value {
  boost::json::value value;
};
std::string toJson(const Value& value);

}  // namespace httpserver
