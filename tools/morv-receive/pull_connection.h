#pragma once
// The receiver's TCP connection to the service's data port, speaking ZMTP as a PULL socket (see
// zmtp_reader.h). Like a libzmq socket it connects in the background: a refused or lost
// connection is tried again every 100 ms. What arrives is read into one buffer and handed to the
// reader at once, so memory stays the same however large a batch is.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "morv-receive/zmtp_reader.h"

namespace receive {

class PullConnection {
 public:
  // `host`: an IPv4 address or a name that resolves to one, as for a libzmq tcp:// endpoint.
  PullConnection(std::string host, std::string port, ZmtpReader& reader, std::size_t bufferBytes = std::size_t{1}
                                                                                                      << 20);
  ~PullConnection();
  PullConnection(const PullConnection&) = delete;
  PullConnection& operator=(const PullConnection&) = delete;

  // Connects where needed, then waits up to `timeout` for the stream's next bytes and hands them
  // to the reader. Fails when a connection ended badly: its stream was not what a PULL socket
  // takes, or it was lost in the middle of a message. Either way it is closed and tried again.
  base::Status poll(std::chrono::milliseconds timeout);
  bool connected() const { return state_ == State::kConnected; }

 private:
  enum class State { kIdle, kConnecting, kConnected };
  using Clock = std::chrono::steady_clock;

  void startConnecting();
  void finishConnecting();
  base::Status readOnce();
  base::Status drop(std::optional<std::string> why);

  const std::string host_;
  const std::string port_;
  ZmtpReader& reader_;
  std::vector<char> buffer_;
  int fd_ = -1;
  State state_ = State::kIdle;
  Clock::time_point nextAttempt_{};
  std::string outbox_;  // our greeting and READY, as far as the socket has not taken them
};

}  // namespace receive
