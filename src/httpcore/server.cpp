#include "httpcore/server.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "httpcore/session.h"

namespace httpcore {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connections are spread over this many lanes, each an io_context run by one thread, so a request
// is read, handled and answered on one thread without waking another. No handler blocks a lane:
// those that would wait hand the request on (see AsyncHandler).
constexpr std::size_t kLanes = 2;
// Connections over the cap that are answered 503 at the same time; beyond them a connection is
// closed at once, so a flood costs a bounded number of descriptors.
constexpr std::size_t kMaxRefusing = 16;
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(250);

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
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

// One io_context, kept running while it has no connection.
struct Lane {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning = asio::make_work_guard(ioc);
};

// Runs a lane until it stops. Handlers report failures as replies; anything else thrown is
// logged and the lane goes on serving.
void runLane(asio::io_context& ioc) {
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      base::log("http: I/O handler failed: {}", e.what());
    }
  }
}

struct Server::Internals {
  void doAccept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  void admit(tcp::socket socket);
  void refuse(tcp::socket socket);
  void retryLater(const boost::system::error_code& ec);
  void stop();

  std::shared_ptr<SessionContext> context = std::make_shared<SessionContext>();
  std::optional<base::Error> failure;  // written on the accept strand, read after the I/O threads end
  std::array<Lane, kLanes> lanes;
  std::size_t nextLane = 0;  // where the next connection goes: the accept loop's own
  // The accept loop's steps run one at a time on this strand; the counts below are its own. It is
  // in the last lane, which is destroyed first: a pending accept holds the executor of the lane
  // it accepts for, which must still exist when the accept is destroyed.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(lanes.back().ioc);
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer retryTimer{acceptStrand};
  std::chrono::milliseconds retryDelay{0};
  std::uint64_t failedAccepts = 0;   // in the current burst of accept failures
  std::uint64_t refusedOverCap = 0;  // in the current burst of connections over the cap
  std::uint64_t closedForRoom = 0;   // connections closed for newcomers, in that burst
  std::uint16_t port = 0;
};

Server::Server(std::unique_ptr<Internals> s) : internals_(std::move(s)), port_(internals_->port) {}

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view host, std::int64_t port, Handler handler,
                                                     Limits limits, std::shared_ptr<ConnectionCounters> counters) {
  return listen(host, port, inPlace(std::move(handler)), limits, std::move(counters));
}

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view host, std::int64_t port, AsyncHandler handler,
                                                     Limits limits, std::shared_ptr<ConnectionCounters> counters) {
  if (port < 0 || port > 65535) return base::fail(fmt::format("listen tcp: address {}: invalid port", port));
  auto s = std::make_unique<Internals>();
  s->context->handler = std::move(handler);
  if (counters) s->context->counters = std::move(counters);
  s->context->limits = limits;
  const std::string address = host.find(':') == std::string_view::npos ? std::string(host) : fmt::format("[{}]", host);
  auto failure = [&address, port](const char* op, const boost::system::error_code& ec) {
    return base::fail(fmt::format("listen tcp {}:{}: {}: {}", address, port, op, systemText(ec)));
  };
  const auto portNumber = static_cast<unsigned short>(port);
  boost::system::error_code ec;
  // IPv6 with mapped IPv4 addresses reaches all local addresses; hosts without IPv6 get IPv4.
  tcp::endpoint endpoint(tcp::v6(), portNumber);
  if (!host.empty()) {
    asio::io_context resolving;
    const auto found = tcp::resolver(resolving).resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) return failure("lookup", ec);
    endpoint = found.begin()->endpoint();
  }
  s->acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), portNumber);
    ec.clear();
    s->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket", ec);
  if (host.empty() && endpoint.protocol() == tcp::v6()) {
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
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  internals_->stop();
  // A handler that runs elsewhere completes into its lane: the lanes stay until none is left.
  internals_->context->awaitHandlersDone();
}

