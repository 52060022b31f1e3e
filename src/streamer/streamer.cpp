#include "streamer/streamer.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/memory.h"
#include "streamer/message_end.h"
#include "streamer/message_start.h"

namespace streamer {

using types::StateKey;

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kPipeBufferSize = 10000;
// A series that ended by itself sends its remainder and end message without a time limit, as
// long as its receiver takes them; a new Start or Stop waits this long before it hurries it.
constexpr std::chrono::milliseconds kCleanUpPatience{4000};
// Then it waits at most this much longer, for a series stuck in a call.
constexpr std::chrono::milliseconds kHurriedCleanUp{1000};
}  // namespace

Streamer::Streamer(OutputStream& outputStream, ConnectionMonitor& monitor, DetectorDevice& detectorDevice,
                   std::size_t waitBound)
    : outputStream_(outputStream), monitor_(monitor), detectorDevice_(detectorDevice), waitBound_(waitBound) {}

std::size_t Streamer::defaultWaitBound() { return static_cast<std::size_t>(base::usableMemory() / kWaitShareOfMemory); }

Streamer::~Streamer() {
  (void)Stop();
  // What was queued behind the Stop runs; then this thread is the only one left to own the state.
  owner_.close();
  awaitCleanUp();
}

template <typename Operation>
auto Streamer::onOwner(Operation operation) -> decltype(operation()) {
  if (owner_.onExecutor()) return operation();
  std::promise<decltype(operation())> result;
  auto ready = result.get_future();
  const bool posted = owner_.postAlways([&] {
    try {
      result.set_value(operation());
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  // Closed, in the destructor: the owner has ended and this is the only thread left.
  if (!posted) return operation();
  return ready.get();
}

types::State Streamer::State() {
  std::shared_ptr<const types::State> snapshot;
  {
    std::lock_guard lock(snapshotMutex_);
    snapshot = snapshot_;
  }
  types::State state = *snapshot;
  state.ConnectedClients = monitor_.Clients();
  return state;
}

types::Configuration Streamer::Configuration() {
  return onOwner([&] { return config_; });
}

base::Status Streamer::Configure(types::Configuration config) {
  return UpdateConfiguration([&](types::Configuration& c) { c = std::move(config); });
}

base::Status Streamer::UpdateConfiguration(const std::function<void(types::Configuration&)>& change) {
  return onOwner([&]() -> base::Status {
    if (state_.Key == StateKey::ACQUIRING) return base::fail("cannot configure while acquiring");
    change(config_);
    return {};
  });
}

base::Status Streamer::connectedClients() {
  const auto clients = monitor_.Clients();
  if (clients != 1) return base::fail(fmt::format("only 1 connected client is allowed, currently {}", clients));
  return {};
}

void Streamer::updateState(StateKey key, std::optional<base::Error> err, bool byStop) {
  if (state_.Key == StateKey::ACQUIRING && key == StateKey::READY) {
    StatisticsCounters::add(byStop ? stats_.seriesStopped : stats_.seriesCompleted, 1);
  }
  if (state_.Key == StateKey::ACQUIRING && key == StateKey::ERROR) StatisticsCounters::add(stats_.seriesFailed, 1);
  if (key != state_.Key) {
    if (err) {
      base::log("state transition: {} -> {} ({})", types::toString(state_.Key), types::toString(key), err->text());
    } else {
      base::log("state transition: {} -> {}", types::toString(state_.Key), types::toString(key));
    }
  }
  state_ = types::State{key, std::move(err), 0};
  auto snapshot = std::make_shared<const types::State>(state_);
  std::lock_guard lock(snapshotMutex_);
  snapshot_.swap(snapshot);
}

bool Streamer::awaitCleanUp() {
  // A series that a Stop already gave up on is known to be stuck: no patience for it.
  if (series_ && !series_->awaitCleanedUp(Clock::now() + (series_->abandoned() ? kHurriedCleanUp : kCleanUpPatience))) {
    base::log("WARNING: the last series is still ending (waiting for {}); asking it to give up", series_->activity());
    series_->requestStop();
    if (!series_->awaitCleanedUp(Clock::now() + kHurriedCleanUp)) return false;
  }
  if (task_.joinable()) task_.join();
  if (series_) {
    pipeLeftOpen_ = pipeLeftOpen_ || series_->pipeLeftOpen();
    series_.reset();
  }
  return true;
}

base::Status Streamer::closePipeLeftOpen() {
  if (!pipeLeftOpen_) return {};
  base::log("closing the pipe that an earlier series left open");
  if (auto closed = detectorDevice_.ClosePipe(); !closed) {
    base::log("WARNING: problem when trying to close the pipe: {}", closed.error().text());
    return base::fail("cannot start without closing the pipe left open", closed.error());
  }
  pipeLeftOpen_ = false;
  return {};
}

base::Result<std::int64_t> Streamer::Start() {
  return onOwner([&] { return start(); });
}

base::Result<std::int64_t> Streamer::start() {
  if (state_.Key == StateKey::ACQUIRING) return base::fail("cannot start when already acquiring");
  if (state_.Key == StateKey::ERROR) return base::fail("cannot start when in error state, must call 'Reset'");
  if (config_.ExposureTime < std::chrono::milliseconds(1)) {
    return base::fail("cannot start an acquisition with a 0 millisecond exposure time");
  }
  // Taken before the receiver is counted: a receiver that leaves after that fails the series.
  const std::int64_t departures = monitor_.Departures();
  if (auto clients = connectedClients(); !clients) return base::fail("cannot start the acquisition", clients.error());
  // The previous series' end message goes out before this one's start message.
  if (!awaitCleanUp()) {
    return base::fail(
        fmt::format("cannot start while the last series is still ending: waiting for {}", series_->activity()));
  }
  if (auto closed = closePipeLeftOpen(); !closed) return std::unexpected(closed.error());
  ++seriesID_;
  if (auto started = startSeries(config_, departures); !started) return std::unexpected(started.error());
  StatisticsCounters::add(stats_.seriesStarted, 1);
  updateState(StateKey::ACQUIRING, std::nullopt);
  return seriesID_;
}

base::Status Streamer::startSeries(const types::Configuration& config, std::int64_t receiverDepartures) {
  auto format = detectorDevice_.GetFormat();
  if (!format) return base::fail("cannot start without getting the data format from device", format.error());
  decoder_ = decoder::New(*format);
  if (auto opened = detectorDevice_.OpenPipe(kPipeBufferSize); !opened) {
    return base::fail("cannot start without opening pipe", opened.error());
  }
  auto closePipe = [&] {
    if (auto closed = detectorDevice_.ClosePipe(); !closed) {
      base::log("WARNING: problem when trying to close the pipe: {}", closed.error().text());
      pipeLeftOpen_ = true;
    }
  };
  const Series::Origin origin{.receiverDepartures = receiverDepartures, .streamPosition = monitor_.StreamPosition()};
  if (auto sent = outputStream_.Send(MessageStart(seriesID_, config)); !sent) {
    closePipe();
    return base::fail("cannot send start of batches message", sent.error());
  }
  // A series that began and could not go on ends with an account of nothing sent.
  const auto failedEnd = [&](const base::Error& why) {
    return MessageEnd({.seriesID = seriesID_, .ended = std::string(types::stream::kFailed), .error = why.text()});
  };
  if (auto measuring = detectorDevice_.Start(config.ExposureTime); !measuring) {
    if (auto sent = outputStream_.Send(failedEnd(measuring.error())); !sent) {
      base::log("ERROR: problem while sending batches-end message: {}", sent.error().text());
    }
    closePipe();
    return measuring;
  }
  series_ = std::make_shared<Series>(seriesID_, origin);
  try {
    task_ = std::jthread([this, series = series_] { acquireData(*series); });
  } catch (const std::system_error& e) {
    // No thread (too many, or no room for its stack): the series that began ends here.
    series_.reset();
    base::Error failure(fmt::format("cannot start the acquisition task: {}", e.what()));
    base::log("ERROR: {}", failure.text());
    if (auto stopped = detectorDevice_.Stop(); !stopped) {
      base::log("WARNING: problem when trying stopping the acquisition: {}", stopped.error().text());
    }
    if (auto sent = outputStream_.Send(failedEnd(failure)); !sent) {
      base::log("ERROR: problem while sending batches-end message: {}", sent.error().text());
    }
    closePipe();
    return std::unexpected(std::move(failure));
  }
  series_->awaitRunning();
  return {};
}

base::Status Streamer::Stop() {
  return onOwner([&] { return stop(); });
}

base::Status Streamer::stop() {
  if (state_.Key != StateKey::ACQUIRING || !series_) {
    // A series that ended by itself may still be cleaning up; Stop returns after it, or after
    // a bounded wait for one stuck in a call.
    (void)awaitCleanUp();
    if (state_.Key == StateKey::ERROR) return base::fail("in error state, must call Reset");
    return {};
  }
  Series& series = *series_;
  base::log("-- writing to stop chan");
  series.requestStop();
  const Deadline giveUpAt = series.stopRequestedAt() + kStopBound;
  std::optional<SeriesEnd> selfEnd;
  const bool taken = series.awaitStopTakenOrEnd(giveUpAt, selfEnd);
  if (selfEnd) updateState(selfEnd->key, std::move(selfEnd->err));
  base::log("-- trying to read from done chan");
  if (!taken || !series.awaitCleanedUp(giveUpAt)) {
    // A device call that hangs holds the task; Stop answers all the same, and the task ends
    // when the call returns. A Start meanwhile is refused, naming what the task waits for.
    series.abandon();
    base::Error stuck(fmt::format("the series did not end within {} ms of the stop request: still waiting for {}",
                                  kStopBound.count(), series.activity()));
    base::log("ERROR: {}", stuck.text());
    if (state_.Key == StateKey::ACQUIRING) updateState(StateKey::ERROR, stuck);
    return std::unexpected(std::move(stuck));
  }
  base::log("-- reading from done chan successful");
  if (task_.joinable()) task_.join();
  if (state_.Key == StateKey::ACQUIRING) {
    auto end = series.stopEnd().value_or(SeriesEnd{StateKey::READY, std::nullopt});
    updateState(end.key, end.err, /*byStop=*/true);
    // The caller learns at once that the series did not end cleanly.
    if (end.err) return std::unexpected(*end.err);
  }
  return {};
}

::streamer::Statistics Streamer::Statistics() const {
  auto statistics = stats_.Snapshot();
  // Counted by the output as each receiver left; what a series counts of its own comes on top.
  statistics.EventsNotDelivered += monitor_.EventsNotConfirmed();
  return statistics;
}

bool Streamer::SeriesStillEnding() {
  return onOwner([&] { return series_ && !series_->awaitCleanedUp(std::chrono::steady_clock::now()); });
}

base::Status Streamer::Reset() {
  return onOwner([&]() -> base::Status {
    if (state_.Key == StateKey::ACQUIRING) return base::fail("cannot reset a non-existing error");
    updateState(StateKey::READY, std::nullopt);
    return {};
  });
}

}  // namespace streamer
