// morv-receive's exit status and messages over crafted streams: a real PUSH socket feeds the
// built program, which must name every framing fault on standard error and end with status 1,
// and end with 0 only after whole, well-framed series.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/zmq_sender.h"
#include "testkit/scratch_directory.h"

namespace e2e {
namespace {

using testing::HasSubstr;

// Meta part that opens series 7. Expectations further down repeat its values: the exposure comes
// back as exposure_ns=1000000000 and the name as file=/data/run.h5, so a change here has to be
// carried into them.
const std::string kStart =
    R"({"config":{"ExposureTime":1000000000,"Filename":"/data/run.h5"},"series_id":7,"type":"series-start"})";
const std::string kEnd = R"({"type":"series-end"})";
// Payload with exactly two events, so a whole batch announces a count of 2.
const std::string kTwoEvents =
    R"({"events":[{"x":1,"y":2,"millisecond_counter":0},{"x":3,"y":4,"millisecond_counter":1}]})";
// `count` is only what the meta part claims; nothing ties it to the payload sent with it. batch(1,
// 3) next to kTwoEvents is how a count mismatch is made.
std::string batch(int number, int count) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":)" + std::to_string(count) +
         R"(,"type":"events"})";
}

// Every TEST_F gets a fixture and scratch directory of its own, but the cases looped over inside
// one test share that directory and see the files earlier cases left.
class ReceiveExit : public testing::Test {
 protected:
  // With `-series 1` the receiver ends by itself after one series, which is what lets the tests
  // wait for its exit. `extra` goes behind the fixed arguments.
  std::unique_ptr<Process> receiver(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{binary("morv-receive"), "-port", std::to_string(port), "-series", "1", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv);
    // Waiting for this line means the program is up before a test sends or signals. It is an
    // EXPECT because gtest's ASSERT macros return void and cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(p->awaitErr("receiving from"));
    return p;
  }

