// SIGINT and SIGTERM sent to the built service, as Ctrl-C and a service manager send them: a
// running series ends as a stop request would end it, then the process ends by that signal; a
// second signal ends it at once.

#include <gmock/gmock.h>

#include <csignal>
#include <regex>

#include "service_fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpcore::testing::request;

std::string nameOf(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// The sum of the event counts of the batches the dummy output printed.
std::int64_t dummyEvents(const std::string& out) {
  static const std::regex count(R"("event_count":(\d+))");
  std::int64_t sum = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), count), end; it != end; ++it) sum += std::stoll((*it)[1]);
  return sum;
}

class TerminationTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Children inherit ignored signals; a test run in the background would otherwise hand the
    // service an ignored SIGINT, which the service rightly leaves ignored.
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction current{};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(sig, SIG_DFL);
    }
  }

  // Sends `sig` and gives the exit status and how long the service took to end.
  std::pair<std::optional<int>, Clock::duration> signalAndWait(int sig, std::chrono::seconds bound = 30s) {
    const auto sent = Clock::now();
    service->signal(sig);
    auto status = service->awaitExit(bound);
    const auto took = Clock::now() - sent;
    // Sanitizer builds report on standard error; a process that ends by a signal has no exit
    // status of theirs to show it.
    EXPECT_THAT(service->err(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(service->err(), Not(HasSubstr("runtime error:")));
    return {status, took};
  }
};

struct SignalCase {
  int sig;
  bool dummy;
};

TEST_F(TerminationTest, SignalMidSeriesDeliversTheRestAndTheSeriesEndThenEndsByThatSignal) {
  for (const auto& c :
       {SignalCase{SIGTERM, false}, SignalCase{SIGINT, false}, SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}}) {
    SCOPED_TRACE(nameOf(c.sig) + (c.dummy ? " dummy output" : " network output"));
    TearDown();
    SetUp();
    startService("event_rate = 20000\n", c.dummy);
    put("exposure-time", "60000");
    std::unique_ptr<Process> receiving;
    if (!c.dummy) receiving = receiver(1);
    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
    // Past the first batch, so that both batches and a rest since the last one are on their way.
    std::this_thread::sleep_for(1500ms);

    const auto [status, took] = signalAndWait(c.sig);
    ASSERT_TRUE(status.has_value()) << service->err();
    EXPECT_EQ(*status, 128 + c.sig) << service->err();
    EXPECT_LT(took, 10s);
    EXPECT_THAT(service->err(), HasSubstr("received " + nameOf(c.sig)));
    EXPECT_THAT(service->err(), HasSubstr("measurement stopped"));
    EXPECT_THAT(service->err(), HasSubstr("pipe closed"));

    std::ifstream report(dir / "report.jsonl");
    std::string line;
    std::getline(report, line);
    EXPECT_THAT(line, HasSubstr(R"("interrupted":true)"));
    const auto made = reported(1, "events");
    EXPECT_GT(made, 20000);
    if (c.dummy) {
      EXPECT_THAT(service->out(), HasSubstr(R"(,"ended":"stopped","events":)"));
      EXPECT_THAT(service->out(), HasSubstr(R"(,"not_delivered":0,"series_id":1,"type":"series-end"})"));
      EXPECT_EQ(dummyEvents(service->out()), made);
    } else {
      ASSERT_EQ(receiving->awaitExit(60s), 0) << receiving->out() << receiving->err();
      const auto out = receiving->out();
      EXPECT_THAT(out, HasSubstr("series 1 stopped"));
      EXPECT_THAT(out, HasSubstr("problems=0"));
      EXPECT_EQ(summaryValue(out, "events"), made);
      EXPECT_GE(summaryValue(out, "batches"), 2);
    }
  }
}

TEST_F(TerminationTest, SignalWithoutASeriesEndsTheProcessAtOnce) {
  for (const auto& c :
       {SignalCase{SIGTERM, false}, SignalCase{SIGINT, false}, SignalCase{SIGTERM, true}, SignalCase{SIGINT, true}}) {
    SCOPED_TRACE(nameOf(c.sig) + (c.dummy ? " dummy output" : " network output"));
    TearDown();
    SetUp();
    startService("event_rate = 100000\n", c.dummy);
    const auto [status, took] = signalAndWait(c.sig);
    ASSERT_TRUE(status.has_value()) << service->err();
    EXPECT_EQ(*status, 128 + c.sig) << service->err();
    EXPECT_LT(took, 3s);
    EXPECT_THAT(service->err(), Not(HasSubstr("measurement stopped")));
    EXPECT_EQ(service->out(), "");
  }
}

TEST_F(TerminationTest, SecondSignalEndsTheProcessWhileTheStopHangs) {
  struct Case {
    int first;
    int second;
  };
  for (const auto& c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(nameOf(c.first) + " then " + nameOf(c.second));
    TearDown();
    SetUp();
    // The device hangs in its interrupt call, so the stop cannot finish.
    startService("event_rate = 10000\ninterrupt_delay_ms = 600000\n");
    put("exposure-time", "60000");
    auto receiving = receiver(1);
    ASSERT_EQ(request(controlPort, "POST", "/v1/start").status, 200);
    std::this_thread::sleep_for(300ms);
    service->signal(c.first);
    ASSERT_TRUE(service->awaitErr("received " + nameOf(c.first) + ":", 5s)) << service->err();
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(service->awaitExit(0ms).has_value()) << "ended before the stop was through";

    const auto [status, took] = signalAndWait(c.second);
    ASSERT_TRUE(status.has_value()) << service->err();
    EXPECT_EQ(*status, 128 + c.second);
    EXPECT_LT(took, 3s);
    EXPECT_THAT(service->err(), HasSubstr("received " + nameOf(c.second) + " again: ending at once"));
  }
}

TEST_F(TerminationTest, SignalIgnoredAtStartStaysIgnored) {
  // As `nohup` or a script's background job starts the service.
  const auto previous = std::signal(SIGINT, SIG_IGN);
  startService("event_rate = 1000\n");
  std::signal(SIGINT, previous);
  service->signal(SIGINT);
  EXPECT_FALSE(service->awaitExit(500ms).has_value());
  EXPECT_EQ(request(controlPort, "GET", "/v1/state").status, 200);
  const auto [status, took] = signalAndWait(SIGTERM);
  ASSERT_TRUE(status.has_value()) << service->err();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_THAT(service->err(), Not(HasSubstr("received SIGINT")));
}

}  // namespace
}  // namespace e2e
