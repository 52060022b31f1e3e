#pragma once
// The monitoring thread's own hold on each connection accepted on the data port, so that what its
// peer confirmed can still be read once libzmq has closed it.
//
// libzmq reports a connection's end after it closed the descriptor, and the number may be
// reused at once. So each accepted connection is duplicated when its ACCEPTED event comes (if the
// descriptor is still a connection on the data port), which keeps the socket and its counters
// alive until the connection's DISCONNECTED event is handled here. Holding it changes nothing on
// the wire: the connection's last bytes and its end go out as libzmq left them, and the duplicate
// is closed within the same event.
//
// Used by the monitoring thread alone.

#include <cstdint>
#include <map>
#include <optional>

namespace skarnel {

// True if `descriptor` is a connection accepted on the TCP `port` (neither the listener nor
// anything else the number may have come to be).
bool acceptedOnPort(int descriptor, std::int64_t port);

// The bytes the connection's peer acknowledged; nothing where the kernel does not say.
std::optional<std::uint64_t> bytesAcknowledged(int descriptor);

class ReceiverSockets {
 public:
  explicit ReceiverSockets(std::int64_t port) : port_(port) {}
  ~ReceiverSockets();
  ReceiverSockets(const ReceiverSockets&) = delete;
  ReceiverSockets& operator=(const ReceiverSockets&) = delete;

  // A connection accepted on `descriptor` when the stream stood at `position`: held from now on
  // where the descriptor can still be duplicated. False if it could not be.
  bool accepted(std::uint32_t descriptor, std::uint64_t position);

  struct Ended {
    std::uint64_t start = 0;                 // the stream's position when it was accepted
    std::optional<std::uint64_t> confirmed;  // bytes its peer acknowledged, if known
  };
  // The connection on `descriptor` ended; what it began at and what its peer confirmed, if it was
  // held. Its hold ends.
  std::optional<Ended> ended(std::uint32_t descriptor);

 private:
  struct Held {
    int duplicate;
    std::uint64_t start;
  };
  const std::int64_t port_;
  std::map<std::uint32_t, Held> held_;
};

}  // namespace skarnel
