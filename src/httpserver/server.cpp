#include "httpserver/server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop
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

// One accepted connection with the thread that serves it.
struct connection {
  asio::io_context ioc{1};
  std::atomic<bool> finished{false};
  std::jthread thread;  // joined before ioc goes
  ~connection() { ioc.stop(); }
};

}  // namespace

struct server::state {
  explicit state(Handler h) : handler(std::move(h)) {}

  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  void stopConnections();

  const Handler handler;
  // Owned by the thread in serve (by the destructor once serve has returned). Declared before
  // ioc so that they outlive it: the pending accept, destroyed with ioc, refers to next.
  std::list<std::unique_ptr<connection>> connections;
  std::unique_ptr<connection> next;  // the one the pending accept fills
  std::optional<base::Error> failure;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::uint16_t port = 0;
};

server::server(std::unique_ptr<state> s) : state_(std::move(s)), port_(state_->port) {}

base::Result<std::unique_ptr<server>> server::listen(std::int64_t port, Handler handler) {
  if (port < 0 || port > 65535) return base::fail(fmt::format("listen tcp: address {}: invalid port", port));
  auto s = std::make_unique<state>(std::move(handler));
  auto failure = [port](const char* op, const boost::system::error_code& ec) {
    return base::fail(fmt::format("listen tcp :{}: {}: {}", port, op, systemText(ec)));
  };
  const auto portNumber = static_cast<unsigned short>(port);
  boost::system::error_code ec;
  // IPv6 with mapped IPv4 addresses reaches all local addresses; hosts without IPv6 get IPv4.
  tcp::endpoint endpoint(tcp::v6(), portNumber);
  s->acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), portNumber);
    ec.clear();
    s->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  if (endpoint.protocol() == tcp::v6()) {
    s->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failure("setsockopt", ec);
  }
  s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  s->acceptor.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  const auto local = s->acceptor.local_endpoint(ec);
  if (ec) return failure("getsockname", ec);
  s->port = local.port();
  return std::unique_ptr<server>(new server(std::move(s)));
}

server::~server() { state_->stopConnections(); }

base::Status server::serve() {
  state_->doAccept();
  state_->ioc.run();
  state_->stopConnections();
  if (state_->failure) return std::unexpected(*state_->failure);
  return {};
}

void server::shutdown() { state_->ioc.stop(); }

void server::state::stopConnections() {
  // Stop all first so that the connections wind down side by side, then join them.
  for (auto& c : connections) c->ioc.stop();
  connections.clear();
}

void server::state::doAccept() {
  next = std::make_unique<connection>();
  acceptor.async_accept(next->ioc, [this](boost::system::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void server::state::onAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!isTemporary(ec)) {
      failure = base::Error(fmt::format("accept tcp [::]:{}: {}", port, systemText(ec)));
      ioc.stop();
      return;
    }
    if (ec == asio::error::connection_aborted) return doAccept();
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5) : std::min(retryDelay * 2, kMaxRetryDelay);
    base::log("http: Accept error: {}; retrying in {}", systemText(ec), base::durationText(retryDelay));
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](boost::system::error_code timerEc) {
      if (!timerEc) doAccept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  connections.remove_if([](const std::unique_ptr<connection>& c) { return c->finished.load(); });
  connection& c = *next;
  std::make_shared<session>(std::move(socket), handler)->run();
  try {
    c.thread = std::jthread([&c] {
      c.ioc.run();
      c.finished = true;
    });
    connections.push_back(std::move(next));
  } catch (const std::system_error& e) {
    // Out of threads: this client is turned away (its session goes with the connection's
    // io_context), the others are still served.
    base::log("http: cannot serve a connection: {}", e.what());
    next.reset();
  }
  doAccept();
}

}  // namespace httpserver
