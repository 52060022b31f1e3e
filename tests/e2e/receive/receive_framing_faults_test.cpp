// morv-receive across a sender that goes away mid-series and one that starts anew: the series
// left open is reported as cut short, with its own complaint, in its summary line and in its
// file, and the next series starts clean and counts towards -series N. A real PUSH socket feeds
// the built program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/zmq_sender.h"
#include "testkit/scratch_directory.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string start(int id, const std::string& file) {
  return R"({"config":{"ExposureTime":1000000000,"Filename":")" + file + R"("},"series_id":)" + std::to_string(id) +
         R"(,"type":"series-start"})";
}
const std::string kEnd = R"({"type":"series-end"})";
const std::string kTwoEvents =
    R"({"events":[{"x":1,"y":2,"millisecond_counter":0},{"x":3,"y":4,"millisecond_counter":1}]})";
std::string batch(int number) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":2,"type":"events"})";
}

// What a series' file says of it: its counters (-1 when missing) and whether it is marked complete.
struct FileState {
  std::int64_t batches = -1;
  std::int64_t events = -1;
  bool complete = false;
};

FileState fileState(const std::filesystem::path& path) {
  FileState state;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return state;
  for (auto [name, value] : {std::pair{"batch_count", &state.batches}, std::pair{"event_count", &state.events}}) {
    const hid_t a = H5Aopen_by_name(file, "/entry", name, H5P_DEFAULT, H5P_DEFAULT);
    if (a < 0) continue;
    H5Aread(a, H5T_NATIVE_INT64, value);
    H5Aclose(a);
  }
  state.complete = H5Aexists_by_name(file, "/entry", "complete", H5P_DEFAULT) > 0;
  H5Fclose(file);
  return state;
}

// A sender on a given loopback port. Closing it delivers what it holds first, as a sender
// process that ends does.
ZmqSender::Options deliveringSender(int port) { return {.port = port, .linger = std::chrono::seconds(10)}; }

class ReceiveFramingFaults : public testing::Test {
 protected:
  std::unique_ptr<Process> receiver(int port, int series, const std::filesystem::path& out) {
    auto p = std::make_unique<Process>(std::vector<std::string>{binary("morv-receive"), "-port", std::to_string(port),
                                                                "-series", std::to_string(series), "-quiet",
                                                                "-output-dir", out.string()});
    EXPECT_TRUE(p->awaitErr("receiving from"));
    return p;
  }

  testkit::ScratchDirectory scratch_{"morv-receive-framing"};
  const std::filesystem::path dir_ = scratch_.path();
};

