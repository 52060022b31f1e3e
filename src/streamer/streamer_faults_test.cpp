// The streamer under faults: a receiver that stops taking messages, failures on the stop path and
// in the clean-up, a pipe left open, and the order of one series' end and the next one's start.

#include <algorithm>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "streamer/fakes_test.h"
#include "streamer/streamer.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::StateKey;
using namespace ::streamer::fakes;

class StreamerFaults : public StreamerOverFakes {
 protected:
  void SetUp() override { ASSERT_TRUE(s.Configure({1h, "/f.h5"})); }

  std::vector<std::string> metas() {
    std::vector<std::string> out;
    for (const auto& m : output.sent()) out.push_back(m.meta);
    return out;
  }
  std::int64_t eventsSent() {
    std::int64_t events = 0;
    for (const auto& m : output.sent()) {
      if (auto at = m.meta.find("\"event_count\":"); at != std::string::npos) events += std::stoll(m.meta.substr(at + 14));
    }
    return events;
  }
  int countLogged(std::string_view start) {
    int n = 0;
    for (const auto& m : log.messages()) n += m.starts_with(start) ? 1 : 0;
    return n;
  }
  // Events for a little more than one batch period, so that a batch goes out.
  void feedBeyondABatchPeriod() {
    for (std::uint64_t i = 0; i < 120; ++i) {
      device.append(std::vector<std::uint64_t>{i, i + 1000});
      std::this_thread::sleep_for(10ms);
    }
  }
};

// The receiver stops taking messages in the middle of a series. Stop is taken at once, State
// answers meanwhile, and Stop ends within its budget, in ERROR, counting every event that did not
// go out; unless the receiver takes the rest in time.
TEST_F(StreamerFaults, StalledReceiverAtStop) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> resumesAfter;  // after Stop began
    StateKey end;
  };
  const Case cases[] = {
      {"stays stalled", std::nullopt, StateKey::ERROR},
      {"takes the rest in time", 300ms, StateKey::READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    output.clear();
    const auto givenBefore = device.eventsGiven();
    ASSERT_TRUE(s.Start());
    output.stall(true);
    feedBeyondABatchPeriod();
    ASSERT_TRUE(output.awaitWaitingSend()) << "the first batch waits for the receiver";
    device.holdUntilStop({std::vector<std::uint64_t>{1, 2, 3}});

    auto stopping = std::async(std::launch::async, [&] { return s.Stop(); });
    // Meanwhile State does not wait for Stop, which cannot end while the receiver stalls.
    auto state = std::async(std::launch::async, [&] { return s.State(); });
    ASSERT_EQ(state.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(state.get().Key, StateKey::ACQUIRING);
    if (c.resumesAfter) {
      std::this_thread::sleep_for(*c.resumesAfter);
      output.stall(false);
    }
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "Stop is bounded";
    auto stopped = stopping.get();
    output.stall(false);

    const std::int64_t given = device.eventsGiven() - givenBefore;
    EXPECT_EQ(s.State().Key, c.end);
    if (c.end == StateKey::ERROR) {
      ASSERT_FALSE(stopped);
      const std::string expected = "receiver stalled: " + std::to_string(given - eventsSent()) + " events not sent";
      EXPECT_EQ(stopped.error().text(), expected);
      EXPECT_EQ(s.State().Error->text(), expected);
      EXPECT_GT(given - eventsSent(), 0);
      EXPECT_EQ(s.Statistics().EventsNotDelivered, given - eventsSent()) << "the first case: nothing lost before";
      ASSERT_TRUE(s.Reset());
    } else {
      EXPECT_TRUE(stopped);
      EXPECT_EQ(eventsSent(), given) << "everything went out once the receiver took it";
      EXPECT_EQ(metas().back(), R"({"type":"series-end"})");
    }
    EXPECT_FALSE(device.pipeOpen());
    EXPECT_EQ(countLogged("-- trying to read from done chan"), countLogged("-- writing to stop chan"));
  }
}

// A Send already waiting for the receiver when the stop comes is cut short and tried again on the
// stop path, so the stop is taken without waiting for the output.
TEST_F(StreamerFaults, StopIsTakenWhileASendWaits) {
  ASSERT_TRUE(s.Start());
  output.stall(true);
  feedBeyondABatchPeriod();
  ASSERT_TRUE(output.awaitWaitingSend());
  std::thread resume([&] {
    // The stop must have been taken before the receiver comes back.
    while (countLogged("-- trying to read from done chan") == 0) std::this_thread::sleep_for(1ms);
    output.stall(false);
  });
  EXPECT_TRUE(s.Stop());
  resume.join();
  EXPECT_EQ(eventsSent(), device.eventsGiven());
  EXPECT_THAT(metas().back(), R"({"type":"series-end"})");
}

// Failures while the series stops: each is logged once and the rest of the clean-up still runs.
TEST_F(StreamerFaults, FailuresOnTheStopPath) {
  struct Case {
    const char* name;
    const char* failingCall;             // device call that fails, if any
    std::vector<ReadStep> heldAtStop;    // what the device gives after the interrupt
    StateKey end;
    std::string error;
    std::vector<std::string> calls;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"interrupt fails", "Stop", {}, StateKey::READY, "",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"},
       "WARNING: problem when trying stopping the acquisition: Stop failed"},
      {"drain read fails", nullptr, {std::vector<std::uint64_t>{5}, std::int64_t{-2}}, StateKey::ERROR,
       "cannot read from device: UNKNOWN ERROR (-2)",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"}, ""},
      {"pipe close fails", "ClosePipe", {}, StateKey::READY, "",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"},
       "WARNING: problem when trying to close the pipe: ClosePipe failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev;
    RecordingOutput out;
    base::LogCapture capture;
    streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    ASSERT_TRUE(st.Start());
    if (c.failingCall) dev.fail(c.failingCall);
    dev.holdUntilStop(c.heldAtStop);
    auto stopped = st.Stop();
    EXPECT_EQ(st.State().Key, c.end);
    EXPECT_EQ(stopped ? "" : stopped.error().text(), c.error);
    EXPECT_EQ(dev.calls(), c.calls) << "the measurement is interrupted once";
    EXPECT_EQ(out.sent().back().meta, R"({"type":"series-end"})");
    if (!c.logLine.empty()) {
      const auto lines = capture.messages();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logLine), 1);
    }
    if (c.heldAtStop.size() > 1) {
      EXPECT_EQ(out.sent()[1].data, R"({"events":[{"channel":5,"millisecond_counter":0}]})");
    }
  }
}

