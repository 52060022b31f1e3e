#pragma once
// The device wrapper: the only code that calls the TDC library. It keeps the descriptor that the
// library hands out, turns every status into an error value with a context phrase (the vendor's
// code stays findable in the chain), and logs each successful change of the pipe or the
// measurement. Not safe for two threads at once: callers use it from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/data_format.h"
#include "sdk/library.h"

namespace sdk {

// Where the measurement is: under way, or over (its data may still be in the pipe).
enum class DeviceStatus { Exposing, Idle };
// "EXPOSING" or "IDLE".
std::string_view toString(DeviceStatus status);

// Whether the error is a read that timed out with nothing to give: an expected outcome of
// reading an exposing device, not a fault.
bool isReadTimeout(const base::Error& error);

class SdkWrapper {
 public:
  // Bytes of one pipe read: 8192 event words, a millisecond of data up to 8 M events/s. A read
  // returns what the device holds, so a large buffer costs nothing at low rates and spares the
  // per-call cost of the library (its lock, clock and status bookkeeping) at high ones; 64 KiB
  // for the buffer and as much for the words still sit in a core's cache.
  static constexpr std::int64_t kPipeBuffer = std::int64_t{64} * 1024;
  static constexpr std::size_t kReadWords = kPipeBuffer / 8;

  // A wrapper without a device: every operation fails with "device not initialized".
  explicit SdkWrapper(const Library& lib = linkedLibrary()) : lib_(&lib) {}

  // Initialises the device from the detector's ini file. A library error comes back as it is,
  // without a context phrase: the caller adds its own.
  static base::Result<SdkWrapper> Init(const std::string& iniPath, const Library& lib = linkedLibrary());

  base::Result<DeviceStatus> GetStatus();
  base::Result<DataFormat> GetFormat();
  base::Status OpenPipe(std::int64_t bufferSize);
  base::Status ClosePipe();
  // The library takes whole milliseconds: the low 32 bits of the truncated count.
  base::Status Start(base::Duration exposureTime);
  base::Status Stop();
  // Replaces the contents of `words` with the event words of one read (none on an error). A read
  // that timed out fails with an error whose chain holds SC_TDC_ERR_TIMEOUT.
  base::Status Read(base::Duration timeout, std::vector<std::uint64_t>& words);
  base::Result<double> GetBinSize();

  bool initialized() const { return deviceDescriptor_.has_value(); }
  bool pipeOpen() const { return pipeOpen_; }

 private:
  SdkWrapper(const Library& lib, std::int64_t descriptor);
  base::Status requireDevice() const;
  // Only called once requireDevice has passed; -1 is no device to the library.
  int dd() const { return static_cast<int>(deviceDescriptor_.value_or(-1)); }

  const Library* lib_;
  std::optional<std::int64_t> deviceDescriptor_;  // absent: not initialised
  bool pipeOpen_ = false;
  std::int64_t pipeBuffer_ = 0;
  // One read's bytes, kept across reads so that reading allocates nothing; 8-byte elements keep
  // it aligned for the words.
  std::vector<std::uint64_t> buffer_;
};

// Whole milliseconds of a duration, truncated toward zero, reduced to the low 32 bits as the
// library's int and unsigned int arguments take them.
std::uint32_t durationToMilliseconds(base::Duration d);

}  // namespace sdk
