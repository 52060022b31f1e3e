// The lines that say where the receiver stands with its sender, on a clock the test moves.

#include "morv-receive/connection_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace receive {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the report wrote, line by line.
class Captured {
 public:
  // The stream keeps the addresses of buffer_ and size_ and updates both as it is flushed, which
  // is why the class can't be copied.
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Closing comes first, as it may still write to the buffer; the memory is then the caller's to
    // free.
    std::fclose(file_);
    std::free(buffer_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() { return file_; }
  std::vector<std::string> lines() {
    // Without the flush, buffer_ and size_ needn't show the latest text.
    std::fflush(file_);
    std::vector<std::string> out;
    std::string text(buffer_, size_);
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      // A last line without a line end is kept, and a final line end adds no empty line: "a\nb"
      // and "a\nb\n" both give two lines.
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

 private:
  // Declared before file_, so that these initial values are set before open_memstream is given the
  // addresses and can't overwrite what it stores.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

constexpr const char* kAt = "tcp://127.0.0.1:22001";

TEST(ConnectionReport, SaysWhenConnectedAndWhenLostOnceEach) {
  Captured out;
  const auto t0 = ConnectionReport::Clock::now();
  ConnectionReport report(kAt, t0, out.file());
  // Not connected yet is the starting state, so this is no loss, and 100 ms is too soon for a
  // waiting line.
  report.update(false, "", t0 + 100ms);
  report.update(true, "", t0 + 200ms);
  for (int i = 0; i < 100; ++i) report.update(true, "", t0 + 200ms + i * 1s);  // quiet while connected
  report.update(false, "", t0 + 101s);
  // Back after 1 s, before the 3 s of waiting that would add a line.
  report.update(true, "", t0 + 102s);
  EXPECT_THAT(out.lines(), ElementsAre("morv-receive: connected to tcp://127.0.0.1:22001",
                                       "morv-receive: connection to tcp://127.0.0.1:22001 lost, connecting again",
                                       "morv-receive: connected to tcp://127.0.0.1:22001"));
}

TEST(ConnectionReport, WhileNothingAnswersSaysSoAfterAFewSecondsThenNowAndThen) {
  Captured out;
  const auto t0 = ConnectionReport::Clock::now();
  ConnectionReport report(kAt, t0, {.firstAfter = 3s, .thenEvery = 30s}, out.file());
  // Polled every 100 ms for 64 s; what the attempts saw changes on the way.
  for (int i = 1; i <= 640; ++i) {
    const auto now = t0 + i * 100ms;
    // Lines are due at polls 30, 330 and 630, that is at 3, 33 and 63 s; the next would come at 93
    // s, after the loop. The reason changes at 20 s, so the second line shows that the latest one
    // is printed.
    report.update(false, now < t0 + 20s ? "connection refused" : "no handshake", now);
  }
  EXPECT_THAT(out.lines(),
              ElementsAre("morv-receive: nothing answers at tcp://127.0.0.1:22001 after 3 s: connection refused",
                          "morv-receive: nothing answers at tcp://127.0.0.1:22001 after 33 s: no handshake",
                          "morv-receive: nothing answers at tcp://127.0.0.1:22001 after 63 s: no handshake"));
}

TEST(ConnectionReport, AfterALossCountsFromTheLossAndSaysStill) {
  Captured out;
  const auto t0 = ConnectionReport::Clock::now();
  ConnectionReport report(kAt, t0, {.firstAfter = 3s, .thenEvery = 30s}, out.file());
  report.update(true, "", t0 + 1s);
  report.update(false, "", t0 + 50s);
  // 2 s after the loss, so still silent, although 52 s have passed since the start.
  report.update(false, "", t0 + 52s);
  report.update(false, "no route to host", t0 + 53s);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The third line, after "connected" and "lost". Counting from t0 would give 53 s here.
  EXPECT_EQ(lines[2], "morv-receive: still nothing answers at tcp://127.0.0.1:22001 after 3 s: no route to host");
}

TEST(ConnectionReport, QuietWhenTheSenderAnswersSoon) {
  Captured out;
  const auto t0 = ConnectionReport::Clock::now();
  ConnectionReport report(kAt, t0, out.file());
  // 100 ms short of the default 3 s, which the constructor without a Timing uses.
  report.update(false, "connection refused", t0 + 2900ms);
  EXPECT_THAT(out.lines(), IsEmpty());
}

}  // namespace
}  // namespace receive
