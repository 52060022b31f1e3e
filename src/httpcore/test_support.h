#pragma once
// Test support: a small HTTP/1.1 client over a real socket to a loopback port, for the tests of
// every server built on this one and for the end-to-end tests of the programs. It is built once,
// in test_support.cpp, so that the tests that use it do not compile Asio and Beast each.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpcore::testing {

// Orders header names as HTTP compares them: without regard to case.
struct CaselessLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Reply {
  unsigned status = 0;  // 0 when no answer came (see request)
  std::string body;
  std::vector<std::string> contentTypes;  // every Content-Type value, in order
  // The last value of each header, found by its name in any case.
  std::map<std::string, std::string, CaselessLess> headers;
  bool keepAlive = false;
};

// One connection to 127.0.0.1. Failures (a refused connection, a reply cut short) throw.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& raw);
  // Reads one response; a response to HEAD carries no body.
  Reply receive(bool head = false);
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extraHeaders = "");
  // Sends what it can; a connection the server closes ends the sending early.
  void trySend(const std::string& raw);
  // Everything until the server closes or resets the connection.
  std::string readAll();
  // Keeps replies from piling up on this side, so that a client that does not read stalls the
  // server's writes soon.
  void shrinkReceiveBuffer();
  // True when the server has closed the connection (after anything still buffered).
  bool closedByServer();

 private:
  struct Connection;  // the socket and what has been read from it but not yet parsed
  std::unique_ptr<Connection> connection_;
};

// One request on a connection of its own to 127.0.0.1:port, which it asks the server to close
// after the reply; a POST or PUT always says its Content-Length. Never throws: a connection that
// fails, or a reply that does not come whole, gives status 0.
Reply request(int port, const std::string& method, const std::string& target, const std::string& body = "");

}  // namespace httpcore::testing
