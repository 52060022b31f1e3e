#pragma once
// A bare TCP connection to a loopback port for end-to-end tests that need what the one-shot
// HTTP client hides: connections that stay open, send nothing or half a request, and reads
// with a deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Everything the peer sends until it closes the connection (or resets it); nothing if it is
  // still open after `timeout`.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// The status code of a raw HTTP reply, 0 if there is none.
int statusOf(const std::string& reply);

}  // namespace e2e
