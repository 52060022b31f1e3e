/*
 * Checks the accepted names directly and the rejected ones in child processes that must exit with
 * code 2.
 */
#include "skarnel/socket_type.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include "skarnel/skarnel.h"

namespace skarnel {
namespace {

TEST(SocketType, AcceptsExactlyPubAndPush) {
  EXPECT_EQ(toZmqType("PUB"), ZMQ_PUB);
  EXPECT_EQ(toZmqType("PUSH"), ZMQ_PUSH);
}

class SocketTypeDeathTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketTypeDeathTest, AnyOtherTextEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = GetParam();
  EXPECT_EXIT(toZmqType(text), ::testing::ExitedWithCode(2), "^cannot transform " + text + " to zmq.Type\n");
  // New converts the type before it builds the transport, so the process ends without a Bind and
  // port 0 is never used.
  EXPECT_EXIT((void)Skarnel::New(0, text), ::testing::ExitedWithCode(2), "cannot transform " + text + " to zmq.Type");
}

INSTANTIATE_TEST_SUITE_P(Texts, SocketTypeDeathTest, ::testing::Values("push", "PAIR", "", "PUSH "));

}  // namespace
}  // namespace skarnel
