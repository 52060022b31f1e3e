#include "skarnel/context.h"

#include <fmt/format.h>

namespace skarnel {

base::Result<std::shared_ptr<Context>> Context::New(bool repeatInterrupted) {
  int major = 0, minor = 0, patch = 0;
  zmq_version(&major, &minor, &patch);
  if (major != 4) {
    return base::fail(fmt::format("libzmq of major version 4 required, found {}.{}.{}", major, minor, patch));
  }
  try {
    return std::shared_ptr<Context>(new Context(zmq::context_t(), repeatInterrupted));
  } catch (const zmq::error_t& error) {
    return std::unexpected(zmqError(error.num()));
  }
}

Context::~Context() { terminate(); }

void Context::terminate() {
  // cppzmq repeats an interrupted termination, whatever the setting, so the context cannot leak.
  std::call_once(terminated_, [this] { context_.close(); });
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
