/*
 * Plays the part of a detector by working out from the clock what should have been made by now. No
 * thread runs in the background: calls that depend on the measurement first bring the state up to
 * date through settle or admit, then read or change it. The pipe stores no words, only counts over
 * stream_, from which words are taken when read. Apart from release, the public calls share one
 * order under the mutex: released check, delay, fault, then argument checks and the work itself.
 */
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

// stream_ is built from config_, not from the moved-from parameter, which relies on config_ being
// declared first.
Device::Device(Config config) : config_(std::move(config)), stream_(config_) {}

// Runs after the delay and before the argument checks, so a call refused for a null pointer is
// counted, while one released during its delay is not.
int Device::fault(Call call) {
  const auto i = static_cast<std::size_t>(call);
  const auto n = ++calls_[i];
  return config_.faults[i].hits(n) ? static_cast<int>(config_.faults[i].code) : 0;
}

bool Device::delay(Call call, std::unique_lock<std::mutex>& lock) {
  const auto ms = config_.delaysMs[static_cast<std::size_t>(call)];
  if (ms == 0) return true;
  // The predicate keeps other notifications from cutting the delay short. The state may change
  // during the wait, so callers take the time and look at pipeOpen_ only afterwards.
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return released_; });
  return !released_;
}

std::int64_t Device::measurementNs(Clock::time_point now) const {
  // While a hold runs, the clock shows the point where it began. Otherwise, 500 ms after the start
  // with 120 ms held gives 380 ms.
  return holdFrom_ >= 0 ? holdFrom_ : nanos(now - startTime_) - heldNs_;
}

std::int64_t Device::horizon(Clock::time_point now) const { return std::min(measurementNs(now), endNs_); }

Device::Clock::time_point Device::wallTime(std::int64_t ns) const {
  return startTime_ + std::chrono::nanoseconds(heldNs_) + std::chrono::nanoseconds(ns);
}

bool Device::exposing(Clock::time_point now) const { return started_ && measurementNs(now) < endNs_; }

// The backlog still counts words lost to a full pipe until the stream has passed over them.
std::uint64_t Device::pipeWords(std::int64_t horizonNs) const { return stream_.backlog(horizonNs) - lostAhead_; }

void Device::notePeak(std::int64_t horizonNs) {
  report_.peakBacklog = std::max(report_.peakBacklog, pipeWords(horizonNs));
}

void Device::admit(Clock::time_point now) {
  if (!started_) return;
  if (stream_.exhausted() && exposing(now)) {
    endNs_ = measurementNs(now);  // a replay read to its end at the maximum rate
    wake_.notify_all();
  }
  if (!pipeOpen_) return;
  const auto h = horizon(now);
  const auto capacity = config_.pipeCapacityWords;
  if (config_.fullPipe == FullPipe::Hold) {
    if (holdFrom_ >= 0) return;
    // With 1000 words handed out and a capacity of 500, word 1501 is the one that does not fit.
    const auto limit = stream_.handedOut().total() + capacity;
    if (stream_.madeTotal(h) <= limit) return;
    // The hold began just before the word that did not fit was made.
    std::int64_t fits = 0;
    std::int64_t over = h;
    // Bisects to the nanosecond: madeTotal(over) stays above the limit while fits moves up to the
    // last instant within it.
    while (over - fits > 1) {
      const auto mid = fits + (over - fits) / 2;
      (stream_.madeTotal(mid) <= limit ? fits : over) = mid;
    }
    // Words that fall due at one instant go in together when the pipe is empty, so a pipe
    // smaller than one instant's words still moves on.
    holdFrom_ = stream_.madeTotal(fits) == stream_.handedOut().total() ? over : fits;
    return;
  }
  const auto made = stream_.madeTotal(h);
  if (made <= admitted_) return;
  const auto fresh = made - admitted_;
  // pipeWords(h) already includes the fresh words, so taking them off gives the fill before them.
  // With a capacity of 100, 70 in the pipe and 50 fresh, 30 are kept and 20 lost.
  const auto inPipe = pipeWords(h) - fresh;
  const auto keep = std::min(fresh, capacity - std::min(capacity, inPipe));
  const auto lost = fresh - keep;
  // A last run without losses can still grow. After a loss, later kept words need a run of their
  // own, or they would be counted as coming before the lost ones.
  if (!runs_.empty() && runs_.back().lost == 0) {
    runs_.back().keep += keep;
    runs_.back().lost = lost;
  } else {
    runs_.push_back({keep, lost});
  }
  admitted_ = made;
  lostAhead_ += lost;
  report_.wordsDroppedFull += lost;
}

void Device::resume(Clock::time_point now) {
  if (holdFrom_ < 0) return;
  // Replaces the old total instead of adding to it, so that the clock goes on exactly from
  // holdFrom_: held at 300 ms and resumed 450 ms after the start gives 150 ms, earlier holds
  // included.
  heldNs_ = nanos(now - startTime_) - holdFrom_;
  holdFrom_ = -1;
}

