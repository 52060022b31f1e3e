#include "httpcore/test_support.h"

#include <algorithm>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#pragma GCC diagnostic pop

namespace httpcore::testing {

bool CaselessLess::operator()(std::string_view a, std::string_view b) const {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::lexicographical_compare(a, b, [&](char x, char y) { return lower(x) < lower(y); });
}

struct Client::Connection {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;
};

Client::Client(std::uint16_t port) : connection_(std::make_unique<Connection>()) {
  connection_->socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

Client::~Client() = default;

void Client::send(const std::string& raw) { boost::asio::write(connection_->socket, boost::asio::buffer(raw)); }

Reply Client::receive(bool head) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may state the Content-Length of a body it does not carry; unless the parser is
  // told to skip the body, the read would wait for bytes that never come.
  parser.skip(head);
  parser.body_limit(16 * 1024 * 1024);
  // One read may pull in more than this response; the surplus stays in the connection's buffer for
  // the next receive.
  http::read(connection_->socket, connection_->buffer, parser);
  const auto& res = parser.get();
  Reply reply{
      .status = res.result_int(), .body = res.body(), .contentTypes = {}, .headers = {}, .keepAlive = res.keep_alive()};
  for (const auto& field : res) {
    if (field.name() == http::field::content_type) reply.contentTypes.emplace_back(field.value());
    reply.headers[std::string(field.name_string())] = std::string(field.value());
  }
  return reply;
}

Reply Client::request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& extraHeaders) {
  send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
       (body.empty() ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body);
  return receive(method == "HEAD");
}

void Client::trySend(const std::string& raw) {
  boost::system::error_code ec;
  boost::asio::write(connection_->socket, boost::asio::buffer(raw), ec);
}

std::string Client::readAll() {
  auto& buffer = connection_->buffer;
  // Bytes that an earlier receive read past its response come first, or they would be missing from
  // the result.
  std::string out(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.clear();
  char chunk[65536];
  boost::system::error_code ec;
  while (!ec) {
    const std::size_t n = connection_->socket.read_some(boost::asio::buffer(chunk), ec);
    out.append(chunk, n);
  }
  return out;
}

void Client::shrinkReceiveBuffer() {
  connection_->socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
}

bool Client::closedByServer() {
  if (connection_->buffer.size() > 0) return false;
  char byte;
  boost::system::error_code ec;
  connection_->socket.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

Reply request(int port, const std::string& method, const std::string& target, const std::string& body) {
  // The range is checked before the cast, which would otherwise wrap: 65616 would become port 80.
  if (port <= 0 || port > 65535) return {};
  std::string headers = "Connection: close\r\n";
  // Client::request states a length only for a body that is not empty, so the zero is added here.
  if (body.empty() && (method == "PUT" || method == "POST")) headers += "Content-Length: 0\r\n";
  try {
    Client client(static_cast<std::uint16_t>(port));
    return client.request(method, target, body, headers);
  } catch (const boost::system::system_error&) {
    return {};
  }
}

}  // namespace httpcore::testing
