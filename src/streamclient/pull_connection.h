#pragma once
// The receiver's TCP connection to the service's data port, speaking ZMTP as a PULL socket (see
// zmtp_reader.h). Like a libzmq socket it connects in the background: while nobody listens, and
// after the sender went away, the connection is tried again every 100 ms without a word. What
// arrives is read into one buffer and handed to the reader at once, so memory stays the same
// however large a batch is; what the reader has to say back (its greeting, PONGs) is written
// whenever the socket takes it, never waiting for it.
//
// Anything else is a fault, named in the failure of `poll`: a peer that is no sender we can use
// or a host that does not resolve (a LastingFault: no more attempts are made), a handshake that
// does not finish in time, a stream that breaks or is cut in the middle of a message.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "streamclient/zmtp_reader.h"

namespace streamclient {

class PullConnection {
 public:
  struct Options {
    std::size_t bufferBytes = std::size_t{1} << 20;
    // From the TCP connection to the sender's greeting and READY.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  };

  // `host`: an IPv4 or IPv6 address or a name, as for a libzmq tcp:// endpoint. The addresses a
  // name resolves to are tried in turn.
  PullConnection(std::string host, std::string port, ZmtpReader& reader, Options options);
  PullConnection(std::string host, std::string port, ZmtpReader& reader)
      : PullConnection(std::move(host), std::move(port), reader, Options{}) {}
  ~PullConnection();
  PullConnection(const PullConnection&) = delete;
  PullConnection& operator=(const PullConnection&) = delete;

  // Connects where needed, then waits up to `timeout` for the stream's next bytes and hands them
  // to the reader. Fails with the fault when a connection ended badly or could not be made; the
  // connection is then closed and, unless the fault is lasting, tried again.
  base::Status poll(std::chrono::milliseconds timeout);
  bool connected() const { return state_ == State::kConnected; }
  // Connected and the sender's handshake done: its messages can come.
  bool handshaken() const { return connected() && reader_.ready(); }
  // What the last attempt that came to nothing saw ("connection refused", "no route to host",
  // "no answer", "no handshake", ...); empty before the first and after a handshake.
  const std::string& lastSeen() const { return lastSeen_; }
  // After a lasting fault: no further attempts.
  bool gaveUp() const { return state_ == State::kGaveUp; }
  // "tcp://host:port", an IPv6 address in brackets.
  std::string endpoint() const;

 private:
  enum class State { kIdle, kConnecting, kConnected, kGaveUp };
  using Clock = std::chrono::steady_clock;

  base::Status startConnecting();
  base::Status finishConnecting();
  base::Status connectFailed(int error, bool onlyAddress);
  base::Status readOnce();
  base::Status writeOnce();
  base::Status gone();
  base::Status overdue(Clock::time_point now);
  base::Status drop(std::optional<base::Error> why);

  const std::string host_;
  const std::string port_;
  ZmtpReader& reader_;
  const Options options_;
  std::vector<char> buffer_;
  int fd_ = -1;
  State state_ = State::kIdle;
  Clock::time_point nextAttempt_{};
  unsigned attempt_ = 0;  // picks the address of the next attempt
  bool onlyAddress_ = true;
  // The connection under way.
  Clock::time_point attemptAt_{};
  Clock::time_point lastHeard_{};
  bool heardAny_ = false;
  std::string lastSeen_;
};

}  // namespace streamclient
