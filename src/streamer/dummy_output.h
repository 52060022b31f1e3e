#pragma once
// The output of the dummy mode: writes each message as text instead of sending it, and reports a
// fixed receiver count so that a series can run without a network receiver.

#include <cstdint>
#include <ostream>

#include "streamer/interfaces.h"

namespace streamer {

class DummyOutput final : public OutputStream, public ConnectionMonitor {
 public:
  explicit DummyOutput(std::ostream& out, std::int64_t outputCap = 200, std::int64_t connectedClients = 1)
      : Out(out), OutputCap(outputCap), ConnectedClients(connectedClients) {}

  // Writes
  //   Message: <number>
  //   Part 1:<meta part>
  //   Part 2:<data part>
  // where a part that is empty or of OutputCap bytes or more reads "<n> bytes". Messages are
  // numbered from 0 for the life of the output. Called by one thread at a time.
  base::Status Send(const skarnel::Message& message) override;
  std::int64_t Clients() override { return ConnectedClients; }
  std::int64_t Departures() override { return 0; }  // its one receiver never goes

  std::ostream& Out;
  const std::int64_t OutputCap;
  const std::int64_t ConnectedClients;

 private:
  std::int64_t i_ = 0;  // the number of the next message
};

}  // namespace streamer