  testkit::ScratchDirectory scratch_{"morv-receive-e2e"};
  // Initialised from `scratch_`, so it must stay declared after it.
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(ReceiveExit, CraftedStreams) {
  struct Case {
    const char* name;
    // Each inner list is one message and each string one frame: {kStart, ""} is a well-framed
    // start, {kStart} the one-frame fault.
    std::vector<Frames> messages;  // up to and including the series' end
    int status;
    // Each text must appear somewhere on standard error; other output there does not fail the
    // case.
    std::vector<std::string> onStderr;
    const char* summary = "series 7 incomplete: file=/data/run.h5";  // the framing of series 7 was not whole
  };
  // A fault outside the series leaves its summary at "complete" but still costs the exit status:
  // in "batch before start" series 7 is whole, yet the status is 1. In "number gap" batches 1 and
  // 3 arrive, so batch 2 is the one reported.
  const Case cases[] = {
      {"good series",
       {{kStart, ""}, {batch(1, 2), kTwoEvents}, {batch(2, 0), R"({"events":[]})"}, {kEnd, ""}},
       0,
       {},
       "series 7 complete: file=/data/run.h5"},
      {"one-frame message",
       {{kStart, ""}, {batch(1, 2)}, {kEnd, ""}},
       1,
       {"series 7: message with one frame", "batch_number"}},
      // The one-frame start opens a series that the next start cuts short.
      {"one-frame start",
       {{kStart}, {kStart, ""}, {kEnd, ""}},
       1,
       {"message with one frame"},
       "series 7 cut short: file=/data/run.h5"},
      {"three frames", {{kStart, ""}, {batch(1, 2), kTwoEvents, "surplus"}, {kEnd, ""}}, 1, {"message with 3 frames"}},
      {"batch before start",
       {{batch(1, 2), kTwoEvents}, {kStart, ""}, {kEnd, ""}},
       1,
       {"batch outside a series"},
       "series 7 complete: file=/data/run.h5"},
      {"end before start",
       {{kEnd, ""}, {kStart, ""}, {kEnd, ""}},
       1,
       {"series-end outside a series"},
       "series 7 complete: file=/data/run.h5"},
      {"number gap",
       {{kStart, ""}, {batch(1, 2), kTwoEvents}, {batch(3, 2), kTwoEvents}, {kEnd, ""}},
       1,
       {"series 7: batch 2 missing"}},
      {"count mismatch",
       {{kStart, ""}, {batch(1, 3), kTwoEvents}, {kEnd, ""}},
       1,
       {"series 7: batch 1 says 3 events, carries 2"}},
      {"unknown message",
       {{R"({"type":"hello"})", ""}, {kStart, ""}, {kEnd, ""}},
       1,
       {"unknown message type \"hello\""},
       "series 7 complete: file=/data/run.h5"},
      {"meta not JSON", {{kStart, ""}, {"not json", ""}, {kEnd, ""}}, 1, {"series 7: meta part is not a JSON object"}},
  };
  // A new sender and a new receiver for each case, so no numbering or open series carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZmqSender sender;
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    auto r = receiver(sender.port());
    for (const auto& m : c.messages) ASSERT_TRUE(sender.send(m));
    const auto status = r->awaitExit(std::chrono::seconds(20));
    // No value means the receiver had not ended within 20 s; this has to be checked before
    // `*status` is read.
    ASSERT_TRUE(status) << r->err();
    EXPECT_EQ(*status, c.status) << r->err();
    for (const auto& text : c.onStderr) EXPECT_THAT(r->err(), HasSubstr(text));
    EXPECT_THAT(r->out(), HasSubstr(c.summary));
    // Only the good series ends with 0: two batches, carrying 2 and 0 events, make "batches=2
    // events=2 ". The closing space keeps a count such as 20 from matching.
    if (c.status == 0) {
      EXPECT_THAT(r->out(), HasSubstr("batches=2 events=2 ")) << r->out();
    }
  }
}

// The file of a series that arrived whole carries the complete mark; a faulty series' file is
// written all the same, without it. Both appear in the summary.
TEST_F(ReceiveExit, FilesFollowTheSeriesState) {
  struct Case {
    const char* name;
    std::vector<Frames> messages;
    int status;
    const char* written;
  };
  // The order matters. Both cases write to `dir_` under the same name, and "whole" has already
  // left data/run.h5 there when "faulty" expects run-series7.h5. The suffix does not stand for
  // incompleteness: in InterruptAndUsage an incomplete series keeps the plain name in a fresh
  // directory. "faulty" starts at batch 2, so batch 1 is missing.
  const Case cases[] = {
      {"whole", {{kStart, ""}, {batch(1, 2), kTwoEvents}, {kEnd, ""}}, 0, "series 7 written: {}/data/run.h5\n"},
      {"faulty",
       {{kStart, ""}, {batch(2, 2), kTwoEvents}, {kEnd, ""}},
       1,
       "series 7 written: {}/data/run-series7.h5 (incomplete)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZmqSender sender;
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    auto r = receiver(sender.port(), {"-output-dir", dir_.string()});
    for (const auto& m : c.messages) ASSERT_TRUE(sender.send(m));
    const auto status = r->awaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << r->err();
    EXPECT_EQ(*status, c.status) << r->err();
    std::string expected = c.written;
    // The directory is known only at run time, so the table holds "{}" in its place; every
    // `written` text needs one, since replace() throws when find() returns npos.
    expected.replace(expected.find("{}"), 2, dir_.string());
    EXPECT_THAT(r->out(), HasSubstr(expected));
  }
}

// A refused name: the series is still checked and counted, the refusal is named, and nothing is
// written where the name pointed.
TEST_F(ReceiveExit, RefusedNameIsAFaultButTheSeriesIsChecked) {
  const testkit::ScratchDirectory elsewhere("morv-receive-e2e-elsewhere");
  // The link sits inside the output directory and leads out of it, so following it would put
  // escape.h5 into `elsewhere`.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir_ / "link");
  struct Case {
    std::string filename;
    std::string refusal;
  };
  // The names are pasted into the JSON unescaped, so they may not hold quotes or backslashes.
  const Case cases[] = {
      {"../escape.h5", R"(file name "../escape.h5" has a ".." component)"},
      {"/link/escape.h5",
       R"(file name "/link/escape.h5": )" + (dir_ / "link").string() + " is a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    ZmqSender sender;
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    auto r = receiver(sender.port(), {"-output-dir", dir_.string()});
    const std::string start = R"({"config":{"ExposureTime":1000000000,"Filename":")" + c.filename +
                              R"("},"series_id":7,"type":"series-start"})";
    // The series itself is whole, so the status of 1 comes from the refused name alone.
    for (const Frames& m : std::vector<Frames>{{start, ""}, {batch(1, 2), kTwoEvents}, {kEnd, ""}}) {
      ASSERT_TRUE(sender.send(m));
    }
    const auto status = r->awaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(r->out(),
                HasSubstr("series 7 complete: file=" + c.filename + " exposure_ns=1000000000 batches=1 events=2"));
    EXPECT_THAT(r->out(), HasSubstr("series 7 not written: " + c.refusal));
    EXPECT_THAT(r->err(), HasSubstr("series 7 not written"));
  }
  // Where "../escape.h5" would land if joined to `dir_`; the next check covers the way through the
  // link.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.h5"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A data port where something else than the service answers: each connection gets a reply of
