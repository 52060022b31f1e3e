/*
 * Keeps a duplicate descriptor for each accepted connection, keyed by the original number, with
 * the stream position at acceptance. accepted checks the descriptor before duplicating it; ended
 * takes the entry out, reads the acknowledged bytes through the duplicate and closes it. The map
 * has no lock, so calls must not overlap.
 */
#include "skarnel/receiver_sockets.h"

#include <fcntl.h>
// The kernel's own header: glibc's struct tcp_info ends before the byte counters.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace skarnel {

bool acceptedOnPort(int descriptor, std::int64_t port) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  // Stays -1 for a socket that is neither IPv4 nor IPv6, so it matches no real port.
  int localPort = -1;
  if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  if (localPort != port) return false;
  int listening = 0;
  socklen_t optionSize = sizeof listening;
  // The listener has the same local port as the connections it accepts, so the port alone cannot
  // tell them apart.
  return ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionSize) == 0 && listening == 0;
}

std::optional<std::uint64_t> bytesAcknowledged(int descriptor) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of the structure.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

ReceiverSockets::~ReceiverSockets() {
  for (const auto& [descriptor, held] : held_) ::close(held.duplicate);
}

bool ReceiverSockets::accepted(std::uint32_t descriptor, std::uint64_t position) {
  // A descriptor is reused only after its DISCONNECTED; should one be missed, the old hold goes.
  (void)ended(descriptor);
  const int fd = static_cast<int>(descriptor);
  if (!acceptedOnPort(fd, port_)) return false;
  // Close-on-exec keeps a program started by this process from inheriting the duplicate and
  // holding the connection open.
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return false;
  held_[descriptor] = {duplicate, position};
  return true;
}

std::optional<ReceiverSockets::Ended> ReceiverSockets::ended(std::uint32_t descriptor) {
  const auto it = held_.find(descriptor);
  if (it == held_.end()) return std::nullopt;
  // Copied because erase invalidates the iterator.
  const Held held = it->second;
  held_.erase(it);
  Ended result{held.start, bytesAcknowledged(held.duplicate)};
  ::close(held.duplicate);
  return result;
}

}  // namespace skarnel
