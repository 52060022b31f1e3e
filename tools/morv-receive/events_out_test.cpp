#include "morv-receive/events_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testkit/scratch_directory.h"

namespace receive {
namespace {
namespace fs = std::filesystem;

// Every way the output can refuse the events: the failure names the system's reason, or the
// reader that went away, and nothing more is written after it.
TEST(EventsOut, FailedWritesAreNamed) {
  struct Case {
    const char* name;
    std::function<std::string()> target;  // the path to write to, set up
    std::string reason;
    bool readerGone;
  };
  int pipeEnds[2] = {-1, -1};
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  const std::vector<Case> cases = {
      {"full disk", [] { return std::string("/dev/full"); }, "No space left on device", false},
      {"closed pipe",
       [&] {
         EXPECT_EQ(pipe(pipeEnds), 0);
         close(pipeEnds[0]);
         return "/proc/self/fd/" + std::to_string(pipeEnds[1]);
       },
       "its reader went away", true},
  };
  for (const auto& c : cases) {
    auto out = EventsOut::open(c.target());
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    for (int i = 0; i < 10; ++i) out->line(R"({"x":1})");
    const auto flushed = out->flush();
    ASSERT_FALSE(flushed) << c.name;
    EXPECT_THAT(flushed.error().text(), testing::HasSubstr(c.reason)) << c.name;
    EXPECT_EQ(out->readerGone(), c.readerGone) << c.name;
    out->line("more");
    EXPECT_FALSE(out->close()) << c.name << ": the failure stays";
  }
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
}

// A file-size limit stops the file where it is; the lines before it are whole.
TEST(EventsOut, FileSizeLimitStopsTheFile) {
  const testkit::ScratchDirectory dir("morv-events-out");
  const fs::path path = dir.path() / "events.jsonl";
  auto out = EventsOut::open(path.string());
  ASSERT_TRUE(out);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  struct rlimit small = was;
  small.rlim_cur = 3 * EventsOut::kBufferBytes;
  setrlimit(RLIMIT_FSIZE, &small);
  const std::string event(99, 'e');
  for (int i = 0; i < 100'000 && !out->failure(); ++i) out->line(event);
  const auto closed = out->close();
  setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().text(), testing::HasSubstr("File too large"));
  EXPECT_FALSE(out->readerGone());
  EXPECT_EQ(fs::file_size(path), small.rlim_cur);
}

}  // namespace
}  // namespace receive
