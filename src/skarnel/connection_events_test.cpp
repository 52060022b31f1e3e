#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using testing::receiveGuarded;
using testing::Receiver;

std::vector<std::string> receiverLines(const base::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& m : capture.messages()) {
    if (m.starts_with("receiver ")) lines.push_back(m);
  }
  return lines;
}

TEST(ConnectionEvents, ReceiverThatComesAndGoesGivesPlusAndMinusOne) {
  struct Case {
    bool verbose;
    std::vector<std::string> lines;
  };
  for (const auto& c : {Case{false, {}}, Case{true, {"receiver connected", "receiver disconnected"}}}) {
    SCOPED_TRACE(c.verbose ? "verbose" : "quiet");
    base::LogCapture capture;
    const auto port = testing::freePort();
    auto transport = *Skarnel::New(port, "PUSH");
    transport->Verbose = c.verbose;
    ASSERT_TRUE(transport->Bind());
    auto deltas = transport->ConnectionMonitor();

    auto receiver = std::make_unique<Receiver>(port);
    EXPECT_EQ(receiveGuarded(*deltas), 1);
    receiver.reset();
    EXPECT_EQ(receiveGuarded(*deltas), -1);
    EXPECT_EQ(receiverLines(capture), c.lines);
  }
}

TEST(ConnectionEvents, ChannelIsTheSameBeforeAndAfterBind) {
  auto transport = *Skarnel::New(testing::freePort(), "PUSH");
  auto before = transport->ConnectionMonitor();
  ASSERT_TRUE(transport->Bind());
  EXPECT_EQ(before, transport->ConnectionMonitor());
}

// Nobody reads the channel while four receivers connect: three deltas fit, the fourth waits
// for room instead of being lost.
TEST(ConnectionEvents, QuickConnectionsAreAllCounted) {
  base::LogCapture capture;
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  transport->Verbose = true;
  ASSERT_TRUE(transport->Bind());

  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(std::make_unique<Receiver>(port));
  ASSERT_TRUE(testing::eventually([&] { return receiverLines(capture).size() == 4; }));

  auto deltas = transport->ConnectionMonitor();
  std::int64_t sum = 0;
  for (int i = 0; i < 4; ++i) sum += receiveGuarded(*deltas).value_or(0);
  EXPECT_EQ(sum, 4);

  receivers.clear();
  for (int i = 0; i < 4; ++i) sum += receiveGuarded(*deltas).value_or(0);
  EXPECT_EQ(sum, 0);
}

TEST(ConnectionEvents, CloseEndsTheChannelAndDoesNotWaitForAReader) {
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  transport->Verbose = true;
  ASSERT_TRUE(transport->Bind());
  base::LogCapture capture;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(std::make_unique<Receiver>(port));
  ASSERT_TRUE(testing::eventually([&] { return !receiverLines(capture).empty(); }));

  auto deltas = transport->ConnectionMonitor();
  transport->Close();  // with the monitoring thread waiting for room in the channel
  int left = 0;
  while (deltas->Receive()) ++left;
  EXPECT_LE(left, 3);
}

TEST(ConnectionEventsDeathTest, FailingMonitorSocketEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto context = *Context::New();
        auto transport = *Skarnel::NewWithContext(context, testing::freePort(), "PUSH");
        if (!transport->Bind()) std::exit(0);
        // The monitor socket's receive now fails with "context was terminated".
        zmq_ctx_shutdown(context->get());
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(2),
      std::string("^monitoring socket failed to receive event: ") + zmq_strerror(ETERM) + "\n");
}

}  // namespace
}  // namespace skarnel
