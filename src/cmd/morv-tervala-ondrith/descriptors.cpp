#include "cmd/morv-tervala-ondrith/descriptors.h"

#include <fmt/format.h>

namespace cmd {

rlim_t raisedSoftLimit(const rlimit& limit) {
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= limit.rlim_cur) return limit.rlim_cur;
  return limit.rlim_max;
}

base::Status checkDescriptorLimit(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit >= kMinimumDescriptors) return {};
  return base::fail(fmt::format("too few file descriptors: the limit is {} (ulimit -n), the service needs at least {}",
                                limit, kMinimumDescriptors));
}

base::Status ensureDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};  // nothing known to check against
  // A stray flood on the data port then has to be far larger to run the process out; where the
  // raise is refused the soft limit is what there is.
  const rlim_t wanted = raisedSoftLimit(limit);
  if (wanted != limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return checkDescriptorLimit(limit.rlim_cur);
}

}  // namespace cmd
