#pragma once
// The listening side of an HTTP server: accepts connections on all local addresses (or one) and
// serves them on two lanes, each an io_context run by one thread that reads, handles and answers
// its connections' requests. The I/O threads never wait: a handler that would (the control
// interface's Stop, waiting for the acquisition to clean up) runs elsewhere and completes into its
// connection's lane.
// Connections, their bytes and their time are bounded (see Limits); running out of descriptors or
// memory turns clients away for a while and never ends the process.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpcore/handler.h"
#include "httpcore/limits.h"

namespace httpcore {

class Server {
 public:
  // Opens the port on `host`, a numeric address or a name whose first address is taken, or on all
  // local addresses when `host` is empty (":<port>"); port 0 takes a free one. Fails with texts
  // like "listen tcp :22000: bind: address already in use" or "listen tcp 127.0.0.1:8080: ...".
  // `counters`, where given, counts what the cap did (see ConnectionCounters).
  static base::Result<std::unique_ptr<Server>> listen(std::string_view host, std::int64_t port, AsyncHandler handler,
                                                      Limits limits = {},
                                                      std::shared_ptr<ConnectionCounters> counters = {});
  static base::Result<std::unique_ptr<Server>> listen(std::string_view host, std::int64_t port, Handler handler,
                                                      Limits limits = {},
                                                      std::shared_ptr<ConnectionCounters> counters = {});

  // Closes every connection. A handler still running elsewhere is waited for. Must not run while
  // serve does: call shutdown and let serve return first.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Accepts and serves until shutdown (then succeeds) or until accepting fails for good (then
  // gives that error). Runs one lane on the calling thread and each other on a thread of its own.
  // Called at most once.
  base::Status serve();

  // Makes serve return; safe from any thread, also before serve runs.
  void shutdown();

 private:
  struct Internals;  // Asio stays out of this header
  explicit Server(std::unique_ptr<Internals> s);

  std::unique_ptr<Internals> internals_;
  std::uint16_t port_ = 0;
};

}  // namespace httpcore
