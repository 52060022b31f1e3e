// A receiver that takes batches at half the detector's pace. The service reads the device at the
// device's pace all the same: nothing piles up in the device, whose small pipe would lose what
// did, and nothing is lost. What the receiver cannot take yet waits in the service as raw words,
// which its metrics show while it lasts, the series stays ACQUIRING until it has gone out, and the
// memory the service holds for it is about what those words take.

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "service_fixture.h"
#include "skarnel/raw_pull_peer_test.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::request;
using ::testing::HasSubstr;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow the service's decoding and writing of batches below half of 5 M events/s on
// two cores; the scenario is the same at a fifth of the rate.
constexpr bool kSanitized = true;
constexpr std::int64_t kRate = 1'000'000;
#else
constexpr bool kSanitized = false;
constexpr std::int64_t kRate = 5'000'000;
#endif
// Long enough for the wait to grow past a second at half pace (it grows by half a second a
// second of exposure), short enough that the whole series is over in about twice this.
constexpr int kExposureMs = 4000;
// About 200 ms of the detector's words at 5 M events/s: a device that is not read at its pace for
// that long loses words, counted in the report.
constexpr std::int64_t kPipeWords = 1'048'576;
// What the device may hold: two reads (a read takes up to 8192 words) and what it makes in the
// reading thread's pause between reads that bring few (5 ms, 25,000 words at 5 M events/s), that
// pause late by twice the worst lateness a sleeping thread met on the same cores meanwhile, and
// 5 ms more. On two cores that others keep busy a 5 ms sleep was seen to end up to 30 ms late,
// while the reading thread held no more than a read and a pause (about 35,000 words) on idle ones.
constexpr std::int64_t kReadWords = 8192;
constexpr auto kReadPause = 5ms;
std::int64_t peakBacklogBound(Clock::duration worstLateness) {
  const auto allowed = kReadPause + 2 * worstLateness + 5ms;
  return 2 * kReadWords + kRate * std::chrono::duration_cast<std::chrono::microseconds>(allowed).count() / 1'000'000;
}

// Sleeps kReadPause over and over on a thread of its own, as the service's reading thread does
// between reads, and keeps the worst lateness of its wake-ups: how long the cores it shares with
// the service keep a thread that is due to run waiting.
class LatenessProbe {
 public:
  LatenessProbe()
      : thread_([this](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            const auto due = Clock::now() + kReadPause;
            std::this_thread::sleep_until(due);
            const auto late = Clock::now() - due;
            if (late > worst_.load()) worst_ = late;
          }
        }) {}
  Clock::duration worst() const { return worst_.load(); }

 private:
  std::atomic<Clock::duration> worst_{Clock::duration::zero()};
  std::jthread thread_;
};

// The first number of `pattern`'s one group in `text`; -1 if it is not there.
std::int64_t valueOf(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return -1;
  return std::stoll(m[1]);
}

// A sample of GET /metrics, by its name as written (labels included); -1 if it is not there.
double sample(const std::string& metrics, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const auto at = metrics.find(line);
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + line.size(), metrics.find('\n', at + line.size()) - at - line.size()));
}

// A PULL peer that takes one series and keeps to `eventsPerSecond`: after each batch it waits
// until the time its events are due at that pace since the first batch. Its socket's small
// receive buffer leaves the waiting to the service. It checks what it takes as it goes: batches
// numbered without a gap, and as many events in each data part as its meta part says.
class PacedReceiver {
 public:
  PacedReceiver(int port, std::int64_t eventsPerSecond)
      : peer_(port, /*receiveBuffer=*/256 * 1024), eventsPerSecond_(eventsPerSecond) {}
  ~PacedReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  PacedReceiver(const PacedReceiver&) = delete;
  PacedReceiver& operator=(const PacedReceiver&) = delete;

  void start() {
    thread_ = std::jthread([this] { receive(); });
  }

  std::int64_t events() const { return events_.load(); }
  bool done() const { return done_.load(); }

  // Once done: what it found.
  std::int64_t batches = 0;
  std::int64_t largestBatch = 0;  // events
  std::int64_t eventsInData = 0;  // event objects counted in the data parts
  std::int64_t numberGaps = 0;    // batches whose number is not the one after the last
  std::string startMeta;          // the series-start's meta part
  std::string endMeta;            // the series-end's meta part
  std::string fault;              // what went wrong, if anything

