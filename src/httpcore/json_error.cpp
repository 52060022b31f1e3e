/*
 * Builds JSON error replies; base::appendJsonString writes the message as a complete JSON string,
 * which is why the literal text around it has no quotes for it.
 */
#include "httpcore/json_error.h"

#include "base/json_writer.h"

namespace httpcore {

namespace http = boost::beast::http;

std::string jsonErrorBody(std::string_view message) {
  std::string body = "{\"error\": ";
  base::appendJsonString(body, message);
  body.push_back('}');
  return body;
}

void jsonError(Response& res, std::string_view message, http::status code) {
  res.result(code);
  res.body() = jsonErrorBody(message);
  res.set(http::field::content_type, "application/json");
}

}  // namespace httpcore
