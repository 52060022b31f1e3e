#pragma once
// Recording fakes of the streamer's collaborators, shared by its tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log_capture.h"
#include "sdk/error_codes.h"
#include "sdk/sctdc_codes.h"
#include "streamer/interfaces.h"
#include "streamer/streamer.h"

namespace streamer::fakes {

// A series-end message's meta part whose account holds each of `parts` ("ended":"stopped", ...).
MATCHER_P(IsSeriesEnd, parts, "a series-end message carrying " + ::testing::PrintToString(parts)) {
  const std::string& meta = arg;
  if (!meta.starts_with(R"({"batches":)") || !meta.ends_with(R"("type":"series-end"})")) return false;
  for (const std::string& part : parts) {
    if (meta.find(part) == std::string::npos) return false;
  }
  return true;
}
inline auto seriesEndWith(std::vector<std::string> parts) { return IsSeriesEnd(std::move(parts)); }

struct SentMessage {
  std::string meta;
  std::string data;
};

// Records every message; can fail chosen sends, and can stall like a receiver that stopped
// reading: sends then wait until their limit passes.
class RecordingOutput : public OutputStream {
 public:
  base::Status Send(const skarnel::Message& message) override { return SendWithin(message, {}); }
  base::Status SendWithin(const skarnel::Message& message, const skarnel::SendLimit& limit) override {
    auto meta = message.SerializeMeta();
    auto data = message.SerializeData();
    std::unique_lock lock(mutex_);
    if (stalled_ && sends_ + 1 >= stallFrom_) {
      ++waiting_;
      changed_.notify_all();
      if (limit.deadline == std::chrono::steady_clock::time_point::max()) {
        changed_.wait(lock, limit.stop, [&] { return !stalled_; });
      } else {
        changed_.wait_until(lock, limit.stop, limit.deadline, [&] { return !stalled_; });
      }
      --waiting_;
      if (stalled_) return base::fail("send abandoned");
    }
    const int n = ++sends_;
    if (failing_.contains(n)) return base::fail("send " + std::to_string(n) + " failed");
    if (auto slow = delays_.find(n); slow != delays_.end()) {
      lock.unlock();
      std::this_thread::sleep_for(slow->second);
      lock.lock();
    }
    sent_.push_back({std::string(meta->view()), std::string(data->view())});
    return {};
  }
  void failSend(int n) {
    std::lock_guard lock(mutex_);
    failing_.insert(n);
  }
  std::vector<SentMessage> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  // Send n takes this long before it is recorded.
  void delaySend(int n, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[n] = delay;
  }
  // The stall holds send n and those after it only; the ones before go through.
  void stallFrom(int n) {
    std::lock_guard lock(mutex_);
    stallFrom_ = n;
  }
  void stall(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    changed_.notify_all();
  }
  // Waits until a send is held by the stall.
  bool awaitWaitingSend() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool stalled_ = false;
  int stallFrom_ = 1;
  int waiting_ = 0;
  std::map<int, std::chrono::milliseconds> delays_;
  int sends_ = 0;
  std::set<int> failing_;
  std::vector<SentMessage> sent_;
};

class FakeMonitor : public ConnectionMonitor {
 public:
  std::int64_t Clients() override { return clients.load(); }
  std::int64_t Departures() override { return departures.load(); }
  std::uint64_t StreamPosition() override { return position.load(); }
  std::optional<skarnel::DepartureLoss> LossOfDeparture(std::int64_t departure, std::uint64_t since) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({departure, since});
    return loss_;
  }
  std::int64_t EventsNotConfirmed() override { return notConfirmed.load(); }

  // What LossOfDeparture gives from now on.
  void setLoss(std::optional<skarnel::DepartureLoss> loss) {
    std::lock_guard lock(mutex_);
    loss_ = loss;
  }
  // The departure and position of each LossOfDeparture call.
  std::vector<std::pair<std::int64_t, std::uint64_t>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::atomic<std::int64_t> clients = 1;
  std::atomic<std::int64_t> departures = 0;
  std::atomic<std::uint64_t> position = 0;
  std::atomic<std::int64_t> notConfirmed = 0;

 private:
  std::mutex mutex_;
  std::optional<skarnel::DepartureLoss> loss_;                 // mutex_
  std::vector<std::pair<std::int64_t, std::uint64_t>> asked_;  // mutex_
};

// One scripted answer of Read: words, or a vendor status code (sctdc::kErrTimeout is the time-out).
using ReadStep = std::variant<std::vector<std::uint64_t>, std::int64_t>;
// One scripted answer of GetStatus: a status text, or an error text.
struct StatusStep {
  std::string status;
  bool fails = false;
};