 private:
  void receive() {
    Clock::time_point paceFrom{};
    std::int64_t lastNumber = 0;
    int quietSeconds = 0;
    while (!stop_) {
      // In slices, so that the test can end it.
      auto message = peer_.receive(1s);
      if (!message && ++quietSeconds < 20) continue;
      if (!message || message->size() != 2) {
        fault = message ? "a message of " + std::to_string(message->size()) + " frames" : "no message for 20 s";
        break;
      }
      quietSeconds = 0;
      const std::string& meta = message->front();
      if (meta.find(R"("type":"series-start")") != std::string::npos) {
        startMeta = meta;
        continue;
      }
      if (meta.find(R"("type":"series-end")") != std::string::npos) {
        endMeta = meta;
        break;
      }
      const std::int64_t count = valueOf(meta, R"("event_count":(\d+))");
      const std::int64_t number = valueOf(meta, R"("batch_number":(\d+))");
      if (count < 0 || number < 0) {
        fault = "not a batch: " + meta;
        break;
      }
      if (number != lastNumber + 1) ++numberGaps;
      lastNumber = number;
      ++batches;
      largestBatch = std::max(largestBatch, count);
      // One object per event inside the data part's own.
      eventsInData += std::ranges::count(message->back(), '{') - 1;
      events_ += count;
      if (paceFrom == Clock::time_point{}) paceFrom = Clock::now();
      std::this_thread::sleep_until(paceFrom +
                                    std::chrono::microseconds(events_.load() * 1'000'000 / eventsPerSecond_));
    }
    done_ = true;
  }

  skarnel::testing::RawPullPeer peer_;
  const std::int64_t eventsPerSecond_;
  std::atomic<std::int64_t> events_ = 0;
  std::atomic<bool> done_ = false;
  std::atomic<bool> stop_ = false;
  std::jthread thread_;
};

class SlowReceiver : public ServiceTest {};

