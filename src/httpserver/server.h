#pragma once
// The listening side of the control interface: accepts connections on all local addresses and
// serves each on a thread of its own, so that a handler that blocks for seconds (a Stop waiting
// for the acquisition to clean up) holds up no other client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <thread>

// Asio's scheduler trips g++ 12's null-dereference analysis after inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop

#include "base/error.h"
#include "httpserver/handler.h"

namespace httpserver {

class server {
 public:
  // Opens the port on all local addresses (":<port>"); port 0 takes a free one. Fails with texts
  // like "listen tcp :22000: bind: address already in use".
  static base::Result<std::unique_ptr<server>> listen(std::int64_t port, Handler handler);

  // Closes every connection and joins its thread. A handler still running is waited for. Must
  // not run while serve does: call shutdown and let serve return first.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Accepts and serves until shutdown (then succeeds) or until accepting fails for good (then
  // gives that error). Called at most once.
  base::Status serve();

  // Makes serve return; safe from any thread, also before serve runs.
  void shutdown();

 private:
  struct connection {
    boost::asio::io_context ioc{1};
    std::atomic<bool> finished{false};
    std::jthread thread;  // joined before ioc goes
    ~connection() { ioc.stop(); }
  };

  explicit server(Handler handler);

  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void reapFinished();

  const Handler handler_;
  // Owned by the thread in serve (by the destructor once serve has returned). Declared before
  // ioc_ so that they outlive it: the pending accept, destroyed with ioc_, refers to next_.
  std::list<std::unique_ptr<connection>> connections_;
  std::unique_ptr<connection> next_;  // the one the pending accept fills
  std::optional<base::Error> failure_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::steady_timer retryTimer_{ioc_};
  std::chrono::milliseconds retryDelay_{0};
  std::uint16_t port_ = 0;
};

}  // namespace httpserver
