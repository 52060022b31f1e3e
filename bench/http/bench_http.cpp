// Load on the control interface: 50 keep-alive connections send 100,000 GET /v1/state in total
// to a server on a free loopback port whose application answers at once. Every reply must be a
// 200 with the expected body. Prints the request rate; exits 1 on any error.
//
// Each request writes one log line to standard error; run with 2>/dev/null to leave the
// terminal out of the figure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

#include "httpserver/httpserver.h"

namespace {

constexpr int kConnections = 50;
constexpr int kRequests = 100'000;

class TrivialApplication : public httpserver::Application {
 public:
  types::Configuration Configuration() override { return {}; }
  base::Status Configure(types::Configuration) override { return {}; }
  base::Status Reset() override { return {}; }
  base::Result<std::int64_t> Start() override { return 1; }
  types::State State() override { return {types::StateKey::READY, std::nullopt, 1}; }
  base::Status Stop() override { return {}; }
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>&) override { return {}; }
  bool Submit(std::function<void()>&& operation) override {
    operation();
    return true;
  }
};

// Sends `count` requests one after the other on one connection; gives the number that failed.
int runConnection(std::uint16_t port, int count) {
  namespace http = boost::beast::http;
  int errors = 0;
  try {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    const std::string request = "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      boost::asio::write(socket, boost::asio::buffer(request));
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      if (response.result() != http::status::ok || !response.body().starts_with("{\"state\":") ||
          !response.keep_alive())
        ++errors;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection failed: %s\n", e.what());
    return count;
  }
  return errors;
}

// Sends the requests over 50 connections to the port; gives the number of failed requests.
int load(std::uint16_t port, double& seconds) {
  std::atomic<int> errors = 0;
  const auto begin = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConnections; ++c) {
      const int count = kRequests / kConnections + (c < kRequests % kConnections ? 1 : 0);
      clients.emplace_back([&, count] { errors += runConnection(port, count); });
    }
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return errors;
}

}  // namespace

// bench_http: against an in-process server with a trivial application.
// bench_http <port>: against a running service on that loopback port.
int main(int argc, char** argv) {
  double seconds = 0;
  int errors = 0;
  if (argc > 1) {
    errors = load(static_cast<std::uint16_t>(std::atoi(argv[1])), seconds);
  } else {
    TrivialApplication app;
    auto listening = httpserver::HttpServer::New(0, app, types::BuildMeta{}).Listen();
    if (!listening) {
      std::fprintf(stderr, "%s\n", listening.error().text().c_str());
      return 1;
    }
    auto& server = **listening;
    std::jthread serving([&] { (void)server.serve(); });
    errors = load(server.port(), seconds);
    server.shutdown();
  }
  std::printf("bench_http: %d GET /v1/state over %d keep-alive connections in %.3f s: %.0f requests/s, %d errors\n",
              kRequests, kConnections, seconds, kRequests / seconds, errors);
  return errors == 0 ? 0 : 1;
}