TEST_F(SlowReceiver, AtHalfTheDetectorsPaceEverythingWaitsInTheServiceAndArrives) {
  startService(fmt::format("event_rate = {}\npipe_capacity_words = {}\npipe_full = drop\n", kRate, kPipeWords));
  put("exposure-time", std::to_string(kExposureMs));
  PacedReceiver receiving(dataPort, kRate / 2);
  ASSERT_TRUE(awaitState(R"("connected_clients":1)"));
  const std::int64_t idle = statusBytes(service->pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  receiving.start();

  // What the scrapes saw while the series ran.
  double mostWaitingEvents = 0;
  double mostWaitingBytes = 0;
  double longestLag = 0;
  int waitingAfterExposure = 0;  // scrapes, once the device was idle, with events still waiting
  int waitingOutsideAcquiring = 0;
  std::string last;  // the scrape that first showed READY
  std::int64_t receivedAtReady = -1;

  // Measures while the device measures: then the reading thread must keep to the device's pace.
  std::optional<LatenessProbe> probe(std::in_place);
  Clock::duration worstLateness{};
  const auto began = Clock::now();
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  const bool ready = testkit::eventually(
      [&] {
        const std::string metrics = request(controlPort, "GET", "/metrics").body;
        const double waiting = sample(metrics, "morv_stream_waiting_events");
        const bool acquiring = sample(metrics, R"(morv_state{state="ACQUIRING"})") == 1;
        mostWaitingEvents = std::max(mostWaitingEvents, waiting);
        mostWaitingBytes = std::max(mostWaitingBytes, sample(metrics, "morv_stream_waiting_bytes"));
        longestLag = std::max(longestLag, sample(metrics, "morv_stream_lag_seconds"));
        if (waiting > 0 && !acquiring) ++waitingOutsideAcquiring;
        // The report is written once the device has seen its exposure end.
        const bool exposureOver = reported(1, "events") >= 0;
        if (exposureOver && probe) {
          worstLateness = probe->worst();
          probe.reset();
        }
        if (waiting > 0 && acquiring && exposureOver) ++waitingAfterExposure;
        if (sample(metrics, R"(morv_state{state="READY"})") != 1) return false;
        receivedAtReady = receiving.events();
        last = metrics;
        return true;
      },
      60s, 100ms);
  const auto readyAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  if (probe) worstLateness = probe->worst();
  probe.reset();
  ASSERT_TRUE(ready) << request(controlPort, "GET", "/v1/state").body << service->err();
  const std::int64_t peak = statusBytes(service->pid(), "VmHWM");
  ASSERT_TRUE(testkit::eventually([&] { return receiving.done(); }, 30s, 10ms)) << "the receiver got its series-end";

  const std::int64_t made = reported(1, "events");
  const std::int64_t delivered = receiving.events();
  const std::int64_t notDelivered = valueOf(receiving.endMeta, R"("not_delivered":(\d+))");
  std::cerr << "made " << made << " events in " << kExposureMs << " ms, delivered " << delivered << " in "
            << receiving.batches << " batches, READY after " << readyAfter.count() << " ms with " << receivedAtReady
            << " received; device peak backlog " << reported(1, "peak_backlog") << " words (bound "
            << peakBacklogBound(worstLateness) << ", a sleep late by up to "
            << std::chrono::duration_cast<std::chrono::microseconds>(worstLateness).count() << " us); most waiting "
            << mostWaitingEvents << " events, " << static_cast<std::int64_t>(mostWaitingBytes) / kMiB
            << " MiB, lag up to " << longestLag << " s; RSS idle " << idle / kMiB << " MiB, peak " << peak / kMiB
            << " MiB\n";

  // The device was read at its pace: its pipe held no more than a read or two, and lost nothing.
  EXPECT_EQ(reported(1, "words_dropped_full"), 0);
  // Under a sanitizer every step of both threads is many times slower and their timing says
  // nothing of the service's; the pipe must still lose nothing.
  if (!kSanitized) {
    EXPECT_LE(reported(1, "peak_backlog"), peakBacklogBound(worstLateness));
  }
  EXPECT_EQ(made, kRate * kExposureMs / 1000) << "the measurement ran its course";

  // Everything made arrived, as the series-end's account says.
  ASSERT_THAT(receiving.fault, ::testing::IsEmpty());
  EXPECT_THAT(receiving.startMeta, HasSubstr(R"("type":"series-start")"));
  EXPECT_THAT(receiving.endMeta, HasSubstr(R"("ended":"completed")"));
  EXPECT_EQ(made, delivered + notDelivered);
  EXPECT_EQ(notDelivered, 0);
  EXPECT_EQ(valueOf(receiving.endMeta, R"("events":(\d+))"), delivered);
  EXPECT_EQ(valueOf(receiving.endMeta, R"("batches":(\d+))"), receiving.batches);
  EXPECT_EQ(receiving.eventsInData, delivered);
  EXPECT_EQ(receiving.numberGaps, 0);
  EXPECT_EQ(sample(last, "morv_events_not_delivered_total"), 0);
  EXPECT_EQ(sample(last, "morv_events_total"), made);

  // The wait showed while it lasted, and the series stayed ACQUIRING after the exposure until what
  // waited had gone out; once READY nothing waits.
  EXPECT_GT(mostWaitingEvents, 0);
  EXPECT_GT(longestLag, 1.0);
  EXPECT_GT(waitingAfterExposure, 0) << "no scrape after the exposure found events waiting";
  EXPECT_EQ(waitingOutsideAcquiring, 0);
  // READY once the last batch was handed to the transport: what the receiver still lacked then is
  // that batch and the one before (the batch buffers on their way), and what the kernels' socket
  // buffers and the receiver's own held, up to about a batch more at this pace.
  EXPECT_GE(receivedAtReady, made - 3 * receiving.largestBatch);
  EXPECT_EQ(sample(last, "morv_stream_waiting_events"), 0);
  EXPECT_EQ(sample(last, "morv_stream_waiting_batches"), 0);
  EXPECT_EQ(sample(last, "morv_stream_waiting_bytes"), 0);
  EXPECT_EQ(sample(last, "morv_stream_lag_seconds"), 0);
  EXPECT_THAT(service->err(), ::testing::Not(HasSubstr("not sent")));

  // The memory held: the waiting words (the most a scrape saw, plus what can pile up between two
  // scrapes) and two batches of at most 64 MiB (one being filled, one on its way), with room for
  // the rest of what a series takes.
  if (!kSanitized) {  // the sanitizers' shadow and quarantine follow no such figure
    constexpr std::int64_t kBatchBytes = std::int64_t{64} * kMiB;
    const std::int64_t between = kRate * 8 * 2 / 10;  // the words of two scrape intervals, 8 bytes each
    const std::int64_t bound = static_cast<std::int64_t>(mostWaitingBytes) + between + 2 * kBatchBytes + kMiB * 64;
    EXPECT_LE(peak - idle, bound) << "peak RSS " << (peak - idle) / kMiB << " MiB above idle";
  }
}

}  // namespace
}  // namespace e2e
