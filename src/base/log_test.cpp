/*
 * Checks the line format, whole lines under concurrent logging, and the exit status of fatal. The
 * first two read back what was logged through a LogCapture, which must exist before the logging
 * starts.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/log_capture.h"

namespace base {
namespace {

TEST(Log, LineCarriesLocalDateTimeFileAndLine) {
  LogCapture capture;
  // The log call has to stay on the line right after this one.
  const int line = __LINE__ + 1;
  log("hello {} {}", "world", 42);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:(\d+): hello world 42)")))
      << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"hello world 42"});
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  LogCapture capture;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  // Destroying a jthread joins it, so all 4 * 200 = 800 lines are written before they are read.
  threads.clear();
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 800u);
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, std::regex(R"(thread \d line \d+ x{100})"))) << m;
}

TEST(LogDeathTest, FatalEndsWithStatusTwo) {
  // The statement runs in a child process, so the test program itself survives the exit.
  EXPECT_EXIT(fatal("'3' is an unknown StateKey"), testing::ExitedWithCode(2), "'3' is an unknown StateKey");
}

}  // namespace
}  // namespace base
