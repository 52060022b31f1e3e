#pragma once
// The collaborators of the acquisition controller: where messages go, how many stream receivers
// are connected, and the detector.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/data_format.h"
#include "sdk/sdk.h"
#include "skarnel/delivery_ledger.h"
#include "skarnel/message.h"

namespace streamer {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual base::Status Send(const skarnel::Message& message) = 0;
  // Send, giving up once `limit` says so; an output that never waits for its receiver need not
  // look at the limit.
  virtual base::Status SendWithin(const skarnel::Message& message, const skarnel::SendLimit& /*limit*/) {
    return Send(message);
  }
};

// The receiver count of the output; the output owns it (the transport counts its receivers), the
// streamer only reads it.
class ConnectionMonitor {
 public:
  virtual ~ConnectionMonitor() = default;
  virtual std::int64_t Clients() = 0;
  // Receivers that went away so far, counting up for the life of the output: a series whose
  // receiver left has lost its stream, even where another one connected before the count was
  // looked at again.
  virtual std::int64_t Departures() = 0;

  // Where the output's stream stands, and what the `departure`-th receiver to leave had not
  // confirmed of the batches after a position (skarnel::Skarnel's StreamPosition and
  // LossOfDeparture); an output that cannot tell gives nothing.
  virtual std::uint64_t StreamPosition() { return 0; }
  virtual std::optional<skarnel::DepartureLoss> LossOfDeparture(std::int64_t /*departure*/, std::uint64_t /*since*/) {
    return std::nullopt;
  }
  // The events receivers that went away had not confirmed, counted by the output as each left.
  virtual std::int64_t EventsNotConfirmed() { return 0; }
};

class DetectorDevice {
 public:
  virtual ~DetectorDevice() = default;
  virtual base::Result<sdk::DataFormat> GetFormat() = 0;
  virtual base::Status OpenPipe(std::int64_t bufferSize) = 0;
  virtual base::Status Start(base::Duration exposureTime) = 0;
  virtual base::Result<sdk::DeviceStatus> GetStatus() = 0;
  // Replaces the contents of `words` with the event words of one read. A read that timed out
  // fails with an error that sdk::isReadTimeout tells.
  virtual base::Status Read(base::Duration timeout, std::vector<std::uint64_t>& words) = 0;
  virtual base::Status ClosePipe() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Result<double> GetBinSize() = 0;
};

}  // namespace streamer
