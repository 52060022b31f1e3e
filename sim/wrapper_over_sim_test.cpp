// The service's device wrapper over the simulated library, as the streamer drives it.

#include <gtest/gtest.h>

#include <fstream>

#include "sdk/error_codes.h"
#include "sdk/sctdc_codes.h"
#include "sdk/sdk.h"
#include "sim_api.h"
#include "sim_test_support.h"
#include "testkit/eventually.h"
#include "testkit/scratch_directory.h"
#include "word_stream.h"

namespace sim {
namespace {

TEST(WrapperOverSimulator, ReadsEveryWordOfAMeasurement) {
  testkit::ScratchDirectory dir("sctdc-sim");
  // The example file as users get it, with the report sent into the test's folder.
  const auto report = (dir.path() / "report.jsonl").string();
  // The appended section starts with a newline, so its header stands on a line of its own whatever
  // the example file ends with.
  const auto ini = dir.write("simulator.ini", testing::readFile(MORV_SOURCE_DIR "/examples/simulator.ini") +
                                                  "\n[simulator]\nreport_file = " + report + "\n");

  auto device = sdk::SdkWrapper::Init(ini);
  ASSERT_TRUE(device) << device.error().text();
  auto format = device->GetFormat();
  ASSERT_TRUE(format) << format.error().text();
  EXPECT_EQ(format->Length, 64);
  EXPECT_EQ(format->Dif1Length, 14);
  EXPECT_EQ(format->ChannelOffset, 60);

  ASSERT_TRUE(device->OpenPipe(10000));
  // The 200 ms set here fix the totals expected further down.
  ASSERT_TRUE(device->Start(std::chrono::milliseconds(200)));
  std::uint64_t events = 0, markers = 0, reads = 0;
  std::vector<std::uint64_t> words;
  // As the streamer reads: until the device is idle and a read waited in vain. A failure ends it.
  const bool drained = testkit::eventually(
      [&] {
        // The status is taken before the read. Idle followed by a read that times out then means
        // that nothing is left; asked afterwards, the device could put out its last words and go
        // idle between the two calls, and those words would be missed.
        auto status = device->GetStatus();
        EXPECT_TRUE(status) << status.error().text();
        // Ends the polling, since the status is dereferenced below and must hold a value there.
        if (!status) return true;
        auto read = device->Read(std::chrono::milliseconds(50), words);
        if (!read) {
          const bool timedOut = sdk::hasErrorCode(read.error(), sdk::kErrTimeout);
          EXPECT_TRUE(timedOut) << read.error().text();
          // A timeout while the device is still measuring only means no words yet, so the polling
          // goes on. Any other error ends it, already recorded by the check above.
          return !timedOut || *status == sdk::DeviceStatus::Idle;
        }
        ++reads;
        EXPECT_LE(words.size(), sdk::SdkWrapper::kReadWords);
        for (auto w : words) {
          if (w == kMillisecondMarker) {
            // Markers are told apart first; other special words count neither as events nor as
            // markers.
            ++markers;
          } else if (!sctdc::isSpecialWord(w)) {
            ++events;
          }
        }
        // Words came, so more may be waiting even if the device is already idle.
        return false;
      },
      testkit::kPatience, std::chrono::milliseconds(0));
  ASSERT_TRUE(drained) << "the device goes idle and its pipe empties";
  ASSERT_TRUE(device->ClosePipe());
  ASSERT_TRUE(device->Stop());

  // 100,000 events/s times 0.2 s gives 20,000, and one marker for each of the 200 ms gives 200.
  EXPECT_EQ(events, 20'000u) << "100000 events/s for 200 ms";
  EXPECT_EQ(markers, 200u);
  // 20,200 is the events plus the markers. With at most kReadWords to a read there cannot be fewer
  // reads than the quotient, which integer division rounds down.
  EXPECT_GE(reads, 20'200u / sdk::SdkWrapper::kReadWords);
  const auto lines = testing::readReport(report);
  ASSERT_EQ(lines.size(), 1u);
  // The report's totals must match what the loop above counted for itself, so a word lost between
  // the two sides would show.
  EXPECT_EQ(lines[0]["events"], events);
  EXPECT_EQ(lines[0]["millisecond_markers"], markers);
  EXPECT_EQ(lines[0]["words_dropped"], 0);
}

TEST(WrapperOverSimulator, BadIniFileGivesTheBadConfigRecord) {
  testkit::ScratchDirectory dir("sctdc-sim");
  auto device = sdk::SdkWrapper::Init((dir.path() / "missing.ini").string());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "SC_TDC_ERR_BADCONFI (-9) - Inifile cannot be found or has incorrect syntax.");
  EXPECT_TRUE(sdk::hasErrorCode(device.error(), sdk::kErrBadConfig));
}

TEST(WrapperOverSimulator, InjectedReadFaultReachesTheCaller) {
  testkit::ScratchDirectory dir("sctdc-sim");
  // The fault leaves Init and OpenPipe working, so the first call to fail is the read.
  auto device = sdk::SdkWrapper::Init(dir.write("d.ini", "[simulator]\nread_error = -2\n"));
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->OpenPipe(10000));
  std::vector<std::uint64_t> words;
  auto read = device->Read(std::chrono::milliseconds(50), words);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "could not read from pipe: UNKNOWN ERROR (-2)");
  ASSERT_TRUE(device->ClosePipe());
}

}  // namespace
}  // namespace sim