base::Status Server::serve() {
  Internals& s = *internals_;
  asio::post(s.acceptStrand, [&s] { s.doAccept(); });
  // The calling thread runs the last lane, a thread of its own each of the others.
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i + 1 < kLanes; ++i) {
    try {
      threads.emplace_back([&ioc = s.lanes[i].ioc] { runLane(ioc); });
    } catch (const std::system_error& e) {
      s.stop();
      threads.clear();
      return base::fail(fmt::format("http: cannot start an I/O thread: {}", e.what()));
    }
  }
  runLane(s.lanes.back().ioc);
  threads.clear();
  if (s.failure) return std::unexpected(*s.failure);
  return {};
}

void Server::shutdown() { internals_->stop(); }

void Server::Internals::stop() {
  for (auto& l : lanes) l.ioc.stop();
}

void Server::Internals::doAccept() {
  Lane& next = lanes[nextLane];
  nextLane = (nextLane + 1) % kLanes;
  acceptor.async_accept(asio::make_strand(next.ioc),
                        [this](boost::system::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Internals::onAccept(boost::system::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::connection_aborted) return doAccept();
  if (ec) {
    if (!isTemporary(ec)) {
      failure = base::Error(fmt::format("accept tcp [::]:{}: {}", port, systemText(ec)));
      stop();
      return;
    }
    return retryLater(ec);
  }
  if (failedAccepts > 0) {
    base::log("http: accepting again after {} failed attempts", failedAccepts);
    failedAccepts = 0;
  }
  retryDelay = std::chrono::milliseconds(0);
  try {
    admit(std::move(socket));
  } catch (const std::exception& e) {
    // Out of memory for one more session: this client is turned away, the others are served.
    base::log("http: cannot serve a connection: {}", e.what());
  }
  doAccept();
}

void Server::Internals::admit(tcp::socket socket) {
  const std::size_t cap = context->limits.maxConnections;
  if (context->serving.load() - context->makingRoom.load() >= cap) {
    // The connection that has gone longest without completing a request makes room, idle or
    // part-way through one, as long as one is: neither idle keep-alive connections nor clients
    // that send a request slowly can lock a newcomer out. Only connections whose request is being
    // handled or answered stay. Until those asked to close are gone the count is above the cap by
    // their number.
    if (!context->closeLongestWaiting()) return refuse(std::move(socket));
    if (closedForRoom++ == 0) {
      base::log("http: at the limit of {} connections: closing those longest without a request to make room", cap);
    }
  } else if (refusedOverCap > 0 || closedForRoom > 0) {
    base::log("http: below the limit of {} connections again, after refusing {} and closing {} waiting ones", cap,
              refusedOverCap, closedForRoom);
    refusedOverCap = 0;
    closedForRoom = 0;
  }
  context->serving.fetch_add(1);
  std::make_shared<Session>(std::move(socket), context, false)->run();
}

void Server::Internals::refuse(tcp::socket socket) {
  context->counters->refused.fetch_add(1);
  if (refusedOverCap++ == 0) {
    base::log("http: too many connections ({}): refusing new ones", context->limits.maxConnections);
  }
  if (context->refusing.load() >= kMaxRefusing) return;  // closed unanswered with the socket
  context->refusing.fetch_add(1);
  std::make_shared<Session>(std::move(socket), context, true)->run();
}

void Server::Internals::retryLater(const boost::system::error_code& ec) {
  // Once per burst: a flood would otherwise write a line for every attempt.
  if (failedAccepts++ == 0) base::log("http: accept failed: {}; retrying", systemText(ec));
  retryDelay = retryDelay.count() == 0 ? kFirstRetryDelay : std::min(retryDelay * 2, kMaxRetryDelay);
  retryTimer.expires_after(retryDelay);
  retryTimer.async_wait([this](boost::system::error_code timerEc) {
    if (!timerEc) doAccept();
  });
}

}  // namespace httpcore