// The first sender sends a series-start and two batches; then either it goes away and a new one
// takes its port, or it starts a new series itself. Either way the second series is whole.
TEST_F(ReceiveFramingFaults, ASeriesLeftOpenIsCutShortAndTheNextStartsClean) {
  struct Case {
    const char* name;
    bool newSender;
    const char* complaint;
  };
  const Case cases[] = {
      {"sender restarted", true, "series 7: cut short: the sender closed the connection before the series-end"},
      {"series-start while open", false, "series 7: cut short: series-start of series 8 before its series-end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    const auto out = dir_ / (c.newSender ? "restarted" : "reopened");
    auto r = receiver(port, 2, out);
    {
      auto first = std::make_unique<ZmqSender>(deliveringSender(port));
      ASSERT_TRUE(first->bound()) << first->bindError();
      for (const Frames& m :
           std::vector<Frames>{{start(7, "/one.h5"), ""}, {batch(1), kTwoEvents}, {batch(2), kTwoEvents}}) {
        ASSERT_TRUE(first->send(m));
      }
      std::unique_ptr<ZmqSender> second;
      if (c.newSender) {
        first.reset();
        second = std::make_unique<ZmqSender>(deliveringSender(port));
        ASSERT_TRUE(second->bound()) << second->bindError();
      } else {
        second = std::move(first);
      }
      for (const Frames& m : std::vector<Frames>{{start(8, "/two.h5"), ""}, {batch(1), kTwoEvents}, {kEnd, ""}}) {
        ASSERT_TRUE(second->send(m));
      }
      const auto status = r->awaitExit(std::chrono::seconds(30));
      ASSERT_TRUE(status) << r->out() << r->err();
      EXPECT_EQ(*status, 1) << r->err();
    }
    const auto said = r->out();
    const auto err = r->err();
    EXPECT_THAT(said, HasSubstr("series 7 cut short: file=/one.h5 exposure_ns=1000000000 batches=2 events=4 "));
    EXPECT_THAT(said, HasSubstr(" problems=1\n"));
    EXPECT_THAT(said, HasSubstr("series 7 written: " + (out / "one.h5").string() + " (incomplete)\n"));
    EXPECT_THAT(err, HasSubstr(c.complaint));
    EXPECT_EQ(err.find("series 7:"), err.rfind("series 7:")) << "one complaint: " << err;
    EXPECT_THAT(said, HasSubstr("series 8 complete: file=/two.h5 exposure_ns=1000000000 batches=1 events=2 "));
    EXPECT_THAT(said, HasSubstr("series 8 written: " + (out / "two.h5").string() + "\n"));
    EXPECT_THAT(err, Not(HasSubstr("series 8:")));
    EXPECT_THAT(said, Not(HasSubstr("series 8 cut short"))) << "both series were taken before the receiver stopped";
    // The files count what the summary lines count.
    const auto one = fileState(out / "one.h5");
    EXPECT_EQ(one.batches, 2);
    EXPECT_EQ(one.events, 4);
    EXPECT_FALSE(one.complete);
    const auto two = fileState(out / "two.h5");
    EXPECT_EQ(two.batches, 1);
    EXPECT_EQ(two.events, 2);
    EXPECT_TRUE(two.complete);
  }
}

// A series-start of one frame is a faulty series of its own: -series 1 ends with it, at its
// series-end or when its sender goes away.
TEST_F(ReceiveFramingFaults, AOneFrameSeriesStartCountsAsASeries) {
  struct Case {
    const char* name;
    std::vector<Frames> after;  // what follows the one-frame start
    const char* summary;
  };
  const Case cases[] = {
      {"ended",
       {{batch(1), kTwoEvents}, {kEnd, ""}},
       "series 7 incomplete: file=/one.h5 exposure_ns=1000000000 batches=1 events=2 "},
      {"sender gone", {}, "series 7 cut short: file=/one.h5 exposure_ns=1000000000 batches=0 events=0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    auto r = receiver(port, 1, dir_);
    {
      ZmqSender sender(deliveringSender(port));
      ASSERT_TRUE(sender.bound()) << sender.bindError();
      ASSERT_TRUE(sender.send({start(7, "/one.h5")}));
      for (const auto& m : c.after) ASSERT_TRUE(sender.send(m));
    }
    const auto status = r->awaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << r->out() << r->err();
    EXPECT_EQ(*status, 1) << r->err();
    EXPECT_THAT(r->out(), HasSubstr(c.summary));
    EXPECT_THAT(r->err(), HasSubstr("series 7: message with one frame"));
    EXPECT_THAT(r->err(), Not(HasSubstr("outside a series")));
  }
}

// The lines of `text`, each without its newline; a last line without one counts too.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < text.size();) {
    const auto end = std::min(text.find('\n', begin), text.size());
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// A file name set through the service, the series-end's error and a stray meta part carry a
// newline and terminal escapes. They reach the console escaped: standard output has the one
// series' summary and its product line and nothing else, every line on standard error is one of
// the receiver's, no byte a terminal acts on gets through, and no file of that name is made.
TEST_F(ReceiveFramingFaults, TextFromTheStreamCannotForgeALine) {
  const int port = freePort();
  const auto out = dir_ / "forged";
  auto r = receiver(port, 1, out);
  {
    ZmqSender sender(deliveringSender(port));
    ASSERT_TRUE(sender.bound()) << sender.bindError();
    // In the JSON strings: \n, \u001b and \u0007 are a newline, an escape and a bell once read.
    const std::vector<Frames> messages = {
        {"junk\n\x1b[31mred", ""},
        {start(7, R"(/run.h5\nseries 7 complete: file=/x.h5 problems=0\u001b[2J)"), ""},
        {batch(1), kTwoEvents},
        {R"({"batches":1,"ended":"failed","error":"disk\nseries 8 complete: problems=0\u001b]0;t\u0007",)"
         R"("events":2,"not_delivered":0,"series_id":7,"type":"series-end"})",
         ""},
    };
    for (const auto& m : messages) ASSERT_TRUE(sender.send(m));
  }
  const auto status = r->awaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << r->out() << r->err();
  EXPECT_EQ(*status, 1) << r->err();
  const auto said = r->out();
  const auto err = r->err();
  for (const auto& [name, text] : {std::pair{"stdout", said}, std::pair{"stderr", err}}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\r"), std::string::npos) << name << ": " << text;
  }
  const auto outLines = lines(said);
  ASSERT_EQ(outLines.size(), 2u) << said;
  EXPECT_THAT(outLines[0], testing::StartsWith(R"(series 7 failed: file=/run.h5\nseries 7 complete: file=/x.h5 )"
                                               R"(problems=0\x1b[2J exposure_ns=1000000000 batches=1 events=2 )"));
  EXPECT_EQ(outLines[1], R"(series 7 not written: file name "/run.h5\nseries 7 complete: file=/x.h5 problems=0)"
                         R"(\x1b[2J" holds a control character or is not UTF-8)");
  for (const auto& line : lines(err)) EXPECT_THAT(line, testing::StartsWith("morv-receive: "));
  EXPECT_THAT(err, HasSubstr(R"(morv-receive: meta part is not a JSON object: junk\n\x1b[31mred)"));
  EXPECT_THAT(err, HasSubstr(R"(morv-receive: series 7: the series ended with an error: disk\nseries 8 complete: )"
                             R"(problems=0\x1b]0;t\x07)"));
  EXPECT_TRUE(std::filesystem::is_empty(out)) << "no file, no folder of the refused name";
}

}  // namespace
}  // namespace e2e