// another protocol and is closed.
TEST_F(ReceiveExit, APeerThatIsNoZeroMqSocketIsNamedOnceAndEndsTheReceiver) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() picks a free one; getsockname() then writes it back into
  // `address` for the receiver's command line.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  ASSERT_EQ(::listen(listener, 8), 0);
  // accept() gives up after 50 ms, so the server loop gets to look at its stop token even when
  // nobody connects.
  timeval slice{0, 50'000};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  // A plain int is enough: the server thread alone writes it, and the test reads it after the
  // join.
  int connections = 0;
  std::jthread server([&](std::stop_token stop) {
    const std::string reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" + std::string(64, ' ');
    while (!stop.stop_requested()) {
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      ++connections;
      // Read what the receiver says first, so that closing does not reset the connection.
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
      char hello[512];
      [[maybe_unused]] const auto heard = ::read(peer, hello, sizeof hello);
      [[maybe_unused]] const auto written = ::write(peer, reply.data(), reply.size());
      ::shutdown(peer, SHUT_WR);
      // Drains until the receiver closes its end or stays silent for 50 ms, so that no unread
      // bytes are left at close.
      while (::read(peer, hello, sizeof hello) > 0) {
      }
      ::close(peer);
    }
  });
  auto r = receiver(ntohs(address.sin_port));
  const auto status = r->awaitExit(std::chrono::seconds(20));
  // Stopped before the assertions, so an early return from one cannot skip closing the listener,
  // and the listener is closed only once no accept() uses it.
  server.request_stop();
  server.join();
  ::close(listener);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << r->err();
  EXPECT_EQ(connections, 1) << "connecting again would meet the same peer";
  const std::string err = r->err();
  // Equal first and last positions rule out a second mention.
  EXPECT_EQ(err.find("does not speak ZMTP"), err.rfind("does not speak ZMTP")) << "named once: " << err;
}

TEST_F(ReceiveExit, InterruptAndUsage) {
  {
    ZmqSender sender;
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    auto r = receiver(sender.port(), {"-output-dir", dir_.string()});
    ASSERT_TRUE(sender.send({kStart, ""}));
    // No series-end follows, so series 7 is still open when the signal comes and has to be
    // reported as cut short.
    ASSERT_TRUE(sender.send({batch(1, 2), kTwoEvents}));
    usleep(300'000);  // the batch is taken before the signal
    r->signal(SIGINT);
    const auto status = r->awaitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // 128 plus SIGINT's number 2, the shell convention for a program ended by Ctrl-C. The program
    // still gets to print its summary and write the file.
    EXPECT_EQ(*status, 130) << r->err();
    EXPECT_THAT(r->out(),
                HasSubstr("series 7 cut short: file=/data/run.h5 exposure_ns=1000000000 batches=1 events=2 "));
    EXPECT_THAT(r->out(), HasSubstr("series 7 written: " + dir_.string() + "/data/run.h5 (incomplete)"));
  }
  // Usage errors need no sender: run() returns once the program has ended. An unknown flag and a
  // stray word both give 2, apart from the 1 of a faulty stream.
  const auto usage = run({binary("morv-receive"), "-no-such-flag"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_THAT(usage.err, HasSubstr("Exit status:"));
  const auto extra = run({binary("morv-receive"), "word"});
  EXPECT_EQ(extra.status, 2);
}

}  // namespace
}  // namespace e2e
