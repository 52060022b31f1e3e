// The simulated library through its C calls, as the service meets it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "sdk/sctdc_api.h"
#include "sdk/sctdc_codes.h"
#include "sim_api.h"
#include "sim_test_support.h"
#include "testkit/eventually.h"
#include "testkit/scratch_directory.h"
#include "word_stream.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using sctdc::kErrBadConfig;
using sctdc::kErrBufSize;
using sctdc::kErrDefault;
using sctdc::kErrNotInit;
using sctdc::kErrNotReady;
using sctdc::kErrTimeout;

// The result of one read call: rc is the number of bytes read or an error code, and words stays
// empty unless rc is positive.
struct Read {
  std::int64_t rc = 0;
  std::vector<std::uint64_t> words;
};

// Gives each test a scratch folder and releases the devices it made. Tests may release a device
// themselves, because a second deinit of the same descriptor only returns kErrNotInit.
class SimTest : public ::testing::Test {
 protected:
  // This body runs before the members are destroyed, so the devices are released while the scratch
  // folder with their report file still exists.
  ~SimTest() override {
    for (int dd : descriptors_) sc_tdc_deinit2(dd);
  }

  // Initialises a device from the given ini text; the test fails if the library refuses it.
  int device(const std::string& ini) {
    // Each device is made from the same file name. That works because the settings are taken from
    // the file during the call, so writing it again for a second device leaves the first one as it
    // was.
    const int dd = sc_tdc_init_inifile(dir.write("detector.ini", ini).c_str());
    EXPECT_GE(dd, 0) << ini;
    if (dd >= 0) descriptors_.push_back(dd);
    return dd;
  }

  // Like device(), but a refusal is handed back instead of failing the test, for tests that expect
  // an error code.
  int init(const std::string& ini) {
    const int dd = sc_tdc_init_inifile(dir.write("detector.ini", ini).c_str());
    if (dd >= 0) descriptors_.push_back(dd);
    return dd;
  }

  std::string reportPath() const { return (dir.path() / "report.jsonl").string(); }
  std::string reportLine() const { return "report_file = " + reportPath() + "\n"; }

  // Reads once with a buffer of bufferSize bytes; the default of 1000 bytes is room for 125 words.
  static Read read(int dd, unsigned timeoutMs, unsigned long bufferSize = 1000) {
    // The extra word covers sizes that are not a multiple of 8: 1001 bytes give 1001 / 8 + 1 = 126
    // words, or 1008 bytes, so the library can never be told of more room than there is.
    std::vector<std::uint64_t> buffer(bufferSize / 8 + 1);
    Read r;
    r.rc = sc_tdc_pipe_read2(dd, buffer.data(), bufferSize, timeoutMs);
    if (r.rc > 0) {
      EXPECT_EQ(r.rc % 8, 0);
      EXPECT_LE(static_cast<unsigned long>(r.rc), bufferSize);
      r.words.assign(buffer.begin(), buffer.begin() + r.rc / 8);
    }
    return r;
  }

  static int status(int dd) {
    // Starts at a value that is neither 0 (measuring) nor 1 (idle), so a call that leaves it unset
    // cannot pass for either.
    int s = -1;
    EXPECT_EQ(sc_tdc_get_status2(dd, &s), 0);
    return s;
  }

  // Reads, as the service does, until the device is idle and its pipe empty.
  static std::vector<std::uint64_t> readUntilDrained(int dd) {
    std::vector<std::uint64_t> all;
    const bool drained = testkit::eventually(
        [&] {
          // The status must be asked before the read. Idle first and then an empty read means that
          // no more words can come. The other way round, the measurement could make its last words
          // and go idle between the two calls, and those words would be missed.
          const bool idle = status(dd) == 1;
          auto r = read(dd, 50);
          // A time-out while the device still measures only means that no word was due within 50
          // ms, so the loop goes on.
          if (r.rc == kErrTimeout) return idle;
          EXPECT_GT(r.rc, 0);
          // An error other than a time-out has already failed the test; stopping here avoids
          // repeating it until the patience runs out.
          if (r.rc <= 0) return true;
          all.insert(all.end(), r.words.begin(), r.words.end());
          return false;
        },
        testkit::kPatience, 0ms);
    EXPECT_TRUE(drained) << "the device goes idle and its pipe empties";
    return all;
  }

  // Waits by status alone and reads nothing, so words that are still in the pipe stay there for
  // the test to look at.
  static void waitIdle(int dd) {
    ASSERT_TRUE(testkit::eventually([&] { return status(dd) == 1; }, testkit::kPatience, 2ms))
        << "the device goes idle";
  }

  struct Counts {
    std::uint64_t events = 0, markers = 0, statistics = 0, measurement = 0;
  };
  // Sorts words by value: the three special words have fixed values, and everything else is an
  // event.
  static Counts count(const std::vector<std::uint64_t>& words) {
    Counts c;
    for (auto w : words) {
      if (w == kMillisecondMarker) {
        ++c.markers;
      } else if (w == kStatisticsDivider) {
        ++c.statistics;
      } else if (w == kMeasurementDivider) {
        ++c.measurement;
      } else {
        ++c.events;
      }
    }
    return c;
  }

  testkit::ScratchDirectory dir{"sctdc-sim"};

 private:
  std::vector<int> descriptors_;
};

