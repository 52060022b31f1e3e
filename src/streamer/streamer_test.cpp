/*
 * Runs a Streamer against a scripted device, a recording output and a client count the test can
 * change, and checks what can be seen from outside: state, messages sent, device calls and log
 * lines. A test sets the configuration, scripts the device, starts, then lets the series end by
 * itself or stops it. The acquisition runs alongside the test, and its state can change before its
 * clean-up has sent the end message. So the recordings are compared in full only after Stop has
 * returned.
 */
#include "streamer/streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "sdk/sctdc_codes.h"
#include "streamer/fakes_test.h"
#include "testkit/eventually.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::StateKey;
using namespace ::streamer::fakes;

// Raises the millisecond counter by one and yields no event of its own.
constexpr std::uint64_t kMarker = sctdc::kMillisecondMarker;
// This word and the next are logged when read; they neither become events nor move the millisecond
// counter.
constexpr std::uint64_t kStats = sctdc::kStatisticsDivider;
constexpr std::uint64_t kDivider = sctdc::kMeasurementDivider;

class StreamerTest : public StreamerOverFakes {
 protected:
  // Returns void because ASSERT_TRUE needs it; a failure here leaves this helper, not the calling
  // test. Must not run during a series, as Configure is refused then.
  void configure(base::Duration exposure, std::string file = "/data/run.h5") {
    ASSERT_TRUE(s.Configure({exposure, std::move(file)}));
  }
  // Waits until the series ended by itself and cleaned up; Stop returns only after the clean-up.
  void awaitEnd() {
    ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
    // Stop is called first for its wait. It returns an error in ERROR, so a series that failed by
    // itself passes through the second operand.
    ASSERT_TRUE(s.Stop() || s.State().Key == StateKey::ERROR);
  }
  // Metas in the order sent. A send that failed leaves no entry, so an index here is not a batch
  // number.
  std::vector<std::string> metas() {
    std::vector<std::string> out;
    for (const auto& m : output.sent()) out.push_back(m.meta);
    return out;
  }
  // Takes one snapshot for both the check and the text, so a state change in between cannot
  // matter; gives "" when there is no error.
  std::string errorText() {
    auto state = s.State();
    return state.Error ? state.Error->text() : "";
  }
  bool logged(std::string_view message) {
    for (const auto& m : log.messages()) {
      if (m == message) return true;
    }
    return false;
  }
  // For lines whose tail is not fixed by the test; logged() needs the whole line to match.
  bool loggedStartingWith(std::string_view start) {
    for (const auto& m : log.messages()) {
      if (m.starts_with(start)) return true;
    }
    return false;
  }
};

TEST_F(StreamerTest, StartRefusals) {
  struct Case {
    const char* name;
    base::Duration exposure;
    std::int64_t clients;
    std::string_view error;
  };
  // Less than one whole millisecond is refused: 1 ms less 1 ns is 999,999 ns and is reported as 0,
  // and so is -5 ms. The exposure cases keep one client and the client cases a valid exposure, so
  // each has a single reason to be refused.
  const Case cases[] = {
      {"zero exposure", 0ns, 1, "cannot start an acquisition with a 0 millisecond exposure time"},
      {"1 ms less 1 ns", 1ms - 1ns, 1, "cannot start an acquisition with a 0 millisecond exposure time"},
      {"negative exposure", -5ms, 1, "cannot start an acquisition with a 0 millisecond exposure time"},
      {"no receiver", 1ms, 0, "cannot start the acquisition: only 1 connected client is allowed, currently 0"},
      {"two receivers", 1s, 2, "cannot start the acquisition: only 1 connected client is allowed, currently 2"},
  };
  for (const auto& c : cases) {
    configure(c.exposure);
    monitor.clients = c.clients;
    auto started = s.Start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.error) << c.name;
    EXPECT_EQ(s.State().Key, StateKey::READY) << c.name;
  }
  // Checked after the loop, so it covers all the cases: a refusal comes before the first device
  // call and before the series-start message.
  EXPECT_TRUE(output.sent().empty());
  EXPECT_TRUE(device.calls().empty());

  // None of the refusals used up a series number.
  monitor.clients = 1;
  configure(1ms);
  // Idle at the first status, so the series ends without a Stop from the test.
  device.script({{"IDLE"}}, {});
  const auto started = s.Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, 1);  // the id the series-start message carries
  awaitEnd();
  EXPECT_THAT(metas().front(), HasSubstr(R"("series_id":1)"));
}

