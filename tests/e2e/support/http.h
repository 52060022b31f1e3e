#pragma once
// A small blocking HTTP/1.1 client for end-to-end tests: one request per connection.

#include <map>
#include <string>

namespace e2e {

struct HttpReply {
  int status = 0;                              // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& body = "");

}  // namespace e2e
