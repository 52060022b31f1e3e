// The streamer under faults: a receiver that stops taking messages, failures on the stop path and
// in the clean-up, a pipe left open, and the order of one series' end and the next one's start.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "base/log_capture.h"
#include "streamer/fakes_test.h"
#include "streamer/streamer.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::StateKey;
using namespace ::streamer::fakes;

// The events of the batch messages an output recorded.
std::int64_t eventsSentBy(RecordingOutput& out) {
  std::int64_t events = 0;
  for (const auto& m : out.sent()) {
    if (auto at = m.meta.find("\"event_count\":"); at != std::string::npos)
      events += std::stoll(m.meta.substr(at + 14));
  }
  return events;
}

class StreamerFaults : public StreamerOverFakes {
 protected:
  void SetUp() override { ASSERT_TRUE(s.Configure({1h, "/f.h5"})); }

  std::vector<std::string> metas() {
    std::vector<std::string> out;
    for (const auto& m : output.sent()) out.push_back(m.meta);
    return out;
  }
  std::int64_t eventsSent() { return eventsSentBy(output); }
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
      EXPECT_THAT(metas().back(), seriesEndWith({R"("ended":"stopped","events")", R"("not_delivered":0,)"}));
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
    EXPECT_TRUE(testkit::eventually([&] { return countLogged("-- trying to read from done chan") > 0; }))
        << "the stop is taken";
    output.stall(false);
  });
  EXPECT_TRUE(s.Stop());
  resume.join();
  EXPECT_EQ(eventsSent(), device.eventsGiven());
  EXPECT_THAT(metas().back(), seriesEndWith({R"("ended":"stopped","events")", R"("not_delivered":0,)"}));
}

// Failures while the series stops: each is logged once and the rest of the clean-up still runs.
TEST_F(StreamerFaults, FailuresOnTheStopPath) {
  struct Case {
    const char* name;
    const char* failingCall;           // device call that fails, if any
    std::vector<ReadStep> heldAtStop;  // what the device gives after the interrupt
    StateKey end;
    std::string error;
    std::vector<std::string> calls;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"interrupt fails",
       "Stop",
       {},
       StateKey::READY,
       "",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"},
       "WARNING: problem when trying stopping the acquisition: Stop failed"},
      {"drain read fails",
       nullptr,
       {std::vector<std::uint64_t>{5}, std::int64_t{-2}},
       StateKey::ERROR,
       "cannot read from device: UNKNOWN ERROR (-2)",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"},
       ""},
      {"pipe close fails",
       "ClosePipe",
       {},
       StateKey::READY,
       "",
       {"GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"},
       "WARNING: problem when trying to close the pipe: ClosePipe failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev;
    RecordingOutput out;
    base::LogCapture capture;
    Streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    ASSERT_TRUE(st.Start());
    if (c.failingCall) dev.fail(c.failingCall);
    dev.holdUntilStop(c.heldAtStop);
    auto stopped = st.Stop();
    EXPECT_EQ(st.State().Key, c.end);
    EXPECT_EQ(stopped ? "" : stopped.error().text(), c.error);
    EXPECT_EQ(dev.calls(), c.calls) << "the measurement is interrupted once";
    EXPECT_THAT(out.sent().back().meta, seriesEndWith({R"("ended":"stopped")"}));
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
      {"series-end send fails", nullptr, true, "ERROR: problem while sending batches-end message: send 2 failed",
       false},
      {"pipe close fails", "ClosePipe", false, "WARNING: problem when trying to close the pipe: ClosePipe failed",
       true},
      {"interrupt fails", "Stop", false, "WARNING: problem when trying stopping the acquisition: Stop failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev;
    RecordingOutput out;
    base::LogCapture capture;
    Streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    dev.script({{"IDLE"}}, {});
    if (c.failingCall) dev.fail(c.failingCall);
    if (c.endMessageFails) out.failSend(2);
    ASSERT_TRUE(st.Start());
    ASSERT_TRUE(testkit::eventually([&] { return st.State().Key != StateKey::ACQUIRING; })) << "the series ends";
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
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  EXPECT_THAT(metas(), ElementsAre(HasSubstr(R"("series_id":1)"), seriesEndWith({R"("series_id":1,)"}),
                                   HasSubstr(R"("series_id":2)"), seriesEndWith({R"("series_id":2,)"})));
}

// A device call that hangs holds the acquisition task; Stop answers all the same within its
// bound, in ERROR naming the call, and a Start meanwhile is refused naming it too. Once the call
// returns, the series ends and the next one starts after its end message.
TEST_F(StreamerFaults, StopIsBoundedWhenADeviceCallHangs) {
  struct Case {
    const char* call;
    const char* named;
  };
  const Case cases[] = {
      {"Stop", "the device's interrupt call"},
      {"Read", "the device's read call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeDevice dev;
    RecordingOutput out;
    Streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    ASSERT_TRUE(st.Start());
    dev.block(c.call);
    std::this_thread::sleep_for(50ms);  // a read under way is now held

    const auto began = std::chrono::steady_clock::now();
    auto stopped = st.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, Streamer::kStopBound + 1s);
    const std::string stuck =
        fmt::format("the series did not end within 5000 ms of the stop request: still waiting for {}", c.named);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), stuck);
    EXPECT_EQ(st.State().Key, StateKey::ERROR);
    EXPECT_EQ(st.State().Error->text(), stuck);

    ASSERT_TRUE(st.Reset());
    auto refused = st.Start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("cannot start while the last series is still ending: waiting for {}", c.named));

    dev.unblock(c.call);
    ASSERT_TRUE(st.Start());
    ASSERT_TRUE(st.Stop());
    std::vector<std::string> metas;
    for (const auto& m : out.sent()) metas.push_back(m.meta);
    EXPECT_THAT(metas, ElementsAre(HasSubstr(R"("series_id":1)"), seriesEndWith({R"("series_id":1,)"}),
                                   HasSubstr(R"("series_id":2)"), seriesEndWith({R"("series_id":2,)"})))
        << "the refused Start used up no number";
  }
}