TEST_F(StreamerTest, StartFailuresUndoWhatTheyDidAndUseUpTheirNumber) {
  struct Case {
    const char* failing;  // device call, or "Send" for the series-start message
    std::string_view error;
    std::vector<std::string> typesSent;
  };
  // Only the last case gets past the series-start message, so only there is a series-end owed to
  // the receiver.
  const Case cases[] = {
      {"GetFormat", "cannot start without getting the data format from device: GetFormat failed", {}},
      {"OpenPipe", "cannot start without opening pipe: OpenPipe failed", {}},
      {"Send", "cannot send start of batches message: send 1 failed", {}},
      {"Start", "Start failed", {"series-start", "series-end"}},
  };
  // Mirrors the streamer's numbering: unlike a refusal, each of these failures takes a number, so
  // after four of them the next start gets 5.
  int series = 0;
  for (const auto& c : cases) {
    output.clear();
    if (std::string(c.failing) == "Send") {
      // The two cases before this one send nothing, so the series-start message is the first send.
      output.failSend(1);
    } else {
      device.fail(c.failing);
    }
    configure(10ms);
    auto started = s.Start();
    ++series;
    ASSERT_FALSE(started) << c.failing;
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_EQ(s.State().Key, StateKey::READY);
    EXPECT_FALSE(device.pipeOpen()) << c.failing << ": the pipe must be closed again";
    std::vector<std::string> typesSent;
    for (const auto& m : metas())
      typesSent.push_back(m.find("series-start") != std::string::npos ? "series-start" : "series-end");
    EXPECT_EQ(typesSent, c.typesSent) << c.failing;
    // Each case must fail at its own step: a GetFormat that still failed would hide the OpenPipe
    // case.
    device.heal(c.failing);
  }
  // The next start works and carries the next number.
  output.clear();
  device.script({{"IDLE"}}, {});
  const auto started = s.Start();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, series + 1);
  awaitEnd();
  EXPECT_THAT(metas().front(), HasSubstr(R"("series_id":)" + std::to_string(series + 1)));
}

TEST_F(StreamerTest, OperationsInEachState) {
  // READY
  EXPECT_TRUE(s.Stop());
  EXPECT_TRUE(s.Reset());
  EXPECT_TRUE(log.messages().empty()) << "nothing happens in READY";

  // ACQUIRING
  configure(1h, "/a.h5");
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.State().Key, StateKey::ACQUIRING);
  EXPECT_EQ(s.Start().error().text(), "cannot start when already acquiring");
  EXPECT_EQ(s.Reset().error().text(), "cannot reset a non-existing error");
  EXPECT_EQ(s.Configure({1s, "/b.h5"}).error().text(), "cannot configure while acquiring");
  // The refused Configure left the earlier values in place.
  EXPECT_EQ(s.Configuration(), (types::Configuration{1h, "/a.h5"}));
  monitor.clients = 3;
  EXPECT_EQ(s.State().ConnectedClients, 3) << "the live count";
  monitor.clients = 1;
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(s.State().Key, StateKey::READY);

  // ERROR, by a receiver that leaves
  device.script({}, {});
  ASSERT_TRUE(s.Start());
  // Set only after Start, which itself refuses unless exactly one client is connected.
  monitor.clients = 0;
  ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
  EXPECT_EQ(s.State().Key, StateKey::ERROR);
  EXPECT_EQ(errorText(), "cannot stream: only 1 connected client is allowed, currently 0");
  // Back to one client, so the refusals below come from the ERROR state and not from the client
  // count.
  monitor.clients = 1;
  EXPECT_EQ(s.Stop().error().text(), "in error state, must call Reset");
  EXPECT_EQ(s.Start().error().text(), "cannot start when in error state, must call 'Reset'");
  EXPECT_TRUE(s.Configure({2s, "/c.h5"})) << "configuring is allowed in ERROR";
  EXPECT_TRUE(s.Reset());
  EXPECT_EQ(s.State().Key, StateKey::READY);
  EXPECT_FALSE(s.State().Error.has_value());
  EXPECT_TRUE(logged("state transition: ERROR -> READY"));
}