// Each step of the clean-up of a series that ended by itself runs though the one before failed.
TEST_F(StreamerFaults, CleanUpGoesOnPastAFailedStep) {
  struct Case {
    const char* name;
    const char* failingCall;
    bool endMessageFails;
    std::string logLine;
    bool pipeOpenAfter;
  };
  const Case cases[] = {
      {"series-end send fails", nullptr, true, "ERROR: problem while sending batches-end message: send 2 failed", false},
      {"pipe close fails", "ClosePipe", false, "WARNING: problem when trying to close the pipe: ClosePipe failed", true},
      {"interrupt fails", "Stop", false, "WARNING: problem when trying stopping the acquisition: Stop failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev;
    RecordingOutput out;
    base::LogCapture capture;
    streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    dev.script({{"IDLE"}}, {});
    if (c.failingCall) dev.fail(c.failingCall);
    if (c.endMessageFails) out.failSend(2);
    ASSERT_TRUE(st.Start());
    while (st.State().Key == StateKey::ACQUIRING) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(st.Stop());  // returns after the clean-up
    EXPECT_THAT(dev.calls(), ElementsAre("GetFormat", "OpenPipe", "Start", "ClosePipe", "Stop"));
    EXPECT_EQ(dev.pipeOpen(), c.pipeOpenAfter);
    const auto lines = capture.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.logLine), 1);
  }
}

// A pipe the last series could not close is closed by the next Start before it opens its own.
TEST_F(StreamerFaults, NextStartClosesAPipeLeftOpen) {
  device.fail("ClosePipe");
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  ASSERT_TRUE(device.pipeOpen());

  // Still failing: Start says why and leaves the pipe to the next try.
  auto refused = s.Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot start without closing the pipe left open: ClosePipe failed");
  EXPECT_EQ(s.State().Key, StateKey::READY);

  device.heal("ClosePipe");
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(countLogged("closing the pipe that an earlier series left open"), 2);
  auto calls = device.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector(calls.end() - 4, calls.end()), ElementsAre("ClosePipe", "GetFormat", "OpenPipe", "Start"));
  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(device.pipeOpen());
}

// The series-end message of a series that ended by itself goes out before the next series-start
// message, however long it takes.
TEST_F(StreamerFaults, NextStartWaitsForTheLastSeriesEnd) {
  device.script({{"IDLE"}}, {});
  output.delaySend(2, 300ms);  // the first series' end message
  ASSERT_TRUE(s.Start());
  while (s.State().Key == StateKey::ACQUIRING) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  EXPECT_THAT(metas(), ElementsAre(HasSubstr(R"("series_id":1)"), R"({"type":"series-end"})",
                                   HasSubstr(R"("series_id":2)"), R"({"type":"series-end"})"));
}

}  // namespace
}  // namespace streamer
