#pragma once
// The kind of data socket, named as text ("PUB" or "PUSH").

#include <string_view>

namespace skarnel {

using SocketType = std::string_view;

// ZMQ_PUB for "PUB", ZMQ_PUSH for "PUSH" (exact, case-sensitive). Any other text is a fault of the
// caller, not of its input, and ends the process.
int toZmqType(SocketType socketType);

}  // namespace skarnel
