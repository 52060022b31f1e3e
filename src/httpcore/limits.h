#pragma once
// What one client may take of a server: connections, bytes and time. The port is open to
// anything on the network, so every one of these is bounded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace httpcore {

inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1024} * 1024;

struct Limits {
  // Connections served at once; one more is answered 503 and closed.
  std::size_t maxConnections = 128;
  // A request's header, from its first byte (or, on a new connection, from the accept).
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // A request's body, from the end of its header: `bodyGrace`, and a second more for every
  // `minBodyRate` bytes it announces, but never more than `bodyTimeout`.
  std::chrono::milliseconds bodyGrace = std::chrono::seconds(5);
  std::uint64_t minBodyRate = 64 * 1024;
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // A reply the client does not take.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
};

// What a server did to stay within its connection cap, counting up; read from any thread.
struct ConnectionCounters {
  // Connections closed to make room for a newcomer: those that had gone longest without
  // completing a request.
  std::atomic<std::uint64_t> closedForRoom{0};
  // Connections turned away at the cap (answered 503, or closed unanswered in a flood).
  std::atomic<std::uint64_t> refused{0};
};

}  // namespace httpcore
