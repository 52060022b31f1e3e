#include "skarnel/peer_tracker.h"

#include <algorithm>
#include <utility>

namespace skarnel {

std::int64_t PeerTracker::accepted(std::uint32_t descriptor) {
  failedNext_ = false;
  // A descriptor is only reused after its DISCONNECTED; should one be missed, the old entry goes.
  const std::int64_t stale = receivers_.erase(descriptor) > 0 ? -1 : 0;
  undecided_.insert(descriptor);
  return stale;
}

std::int64_t PeerTracker::handshakeSucceeded() {
  failedNext_ = false;
  if (undecided_.empty()) return 0;  // libzmq gives none without an accepted connection
  ++succeededUndecided_;
  settle();
  return +1;
}

std::int64_t PeerTracker::handshakeFailed() {
  failedNext_ = true;
  return 0;
}

std::int64_t PeerTracker::disconnected(std::uint32_t descriptor) {
  const bool failed = std::exchange(failedNext_, false);
  if (receivers_.erase(descriptor) > 0) return -1;
  if (undecided_.erase(descriptor) == 0) return 0;
  std::int64_t change = 0;
  const auto members = static_cast<std::int64_t>(undecided_.size());
  if (!failed && succeededUndecided_ > members) {
    // More completed handshakes than members left: the one that left was a receiver.
    --succeededUndecided_;
    change = -1;
  }
  succeededUndecided_ = std::min(succeededUndecided_, members);
  settle();
  return change;
}

void PeerTracker::settle() {
  if (succeededUndecided_ < static_cast<std::int64_t>(undecided_.size())) return;
  receivers_.merge(undecided_);
  undecided_.clear();
  succeededUndecided_ = 0;
}

}  // namespace skarnel