// A device whose reads turn slow once its measurement is interrupted: what it holds is read out
// and sent, not counted as lost, and the receiver is not blamed. If it cannot be read out within
// the stop's budget, the series ends in ERROR naming the device, with what was read still sent.
TEST_F(StreamerFaults, SlowReadOutAtStopIsSentAndNamed) {
  struct Case {
    const char* name;
    int heldReads;
    StateKey end;
  };
  const Case cases[] = {
      {"read out within the budget", 4, StateKey::READY},
      {"too slow for the budget", 30, StateKey::ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice dev;
    RecordingOutput out;
    Streamer st(out, monitor, dev);
    ASSERT_TRUE(st.Configure({1h, "/f.h5"}));
    ASSERT_TRUE(st.Start());
    std::vector<ReadStep> held;
    for (int i = 0; i < c.heldReads; ++i) held.push_back(std::vector<std::uint64_t>{7, 8, 9});
    dev.holdUntilStop(held);
    dev.slowReadsAfterStop(400ms);

    const auto began = std::chrono::steady_clock::now();
    auto stopped = st.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, Streamer::kStopBound);
    EXPECT_EQ(eventsSentBy(out), dev.eventsGiven()) << "every event read went out";
    EXPECT_EQ(st.Statistics().EventsNotDelivered, 0);
    EXPECT_EQ(st.State().Key, c.end);
    if (c.end == StateKey::ERROR) {
      ASSERT_FALSE(stopped);
      EXPECT_THAT(stopped.error().text(), HasSubstr("its reads were too slow, what it still holds was not read"));
      EXPECT_THAT(stopped.error().text(), ::testing::Not(HasSubstr("receiver")));
    } else {
      EXPECT_TRUE(stopped) << stopped.error().text();
    }
  }
}

// A series that fails while the device still holds events: the measurement is interrupted, what
// it held is read out and counted, and the count is in the recorded error and in the statistics,
// so that the events made are those sent plus those counted.
TEST_F(StreamerFaults, FailedSeriesCountsWhatTheDeviceHeld) {
  ASSERT_TRUE(s.Start());
  feedBeyondABatchPeriod();
  device.holdUntilStop({std::vector<std::uint64_t>{1, 2, 3, 4}, std::vector<std::uint64_t>{5, 6}});
  monitor.clients = 0;  // the receiver left
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  monitor.clients = 1;
  ASSERT_TRUE(s.Stop() || true);  // waits for the clean-up

  const std::int64_t lost = device.eventsGiven() - eventsSent();
  EXPECT_EQ(lost, 6) << "the device's held events";
  EXPECT_EQ(s.Statistics().EventsNotDelivered, lost);
  ASSERT_EQ(s.State().Key, StateKey::ERROR);
  EXPECT_EQ(s.State().Error->text(),
            "cannot stream: only 1 connected client is allowed, currently 0 (6 events not delivered)");
  EXPECT_EQ(countLogged("ERROR: 6 events still in the device when the series failed, not sent"), 1);
  EXPECT_THAT(
      metas().back(),
      seriesEndWith({R"("ended":"failed","error":"cannot stream: only 1 connected client is allowed, currently 0)"
                     R"x( (6 events not delivered)")x",
                     R"("not_delivered":6,)"}));
  EXPECT_FALSE(device.pipeOpen());
}

