#pragma once
// Keeps the data port out of the last descriptors the process may open.
//
// Every connection that libzmq accepts on the data port takes a descriptor, and a stray peer
// that never greets holds it until the handshake interval ends. Once the process is out of
// descriptors, libzmq's listener fails its accept (EMFILE), and since the pending connection is
// still there it tries again at once, for as long as nothing is freed: observed with libzmq 4.3.4,
// about half a core of the I/O thread and hundreds of thousands of ACCEPT_FAILED events a second,
// while the control interface can no longer accept a client either. Pausing the listener is no
// way out: zmq_unbind closes every connection accepted on it, receivers included, without a
// DISCONNECTED event.
//
// So a connection accepted into the last `headroom` descriptors below the limit (a quarter of the
// limit where that is less, so that a low limit leaves the data port room) is turned away at
// once (its socket shut down, which libzmq answers with HANDSHAKE_FAILED_NO_DETAIL and
// DISCONNECTED and by closing it). The listener then keeps draining its queue instead of failing,
// and those descriptors stay for the rest of the service. A shortage is logged once when it
// starts and once when descriptors are free again, with what it cost. It counts as over only once
// several descriptors below the headroom are free: one that comes and goes, as a control-interface
// connection closes during a flood, would otherwise end it and start it again at once.
//
// Monitor events arrive a while after libzmq acted on them, so an event's descriptor tells what
// was short then; whether descriptors are short is asked of the process as each event comes. A
// connection accepted into the headroom while descriptors are free by now (the flood left while
// its events were on their way) is kept and starts no shortage.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace skarnel {

// Room for the control interface's connections (at most 128 served and 16 being refused at once)
// and for the files and sockets the service opens now and then; under a limit of less than four
// times this, a quarter of the limit.
inline constexpr std::uint64_t kDescriptorHeadroom = 160;

// How many descriptors below the headroom must be free for a shortage to be over.
inline constexpr std::size_t kFreeToEndShortage = 8;

// The highest of the `count` lowest descriptors the process can open now; nothing if fewer are left.
std::optional<std::uint64_t> lastOfLowestFreeDescriptors(std::size_t count);

class DescriptorHeadroom {
 public:
  // Asks the process which descriptors are free now; lastOfLowestFreeDescriptors but in tests.
  using FreeDescriptorsProbe = std::function<std::optional<std::uint64_t>(std::size_t count)>;

  explicit DescriptorHeadroom(std::uint64_t headroom = kDescriptorHeadroom,
                              FreeDescriptorsProbe probe = lastOfLowestFreeDescriptors)
      : headroom_(headroom), probe_(std::move(probe)) {}

  // A connection accepted on `descriptor` while the process may open `limit` descriptors: true
  // if it is to be turned away.
  bool accepted(std::uint32_t descriptor, std::uint64_t limit);
  // libzmq could not accept a connection; `error` is the errno it reported.
  void acceptFailed(std::uint32_t error);
  // A connection ended, which may end a shortage.
  void released(std::uint64_t limit);

  // True from the first connection turned away or accept failed for want of descriptors until
  // kFreeToEndShortage descriptors below the headroom are free again.
  bool shortOfDescriptors() const { return short_; }

  // The line to log for what the last call changed, once: when a shortage starts and when it ends.
  std::optional<std::string> takeLogLine();

 private:
  std::uint64_t headroomUnder(std::uint64_t limit) const;
  bool withinHeadroom(std::uint64_t descriptor, std::uint64_t limit) const;
  bool freeNow(std::uint64_t limit) const;
  void startShortage(std::string line);
  void endShortage();

  const std::uint64_t headroom_;
  const FreeDescriptorsProbe probe_;
  bool short_ = false;
  std::uint64_t turnedAway_ = 0;     // in the current shortage
  std::uint64_t failedAccepts_ = 0;  // in the current shortage
  std::optional<std::string> line_;
};

// Shuts down the connection on `descriptor` if it is one accepted on the TCP `port` (not the
// listener, nor anything else the descriptor may have come to be since libzmq reported it);
// libzmq then closes it. True if it was shut down.
bool shutDownConnection(int descriptor, std::int64_t port);

// The soft limit on open descriptors.
std::uint64_t descriptorLimit();

}  // namespace skarnel
