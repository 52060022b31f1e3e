#pragma once
// One HTTP/1.1 connection: read a request, hand it to the routes, write the response, and again
// while the client keeps the connection alive. Runs on the io_context of its connection's thread,
// so a handler that blocks holds up only this connection.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "httpserver/handler.h"

namespace httpserver {

// Limits on what one request may bring.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;

class session : public std::enable_shared_from_this<session> {
 public:
  // The handler must outlive the session.
  session(boost::asio::ip::tcp::socket socket, const Handler& handler);

  void run();

 private:
  void doRead();
  void onReadHeader(boost::beast::error_code ec);
  void doReadBody();
  void onRead(boost::beast::error_code ec);
  void handle();
  void doWrite();
  void onWrite(boost::beast::error_code ec);
  // A plain-text reply to a request that cannot be served, after which the connection closes.
  void refuse(boost::beast::http::status code);
  void doClose();
  void doDrain();
  void fail(boost::beast::error_code ec, const char* what);

  boost::asio::ip::tcp::socket socket_;
  const Handler& handler_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  Response res_;
  bool close_ = false;
  // After a refusal the client may still be sending: its bytes are read and dropped for a short
  // while, so that closing does not reset the connection before the reply is read.
  bool linger_ = false;
  boost::asio::steady_timer lingerTimer_;
  std::array<char, 4096> drain_{};
};

}  // namespace httpserver
