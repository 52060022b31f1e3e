/*
 * Checks the texts and the EINTR test on errors made directly from numbers, with no libzmq call
 * having to fail.
 */
#include "skarnel/zmq_error.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>

namespace skarnel {
namespace {

TEST(ErrorText, SystemErrorsInLowerCaseAndLibzmqErrorsAsLibzmqWritesThem) {
  EXPECT_EQ(errorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errorText(EINTR), "interrupted system call");
  // ETERM and EFSM are libzmq's own numbers, so their text keeps its capital.
  EXPECT_EQ(errorText(ETERM), zmq_strerror(ETERM));
  EXPECT_EQ(errorText(EFSM), zmq_strerror(EFSM));
}

// Told by the error number the error keeps, never by its text.
TEST(IsEINTR, OnlyTheErrorOfAnInterruptedCall) {
  EXPECT_TRUE(isEINTR(zmqError(EINTR)));
  EXPECT_EQ(zmqError(EINTR).text(), "interrupted system call");
  EXPECT_TRUE(isEINTR(base::Status(std::unexpected(zmqError(EINTR)))));
  EXPECT_FALSE(isEINTR(base::Status()));
  EXPECT_FALSE(isEINTR(zmqError(EAGAIN)));
  // The text matches but no number is kept with it.
  EXPECT_FALSE(isEINTR(base::Error("interrupted system call")));
  // The outer error has no EINTR detail of its own.
  EXPECT_FALSE(isEINTR(base::Error::wrap("send", zmqError(EINTR))));
}

TEST(ZmqError, KeepsItsNumberThroughWrappers) {
  const auto wrapped = base::Error::wrap("could not bind", zmqError(EADDRINUSE));
  // find reaches the number in the wrapped error, where isEINTR does not look.
  const auto* number = wrapped.find<ZmqErrno>();
  ASSERT_TRUE(number != nullptr);
  EXPECT_EQ(number->number, EADDRINUSE);
  EXPECT_EQ(wrapped.text(), "could not bind: address already in use");
}

}  // namespace
}  // namespace skarnel
