#pragma once
// A ZeroMQ context, shared by the transports made on it, and the one setting that goes with it:
// whether libzmq calls interrupted by a signal (EINTR) are made again.

#include <cerrno>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <zmq.hpp>

#include "base/error.h"
#include "skarnel/zmq_error.h"

namespace skarnel {

class Context {
 public:
  // Fails when the libzmq in use is not of major version 4, or when libzmq cannot make a context.
  static base::Result<std::shared_ptr<Context>> New(bool repeatInterrupted = true);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Terminates the context; waits until every socket made on it is closed.
  ~Context();

  // Terminates the context now: waits until every socket made on it is closed and, for sockets
  // closed with a linger, until their queued messages are delivered or the linger has passed.
  // Once only; the destructor then has nothing left to do.
  void terminate();

  zmq::context_t& native() { return context_; }
  void* get() const { return handle_; }
  bool repeatsInterrupted() const { return repeatInterrupted_; }

  // Runs a cppzmq call, again at once for as long as it fails with EINTR and the setting is on;
  // the exception of a failed call becomes its error (see zmqError), so none leaves the transport.
  template <class Call>
  auto call(Call&& zmqCall) const -> base::Result<std::invoke_result_t<Call&>> {
    for (;;) {
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
          zmqCall();
          return {};
        } else {
          return zmqCall();
        }
      } catch (const zmq::error_t& error) {
        if (error.num() == EINTR && repeatInterrupted_) continue;
        return std::unexpected(zmqError(error.num()));
      }
    }
  }

 private:
  Context(zmq::context_t context, bool repeatInterrupted)
      : context_(std::move(context)), handle_(context_.handle()), repeatInterrupted_(repeatInterrupted) {}

  zmq::context_t context_;
  // The handle stays readable while another thread terminates the context.
  void* const handle_;
  const bool repeatInterrupted_;
  std::once_flag terminated_;
};

}  // namespace skarnel