// A device that answers from scripts. With the scripts used up, it is exposing and its reads
// time out (after a short pause, as a real read would wait).
class FakeDevice : public DetectorDevice {
 public:
  void script(std::vector<StatusStep> statuses, std::vector<ReadStep> reads, std::string statusAfter = "EXPOSING") {
    std::lock_guard lock(mutex_);
    statuses_.assign(statuses.begin(), statuses.end());
    reads_.assign(reads.begin(), reads.end());
    statusAfter_ = std::move(statusAfter);
  }
  // More reads for a running series.
  void append(ReadStep read) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(read));
  }
  // The named call ("GetFormat", "OpenPipe", "Start", "ClosePipe", "Stop") fails.
  void fail(const std::string& call) {
    std::lock_guard lock(mutex_);
    failing_.insert(call);
  }
  void heal(const std::string& call) {
    std::lock_guard lock(mutex_);
    failing_.erase(call);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool pipeOpen() {
    std::lock_guard lock(mutex_);
    return pipeOpen_;
  }
  // Event words (not special words) handed out by reads so far.
  std::int64_t eventsGiven() {
    std::lock_guard lock(mutex_);
    return eventsGiven_;
  }

  base::Result<sdk::DataFormat> GetFormat() override {
    if (auto f = call("GetFormat"); !f) return std::unexpected(f.error());
    sdk::DataFormat format;
    format.ChannelOffset = 0;
    format.ChannelLength = 64;  // events carry their whole word as the channel
    return format;
  }
  base::Status OpenPipe(std::int64_t) override {
    if (auto f = call("OpenPipe"); !f) return f;
    std::lock_guard lock(mutex_);
    if (pipeOpen_) return base::fail("can not open an already open pipe");
    pipeOpen_ = true;
    return {};
  }
  base::Status ClosePipe() override {
    if (auto f = call("ClosePipe"); !f) return f;
    std::lock_guard lock(mutex_);
    if (!pipeOpen_) return base::fail("can not close an already closed pipe");
    pipeOpen_ = false;
    return {};
  }
  base::Status Start(base::Duration) override { return call("Start"); }
  base::Status Stop() override {
    awaitUnblocked("Stop");
    auto stopped = call("Stop");
    std::lock_guard lock(mutex_);
    stopped_ = true;
    reads_.insert(reads_.end(), heldAtStop_.begin(), heldAtStop_.end());
    heldAtStop_.clear();
    trickle_.clear();
    return stopped;
  }
  // Once the script is used up, every read gives these words at once instead of timing out, as
  // a device that makes a few events all the time does, until Stop interrupts the measurement.
  void trickle(std::vector<std::uint64_t> words) {
    std::lock_guard lock(mutex_);
    trickle_ = std::move(words);
  }
  // When each read began, time-outs included.
  std::vector<std::chrono::steady_clock::time_point> readTimes() {
    std::lock_guard lock(mutex_);
    return readTimes_;
  }
  // Reads that the device still holds when its measurement is interrupted.
  void holdUntilStop(std::vector<ReadStep> reads) {
    std::lock_guard lock(mutex_);
    heldAtStop_ = std::move(reads);
  }
  base::Result<double> GetBinSize() override { return 1.0; }

  // The named call ("Stop", "Read") hangs, as a device call can, until unblocked.
  void block(const std::string& call) {
    std::lock_guard lock(mutex_);
    blocked_.insert(call);
  }
  void unblock(const std::string& call) {
    std::lock_guard lock(mutex_);
    blocked_.erase(call);
    unblocked_.notify_all();
  }
  // Every read from the measurement's interruption on takes this long, as a slow device's does.
  void slowReadsAfterStop(std::chrono::milliseconds each) {
    std::lock_guard lock(mutex_);
    slowReadsAfterStop_ = each;
  }

  base::Result<sdk::DeviceStatus> GetStatus() override {
    std::lock_guard lock(mutex_);
    if (statuses_.empty()) return statusOf(statusAfter_);
    StatusStep step = statuses_.front();
    statuses_.pop_front();
    if (step.fails) return base::fail(step.status);
    return statusOf(step.status);
  }
  static sdk::DeviceStatus statusOf(const std::string& text) {
    return text == "IDLE" ? sdk::DeviceStatus::Idle : sdk::DeviceStatus::Exposing;
  }

  base::Status Read(base::Duration, std::vector<std::uint64_t>& words) override {
    words.clear();
    awaitUnblocked("Read");
    std::unique_lock lock(mutex_);
    if (stopped_ && slowReadsAfterStop_.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(slowReadsAfterStop_);
      lock.lock();
    }
    readTimes_.push_back(std::chrono::steady_clock::now());
    if (reads_.empty() && !trickle_.empty()) reads_.push_back(trickle_);
    if (reads_.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return sdk::checkError(sctdc::kErrTimeout);
    }
    ReadStep step = reads_.front();
    reads_.pop_front();
    if (auto* code = std::get_if<std::int64_t>(&step)) return sdk::checkError(*code);
    words = std::get<std::vector<std::uint64_t>>(step);
    for (auto w : words) {
      const auto s = static_cast<std::int64_t>(w);
      if (s < -6 || s > -4) ++eventsGiven_;
    }
    return {};
  }

 private:
  void awaitUnblocked(const std::string& name) {
    std::unique_lock lock(mutex_);
    unblocked_.wait(lock, [&] { return !blocked_.contains(name); });
  }
  base::Status call(const std::string& name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    if (failing_.contains(name)) return base::fail(name + " failed");
    return {};
  }

  std::mutex mutex_;
  std::deque<StatusStep> statuses_;
  std::deque<ReadStep> reads_;
  std::vector<ReadStep> heldAtStop_;
  std::vector<std::uint64_t> trickle_;
  std::vector<std::chrono::steady_clock::time_point> readTimes_;
  std::string statusAfter_ = "EXPOSING";
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  bool pipeOpen_ = false;
  std::int64_t eventsGiven_ = 0;
  std::set<std::string> blocked_;
  std::condition_variable unblocked_;
  bool stopped_ = false;
  std::chrono::milliseconds slowReadsAfterStop_{0};
};

// A streamer over the fakes above, with the log captured.
class StreamerOverFakes : public ::testing::Test {
 protected:
  base::LogCapture log;
  RecordingOutput output;
  FakeMonitor monitor;
  FakeDevice device;
  Streamer s{output, monitor, device};
};

}  // namespace streamer::fakes
