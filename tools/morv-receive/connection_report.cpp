/*
 * Turns the state seen at each poll into a few lines of text. A change of state prints at once and
 * ends the call; while waiting, a line is printed only when nextLine_ is reached. The caller
 * supplies the time, so lines appear only as often as update() is called.
 */
#include "morv-receive/connection_report.h"

#include <fmt/format.h>

#include <utility>

namespace receive {

ConnectionReport::ConnectionReport(std::string endpoint, Clock::time_point now, Timing timing, std::FILE* out)
    : endpoint_(std::move(endpoint)),
      timing_(timing),
      out_(out),
      waitingSince_(now),
      nextLine_(now + timing.firstAfter) {}

void ConnectionReport::update(bool handshaken, std::string_view lastSeen, Clock::time_point now) {
  if (handshaken != handshaken_) {
    handshaken_ = handshaken;
    if (handshaken) {
      everConnected_ = true;
      fmt::print(out_, "morv-receive: connected to {}\n", endpoint_);
    } else {
      fmt::print(out_, "morv-receive: connection to {} lost, connecting again\n", endpoint_);
      // The wait is counted anew from the loss.
      waitingSince_ = now;
      nextLine_ = now + timing_.firstAfter;
    }
    std::fflush(out_);
    return;
  }
  if (handshaken || now < nextLine_) return;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - waitingSince_).count();
  fmt::print(out_, "morv-receive: {} answers at {} after {} s{}{}\n", everConnected_ ? "still nothing" : "nothing",
             endpoint_, waited, lastSeen.empty() ? "" : ": ", lastSeen);
  std::fflush(out_);
  // Counted from this poll: a line at 3.4 s puts the next at 33.4 s or later.
  nextLine_ = now + timing_.thenEvery;
}

}  // namespace receive
