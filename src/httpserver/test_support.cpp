#include "httpserver/test_support.h"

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
#pragma GCC diagnostic pop

namespace httpserver::testing {

types::BuildMeta testBuildMeta() {
  return types::BuildMeta{
      .ApplicationName = "morv-tervala-ondrith",
      .Version = "1.2.3",
      .BuildTime = {.seconds = 1635147076, .nanoseconds = 0},
      .GitURL = "https://example.invalid/repo.git",
      .GitHash = "abc123",
  };
}

RunningServer::RunningServer(Application& app, types::BuildMeta meta, const httpcore::Limits& limits,
                             const MetricsSource* metrics) {
  auto listening = HttpServer::New(0, app, std::move(meta), metrics).Listen(limits);
  if (!listening) throw std::runtime_error(listening.error().text());
  server_ = std::move(*listening);
  serving_ = std::jthread([this] { served_ = server_->serve(); });
}

RunningServer::~RunningServer() {
  server_->shutdown();
  serving_.join();
}

std::uint16_t RunningServer::port() const { return server_->port(); }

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
  parser.skip(head);
  parser.body_limit(16 * 1024 * 1024);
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

}  // namespace httpserver::testing