// A receiver that leaves while another connects before the loop looks again leaves the count at
// one: the series fails all the same, with an error of its own, and says so in its end. A
// receiver that left before the series began is none of its business.
TEST_F(StreamerFaults, ASwappedReceiverFailsTheSeries) {
  monitor.departures = 3;  // receivers came and went before this series
  ASSERT_TRUE(s.Start());
  feedBeyondABatchPeriod();
  ASSERT_TRUE(testkit::eventually([&] { return eventsSent() > 0; })) << "the series runs with its receiver";
  EXPECT_EQ(s.State().Key, StateKey::ACQUIRING);
  monitor.departures = 4;  // its receiver went, and another one came: the count stays 1
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  (void)s.Stop();  // waits for the clean-up
  ASSERT_EQ(s.State().Key, StateKey::ERROR);
  EXPECT_THAT(s.State().Error->text(), testing::StartsWith("cannot stream: the series' receiver went away"));
  EXPECT_THAT(metas().back(),
              seriesEndWith({R"("ended":"failed","error":"cannot stream: the series' receiver went away)"}));

  // The new receiver counts for the next series.
  ASSERT_TRUE(s.Reset());
  ASSERT_TRUE(s.Start());
  feedBeyondABatchPeriod();
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.State().Key, StateKey::READY);
}

// What a receiver that went away had not confirmed leaves the series' account for its
// not-delivered count, and the statistics count it once: the output's share when the receiver
// left, the series' share for what went out after. Where the output cannot tell, the series
// says so and keeps its account.
TEST_F(StreamerFaults, WhatALeavingReceiverDidNotConfirmIsNotDelivered) {
  struct Case {
    const char* name;
    std::optional<skarnel::DepartureLoss> loss;
    std::int64_t outputCounted;
  };
  const std::vector<Case> cases = {
      {"two events of one batch, one of them sent after it left", skarnel::DepartureLoss{{1, 2}, 1}, 1},
      {"nothing unconfirmed", skarnel::DepartureLoss{}, 0},
      {"not known", std::nullopt, 0},
  };
  int warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seriesBegan = metas().size();
    monitor.position = 1234;
    monitor.setLoss(c.loss);
    const std::int64_t departures = monitor.departures.load();
    const std::int64_t notDeliveredBefore = s.Statistics().EventsNotDelivered;
    ASSERT_TRUE(s.Start());
    feedBeyondABatchPeriod();
    ASSERT_TRUE(testkit::eventually([&] { return eventsSent() > 0; }));
    monitor.notConfirmed += c.outputCounted;
    monitor.departures = departures + 1;
    ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
    (void)s.Stop();  // waits for the clean-up

    std::int64_t batches = 0;
    std::int64_t events = 0;
    const auto sent = output.sent();
    for (std::size_t i = seriesBegan; i < sent.size(); ++i) {
      const auto& meta = sent[i].meta;
      if (auto at = meta.find("\"event_count\":"); at != std::string::npos) {
        ++batches;
        events += std::stoll(meta.substr(at + 14));
      }
    }
    const skarnel::Unconfirmed lost = c.loss ? c.loss->unconfirmed : skarnel::Unconfirmed{};
    EXPECT_THAT(monitor.asked().back(), testing::Pair(departures + 1, 1234u));
    EXPECT_THAT(metas().back(), seriesEndWith({fmt::format(R"("batches":{},)", batches - lost.batches),
                                               fmt::format(R"("events":{},)", events - lost.events),
                                               fmt::format(R"("not_delivered":{},)", lost.events)}));
    EXPECT_EQ(s.Statistics().EventsNotDelivered - notDeliveredBefore,
              c.outputCounted + (c.loss ? c.loss->eventsAfterDeparture : 0));
    warnings += c.loss ? 0 : 1;
    EXPECT_EQ(countLogged("WARNING: what the series' receiver had not received when it went away is not known"),
              warnings);
    ASSERT_TRUE(s.Reset());
  }
}

// A second receiver that joins ends the series; the output hands messages out in turn, so each
// receiver counted gets a series-end, the first one included.
TEST_F(StreamerFaults, EveryReceiverCountedGetsTheSeriesEnd) {
  ASSERT_TRUE(s.Start());
  monitor.clients = 2;
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  (void)s.Stop();  // waits for the clean-up
  EXPECT_EQ(s.State().Error->text(), "cannot stream: only 1 connected client is allowed, currently 2");
  auto all = metas();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& m) { return m.ends_with(R"("type":"series-end"})"); }),
            2);
}

}  // namespace
}  // namespace streamer
