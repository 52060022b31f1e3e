#include "device.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/errno_text.h"
#include "sdk/sctdc_codes.h"

namespace sim {
namespace {

using sctdc::kErrBufSize;
using sctdc::kErrDefault;
using sctdc::kErrNotInit;
using sctdc::kErrNotReady;
using sctdc::kErrTimeout;

std::int64_t nanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

Device::Device(Config config) : config_(std::move(config)), stream_(config_) {}

int Device::fault(Call call) {
  const auto i = static_cast<std::size_t>(call);
  const auto n = ++calls_[i];
  return config_.faults[i].hits(n) ? static_cast<int>(config_.faults[i].code) : 0;
}

bool Device::delay(Call call, std::unique_lock<std::mutex>& lock) {
  const auto ms = config_.delaysMs[static_cast<std::size_t>(call)];
  if (ms == 0) return true;
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return released_; });
  return !released_;
}

std::int64_t Device::horizon(Clock::time_point now) const { return std::min(nanos(now - startTime_), endNs_); }

bool Device::exposing(Clock::time_point now) const { return started_ && nanos(now - startTime_) < endNs_; }

void Device::notePeak(std::int64_t horizonNs) {
  report_.peakBacklog = std::max(report_.peakBacklog, stream_.backlog(horizonNs));
}

void Device::dropUnread(Clock::time_point now) {
  if (!started_) return;
  const auto h = horizon(now);
  report_.wordsDropped += stream_.take(nullptr, std::numeric_limits<std::size_t>::max(), h, h >= endNs_);
}

void Device::settle(Clock::time_point now) {
  if (!started_ || reported_ || exposing(now)) return;
  reported_ = true;
  if (pipeOpen_) {
    notePeak(endNs_);  // the backlog only shrinks from here on
  } else {
    dropUnread(now);
  }
  report_.measuredNs = endNs_;
  report_.made = stream_.made(endNs_);
  report_.backlogAtEnd = stream_.backlog(endNs_);
  if (!config_.reportFile.empty() && !appendReport(config_.reportFile, report_)) {
    std::fprintf(stderr, "scTDC simulator: cannot append to report file %s: %s\n", config_.reportFile.c_str(),
                 base::errnoText(errno).c_str());
  }
  wake_.notify_all();
}

int Device::status(int* status) {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Status, lock)) return kErrNotInit;
  if (int rc = fault(Call::Status)) return rc;
  if (status == nullptr) return kErrDefault;
  const auto now = Clock::now();
  settle(now);
  *status = exposing(now) ? 0 : 1;
  return 0;
}

int Device::format(sc_tdc_format* format) {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Format, lock)) return kErrNotInit;
  if (int rc = fault(Call::Format)) return rc;
  if (format == nullptr) return kErrDefault;
  *format = config_.format;
  return 0;
}

int Device::binSize(double* binSizeNs) {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::BinSize, lock)) return kErrNotInit;
  if (int rc = fault(Call::BinSize)) return rc;
  if (binSizeNs == nullptr) return kErrDefault;
  *binSizeNs = config_.binSizeNs;
  return 0;
}

int Device::pipeOpen() {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::PipeOpen, lock)) return kErrNotInit;
  if (int rc = fault(Call::PipeOpen)) return rc;
  if (pipeOpen_) return kErrNotReady;
  const auto now = Clock::now();
  settle(now);
  dropUnread(now);  // what was made while the pipe was closed never reaches it
  pipeOpen_ = true;
  return 0;
}

int Device::pipeClose() {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::PipeClose, lock)) return kErrNotInit;
  if (int rc = fault(Call::PipeClose)) return rc;
  if (!pipeOpen_) return kErrNotReady;
  const auto now = Clock::now();
  settle(now);
  dropUnread(now);
  pipeOpen_ = false;
  wake_.notify_all();
  return 0;
}

int Device::startMeasure(int exposureMs) {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Start, lock)) return kErrNotInit;
  if (int rc = fault(Call::Start)) return rc;
  const auto now = Clock::now();
  settle(now);
  if (exposing(now)) return kErrNotReady;
  if (exposureMs <= 0) return kErrDefault;
  // Words of the previous measurement that nobody read are gone with the new one.
  dropUnread(now);
  stream_.restart();
  const auto number = report_.measurement + 1;
  report_ = MeasurementReport{};
  report_.measurement = number;
  report_.exposureMs = exposureMs;
  started_ = true;
  reported_ = false;
  startTime_ = now;
  endNs_ = std::int64_t{exposureMs} * kNsPerMs;
  wake_.notify_all();
  return 0;
}

int Device::interrupt() {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Interrupt, lock)) return kErrNotInit;
  if (int rc = fault(Call::Interrupt)) return rc;
  const auto now = Clock::now();
  if (exposing(now)) {
    endNs_ = nanos(now - startTime_);
    report_.interrupted = true;
    ++interrupts_;
    wake_.notify_all();
  }
  settle(now);
  return 0;
}

std::int64_t Device::pipeRead(void* buffer, unsigned long bufferSize, unsigned int timeoutMs) {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Read, lock)) return kErrNotInit;
  if (int rc = fault(Call::Read)) return rc;
  if (buffer == nullptr) return kErrDefault;
  const std::size_t capacity = bufferSize / 8;
  if (capacity == 0) return kErrBufSize;
  if (!pipeOpen_) return kErrNotReady;
  // The caller's buffer need not be aligned for 64-bit words: they go through a local array.
  auto* bytes = static_cast<unsigned char*>(buffer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto interruptsBefore = interrupts_;
  for (;;) {
    const auto now = Clock::now();
    settle(now);
    if (started_) {
      const auto h = horizon(now);
      notePeak(h);
      std::size_t total = 0;
      std::uint64_t chunk[128];
      while (total < capacity) {
        const auto want = std::min<std::size_t>(capacity - total, std::size(chunk));
        const auto n = stream_.take(chunk, want, h, h >= endNs_);
        if constexpr (std::endian::native == std::endian::big) {
          for (std::size_t i = 0; i < n; ++i) chunk[i] = std::byteswap(chunk[i]);  // the pipe is little-endian
        }
        std::memcpy(bytes + total * 8, chunk, n * 8);
        total += n;
        if (n < want) break;
      }
      if (total > 0) {
        report_.wordsRead += total;
        return static_cast<std::int64_t>(total * 8);
      }
    }
    // A device answers an empty pipe only when the time-out has passed, even when idle; an
    // interrupt cuts the wait short.
    if (now >= deadline || interrupts_ != interruptsBefore) return kErrTimeout;
    auto until = deadline;
    if (exposing(now)) {
      until = std::min(until, startTime_ + std::chrono::nanoseconds(std::min(stream_.nextWordNs(), endNs_)));
    }
    wake_.wait_until(lock, until);
    if (released_) return kErrNotInit;
    if (!pipeOpen_) return kErrNotReady;
  }
}

void Device::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  settle(Clock::now());
  released_ = true;
  wake_.notify_all();
}

}  // namespace sim
