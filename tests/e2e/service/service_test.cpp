// One series and its failures, through the built service on the simulated detector.

#include <gmock/gmock.h>

#include <csignal>
#include <regex>

#include "service_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using httpcore::testing::request;

// With -dummy-output the series is printed on the service's standard output and no receiver runs,
// yet the state counts one connected client. A start with no client at all is refused, as the next
// test shows.
TEST_F(ServiceTest, DummyOutputWritesTheSeriesAsText) {
  startService("event_rate = 0\n", true);
  // The control interface takes milliseconds: 1500 shows up below as 1500000000 nanoseconds in the
  // series-start, as 1.5s in the log and as 1500 markers in the report.
  put("exposure-time", "1500");
  // put splices the value into the JSON body as it stands, so a string has to bring its own
  // quotes.
  put("filename", R"("/data/run.h5")");
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").body, "{\"state\":\"READY\",\"connected_clients\":1}\n");
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_TRUE(awaitState(R"("state":"READY")"));
  ASSERT_TRUE(service->awaitOut("series-end"));
  // The whole output is compared, so an extra message or another key order fails too. Even without
  // events one batch goes out, with an empty list, and the series-end counts it; messages count
  // from 0, batches from 1.
  EXPECT_EQ(service->out(),
            "Message: 0\n"
            "Part 1:{\"config\":{\"ExposureTime\":1500000000,\"Filename\":\"/data/run.h5\"},\"series_id\":1,"
            "\"type\":\"series-start\"}\n"
            "Part 2:0 bytes\n"
            "Message: 1\n"
            "Part 1:{\"batch_number\":1,\"event_count\":0,\"type\":\"events\"}\n"
            "Part 2:{\"events\":[]}\n"
            "Message: 2\n"
            "Part 1:{\"batches\":1,\"ended\":\"completed\",\"events\":0,\"not_delivered\":0,\"series_id\":1,"
            "\"type\":\"series-end\"}\n"
            "Part 2:0 bytes\n");
  EXPECT_THAT(service->err(), HasSubstr("measurement started for exposure time of 1.5s"));
  EXPECT_THAT(service->err(), HasSubstr("state transition: ACQUIRING -> READY"));
  EXPECT_EQ(reported(1, "millisecond_markers"), 1500);
}

TEST_F(ServiceTest, SeriesArriveCompleteAtTheReceiver) {
  startService("event_rate = 100000\n");
  put("exposure-time", "3000");
  // Nobody is connected yet. The refused start uses up no series number: the next one, with a
  // receiver, is reported as series 1.
  auto refused = request(controlPort, "POST", "/v1/start");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"error": "cannot start the acquisition: only 1 connected client is allowed, currently 0"})");

  auto receiving = receiver(2);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_TRUE(receiving->awaitOut("series 1 complete", 30s)) << receiving->err();
  put("exposure-time", "1000");
  // The receiver's summary does not show that the service is READY again, so the next start waits
  // for the state as well.
  ASSERT_TRUE(awaitState(R"("state":"READY")"));
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_EQ(receiving->awaitExit(30s), 0) << receiving->out() << receiving->err();

  const auto out = receiving->out();
  // summaryValue takes the first match, so the output is cut here: 100000 events/s for 3 s must
  // give 300000 before the cut, and the second series is read after it.
  const auto second = out.find("series 2 complete");
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_EQ(summaryValue(out.substr(0, second), "events"), 300000);
  EXPECT_EQ(reported(1, "events"), 300000);
  EXPECT_EQ(summaryValue(out.substr(second), "events"), reported(2, "events"));
  EXPECT_GE(summaryValue(out.substr(0, second), "batches"), 3);
  EXPECT_THAT(out, Not(HasSubstr("problems=1")));
}

TEST_F(ServiceTest, ReceiverLeavingMidSeriesEndsItInError) {
  startService("event_rate = 10000\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  // At 10000 events/s this leaves about 3000 events made, far from the end of the 60 s exposure,
  // so the lost client ends the series.
  std::this_thread::sleep_for(300ms);
  receiving->signal(SIGKILL);
  ASSERT_TRUE(awaitState(R"("state":"ERROR")")) << service->err();
  // Killed before its first batch: every event the detector made is counted as not delivered.
  std::smatch m;
  const std::string state = request(controlPort, "GET", "/v1/state").body;
  ASSERT_TRUE(std::regex_match(
      state, m,
      std::regex(R"re(\{"state":"ERROR","error":"cannot stream: only 1 connected client is )re"
                 R"re(allowed, currently 0 \((\d+) events not delivered\)","connected_clients":0\}\n)re")))
      << state;
  // reported gives -1 when the report has no such value, which the captured digits can never
  // equal.
  EXPECT_EQ(std::stoll(m[1]), reported(1, "events"));
  // A reset brings the service from ERROR back to READY, where a stop with no series running is
  // still answered with 200.
  EXPECT_EQ(request(controlPort, "POST", "/v1/reset").status, 200);
  EXPECT_TRUE(awaitState(R"("state":"READY")"));
  EXPECT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
}

TEST_F(ServiceTest, ReadFaultEndsTheSeriesInError) {
  // The fault is set for read call 20, and its code -2 has to come back both in the state and in
  // the receiver's error text.
  startService("event_rate = 10000\nread_error = -2\nread_error_at_call = 20\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  ASSERT_TRUE(awaitState(R"("state":"ERROR")"));
  EXPECT_THAT(request(controlPort, "GET", "/v1/state").body,
              HasSubstr(R"x("error":"cannot read from device: could not read from pipe: UNKNOWN ERROR (-2)")x"));
  // The series is still framed: start, batches, end; the end says how it failed, and the receiver
  // takes no failed series for a whole one.
  ASSERT_EQ(receiving->awaitExit(10s), 1) << receiving->err();
  EXPECT_THAT(receiving->out(), HasSubstr("series 1 failed: "));
  EXPECT_THAT(receiving->out(), HasSubstr("problems=1"));
  EXPECT_THAT(receiving->err(), HasSubstr("morv-receive: series 1: the series ended with an error: cannot read from "
                                          "device: could not read from pipe: UNKNOWN ERROR (-2)"));
}

TEST_F(ServiceTest, StopAnswersAfterTheSeriesEnded) {
  startService("event_rate = 50000\n");
  put("exposure-time", "60000");
  auto receiving = receiver(1);
  ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(request(controlPort, "POST", "/v1/stop").status, 200);
  // The series-end message went out before the reply, so the receiver ends at once.
  ASSERT_EQ(receiving->awaitExit(5s), 0) << receiving->err();
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").body, "{\"state\":\"READY\",\"connected_clients\":0}\n");
  // Where the stop lands is not exact, roughly 75000 events at 50000 a second for 1.5 s, so the
  // two counts are compared with each other and not with a fixed number.
  EXPECT_EQ(summaryValue(receiving->out(), "events"), reported(1, "events"));
  EXPECT_THAT(service->err(), HasSubstr("-- reading from done chan successful"));
}

}  // namespace
}  // namespace e2e
