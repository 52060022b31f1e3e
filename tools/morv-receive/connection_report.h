#pragma once
// Where the receiver stands with its sender, said on standard error as it changes: a line once
// the sender's handshake is done ("connected to tcp://..."), one when it is lost, and while
// nothing answers, a line after the first few seconds and again now and then, with what the
// attempts saw (refused, no route to host, no answer, no handshake).

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace receive {

class ConnectionReport {
 public:
  using Clock = std::chrono::steady_clock;
  struct Timing {
    Clock::duration firstAfter = std::chrono::seconds(3);
    Clock::duration thenEvery = std::chrono::seconds(30);
  };

  // `out`: where the lines go (standard error).
  ConnectionReport(std::string endpoint, Clock::time_point now, Timing timing, std::FILE* out);
  ConnectionReport(std::string endpoint, Clock::time_point now, std::FILE* out)
      : ConnectionReport(std::move(endpoint), now, Timing{}, out) {}

  // After each poll: whether the handshake is done, and what the last failed attempt saw.
  void update(bool handshaken, std::string_view lastSeen, Clock::time_point now);

 private:
  std::string endpoint_;
  Timing timing_;
  std::FILE* out_;
  bool handshaken_ = false;
  bool everConnected_ = false;
  Clock::time_point waitingSince_;
  Clock::time_point nextLine_;
};

}  // namespace receive
