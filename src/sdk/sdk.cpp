/*
 * Turns calls on the library's function table into result and error values. Init obtains the
 * descriptor; the operations then share one path: requireDevice, a call through the table,
 * checkError on the return code, and on failure a phrase of their own put before the library's
 * error. The pipe flag changes only after the library has reported success. Read goes through a
 * buffer the wrapper keeps and hands the caller native 64-bit words.
 */
#include "sdk/sdk.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.h"
#include "sdk/error_codes.h"

namespace sdk {

// The count is in nanoseconds, so the division drops a begun millisecond: 1,999,999 gives 1 and
// -999,999 gives 0.
std::uint32_t durationToMilliseconds(base::Duration d) {
  const std::int64_t ms = d.count() / 1'000'000;
  // The step through the unsigned type wraps modulo 2^32: -1 ms becomes 0xFFFFFFFF, and 2^32 + 5
  // ms becomes 5.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) & 0xFFFF'FFFFu);
}

// Rounding up to whole elements keeps buffer_ at least pipeBuffer_ bytes long; 65536 bytes give
// 8192 elements. The table is held by address, so it must outlive the wrapper.
SdkWrapper::SdkWrapper(const Library& lib, std::int64_t descriptor)
    : lib_(&lib),
      deviceDescriptor_(descriptor),
      pipeBuffer_(kPipeBuffer),
      buffer_(static_cast<std::size_t>((kPipeBuffer + 7) / 8)) {}

base::Result<SdkWrapper> SdkWrapper::Init(const std::string& iniPath, const Library& lib) {
  // std::string keeps its text NUL-terminated; nothing is held after the call.
  const int descriptor = lib.initIniFile(iniPath.c_str());
  // Only a negative value is an error here; zero is a usable descriptor.
  if (auto st = checkError(descriptor); !st) return std::unexpected(std::move(st.error()));
  return SdkWrapper(lib, descriptor);
}

// Tests whether a descriptor is present, not its value, so descriptor 0 counts as a device.
base::Status SdkWrapper::requireDevice() const {
  if (!deviceDescriptor_) return base::fail("device not initialized");
  return {};
}

std::string_view toString(DeviceStatus status) { return status == DeviceStatus::Idle ? "IDLE" : "EXPOSING"; }

// Looks through the whole error chain, so it still holds after Read has put its phrase in front.
bool isReadTimeout(const base::Error& error) { return hasErrorCode(error, kErrTimeout); }

base::Result<DeviceStatus> SdkWrapper::GetStatus() {
  if (auto st = requireDevice(); !st) return std::unexpected(std::move(st.error()));
  int status = -1;  // stays -1 when the library reports success without writing it
  if (auto st = checkError(lib_->getStatus(dd(), &status)); !st) {
    return base::fail("could not get status", std::move(st.error()));
  }
  // An unexpected value is an error without a library code, because the call itself succeeded.
  switch (status) {
    case 0:
      return DeviceStatus::Exposing;
    case 1:
      return DeviceStatus::Idle;
    default:
      return base::fail(fmt::format("unknown status: {}", status));
  }
}

base::Result<DataFormat> SdkWrapper::GetFormat() {
  if (auto st = requireDevice(); !st) return std::unexpected(std::move(st.error()));
  // Zeroed first, so a byte the library leaves unwritten reads as 0.
  sc_tdc_format f{};
  if (auto st = checkError(lib_->getFormat(dd(), &f)); !st) {
    return base::fail("could not get format", std::move(st.error()));
  }
  // Widens from unsigned, so 255 stays 255 and does not turn into -1.
  auto widen = [](std::uint8_t b) { return static_cast<std::int64_t>(b); };
  // The reserved bytes and flow_control_flags are not carried over. Designated initializers must
  // follow the declaration order of DataFormat.
  return DataFormat{
      .Length = widen(f.total_bits_length),
      .ChannelOffset = widen(f.channel_offset),
      .ChannelLength = widen(f.channel_length),
      .TimeDataOffset = widen(f.time_data_offset),
      .TimeDataLength = widen(f.time_data_length),
      .TimeTagOffset = widen(f.time_tag_offset),
      .TimeTagLength = widen(f.time_tag_length),
      .StartCounterOffset = widen(f.start_counter_offset),
      .StartCounterLength = widen(f.start_counter_length),
      .Dif1Offset = widen(f.dif1_offset),
      .Dif1Length = widen(f.dif1_length),
      .Dif2Offset = widen(f.dif2_offset),
      .Dif2Length = widen(f.dif2_length),
      .SumOffset = widen(f.sum_offset),
      .SumLength = widen(f.sum_length),
      .SignCounterOffset = widen(f.sign_counter_offset),
      .SignCounterLength = widen(f.sign_counter_length),
  };
}

// The size goes to the library as its open parameter; it has no effect on buffer_, whose size is
// fixed at construction.
base::Status SdkWrapper::OpenPipe(std::int64_t bufferSize) {
  if (auto st = requireDevice(); !st) return st;
  if (pipeOpen_) return base::fail("can not open an already open pipe");
  // No callbacks: the words are fetched with pipe reads.
  const int rc = lib_->pipeOpen(dd(), static_cast<unsigned long>(bufferSize), nullptr, nullptr);
  if (auto st = checkError(rc); !st) return base::fail("could not open pipe", std::move(st.error()));
  // Set only after success, so a failed open can be tried again.
  pipeOpen_ = true;
  base::log("pipe opened");
  return {};
}

base::Status SdkWrapper::ClosePipe() {
  if (auto st = requireDevice(); !st) return st;
  if (!pipeOpen_) return base::fail("can not close an already closed pipe");
  if (auto st = checkError(lib_->pipeClose(dd())); !st) {
    return base::fail("could not close pipe", std::move(st.error()));
  }
  // A failed close returns before this line and leaves the flag set, so ClosePipe can be called
  // again.
  pipeOpen_ = false;
  base::log("pipe closed");
  return {};
}

base::Status SdkWrapper::Start(base::Duration exposureTime) {
  if (auto st = requireDevice(); !st) return st;
  // The low 32 bits reinterpreted as the library's signed int, as a C cast would.
  const auto ms = std::bit_cast<std::int32_t>(durationToMilliseconds(exposureTime));
  if (auto st = checkError(lib_->startMeasure(dd(), ms)); !st) {
    return base::fail("could not start measurement", std::move(st.error()));
  }
  // Logs the duration as given, not as sent: 999,999 ns is logged as 999.999µs while the library
  // gets 0 ms.
  base::log("measurement started for exposure time of {}", base::durationText(exposureTime));
  return {};
}

base::Status SdkWrapper::Stop() {
  if (auto st = requireDevice(); !st) return st;
  if (auto st = checkError(lib_->interrupt(dd())); !st) {
    return base::fail("could not stop measurement", std::move(st.error()));
  }
  base::log("measurement stopped");
  return {};
}

base::Status SdkWrapper::Read(base::Duration timeout, std::vector<std::uint64_t>& words) {
  // Cleared before the first check, so that every failing return leaves the caller with no old
  // words.
  words.clear();
  if (auto st = requireDevice(); !st) return st;
  const std::int64_t n =
      lib_->pipeRead(dd(), buffer_.data(), static_cast<unsigned long>(pipeBuffer_), durationToMilliseconds(timeout));
  // Negative results leave here, so the conversion to an unsigned size below sees zero or more.
  if (auto st = checkError(n); !st) return base::fail("could not read from pipe", std::move(st.error()));
  // The library writes whole words and never more than the buffer holds; should it claim more,
  // only the buffer is trusted, and a trailing partial word is left out.
  const auto bytes = static_cast<std::size_t>(std::min(n, pipeBuffer_));
  // Whole words only: 12 bytes give 1 word, and 0 bytes give an empty vector and success.
  const std::size_t count = bytes / 8;
  words.resize(count);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words.data(), buffer_.data(), count * 8);
  } else {
    // Builds each word from its bytes where the host order differs from the pipe's little-endian
    // order.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t w = 0;
      // Runs from byte 7 down to byte 0, so the last byte ends up highest: 88 77 66 55 44 33 22 11
      // becomes 0x1122334455667788.
      for (std::size_t k = 8; k-- > 0;) w = w << 8 | b[i * 8 + k];
      words[i] = w;
    }
  }
  return {};
}

base::Result<double> SdkWrapper::GetBinSize() {
  if (auto st = requireDevice(); !st) return std::unexpected(std::move(st.error()));
  // Stays 0 if the library reports success without writing a value.
  double binSize = 0;
  if (auto st = checkError(lib_->getBinSize(dd(), &binSize)); !st) {
    return base::fail("could not get bin size", std::move(st.error()));
  }
  return binSize;
}

}  // namespace sdk