// What the call writes on standard error (file descriptor 2).
template <class F>
std::string stderrOf(F call) {
  // Flushed before the switch so that text written earlier goes to the real standard error and not
  // into the capture.
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  // The switch affects the whole process, so output from other threads would be captured as well.
  // The saved copy is what brings the real standard error back afterwards.
  const int saved = ::dup(2);
  ::dup2(::fileno(capture), 2);
  call();
  // Flushed while descriptor 2 still points at the temporary file; later, the rest would go to the
  // real standard error.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares its file position with the capture, which therefore stands at
  // the end of the written text. Without the rewind the loop would read nothing.
  std::rewind(capture);
  char chunk[512];
  while (const auto n = std::fread(chunk, 1, sizeof chunk, capture)) text.append(chunk, n);
  // Closing a file made by tmpfile also deletes it.
  std::fclose(capture);
  return text;
}

// Runs each refused text through the exported init call and checks both the return code and the
// message on standard error. Comment lines and blank lines count towards the line number, as in
// the first and fourth case.
TEST_F(SimTest, IniFilesTheSimulatorRefusesNameTheLine) {
  struct Case {
    const char* name;
    std::string ini;
    std::string reason;  // after "<path>:"
  };
  const Case cases[] = {
      {"section header not closed", "; detector\n[simulator\n", "2: section header without closing ']'"},
      {"empty section name", "[]\n", "1: bad section name"},
      {"line that is not key = value", "[simulator]\nseed = 1\n\nno equals sign here\n", "4: expected 'key = value'"},
      {"syntax error in another section", "[detector]\nno equals sign here\n", "2: expected 'key = value'"},
      {"missing key", "[simulator]\n = 5\n", "2: missing key before '='"},
      {"unknown key", "[simulator]\n\nrate = 5\n", "3: unknown key \"rate\" in [simulator]"},
      {"bad value", "[simulator]\nevent_rate = lots\n",
       "2: bad value \"lots\" for event_rate: not a non-negative integer nor \"max\""},
      {"layout byte out of range", "[simulator]\ndif1_length = 300\n",
       "2: bad value \"300\" for dif1_length: larger than 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("detector.ini", c.ini);
    int rc = 0;
    const auto err = stderrOf([&] { rc = sc_tdc_init_inifile(path.c_str()); });
    EXPECT_EQ(rc, kErrBadConfig);
    // The whole output is compared, so a second message or a missing newline fails too.
    EXPECT_EQ(err, "scTDC simulator: " + path + ":" + c.reason + "\n");
  }
  // A file that cannot be opened is a problem of the file as a whole, so its message has no line
  // number after the path.
  const auto missing = (dir.path() / "missing.ini").string();
  EXPECT_EQ(stderrOf([&] { EXPECT_EQ(sc_tdc_init_inifile(missing.c_str()), kErrBadConfig); }),
            "scTDC simulator: " + missing + ": cannot open: No such file or directory\n");
  EXPECT_EQ(sc_tdc_init_inifile(dir.path().c_str()), kErrBadConfig) << "a folder";
  EXPECT_EQ(sc_tdc_init_inifile(nullptr), kErrBadConfig);
}

// The first half measures a delayed status call. The second half starts an interrupt call with a
// delay of ten minutes and releases the device under it, which must cut the delay short.
TEST_F(SimTest, SlowCallsTakeTheirDelayUnlessTheDeviceIsReleased) {
  const int dd = device("[simulator]\nstatus_delay_ms = 100\ninterrupt_delay_ms = 600000\n");
  auto before = Clock::now();
  EXPECT_EQ(status(dd), 1);
  // The limit lies below the configured 100 ms to leave room for coarse timers.
  EXPECT_GE(Clock::now() - before, 80ms);
  EXPECT_EQ(sc_tdc_get_format2(dd, nullptr), kErrDefault) << "other calls keep their pace";

  int interrupted = 0;
  before = Clock::now();
  std::jthread caller([&] { interrupted = sc_tdc_interrupt2(dd); });
  // Gives the caller time to get into its delay. Should it start later than the release, the
  // lookup fails and gives kErrNotInit as well, so a slow machine does not break the test.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sc_tdc_deinit2(dd), 0);
  // The result is written by the other thread, so it may be read only after the join.
  caller.join();
  EXPECT_EQ(interrupted, kErrNotInit);
  // Far below the 600 s delay, yet wide enough for a heavily loaded machine.
  EXPECT_LT(Clock::now() - before, 60s);
}

TEST_F(SimTest, IniFilesWithoutSimulatorSettingsRunOnDefaults) {
  // Keys outside [simulator] are accepted and have no effect, even ones like foo.bar, whereas an
  // unknown key inside [simulator] is refused. An empty [simulator] section changes nothing
  // either.
  for (const char* ini : {"", "; just a comment\n", "[Detector]\nTdcMode = 3\nfoo.bar = x\n[simulator]\n"}) {
    SCOPED_TRACE(ini);
    const int dd = device(ini);
    sc_tdc_format f{};
    ASSERT_EQ(sc_tdc_get_format2(dd, &f), 0);
    const auto want = Config::defaultFormat();
    EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0);
    EXPECT_EQ(status(dd), 1) << "idle until a measurement starts";
  }
}

// Uses init() because device() would count the negative return value as a failure.
TEST_F(SimTest, InitFaultReturnsTheChosenCode) { EXPECT_EQ(init("[simulator]\ninit_error = -14\n"), -14); }

