#pragma once
// The JSON error reply, for answers that no route gives: a request the connection refuses, a
// handler that failed, a server that takes no more.

#include <boost/beast/http/status.hpp>
#include <string>
#include <string_view>

#include "httpcore/handler.h"

namespace httpcore {

// The body {"error": "<message>"}, the message written as a JSON string, no newline.
std::string jsonErrorBody(std::string_view message);

// The status, that body and its Content-Type, application/json.
void jsonError(Response& res, std::string_view message, boost::beast::http::status code);

}  // namespace httpcore