std::size_t Device::takeFromPipe(std::uint64_t* out, std::size_t capacity, std::int64_t horizonNs, bool ended) {
  if (config_.fullPipe == FullPipe::Hold) return stream_.take(out, capacity, horizonNs, ended);
  std::size_t total = 0;
  while (total < capacity && !runs_.empty()) {
    auto& run = runs_.front();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(run.keep, capacity - total));
    const auto n = stream_.take(out == nullptr ? nullptr : out + total, want, horizonNs, ended);
    run.keep -= n;
    total += n;
    // The buffer is full or the stream has no more by the horizon; the run stays in front for the
    // next read.
    if (run.keep > 0) break;
    // The lost words are made all the same, so that the words after them are those of the seed.
    std::uint64_t scratch[256];
    while (run.lost > 0) {
      const auto made = stream_.take(
          scratch, static_cast<std::size_t>(std::min<std::uint64_t>(run.lost, std::size(scratch))), horizonNs, ended);
      if (made == 0) break;
      run.lost -= made;
      lostAhead_ -= made;
    }
    runs_.pop_front();
  }
  if (runs_.empty() && total < capacity) {
    // At the maximum rate events are made as they are read and never wait in the pipe.
    const auto n = stream_.take(out == nullptr ? nullptr : out + total, capacity - total, horizonNs, ended);
    // Keeps admit from taking these words, already read, for fresh ones.
    admitted_ += n;
    total += n;
  }
  return total;
}

void Device::dropUnread(Clock::time_point now) {
  if (!started_) return;
  const auto h = horizon(now);
  // Words lost to a full pipe are counted already.
  report_.wordsDropped += stream_.take(nullptr, std::numeric_limits<std::size_t>::max(), h, h >= endNs_) - lostAhead_;
  runs_.clear();
  lostAhead_ = 0;
  admitted_ = stream_.handedOut().total();
  resume(now);  // the pipe is empty
}

void Device::settle(Clock::time_point now) {
  // Has to come first: admit may end a replay or begin a hold, and exposing depends on both.
  admit(now);
  if (!started_ || reported_ || exposing(now)) return;
  reported_ = true;
  if (pipeOpen_) {
    notePeak(endNs_);  // the backlog only shrinks from here on
  } else {
    // Runs before the report is written, so that wordsDropped includes these words. With the pipe
    // open, the rest can still be read after the end.
    dropUnread(now);
  }
  report_.measuredNs = endNs_;
  report_.made = stream_.made(endNs_);
  report_.backlogAtEnd = pipeWords(endNs_);
  report_.heldNs = heldNs_;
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
  // Polling the status is enough to notice the end of a measurement and write its report. A held
  // measurement still counts as running and gives 0.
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
  // Done while pipeOpen_ is still false; otherwise admit would put words made with the pipe closed
  // into it and might begin a hold for them.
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
  // Finishes and reports the previous measurement before report_ is overwritten below.
  settle(now);
  if (exposing(now)) return kErrNotReady;
  if (exposureMs <= 0) return kErrDefault;
  // Words of the previous measurement that nobody read are gone with the new one.
  dropUnread(now);
  // The hold and pipe counters below follow the stream's position, so they are cleared along with
  // it.
  stream_.restart();
  heldNs_ = 0;
  holdFrom_ = -1;
  runs_.clear();
  admitted_ = 0;
  lostAhead_ = 0;
  const auto number = report_.measurement + 1;
  report_ = MeasurementReport{};
  report_.measurement = number;
  report_.exposureMs = exposureMs;
  started_ = true;
  reported_ = false;
  startTime_ = now;
  // A replay ends with its last word, or with the exposure if that comes first.
  endNs_ = std::min(std::int64_t{exposureMs} * kNsPerMs, stream_.replayEndNs());
  wake_.notify_all();
  return 0;
}

int Device::interrupt() {
  std::unique_lock lock(mutex_);
  if (released_) return kErrNotInit;
  if (!delay(Call::Interrupt, lock)) return kErrNotInit;
  if (int rc = fault(Call::Interrupt)) return rc;
  const auto now = Clock::now();
  admit(now);
  if (exposing(now)) {
    resume(now);  // a held measurement ends where it stood
    endNs_ = measurementNs(now);
    report_.interrupted = true;
    // A count, not a flag: each blocked read compares it with the value it started from, and
    // nothing has to be reset. It stays put when no measurement runs, so a read on an idle device
    // waits on.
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
  // Only whole words are returned: a buffer of 100 bytes takes 12 words, 96 bytes.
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
        const auto n = takeFromPipe(chunk, want, h, h >= endNs_);
        if constexpr (std::endian::native == std::endian::big) {
          for (std::size_t i = 0; i < n; ++i) chunk[i] = std::byteswap(chunk[i]);  // the pipe is little-endian
        }
        std::memcpy(bytes + total * 8, chunk, n * 8);
        total += n;
        if (n < want) break;
      }
      if (total > 0) {
        // A pipe smaller than one instant's words can still be full after a read: with a capacity
        // of 1 and 4 words made at once, reading 2 leaves 2, and the hold goes on.
        if (pipeWords(h) < config_.pipeCapacityWords) resume(now);
        report_.wordsRead += total;
        return static_cast<std::int64_t>(total * 8);
      }
    }
    // A device answers an empty pipe only when the time-out has passed, even when idle; an
    // interrupt cuts the wait short.
    if (now >= deadline || interrupts_ != interruptsBefore) return kErrTimeout;
    auto until = deadline;
    if (exposing(now)) {
      // Sleeps until the next word or the end of the measurement, whichever is sooner. Waking at
      // the end lets this thread settle and write the report even if no other call comes.
      until = std::min(until, wallTime(std::min(stream_.nextWordNs(), endNs_)));
    }
    wake_.wait_until(lock, until);
    if (released_) return kErrNotInit;
    if (!pipeOpen_) return kErrNotReady;
  }
}

void Device::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  // Reports a measurement that is already over; one still running goes unreported.
  settle(Clock::now());
  released_ = true;
  wake_.notify_all();
}

}  // namespace sim