// Two devices live side by side with different layouts, and releasing one leaves the other
// working. The released descriptor and one that was never given out both answer kErrNotInit.
TEST_F(SimTest, EachInitialisationIsADeviceOfItsOwn) {
  const int a = device("");
  const int b = device("[simulator]\ndif1_length = 9\n");
  EXPECT_NE(a, b);
  sc_tdc_format fa{}, fb{};
  ASSERT_EQ(sc_tdc_get_format2(a, &fa), 0);
  ASSERT_EQ(sc_tdc_get_format2(b, &fb), 0);
  EXPECT_EQ(fb.dif1_length, 9);
  EXPECT_NE(fa.dif1_length, 9);
  ASSERT_EQ(sc_tdc_deinit2(b), 0);
  int s = 0;
  EXPECT_EQ(sc_tdc_get_status2(b, &s), kErrNotInit);
  EXPECT_EQ(sc_tdc_deinit2(b), kErrNotInit);
  EXPECT_EQ(sc_tdc_get_status2(12345, &s), kErrNotInit);
  EXPECT_EQ(sc_tdc_get_status2(a, &s), 0);
}

TEST_F(SimTest, ReportsTheConfiguredLayoutAndBinSize) {
  // 255 is the largest value a layout byte can take, and 0.5 has an exact binary form, so neither
  // is changed by rounding or narrowing.
  const int dd =
      device("[simulator]\ntotal_bits_length = 40\nchannel_offset = 1\nsign_counter_length = 255\nbin_size_ns = 0.5\n");
  sc_tdc_format f{};
  ASSERT_EQ(sc_tdc_get_format2(dd, &f), 0);
  EXPECT_EQ(f.total_bits_length, 40);
  EXPECT_EQ(f.channel_offset, 1);
  EXPECT_EQ(f.sign_counter_length, 255);
  double bin = 0;
  ASSERT_EQ(sc_tdc_get_binsize2(dd, &bin), 0);
  EXPECT_DOUBLE_EQ(bin, 0.5);
}

// Follows one measurement from start to report. At 20000 events per second, 200 ms give 4000
// events and 200 markers; dividers every 50 ms and every 100 ms add 4 and 2, which makes 4206
// words in all.
TEST_F(SimTest, AMeasurementMakesRateTimesExposureAndEndsIdle) {
  const int dd = device(
      "[simulator]\nevent_rate = 20000\nstatistics_divider_interval_ms = 50\n"
      "measurement_divider_interval_ms = 100\n" +
      reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 200), 0);
  const auto words = readUntilDrained(dd);
  const auto c = count(words);
  EXPECT_EQ(c.events, 4000u);
  EXPECT_EQ(c.markers, 200u);
  EXPECT_EQ(c.statistics, 4u);
  EXPECT_EQ(c.measurement, 2u);
  EXPECT_EQ(words.back(), kMeasurementDivider) << "the last millisecond closes with its marker and dividers";
  EXPECT_EQ(status(dd), 1);

  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  const auto& r = report[0];
  EXPECT_EQ(r["measurement"], 1);
  EXPECT_EQ(r["exposure_ms"], 200);
  EXPECT_EQ(r["measured_ns"], 200'000'000);
  EXPECT_EQ(r["interrupted"], false);
  EXPECT_EQ(r["events"], 4000);
  EXPECT_EQ(r["millisecond_markers"], 200);
  EXPECT_EQ(r["statistics_dividers"], 4);
  EXPECT_EQ(r["measurement_dividers"], 2);
  EXPECT_EQ(r["words"], words.size());
  EXPECT_EQ(r["words_dropped"], 0);
  // The report is made when the measurement ends, and the reader may still have words to fetch
  // then. How the 4206 words split between read and waiting depends on timing, but their sum does
  // not.
  EXPECT_EQ(r["words_read"].get<std::uint64_t>() + r["backlog_at_end"].get<std::uint64_t>(), words.size());
  // The peak covers the whole measurement, its end included, so it cannot be smaller than what was
  // left at the end.
  EXPECT_GE(r["peak_backlog"].get<std::uint64_t>(), r["backlog_at_end"].get<std::uint64_t>());
}

// Lets a measurement end without any read and then fetches everything. 100000 events per second
// for 30 ms make 3000 events, and with 30 markers the pipe holds 3030 words.
TEST_F(SimTest, WordsStayReadableAfterTheDeviceTurnsIdle) {
  const int dd = device("[simulator]\nevent_rate = 100000\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 30), 0);
  waitIdle(dd);
  // Idle, and every word still waits: 3000 events and 30 markers.
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u) << "the report is written when the end is seen";
  // With no reader, the backlog only grows, so its value at the end is also its peak.
  EXPECT_EQ(report[0]["backlog_at_end"], 3030);
  EXPECT_EQ(report[0]["peak_backlog"], 3030);
  EXPECT_EQ(report[0]["words_read"], 0);

  std::vector<std::uint64_t> all;
  // Each full read brings 125 words, so 24 reads give 3000. The break comes before the next read,
  // which could bring only the remaining 30 words, or 240 bytes, and would fail the check for a
  // full read.
  for (auto r = read(dd, 20); r.rc != kErrTimeout; r = read(dd, 20)) {
    ASSERT_EQ(r.rc, 1000) << "full reads while words are left";
    all.insert(all.end(), r.words.begin(), r.words.end());
    if (all.size() >= 3000) break;
  }
  // Takes the words left after the full reads, where a shorter read is expected, until a time-out
  // shows that the pipe is empty.
  for (auto r = read(dd, 20); r.rc != kErrTimeout; r = read(dd, 20)) {
    ASSERT_GT(r.rc, 0);
    all.insert(all.end(), r.words.begin(), r.words.end());
  }
  EXPECT_EQ(count(all).events, 3000u);
  EXPECT_EQ(count(all).markers, 30u);
}

