#pragma once
// A ZeroMQ context, shared by the transports made on it, and the one setting that goes with it:
// whether libzmq calls interrupted by a signal (EINTR) are made again.

#include <zmq.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/error.h"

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

  void* get() const { return context_; }
  bool repeatsInterrupted() const { return repeatInterrupted_; }

  // Runs a libzmq call that gives -1 on failure, again at once for as long as it fails with EINTR
  // and the setting is on.
  template <class Call>
  int call(Call&& zmqCall) const {
    int rc = zmqCall();
    while (rc == -1 && repeatInterrupted_ && zmq_errno() == EINTR) rc = zmqCall();
    return rc;
  }
  // The same for calls that give a pointer, null on failure.
  template <class Call>
  void* callForHandle(Call&& zmqCall) const {
    void* handle = zmqCall();
    while (handle == nullptr && repeatInterrupted_ && zmq_errno() == EINTR) handle = zmqCall();
    return handle;
  }

 private:
  Context(void* context, bool repeatInterrupted) : context_(context), repeatInterrupted_(repeatInterrupted) {}

  void* const context_;
  const bool repeatInterrupted_;
  std::once_flag terminated_;
};

}  // namespace skarnel
