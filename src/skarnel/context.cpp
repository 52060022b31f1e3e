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

Context::~Context() { terminate(); }

void Context::terminate() {
  std::call_once(terminated_, [this] {
    // Interrupted termination has to be repeated, whatever the setting, or the context leaks.
    while (zmq_ctx_term(context_) == -1 && zmq_errno() == EINTR) {
    }
  });
}

}  // namespace skarnel

#if defined(__SANITIZE_THREAD__)
// libzmq is not built with ThreadSanitizer, so the sanitizer cannot see the hand-offs through its
// lock-free queues between a sending thread and libzmq's I/O thread (a message's bytes, the
// release of a zero-copy frame). Memory that libzmq touches itself is left out, and reports with
// libzmq on a stack are such hand-offs; races in this code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libzmq.so.5\n"
         "race:libzmq.so.5\n";
}
#endif