TEST_F(SimTest, ReadOfAnIdleEmptyPipeWaitsOutItsTimeOut) {
  // A detector answers an empty pipe only when the time-out has passed, whether or not a
  // measurement could still bring words; stops and idle drains cost that time on a real device.
  struct Case {
    const char* name;
    std::function<void(int)> before;
  };
  const Case cases[] = {
      {"no measurement yet", [](int) {}},
      {"measurement over and read empty",
       [](int dd) {
         ASSERT_EQ(sc_tdc_start_measure2(dd, 5), 0);
         waitIdle(dd);
         // A zero time-out empties the pipe without waiting. Words left in it would make the timed
         // read below return at once.
         while (read(dd, 0).rc > 0) {
         }
       }},
      {"measurement interrupted and read empty",
       [](int dd) {
         // At 1000 events per second a word may fall due between the start and the interrupt, so
         // this case has to be read empty too.
         ASSERT_EQ(sc_tdc_start_measure2(dd, 60'000), 0);
         ASSERT_EQ(sc_tdc_interrupt2(dd), 0);
         while (read(dd, 0).rc > 0) {
         }
       }},
  };
  constexpr unsigned kTimeoutMs = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int dd = device("[simulator]\nevent_rate = 1000\n");
    ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
    c.before(dd);
    // The timed read below is meant for an idle device, whatever the case did before.
    ASSERT_EQ(status(dd), 1);
    const auto before = Clock::now();
    EXPECT_EQ(read(dd, kTimeoutMs).rc, kErrTimeout);
    // 50 ms below the time-out, so that small timer differences do not fail the test.
    EXPECT_GE(Clock::now() - before, 150ms);
  }
}

// A reader blocks on an idle device with a time-out of ten minutes, and each action must wake it
// with the matching result: words, kErrNotReady or kErrNotInit.
TEST_F(SimTest, ABlockedReadOfAnIdleDeviceReturnsEarlyForWhatEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(int)> action;
    std::int64_t rc;  // 0: words
  };
  const Case cases[] = {
      {"a measurement brings words", [](int dd) { ASSERT_EQ(sc_tdc_start_measure2(dd, 60'000), 0); }, 0},
      {"the pipe is closed", [](int dd) { ASSERT_EQ(sc_tdc_pipe_close2(dd), 0); }, kErrNotReady},
      {"the device is released", [](int dd) { ASSERT_EQ(sc_tdc_deinit2(dd), 0); }, kErrNotInit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At this rate the first event is due 10 microseconds after the start, so the first case has
    // words almost at once.
    const int dd = device("[simulator]\nevent_rate = 100000\n");
    ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
    Read blocked;
    const auto before = Clock::now();
    std::jthread reader([&] { blocked = read(dd, 600'000); });
    // Gives the reader time to block before the action is taken.
    std::this_thread::sleep_for(20ms);
    c.action(dd);
    reader.join();
    EXPECT_LT(Clock::now() - before, 60s) << "the reader waited out its time-out";
    if (c.rc == 0) {
      EXPECT_GT(blocked.rc, 0);
    } else {
      EXPECT_EQ(blocked.rc, c.rc);
    }
    // Ends the 60 s measurement that the first case started. For the released device the call only
    // returns kErrNotInit, so the result is not checked.
    sc_tdc_interrupt2(dd);
  }
}

TEST_F(SimTest, ReadWaitsOutItsTimeOutWhileNothingComes) {
  // No events and no markers: the measurement runs without making a single word.
  const int dd = device("[simulator]\nevent_rate = 0\nmillisecond_markers = false\n");
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 60'000), 0);
  const auto before = Clock::now();
  EXPECT_EQ(read(dd, 30).rc, kErrTimeout);
  EXPECT_GE(Clock::now() - before, 30ms);
  // A zero time-out only asks whether words are there now and does not wait.
  EXPECT_EQ(read(dd, 0).rc, kErrTimeout);
  // The measurement is still running, so the time-outs above came from a device that could have
  // made words.
  EXPECT_EQ(status(dd), 0);
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0);
}

TEST_F(SimTest, ReadWakesWhenWordsComeDue) {
  const int dd = device("[simulator]\nevent_rate = 10\nmillisecond_markers = false\n");
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 60'000), 0);
  auto r = read(dd, 60'000);  // the first event is due after 100 ms
  // One word is 8 bytes. The read returns as soon as a word is there instead of filling its 1000
  // bytes; the second event would be due only after 200 ms.
  ASSERT_EQ(r.rc, 8);
  EXPECT_EQ(count(r.words).events, 1u);
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0);
}

// One thread blocks in a read and another polls the status while the main thread interrupts, so
// three calls use the same device at once. Since no words are made, the woken reader has nothing
// to return but a time-out.
TEST_F(SimTest, InterruptEndsTheMeasurementAndWakesABlockedReader) {
  const int dd = device("[simulator]\nevent_rate = 0\nmillisecond_markers = false\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 600'000), 0);
  Read blocked;
  auto before = Clock::now();
  // A read that begins after the interrupt waits out its time-out, as on a device; so the
  // interrupt comes well after the reader has begun.
  std::atomic<bool> reading = false;
  // The flag is set just before the read call, so it shows that the thread runs, not that it
  // already blocks; the sleep further down covers the gap.
  std::jthread reader([&] {
    reading = true;
    blocked = read(dd, 600'000);
  });
  std::jthread poller(
      [&] { EXPECT_TRUE(testkit::eventually([&] { return status(dd) != 0; })) << "the status changes"; });
  EXPECT_TRUE(testkit::eventually([&] { return reading.load(); })) << "the reader starts";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0);
  // Both threads are joined before blocked is read, since the reader thread writes it.
  reader.join();
  poller.join();
  EXPECT_EQ(blocked.rc, kErrTimeout);
  // Half of the 600 s time-out, which tells a woken reader from one that waited, even on a slow
  // machine.
  EXPECT_LT(Clock::now() - before, 300s) << "the reader did not wait out its time-out";
  EXPECT_EQ(status(dd), 1);
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0) << "interrupting an idle device is harmless";
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["interrupted"], true);
  // An interrupted measurement reports the time it reached, not the exposure of 600 s that was
  // asked for.
  EXPECT_LT(report[0]["measured_ns"].get<std::int64_t>(), 600'000'000'000);
}

// The sleep may last longer than 20 ms, so the number of words is not known beforehand. The report
// and the words read are compared with each other instead.
TEST_F(SimTest, InterruptKeepsWhatWasMadeReadable) {
  const int dd = device("[simulator]\nevent_rate = 50000\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 600'000), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sc_tdc_interrupt2(dd), 0);
  const auto words = readUntilDrained(dd);
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["events"], count(words).events);
  EXPECT_EQ(report[0]["millisecond_markers"], count(words).markers);
  EXPECT_GT(count(words).events, 0u);
}

// The measurement makes no words, so the release alone can end the ten minute read.
TEST_F(SimTest, DeinitWakesABlockedReader) {
  const int dd = init("[simulator]\nevent_rate = 0\nmillisecond_markers = false\n");
  ASSERT_GE(dd, 0);
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 600'000), 0);
  Read blocked;
  std::jthread reader([&] { blocked = read(dd, 600'000); });
  // Lets the reader get into its wait, so that the release meets a call already running on the
  // device and not just a descriptor that is gone.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sc_tdc_deinit2(dd), 0);
  reader.join();
  EXPECT_EQ(blocked.rc, kErrNotInit);
}

TEST_F(SimTest, MaxRateFillsEveryRead) {
  // Without millisecond markers: a marker falls due at every millisecond whether or not it is
  // read, so one due just before the interrupt may still wait in the pipe; events never do.
  const int dd = device("[simulator]\nevent_rate = max\nmillisecond_markers = false\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 20), 0);
  std::uint64_t events = 0;
  // 50 full reads of 1000 bytes bring 50 * 125 = 6250 events.
  for (int i = 0; i < 50; ++i) {
    auto r = read(dd, 50);
    ASSERT_EQ(r.rc, 1000);
    events += count(r.words).events;
  }
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0);
  // Reads that end with the measurement may leave words behind; whatever is still there is added,
  // so that the sum can be compared with the report.
  for (const auto& w : readUntilDrained(dd)) {
    events += sctdc::isSpecialWord(w) ? 0u : 1u;
  }
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["events"], events);
  EXPECT_EQ(report[0]["backlog_at_end"], 0) << "events are made as they are read";
}

// The report file grows by one line per measurement, and the measurement number counts on within
// the device.
TEST_F(SimTest, OneReportLinePerMeasurement) {
  const int dd = device("[simulator]\nevent_rate = 1000\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  for (int exposure : {5, 7, 9}) {
    ASSERT_EQ(sc_tdc_start_measure2(dd, exposure), 0);
    const auto words = readUntilDrained(dd);
    // At 1000 events per second each millisecond brings one event and one marker, so 5, 7 and 9 ms
    // give 10, 14 and 18 words.
    EXPECT_EQ(words.size(), 2u * static_cast<unsigned>(exposure));
  }
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report[i]["measurement"], i + 1);
    // Repeats the three exposures as a formula: 5 + 2 * i gives 5, 7 and 9.
    EXPECT_EQ(report[i]["events"], 5 + 2 * i);
  }
}

TEST_F(SimTest, WordsMadeWhileThePipeIsClosedAreDropped) {
  const int dd = device("[simulator]\nevent_rate = 10000\n" + reportLine());
  // The pipe is not open yet. 10 ms make 100 events and 10 markers, and all 110 words are lost.
  ASSERT_EQ(sc_tdc_start_measure2(dd, 10), 0);
  waitIdle(dd);
  // Opening the pipe afterwards does not bring the lost words back, so the read finds nothing and
  // times out.
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  EXPECT_EQ(read(dd, 10).rc, kErrTimeout);
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["words_dropped"], 110);
  EXPECT_EQ(report[0]["words_read"], 0);
  EXPECT_EQ(report[0]["backlog_at_end"], 0);
}

// The words a device with this ini text makes in a whole measurement, from its word stream.
std::vector<std::uint64_t> streamOf(std::uint64_t rate, int exposureMs) {
  // Only the rate is set, and the rest stays on defaults. The result can therefore stand for a
  // device whose ini text changes nothing else about the words; the pipe and report settings do
  // not matter here.
  Config c;
  c.eventsPerSecond = rate;
  WordStream s(c);
  // Room for far more than the largest use, 200000 events per second for 100 ms, which makes 20000
  // events and 100 markers. The resize then cuts the vector to the words taken.
  std::vector<std::uint64_t> words(1'000'000);
  words.resize(s.take(words.data(), words.size(), std::int64_t{exposureMs} * kNsPerMs, true));
  return words;
}

// Whether `part` is `whole` with some words left out, the rest in order.
bool isSubsequence(const std::vector<std::uint64_t>& part, const std::vector<std::uint64_t>& whole) {
  // Walks through whole once and moves on in part at each match. Taking the earliest match is
  // enough: for part {1, 3} and whole {1, 2, 3}, i goes 1, 1, 2 and ends at the size of part. A
  // word out of order leaves i short.
  std::size_t i = 0;
  for (auto w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

TEST_F(SimTest, AFullPipeThatDropsLosesTheNewestWords) {
  // 100 events and a marker per millisecond; nobody reads until the end, so the pipe keeps the
  // first 1000 words and loses the other 2030.
  const int dd =
      device("[simulator]\nevent_rate = 100000\npipe_capacity_words = 1000\npipe_full = drop\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 30), 0);
  waitIdle(dd);
  const auto words = readUntilDrained(dd);
  const auto whole = streamOf(100'000, 30);
  // Checked first because the next line takes the first 1000 words by position. 30 ms at 100
  // events and one marker each make 3030.
  ASSERT_EQ(whole.size(), 3030u);
  EXPECT_EQ(words, std::vector<std::uint64_t>(whole.begin(), whole.begin() + 1000));
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["words"], 3030);
  EXPECT_EQ(report[0]["backlog_at_end"], 1000);
  EXPECT_EQ(report[0]["peak_backlog"], 1000);
  EXPECT_EQ(report[0]["words_dropped_full"], 2030);
  // Losses to a full pipe have a counter of their own; this one is for words made while the pipe
  // was closed.
  EXPECT_EQ(report[0]["words_dropped"], 0);
  // A pipe that drops does not stop the clock of the measurement, so no time is held.
  EXPECT_EQ(report[0]["held_ns"], 0);
}

TEST_F(SimTest, WhatAFullPipeDropsWhileReadIsCountedExactly) {
  // A reader slower than the detector: the pipe fills and empties many times over.
  const int dd =
      device("[simulator]\nevent_rate = 200000\npipe_capacity_words = 300\npipe_full = drop\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  // Each millisecond makes 200 events and a marker, so an unread pipe of 300 words is full after
  // about 1.5 ms.
  ASSERT_EQ(sc_tdc_start_measure2(dd, 100), 0);
  std::vector<std::uint64_t> words;
  while (status(dd) == 0) {
    // 80 bytes are 10 words per read, and with the sleep of 1 ms the reader takes at most 10 words
    // while about 201 are made.
    auto r = read(dd, 50, 80);
    words.insert(words.end(), r.words.begin(), r.words.end());
    std::this_thread::sleep_for(1ms);
  }
  // The loop ends as soon as the device is idle, when up to 300 words can still wait in the pipe.
  const auto rest = readUntilDrained(dd);
  words.insert(words.end(), rest.begin(), rest.end());
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  // The number depends on thread timing, so the checks use sums and limits instead of a fixed
  // value.
  const auto dropped = report[0]["words_dropped_full"].get<std::uint64_t>();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(report[0]["peak_backlog"].get<std::uint64_t>(), 300u);
  EXPECT_EQ(words.size() + dropped, report[0]["words"].get<std::uint64_t>()) << "made = read + dropped";
  EXPECT_EQ(report[0]["words_read"].get<std::uint64_t>() + report[0]["backlog_at_end"].get<std::uint64_t>(),
            words.size());
  EXPECT_TRUE(isSubsequence(words, streamOf(200'000, 100))) << "what is read comes in the order it was made";
}

// The opposite of dropping: the measurement stands still while the pipe is full and goes on when
// the reader makes room. The words must equal an undisturbed stream, 20 * 101 = 2020 of them.
TEST_F(SimTest, AFullPipeThatHoldsDelaysTheMeasurementAndLosesNothing) {
  const int dd =
      device("[simulator]\nevent_rate = 100000\npipe_capacity_words = 100\npipe_full = hold\n" + reportLine());
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 20), 0);
  // The pipe is full after one millisecond; unread, it holds the measurement back.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(status(dd), 0) << "held, the 20 ms exposure is not over after 40 ms";
  const auto words = readUntilDrained(dd);
  EXPECT_EQ(words, streamOf(100'000, 20));
  const auto report = testing::readReport(reportPath());
  ASSERT_EQ(report.size(), 1u);
  // Measurement time leaves out the time held, so it is exactly the exposure, although more than
  // 40 ms have passed on the wall clock.
  EXPECT_EQ(report[0]["measured_ns"], 20'000'000);
  EXPECT_EQ(report[0]["words_dropped_full"], 0);
  EXPECT_EQ(report[0]["words_read"].get<std::uint64_t>() + report[0]["backlog_at_end"].get<std::uint64_t>(),
            words.size());
  EXPECT_LE(report[0]["peak_backlog"].get<std::uint64_t>(), 100u);
  // The pipe is full about 1 ms after the start and nobody reads during the sleep of 40 ms, so
  // nearly 39 ms are held; the limit leaves a wide margin.
  EXPECT_GE(report[0]["held_ns"].get<std::int64_t>(), 20'000'000);
}

// Brings a measurement to a standstill with a full pipe and then ends the standstill in two ways.
// Both must let the device go idle, but only the interrupt may mark the report as interrupted.
TEST_F(SimTest, AHeldMeasurementEndsWhereItStoodWhenInterruptedOrItsPipeCloses) {
  struct Case {
    const char* name;
    std::function<void(int)> end;
    bool interrupted;
  };
  const Case cases[] = {
      {"interrupt", [](int dd) { ASSERT_EQ(sc_tdc_interrupt2(dd), 0); }, true},
      {"pipe closed", [](int dd) { ASSERT_EQ(sc_tdc_pipe_close2(dd), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write to the same report file, and removing it first keeps the check for a single
    // line valid.
    std::filesystem::remove(reportPath());
    // 10 events and a marker per millisecond; the pipe is full after 5 ms, and the first event
    // of the 6th millisecond, due at 5.1 ms, does not fit.
    const int dd = device("[simulator]\nevent_rate = 10000\npipe_capacity_words = 55\n" + reportLine());
    ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
    ASSERT_EQ(sc_tdc_start_measure2(dd, 60), 0);
    // Longer than the exposure of 60 ms: without the hold the device would be idle by now.
    std::this_thread::sleep_for(70ms);
    EXPECT_EQ(status(dd), 0) << "held";
    c.end(dd);
    waitIdle(dd);
    const auto report = testing::readReport(reportPath());
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["interrupted"], c.interrupted);
    // Held from about 5 ms until after the sleep of 70 ms, so about 65 ms at least.
    EXPECT_GE(report[0]["held_ns"].get<std::int64_t>(), 60'000'000);
    EXPECT_EQ(report[0]["words_dropped_full"], 0);
    if (c.interrupted) {
      // Event 51 is due at 51 * 100 microseconds = 5.1 ms, so the measurement stops at 5,099,999
      // ns.
      EXPECT_EQ(report[0]["measured_ns"], 5'100'000 - 1) << "just before the event that did not fit";
      // Five milliseconds of 10 events and a marker fill the pipe exactly, and nothing was made
      // beyond that.
      EXPECT_EQ(report[0]["words"], 55);
      EXPECT_EQ(readUntilDrained(dd).size(), 55u);
    }
  }
}

// Writes nine words to a file, special words among them, and checks that they come back unchanged
// and in order. The measurement ends with the last word or with the exposure, whichever comes
// first.
TEST_F(SimTest, AReplayHandsOutTheRecordedWordsAndEndsWithThem) {
  const std::vector<std::uint64_t> recorded = {
      0x0123'4567'89AB'CDEFu,
      42,
      kMillisecondMarker,
      0xFFFF'FFFF'FFFF'FFF0u,
      kStatisticsDivider,
      7,
      kMeasurementDivider,
      kMillisecondMarker,
      1,
  };
  std::string bytes;
  for (auto w : recorded) {
    // The shift binds tighter than the mask, so each step picks one byte. The first word is
    // written as EF CD AB 89 67 45 23 01.
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>(w >> (8 * b) & 0xFF);  // least significant first
  }
  const auto file = dir.write("capture.bin", bytes);
  struct Case {
    const char* rate;
    int exposureMs;
    std::size_t words;  // the words handed out
  };
  // With a replay the rate counts all words, special ones included. At 1000 per second one word is
  // due each millisecond, so nine words take about 9 ms and an exposure of 4 ms hands out four.
  const Case cases[] = {
      {"1000", 60'000, recorded.size()},  // ends with the last word, long before the exposure
      {"max", 60'000, recorded.size()},
      {"1000", 4, 4},  // the exposure ends first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " words/s, " + std::to_string(c.exposureMs) + " ms");
    std::filesystem::remove(reportPath());
    const int dd =
        device("[simulator]\nevent_rate = " + std::string(c.rate) + "\nreplay_file = " + file + "\n" + reportLine());
    ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
    for (int measurement = 0; measurement < 2; ++measurement) {  // each measurement replays from the start
      ASSERT_EQ(sc_tdc_start_measure2(dd, c.exposureMs), 0);
      EXPECT_EQ(readUntilDrained(dd),
                std::vector<std::uint64_t>(recorded.begin(), recorded.begin() + static_cast<long>(c.words)));
    }
    const auto report = testing::readReport(reportPath());
    ASSERT_EQ(report.size(), 2u);
    // The second line belongs to the second measurement, so a replay that went on where the first
    // one stopped would show here.
    EXPECT_EQ(report[1]["words"], c.words);
    EXPECT_EQ(report[1]["words_read"].get<std::uint64_t>() + report[1]["backlog_at_end"].get<std::uint64_t>(), c.words);
    EXPECT_EQ(report[1]["interrupted"], false);
    // Only a full replay has these counts: of the nine words two are markers, two are dividers and
    // five are events.
    if (c.words == recorded.size()) {
      EXPECT_EQ(report[1]["events"], 5);
      EXPECT_EQ(report[1]["millisecond_markers"], 2);
      EXPECT_EQ(report[1]["statistics_dividers"], 1);
      EXPECT_EQ(report[1]["measurement_dividers"], 1);
      // Well under the exposure of 60 s, which shows that the last word ended the measurement.
      EXPECT_LT(report[1]["measured_ns"].get<std::int64_t>(), 1'000'000'000);
    }
  }
}

TEST_F(SimTest, ABadReplayFileIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string()> file;  // makes the file, returns its path
    std::string reason;
  };
  // Each file is made by a function so that it is written only when its case runs, and the
  // expected message can contain its real path. Twelve bytes are one word and a half.
  const Case cases[] = {
      {"missing", [&] { return (dir.path() / "missing.bin").string(); }, "cannot open: No such file or directory"},
      {"a folder", [&] { return dir.path().string(); }, "cannot read: Is a directory"},
      {"empty", [&] { return dir.write("empty.bin", ""); }, "holds no words"},
      {"not whole words", [&] { return dir.write("odd.bin", std::string(12, 'x')); },
       "12 bytes, not a whole number of 8-byte words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = c.file();
    // replay_file is on the third line of this text, hence the ":3:" in the expected message.
    const auto ini = dir.write("detector.ini", "[simulator]\nevent_rate = max\nreplay_file = " + file + "\n");
    int rc = 0;
    const auto err = stderrOf([&] { rc = sc_tdc_init_inifile(ini.c_str()); });
    EXPECT_EQ(rc, kErrBadConfig);
    EXPECT_EQ(err, "scTDC simulator: " + ini + ":3: bad value \"" + file + "\" for replay_file: " + c.reason + "\n");
  }
}

// Goes through the states in order, and each check depends on the calls before it: first without a
// pipe, then with an open one, then during a measurement.
TEST_F(SimTest, CallsInTheWrongStateFail) {
  const int dd = device("");
  std::uint64_t buffer[2];
  EXPECT_EQ(sc_tdc_pipe_read2(dd, buffer, sizeof buffer, 0), kErrNotReady) << "pipe not open";
  EXPECT_EQ(sc_tdc_pipe_close2(dd), kErrNotReady);
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  EXPECT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), kErrNotReady);
  // The pipe is open by now, so the refusal is for the size; with a closed pipe the same call
  // would give kErrNotReady.
  EXPECT_EQ(sc_tdc_pipe_read2(dd, buffer, 7, 0), kErrBufSize) << "no room for one word";
  // An exposure must be at least 1 ms. These two calls start nothing, otherwise the valid start
  // below would be refused as already exposing.
  EXPECT_EQ(sc_tdc_start_measure2(dd, 0), kErrDefault);
  EXPECT_EQ(sc_tdc_start_measure2(dd, -5), kErrDefault);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 60'000), 0);
  EXPECT_EQ(sc_tdc_start_measure2(dd, 10), kErrNotReady) << "already exposing";
  EXPECT_EQ(sc_tdc_interrupt2(dd), 0);
  EXPECT_EQ(sc_tdc_pipe_close2(dd), 0);
}

// Each case wraps one library call so that it returns 0 when no fault is set and can be repeated
// on the same device. Only then can the loop tell a fault from a call made in the wrong state.
TEST_F(SimTest, FaultsHitTheChosenCallOnly) {
  struct Case {
    const char* key;
    std::function<int(int)> call;
  };
  std::uint64_t buffer[125];
  int s = 0;
  double bin = 0;
  sc_tdc_format f{};
  const Case cases[] = {
      {"status", [&](int dd) { return sc_tdc_get_status2(dd, &s); }},
      {"format", [&](int dd) { return sc_tdc_get_format2(dd, &f); }},
      {"bin_size", [&](int dd) { return sc_tdc_get_binsize2(dd, &bin); }},
      {"pipe_open",
       [&](int dd) {
         const int rc = sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr);
         // Closed again at once, because opening an open pipe fails with kErrNotReady and would
         // spoil the next repeat.
         if (rc == 0) sc_tdc_pipe_close2(dd);
         return rc;
       }},
      {"pipe_close",
       [&](int dd) {
         // The result is ignored on purpose. After a close that failed the pipe is still open, so
         // this open is refused, and the close that follows works as it should.
         sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr);
         return sc_tdc_pipe_close2(dd);
       }},
      {"start",
       [&](int dd) {
         const int rc = sc_tdc_start_measure2(dd, 60'000);
         // Without this, the next start would be refused because a measurement is already running.
         sc_tdc_interrupt2(dd);
         return rc;
       }},
      {"interrupt", [&](int dd) { return sc_tdc_interrupt2(dd); }},
      {"read",
       [&](int dd) {
         const auto rc = sc_tdc_pipe_read2(dd, buffer, sizeof buffer, 0);
         // An empty pipe answers with a time-out, which counts as success here; other results pass
         // through unchanged.
         return rc == kErrTimeout ? 0 : static_cast<int>(rc);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    // The fault is set for call 2 without a count, and it hits just that call: the results are 0,
    // -2, 0.
    const int once = device("[simulator]\n" + key + "_error = -2\n" + key + "_error_at_call = 2\n");
    // Reads need an open pipe. The other cases get none here, since pipe_open and pipe_close
    // handle the pipe themselves.
    if (key == "read") {
      ASSERT_EQ(sc_tdc_pipe_open2(once, 10000, nullptr, nullptr), 0);
    }
    EXPECT_EQ(c.call(once), 0);
    EXPECT_EQ(c.call(once), -2);
    EXPECT_EQ(c.call(once), 0);

    // A count of 0 sets no end to the fault: calls 1 and 2 succeed, and calls 3 to 5 all fail with
    // -90.
    const int from3 =
        device("[simulator]\n" + key + "_error = -90\n" + key + "_error_at_call = 3\n" + key + "_error_count = 0\n");
    if (key == "read") {
      ASSERT_EQ(sc_tdc_pipe_open2(from3, 10000, nullptr, nullptr), 0);
    }
    EXPECT_EQ(c.call(from3), 0);
    EXPECT_EQ(c.call(from3), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call(from3), -90);
  }
}

TEST_F(SimTest, AFailedCallChangesNothing) {
  // No call number is given, so each fault hits the first call of its kind.
  const int dd = device("[simulator]\nstart_error = -62\npipe_open_error = -1\n");
  EXPECT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), -1);
  std::uint64_t buffer[4];
  EXPECT_EQ(sc_tdc_pipe_read2(dd, buffer, sizeof buffer, 0), kErrNotReady) << "the pipe stayed closed";
  // The valid exposure makes sure that the error comes from the fault and not from a refused
  // argument.
  EXPECT_EQ(sc_tdc_start_measure2(dd, 60'000), -62);
  EXPECT_EQ(status(dd), 1) << "no measurement started";
}

TEST_F(SimTest, AnUnwritableReportDoesNotStopTheDevice) {
  // Opening a file for appending does not create its folders, so each attempt to write this report
  // fails.
  const int dd = device("[simulator]\nreport_file = " + (dir.path() / "no" / "such" / "dir.jsonl").string() + "\n");
  ASSERT_EQ(sc_tdc_pipe_open2(dd, 10000, nullptr, nullptr), 0);
  ASSERT_EQ(sc_tdc_start_measure2(dd, 5), 0);
  // The words still arrive in full: an exposure of 5 ms gives five markers at any event rate.
  EXPECT_EQ(count(readUntilDrained(dd)).markers, 5u);
}

}  // namespace
}  // namespace sim
