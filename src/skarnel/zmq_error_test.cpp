#include "skarnel/zmq_error.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>

namespace skarnel {
namespace {

TEST(ErrorText, SystemErrorsInLowerCaseAndLibzmqErrorsAsLibzmqWritesThem) {
  EXPECT_EQ(errorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errorText(EINTR), "interrupted system call");
  EXPECT_EQ(errorText(ETERM), zmq_strerror(ETERM));
  EXPECT_EQ(errorText(EFSM), zmq_strerror(EFSM));
}

TEST(IsEINTR, OnlyTheTextOfAnInterruptedCall) {
  EXPECT_TRUE(isEINTR(base::Error("interrupted system call")));
  EXPECT_TRUE(isEINTR(base::Status(base::fail("interrupted system call"))));
  EXPECT_FALSE(isEINTR(base::Status()));
  EXPECT_FALSE(isEINTR(base::Error("Interrupted system call")));
  EXPECT_FALSE(isEINTR(base::Error::wrap("send", base::Error("interrupted system call"))));
}

}  // namespace
}  // namespace skarnel