TEST_F(StreamerTest, SpecialWordsAndMillisecondCounter) {
  configure(1h);
  // Two markers bring the counter to 2 before 11; the statistics word leaves it there for 12; the
  // third marker makes it 3 for 13. Of the eight words, three are events.
  device.script({}, {std::vector<std::uint64_t>{kMarker, kMarker, 11, kStats, 12, kMarker, 13, kDivider}});
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(testkit::eventually([&] { return device.eventsGiven() >= 3; })) << "the device gave its events";
  ASSERT_TRUE(s.Stop());
  auto sent = output.sent();
  ASSERT_EQ(sent.size(), 3u) << "start, the remaining events as a last batch, end";
  EXPECT_EQ(sent[1].meta, R"({"batch_number":1,"event_count":3,"type":"events"})");
  EXPECT_EQ(sent[1].data, R"({"events":[{"channel":11,"millisecond_counter":2},{"channel":12,"millisecond_counter":2},)"
                          R"({"channel":13,"millisecond_counter":3}]})");
  EXPECT_EQ(sent[2].meta,
            R"({"batches":1,"ended":"stopped","events":3,"not_delivered":0,"series_id":1,"type":"series-end"})");
  EXPECT_TRUE(logged("Special event: statistics divider"));
  EXPECT_TRUE(logged("Special event: measurement divider"));
}

TEST_F(StreamerTest, SeriesStartCarriesTheConfiguredFileName) {
  configure(1500ms, "/data/run<1>.h5");
  device.script({{"IDLE"}}, {});
  ASSERT_TRUE(s.Start());
  awaitEnd();
  EXPECT_EQ(
      metas().front(),
      R"({"config":{"ExposureTime":1500000000,"Filename":"/data/run\u003c1\u003e.h5"},"series_id":1,"type":"series-start"})");
}

TEST_F(StreamerTest, IdleDrainsThePipeAndSendsTheRemainder) {
  configure(1h);
  // Idle at once, but the pipe still holds two reads of events.
  device.script({{"IDLE"}, {"IDLE"}, {"IDLE"}}, {std::vector<std::uint64_t>{1, 2}, std::vector<std::uint64_t>{3}});
  ASSERT_TRUE(s.Start());
  awaitEnd();
  auto sent = output.sent();
  ASSERT_EQ(sent.size(), 3u);
  // Both reads share one batch: the remainder is gathered until the pipe is empty, then sent once.
  EXPECT_EQ(sent[1].meta, R"({"batch_number":1,"event_count":3,"type":"events"})");
  EXPECT_EQ(sent[2].meta,
            R"({"batches":1,"ended":"completed","events":3,"not_delivered":0,"series_id":1,"type":"series-end"})");
  EXPECT_EQ(s.State().Key, StateKey::READY);
  // A series that ends by itself closes the pipe before it calls the device's Stop; a requested
  // stop does these in the reverse order.
  EXPECT_THAT(device.calls(), ElementsAre("GetFormat", "OpenPipe", "Start", "ClosePipe", "Stop"));
  EXPECT_TRUE(logged("state transition: ACQUIRING -> READY"));
}

TEST_F(StreamerTest, SeriesWithoutEventsIsStartAndEndOnly) {
  configure(1h);
  device.script({{"IDLE"}}, {});
  ASSERT_TRUE(s.Start());
  awaitEnd();
  // No empty batch is sent: the end message follows the start directly and reports zero batches.
  EXPECT_THAT(metas(),
              ElementsAre(HasSubstr("series-start"), R"({"batches":0,"ended":"completed","events":0,"not_delivered":0,)"
                                                     R"("series_id":1,"type":"series-end"})"));
}

