#include "skarnel/context.h"

#include <fmt/format.h>

#include "skarnel/zmq_error.h"

namespace skarnel {

base::Result<std::shared_ptr<Context>> Context::New(bool repeatInterrupted) {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  if (major != 4) {
    return base::fail(fmt::format("libzmq of major version 4 required, found {}.{}.{}", major, minor, patch));
  }
  void* context = zmq_ctx_new();
  if (context == nullptr) return std::unexpected(lastZmqError());
  return std::shared_ptr<Context>(new Context(context, repeatInterrupted));
}

Context::~Context() {
  // Interrupted termination has to be repeated, whatever the setting, or the context leaks.
  while (zmq_ctx_term(context_) == -1 && zmq_errno() == EINTR) {
  }
}

}  // namespace skarnel
