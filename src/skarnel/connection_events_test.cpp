/*
 * Runs real transports on free ports, connects receivers to them and checks that Receivers()
 * follows the connections. The count changes on the transport's monitoring thread, so the tests
 * wait for a value or a log line before they go on. The last two tests cover how that thread ends:
 * by Close, or by ending the process when its socket fails.
 */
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

using testing::Receiver;

// Keeps the connect and disconnect lines in order. The WARNING and ERROR lines about a departure
// start with another word, so they drop out.
std::vector<std::string> receiverLines(const base::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& m : capture.messages()) {
    if (m.starts_with("receiver ")) lines.push_back(m);
  }
  return lines;
}

TEST(ConnectionEvents, ReceiverThatComesAndGoesIsCountedAndUncounted) {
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

    auto receiver = std::make_unique<Receiver>(port);
    EXPECT_TRUE(testing::receiversBecome(*transport, 1));
    receiver.reset();
    EXPECT_TRUE(testing::receiversBecome(*transport, 0));
    // Needs no wait of its own: each line is logged before its change is counted, so a count back
    // at 0 means both were written.
    EXPECT_EQ(receiverLines(capture), c.lines);
  }
}

TEST(ConnectionEvents, NoReceiverBeforeBind) {
  auto transport = *Skarnel::New(testing::freePort(), "PUSH");
  EXPECT_EQ(transport->Receivers(), 0);
}

// Four receivers that connect at once are all counted, and all uncounted when they leave.
TEST(ConnectionEvents, QuickConnectionsAreAllCounted) {
  base::LogCapture capture;
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  transport->Verbose = true;
  ASSERT_TRUE(transport->Bind());

  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(std::make_unique<Receiver>(port));
  ASSERT_TRUE(testing::eventually([&] { return receiverLines(capture).size() == 4; }));

  // Four lines do not yet mean a count of four, since the last line comes just before its
  // connection is counted.
  EXPECT_TRUE(testing::receiversBecome(*transport, 4)) << transport->Receivers();

  receivers.clear();
  EXPECT_TRUE(testing::receiversBecome(*transport, 0)) << transport->Receivers();
}

TEST(ConnectionEvents, CloseWhileReceiversConnectEndsTheMonitoringThread) {
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUSH");
  transport->Verbose = true;
  ASSERT_TRUE(transport->Bind());
  base::LogCapture capture;
  std::vector<std::unique_ptr<Receiver>> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(std::make_unique<Receiver>(port));
  // One line shows that the thread is handling connections, so Close can fall among the rest.
  ASSERT_TRUE(testing::eventually([&] { return !receiverLines(capture).empty(); }));

  transport->Close();  // joins the monitoring thread while events are still arriving
  // How many were counted before the thread stopped depends on timing, so only the upper bound
  // holds.
  EXPECT_LE(transport->Receivers(), 5);
}

TEST(ConnectionEventsDeathTest, FailingMonitorSocketEndsTheProcess) {
  // The transport starts threads, so the child runs the test binary afresh instead of going on
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both exits with 0 fail the test: a Bind that did not work, and a monitoring thread that let
  // the process live through the sleep.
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