TEST_F(StreamerTest, FailuresEndTheSeriesInError) {
  struct Case {
    const char* name;
    std::vector<StatusStep> statuses;
    std::vector<ReadStep> reads;
    std::string_view error;
  };
  // In the last case, had a time-out ended the series, the error would name that code and not -2,
  // which comes after two of them.
  const Case cases[] = {
      {"status fails", {{"no device", true}}, {}, "cannot retrieve status from device: no device"},
      {"read fails with a vendor code",
       {},
       {std::int64_t{-90}},
       "cannot read from device: SC_TDC_ERR_CONNLOST (-90) - No connection to the device"},
      {"read fails with an unknown code", {}, {std::int64_t{-2}}, "cannot read from device: UNKNOWN ERROR (-2)"},
      {"time-outs are silent",
       {},
       {std::int64_t{sctdc::kErrTimeout}, std::int64_t{sctdc::kErrTimeout}, std::int64_t{-2}},
       "cannot read from device: UNKNOWN ERROR (-2)"},
  };
  for (const auto& c : cases) {
    output.clear();
    configure(1h);
    device.script(c.statuses, c.reads);
    ASSERT_TRUE(s.Start()) << c.name;
    ASSERT_TRUE(testkit::eventually([&] { return s.State().Key != StateKey::ACQUIRING; })) << "the series ends";
    EXPECT_EQ(s.State().Key, StateKey::ERROR) << c.name;
    EXPECT_EQ(errorText(), c.error) << c.name;
    // Besides checking the refusal, this waits for the clean-up; ERROR shows before the end
    // message is sent and the pipe closed.
    EXPECT_EQ(s.Stop().error().text(), "in error state, must call Reset");
    EXPECT_THAT(metas().back(), seriesEndWith({R"("ended":"failed","error":")"}))
        << c.name << ": the clean-up still runs, and the end says how the series failed";
    EXPECT_FALSE(device.pipeOpen());
    EXPECT_TRUE(logged(std::string("state transition: ACQUIRING -> ERROR (") + std::string(c.error) + ")"));
    // Without it the next case's Start would be refused.
    ASSERT_TRUE(s.Reset());
  }
}

TEST_F(StreamerTest, StopHandshakeIsLoggedInOrderAfterTheEndMessage) {
  configure(1h);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  auto messages = log.messages();
  std::vector<std::string> handshake;
  for (const auto& m : messages) {
    // Keeps only the handshake and the transitions, so other log lines cannot upset the order
    // checked below.
    if (m.starts_with("--") || m.starts_with("state transition")) handshake.push_back(m);
  }
  EXPECT_THAT(handshake, ElementsAre("state transition: READY -> ACQUIRING", "-- writing to stop chan",
                                     "-- trying to read from done chan", "-- reading from done chan successful",
                                     "state transition: ACQUIRING -> READY"));
  EXPECT_THAT(metas().back(), seriesEndWith({R"("ended":"stopped","events")", R"("not_delivered":0)"}));
  // Interrupted before the pipe closes, so what the device made can still be read out.
  EXPECT_THAT(device.calls(), ElementsAre("GetFormat", "OpenPipe", "Start", "Stop", "ClosePipe"));
}

TEST_F(StreamerTest, StopReadsOutWhatTheDeviceStillHolds) {
  configure(1h);
  // These words become readable only once the device is stopped, so they reach the output only if
  // the stop path goes on reading afterwards.
  device.holdUntilStop({std::vector<std::uint64_t>{7, kMarker, 8}, std::vector<std::uint64_t>{9}});
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  auto sent = output.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The counter carries over between reads: 7 comes before the marker and has 0, 8 has 1, and 9,
  // in the next read, still has 1.
  EXPECT_EQ(sent[1].data, R"({"events":[{"channel":7,"millisecond_counter":0},{"channel":8,"millisecond_counter":1},)"
                          R"({"channel":9,"millisecond_counter":1}]})");
  EXPECT_EQ(device.eventsGiven(), 3);
}

TEST_F(StreamerTest, BatchesGoOutOncePerPeriodAndFailedSendsAreLogged) {
  configure(1h);
  // Send 1 is the series-start message, so send 2 is batch 1.
  output.failSend(2);  // the first batch
  ASSERT_TRUE(s.Start());
  // Events keep coming for more than two batch periods.
  for (std::uint64_t i = 0; i < 230; ++i) {
    // 230 steps of at least 10 ms each last 2.3 s or more, so at least one batch falls due after
    // the failed one.
    device.append(std::vector<std::uint64_t>{i});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(s.Stop());
  auto m = metas();
  ASSERT_GE(m.size(), 3u);
  // Index 0 is the start message; batch 1 was never recorded, so batch 2 follows it directly.
  EXPECT_THAT(m[1], HasSubstr(R"("batch_number":2)")) << "the failed batch 1 still used its number";
  EXPECT_TRUE(loggedStartingWith("ERROR: problem while sending batch 1: send 2 failed ("));
  EXPECT_THAT(m.back(), seriesEndWith({R"("ended":"stopped")"}));
}

TEST_F(StreamerTest, ReadsThatAllTimeOutSendNoBatch) {
  configure(1h);
  ASSERT_TRUE(s.Start());
  // Longer than one batch period, since 2.3 s covers more than two in the test above; a batch sent
  // on time alone, without events, would show up here.
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(s.Stop());
  EXPECT_THAT(metas(), ElementsAre(HasSubstr("series-start"), seriesEndWith({R"("ended":"stopped")"})));
}

}  // namespace
}  // namespace streamer
