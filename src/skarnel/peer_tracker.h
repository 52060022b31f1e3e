#pragma once
// Which connections on the data socket are receivers, from the socket monitor's events alone.
//
// libzmq (4.3.4, one I/O thread) reports a connection's accept and end with its descriptor, but
// a completed handshake without one (value 0). A peer that fails the handshake may end with a
// HANDSHAKE_FAILED_* event right before its DISCONNECTED, or with the DISCONNECTED alone (a ZeroMQ
// peer of another socket type, a byte that is no greeting). So a DISCONNECTED only takes a
// receiver off the count when its descriptor is known to have completed the handshake.
//
// A handshake that completes while one connection is in its handshake belongs to it. While
// several are, the tracker keeps them as one undecided group with the number of handshakes that
// completed among them, and decides as the group shrinks: a connection that leaves the group is
// taken for a failed one unless the group then holds more completed handshakes than members.
// So the count never drops while a receiver may still be there; a wrong guess leaves it one too
// high for a while, which refuses a Start or ends a series loudly, and the group's last member
// to leave settles it.

#include <cstdint>
#include <set>

namespace skarnel {

class PeerTracker {
 public:
  // Each gives the change of the receiver count (+1, -1 or 0).
  std::int64_t accepted(std::uint32_t descriptor);
  std::int64_t handshakeSucceeded();
  // The next DISCONNECTED is this failed peer's.
  std::int64_t handshakeFailed();
  std::int64_t disconnected(std::uint32_t descriptor);

  std::int64_t receivers() const { return static_cast<std::int64_t>(receivers_.size()) + succeededUndecided_; }

 private:
  // Moves the undecided group to the receivers once every member completed its handshake.
  void settle();

  std::set<std::uint32_t> receivers_;
  std::set<std::uint32_t> undecided_;
  std::int64_t succeededUndecided_ = 0;  // completed handshakes among `undecided_`
  bool failedNext_ = false;
};

}  // namespace skarnel
