#include "skarnel/descriptor_headroom.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "skarnel/receiver_sockets.h"
#include "skarnel/zmq_error.h"

namespace skarnel {

std::uint64_t DescriptorHeadroom::headroomUnder(std::uint64_t limit) const { return std::min(headroom_, limit / 4); }

bool DescriptorHeadroom::withinHeadroom(std::uint64_t descriptor, std::uint64_t limit) const {
  return descriptor + headroomUnder(limit) >= limit;
}

bool DescriptorHeadroom::freeNow(std::uint64_t limit) const {
  const auto lastOfLowestFree = probe_(kFreeToEndShortage);
  return lastOfLowestFree && !withinHeadroom(*lastOfLowestFree, limit);
}

bool DescriptorHeadroom::accepted(std::uint32_t descriptor, std::uint64_t limit) {
  if (!withinHeadroom(descriptor, limit)) {
    // Taken below the headroom during a shortage: something freed a descriptor.
    if (short_ && freeNow(limit)) endShortage();
    return false;
  }
  if (freeNow(limit)) {
    if (short_) endShortage();
    return false;
  }
  if (!short_) {
    startShortage(fmt::format(
        "data port: connection on descriptor {} is within the last {} of the limit of {}, kept for the rest of the "
        "service; turning new connections away until descriptors are free",
        descriptor, headroomUnder(limit), limit));
  }
  ++turnedAway_;
  return true;
}

void DescriptorHeadroom::acceptFailed(std::uint32_t error) {
  // Other failures (a peer that gave up before the accept) pass by themselves.
  if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return;
  if (!short_) {
    startShortage(fmt::format("data port: accept failed: {}; turning new connections away until descriptors are free",
                              errorText(static_cast<int>(error))));
  }
  ++failedAccepts_;
}

void DescriptorHeadroom::released(std::uint64_t limit) {
  if (short_ && freeNow(limit)) endShortage();
}

std::optional<std::string> DescriptorHeadroom::takeLogLine() { return std::exchange(line_, std::nullopt); }

void DescriptorHeadroom::startShortage(std::string line) {
  short_ = true;
  turnedAway_ = 0;
  failedAccepts_ = 0;
  line_ = std::move(line);
}

void DescriptorHeadroom::endShortage() {
  short_ = false;
  line_ = fmt::format("data port: descriptors free again, after turning away {} connections and {} failed accepts",
                      turnedAway_, failedAccepts_);
}

bool shutDownConnection(int descriptor, std::int64_t port) {
  // libzmq reported the descriptor a moment ago and may have closed it since; the number may now
  // belong to anything the process opened, so only a connection on the data port is touched.
  if (!acceptedOnPort(descriptor, port)) return false;
  // Not closed here: the descriptor stays libzmq's, so its number cannot be reused under it.
  return ::shutdown(descriptor, SHUT_RDWR) == 0;
}

std::uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

std::optional<std::uint64_t> lastOfLowestFreeDescriptors(std::size_t count) {
  // Descriptors are handed out lowest first, so the probes take the lowest free ones in order.
  std::vector<int> probes;
  probes.reserve(count);
  while (probes.size() < count) {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) break;
    probes.push_back(probe);
  }
  for (const int probe : probes) ::close(probe);
  if (probes.size() < count || probes.empty()) return std::nullopt;
  return static_cast<std::uint64_t>(probes.back());
}

}  // namespace skarnel
