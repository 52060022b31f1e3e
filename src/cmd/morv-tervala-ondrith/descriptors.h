#pragma once
// Open descriptors for the service: as many as the process may have, and refusing to start with
// too few, instead of claiming to serve and then failing to accept or to start a thread's poller.

#include <sys/resource.h>

#include <cstdint>

#include "base/error.h"

namespace cmd {

// At rest the service holds about 20 descriptors; the data port leaves a quarter of them free for
// the control interface and the service's files (see skarnel/descriptor_headroom.h), and
// receivers need some of the rest.
inline constexpr std::uint64_t kMinimumDescriptors = 64;

// The soft limit to ask for: the hard one, where it is finite.
rlim_t raisedSoftLimit(const rlimit& limit);

// Fails when `limit` descriptors are too few for the service.
base::Status checkDescriptorLimit(rlim_t limit);

// Raises the soft limit on open descriptors to the hard one and checks the result.
base::Status ensureDescriptors();

}  // namespace cmd
