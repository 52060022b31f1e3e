#include "httpserver/server.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "httpserver/session.h"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1000);

// System messages in the lower-case form of the service's other error texts.
std::string systemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Accept failures that pass: resources run short for a while, or a client gave up early.
bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

}  // namespace

server::server(Handler handler) : handler_(std::move(handler)) {}

base::Result<std::unique_ptr<server>> server::listen(std::int64_t port, Handler handler) {
  if (port < 0 || port > 65535) return base::fail(fmt::format("listen tcp: address {}: invalid port", port));
  std::unique_ptr<server> s(new server(std::move(handler)));
  auto failure = [port](const char* op, const boost::system::error_code& ec) {
    return base::fail(fmt::format("listen tcp :{}: {}: {}", port, op, systemText(ec)));
  };
  const auto portNumber = static_cast<unsigned short>(port);
  boost::system::error_code ec;
  // IPv6 with mapped IPv4 addresses reaches all local addresses; hosts without IPv6 get IPv4.
  tcp::endpoint endpoint(tcp::v6(), portNumber);
  s->acceptor_.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), portNumber);
    ec.clear();
    s->acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  if (endpoint.protocol() == tcp::v6()) {
    s->acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failure("setsockopt", ec);
  }
  s->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  s->acceptor_.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  const auto local = s->acceptor_.local_endpoint(ec);
  if (ec) return failure("getsockname", ec);
  s->port_ = local.port();
  return s;
}

server::~server() {
  // Stop all first so that the connections wind down side by side, then join them.
  for (auto& c : connections_) c->ioc.stop();
  connections_.clear();
}

base::Status server::serve() {
  doAccept();
  ioc_.run();
  for (auto& c : connections_) c->ioc.stop();
  connections_.clear();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void server::shutdown() { ioc_.stop(); }

void server::doAccept() {
  next_ = std::make_unique<connection>();
  acceptor_.async_accept(next_->ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void server::onAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!isTemporary(ec)) {
      failure_ = base::Error(fmt::format("accept tcp [::]:{}: {}", port_, systemText(ec)));
      ioc_.stop();
      return;
    }
    if (ec == asio::error::connection_aborted) return doAccept();
    retryDelay_ = retryDelay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(retryDelay_ * 2, kMaxRetryDelay);
    base::log("http: Accept error: {}; retrying in {}", systemText(ec), base::durationText(retryDelay_));
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([this](boost::system::error_code timerEc) {
      if (!timerEc) doAccept();
    });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  reapFinished();
  connection& c = *next_;
  std::make_shared<session>(std::move(socket), handler_)->run();
  try {
    c.thread = std::jthread([&c] {
      c.ioc.run();
      c.finished = true;
    });
    connections_.push_back(std::move(next_));
  } catch (const std::system_error& e) {
    // Out of threads: this client is turned away (its session goes with the connection's
    // io_context), the others are still served.
    base::log("http: cannot serve a connection: {}", e.what());
    next_.reset();
  }
  doAccept();
}

void server::reapFinished() {
  connections_.remove_if([](const std::unique_ptr<connection>& c) { return c->finished.load(); });
}

}  // namespace httpserver
