#pragma once
// The JSON error reply with its Content-Type: for a request the connection refuses, a handler
// that failed, a server that takes no more, and routes that set no content type of their own.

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
