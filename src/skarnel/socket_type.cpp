/*
 * Compares the whole name exactly; base::fatal ends the process, so no return follows it.
 */
#include "skarnel/socket_type.h"

#include <fmt/format.h>
#include <zmq.h>

#include "base/log.h"

namespace skarnel {

int toZmqType(SocketType socketType) {
  if (socketType == "PUB") return ZMQ_PUB;
  if (socketType == "PUSH") return ZMQ_PUSH;
  base::fatal(fmt::format("cannot transform {} to zmq.Type", socketType));
}

}  // namespace skarnel
