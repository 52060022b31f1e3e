/*
 * Runs the wrapper against a fake function table, so that a test chooses the return codes, output
 * values and bytes the library gives. A test sets result fields in the fixture's FakeLibrary,
 * calls the wrapper, then checks the returned value or error text together with what the fake
 * recorded: call names, descriptors and arguments. The table's functions find the fake through one
 * static pointer, which the fixture sets and clears, so one fake is in use at a time. A list of
 * operations lets two tests put the same demands on all of them. The last test covers the
 * millisecond conversion without the fixture.
 */
#include "sdk/sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "base/log_capture.h"
#include "sdk/error_codes.h"
#include "sdk/sctdc_codes.h"

namespace sdk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A scripted library. The C calls carry no context, so the table's functions reach the fake of
// the running test through one pointer.
struct FakeLibrary {
  // The fields down to binSize are the script: what the calls return or write. The default results
  // of 0 mean success.
  int initResult = 0;
  int statusResult = 0;
  std::optional<int> statusValue = 0;  // nullopt: succeed without writing the status
  int formatResult = 0;
  // As long as sc_tdc_format, because the fake copies the whole record from it.
  std::array<std::uint8_t, 32> formatBytes{};
  int openResult = 0;
  int closeResult = 0;
  int startResult = 0;
  int interruptResult = 0;
  // Independent of the size of readBytes, so a test can claim more bytes than were written, or a
  // count that ends inside a word.
  std::int64_t readResult = 0;
  std::vector<std::uint8_t> readBytes;
  int binSizeResult = 0;
  double binSize = 0.0823;

  // From here on the fake records what it was given. Names are kept in call order, including those
  // of calls scripted to fail.
  std::vector<std::string> calls;
  std::string initPath;
  // One entry for each call that takes a descriptor; the init call has none and adds nothing.
  std::vector<int> descriptors;
  unsigned long openParam = 0;
  bool openCallbacksNull = false;
  int exposureMs = 0;
  unsigned long readBufferSize = 0;
  unsigned int readTimeoutMs = 0;

  // Must point to a live fake before the wrapper calls into the table, since the functions use it
  // without a check.
  static inline FakeLibrary* current = nullptr;

  // Shared first step of the calls that take a descriptor: records the name and the descriptor,
  // then gives the fake to read results from.
  static FakeLibrary& get(const char* call, int dd) {
    current->calls.emplace_back(call);
    current->descriptors.push_back(dd);
    return *current;
  }

  // The lambdas capture nothing, which is what lets them convert to plain function pointers. The
  // table is static because the wrapper keeps its address.
  static const Library& table() {
    static const Library lib{
        .initIniFile =
            [](const char* path) {
              current->calls.emplace_back("init");
              current->initPath = path;
              return current->initResult;
            },
        .getStatus =
            [](int dd, int* status) {
              auto& f = get("status", dd);
              // With no value set, *status keeps what the wrapper put there, which shows how the
              // wrapper treats an unwritten status.
              if (f.statusValue) *status = *f.statusValue;
              return f.statusResult;
            },
        .getFormat =
            [](int dd, sc_tdc_format* format) {
              auto& f = get("format", dd);
              std::memcpy(format, f.formatBytes.data(), sizeof *format);
              return f.formatResult;
            },
        .pipeOpen =
            [](int dd, unsigned long param, sc_PipeCbf* allocatorCb, sc_PipeCbf* dataCb) {
              auto& f = get("open", dd);
              f.openParam = param;
              // True only if both callbacks were null.
              f.openCallbacksNull = allocatorCb == nullptr && dataCb == nullptr;
              return f.openResult;
            },
        .pipeClose = [](int dd) { return get("close", dd).closeResult; },
        .pipeRead =
            [](int dd, void* buffer, unsigned long size, unsigned int timeoutMs) {
              auto& f = get("read", dd);
              f.readBufferSize = size;
              f.readTimeoutMs = timeoutMs;
              // The copy is limited to the size the wrapper offered, so a long script cannot run
              // past its buffer. The result returned below is not limited.
              if (!f.readBytes.empty()) {
                std::memcpy(buffer, f.readBytes.data(), std::min<std::size_t>(f.readBytes.size(), size));
              }
              return f.readResult;
            },
        .startMeasure =
            [](int dd, int ms) {
              auto& f = get("start", dd);
              f.exposureMs = ms;
              return f.startResult;
            },
        .interrupt = [](int dd) { return get("interrupt", dd).interruptResult; },
        .getBinSize =
            [](int dd, double* binSize) {
              auto& f = get("binsize", dd);
              *binSize = f.binSize;
              return f.binSizeResult;
            },
    };
    return lib;
  }
};

// Owns the fake and makes it the current one for the length of a test. The destructor body clears
// the pointer before the member is destroyed.
class WrapperTest : public ::testing::Test {
 protected:
  WrapperTest() { FakeLibrary::current = &fake; }
  ~WrapperTest() override { FakeLibrary::current = nullptr; }

  // Gives a wrapper whose device has the chosen descriptor. It overwrites initResult, so a test
  // that scripts a failing init calls SdkWrapper::Init itself.
  SdkWrapper init(int descriptor = 7) {
    fake.initResult = descriptor;
    auto w = SdkWrapper::Init("/etc/detector.ini", FakeLibrary::table());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a wrapper.
    EXPECT_TRUE(w) << w.error().text();
    // Forgets the init call, so that tests list only the calls they make themselves.
    fake.calls.clear();
    return std::move(*w);
  }

  FakeLibrary fake;
};

// Every operation but Init, as a call that gives only its error (or none).
struct Operation {
  const char* name;
  // Must be the name that the fake records and failCall knows; it links an operation to its
  // scripted result.
  const char* libraryCall;
  const char* phrase;  // context of a library error
  std::function<base::Status(SdkWrapper&)> run;
};

// The entries take any wrapper, with or without a device, and do not depend on each other's order.
std::vector<Operation> operations() {
  // Drops the value of a result and keeps its error, so operations with different result types fit
  // one signature. The entries capture it by copy, as they outlive this function.
  auto status = [](auto result) -> base::Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  return {
      {"GetStatus", "status", "could not get status", [=](SdkWrapper& w) { return status(w.GetStatus()); }},
      {"GetFormat", "format", "could not get format", [=](SdkWrapper& w) { return status(w.GetFormat()); }},
      {"OpenPipe", "open", "could not open pipe", [](SdkWrapper& w) { return w.OpenPipe(10000); }},
      {"ClosePipe", "close", "could not close pipe",
       [](SdkWrapper& w) {
         // Reach the library: the pipe has to be open first.
         if (!w.pipeOpen()) {
           // Without a device this open fails first, and its error is handed on; it is the same
           // "device not initialized" that ClosePipe would give.
           if (auto st = w.OpenPipe(10000); !st) return st;
         }
         return w.ClosePipe();
       }},
      {"Start", "start", "could not start measurement", [](SdkWrapper& w) { return w.Start(std::chrono::seconds(1)); }},
      {"Stop", "interrupt", "could not stop measurement", [](SdkWrapper& w) { return w.Stop(); }},
      {"Read", "read", "could not read from pipe",
       [](SdkWrapper& w) {
         std::vector<std::uint64_t> words;
         return w.Read(std::chrono::milliseconds(50), words);
       }},
      {"GetBinSize", "binsize", "could not get bin size", [=](SdkWrapper& w) { return status(w.GetBinSize()); }},
  };
}

// Scripts a failure for the call with this recorded name. A name that matches none changes
// nothing, and the operation would then succeed.
void failCall(FakeLibrary& f, const std::string& call, int code) {
  if (call == "status") f.statusResult = code;
  if (call == "format") f.formatResult = code;
  if (call == "open") f.openResult = code;
  if (call == "close") f.closeResult = code;
  if (call == "start") f.startResult = code;
  if (call == "interrupt") f.interruptResult = code;
  if (call == "read") f.readResult = code;
  if (call == "binsize") f.binSizeResult = code;
}

TEST_F(WrapperTest, InitHandsThePathToTheLibraryAndKeepsTheDescriptor) {
  auto w = init(7);
  EXPECT_EQ(fake.initPath, "/etc/detector.ini");
  EXPECT_TRUE(w.initialized());
  EXPECT_FALSE(w.pipeOpen());
  ASSERT_TRUE(w.GetStatus());
  // Exactly one entry: the descriptor from init came back to the library with GetStatus.
  EXPECT_THAT(fake.descriptors, ElementsAre(7));
}

// Zero is a valid descriptor and must not be taken for a missing device.
TEST_F(WrapperTest, InitAcceptsDescriptorZero) {
  auto w = init(0);
  ASSERT_TRUE(w.GetStatus());
  EXPECT_THAT(fake.descriptors, ElementsAre(0));
}

TEST_F(WrapperTest, InitFailureIsTheLibrarysErrorItself) {
  struct Case {
    int code;
    const char* text;
    bool record;
  };
  // A documented code gives its name and text and can be found in the chain; -2 gives only the
  // generic text and no code record.
  const Case cases[] = {
      {-9, "SC_TDC_ERR_BADCONFI (-9) - Inifile cannot be found or has incorrect syntax.", true},
      {-2, "UNKNOWN ERROR (-2)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake.initResult = c.code;
    auto w = SdkWrapper::Init("missing.ini", FakeLibrary::table());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.text);
    EXPECT_EQ(hasErrorCode(w.error(), c.code), c.record);
  }
}

TEST_F(WrapperTest, WithoutDeviceEveryOperationFailsWithoutCallingTheLibrary) {
  // Built from the table alone, without Init, so no descriptor is present.
  SdkWrapper w(FakeLibrary::table());
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    auto st = op.run(w);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "device not initialized");
    // The refusal comes from the wrapper itself, so the chain holds no library code.
    EXPECT_EQ(st.error().find<SDKErrorCode>(), nullptr);
  }
  // Starts with two words to show that Read empties the vector even when it fails before reaching
  // the library.
  std::vector<std::uint64_t> words{1, 2};
  EXPECT_FALSE(w.Read(std::chrono::milliseconds(1), words));
  EXPECT_THAT(words, IsEmpty());
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST_F(WrapperTest, LibraryErrorsGetTheOperationsContextAndKeepTheCode) {
  for (const auto& op : operations()) {
    // One documented code and one undocumented, so both forms of the library's error are seen
    // behind each phrase.
    for (int code : {-11, -2}) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(code));
      // Assigns into the same object, so the static pointer stays valid while results and records
      // start afresh.
      fake = FakeLibrary{};
      auto w = init();
      // Comes after init, so that the device exists and only the operation under test fails.
      failCall(fake, op.libraryCall, code);
      base::LogCapture log;
      auto st = op.run(w);
      ASSERT_FALSE(st);
      const std::string cause =
          code == -11 ? "SC_TDC_ERR_NOTRDY (-11) - Device is not ready to operate." : "UNKNOWN ERROR (-2)";
      EXPECT_EQ(st.error().text(), std::string(op.phrase) + ": " + cause);
      EXPECT_EQ(hasErrorCode(st.error(), code), code == -11);
      // Looks at the last call only, because the ClosePipe entry opens the pipe first.
      EXPECT_EQ(fake.calls.back(), op.libraryCall);
      // That opening may log a line of its own, so the test demands only that no line holds the
      // error text.
      for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find(cause), std::string::npos) << "errors are returned, not logged: " << line;
      }
    }
  }
}

TEST_F(WrapperTest, StatusMapsZeroAndOneAndRejectsTheRest) {
  struct Case {
    // What the fake writes; nullopt means it reports success and writes nothing, and the wrapper's
    // initial -1 turns up in the error.
    std::optional<int> written;
    // Present when the status should be accepted, absent when the error text is to be compared.
    std::optional<std::string> text;
    std::string error;
  };
  const Case cases[] = {
      {0, "EXPOSING", ""},
      {1, "IDLE", ""},
      {2, std::nullopt, "unknown status: 2"},
      {-5, std::nullopt, "unknown status: -5"},
      {std::nullopt, std::nullopt, "unknown status: -1"},
  };
  auto w = init();
  for (const auto& c : cases) {
    fake.statusValue = c.written;
    auto s = w.GetStatus();
    if (c.text) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(toString(*s), *c.text);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(s.error().find<SDKErrorCode>(), nullptr);
    }
  }
}

TEST_F(WrapperTest, FormatTakesBytesZeroToSixteenUnsigned) {
  auto w = init();
  // Each used byte holds its own index, so a field read from the wrong place shows a wrong number.
  // Bytes 17 to 31 hold 0xEE, which must not appear in the result.
  for (std::size_t k = 0; k < 32; ++k) fake.formatBytes[k] = static_cast<std::uint8_t>(k <= 16 ? k : 0xEE);
  auto f = w.GetFormat();
  ASSERT_TRUE(f);
  const DataFormat want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(*f, want);

  // 255 is the value that would come out as -1 if the bytes were widened as signed.
  fake.formatBytes.fill(255);
  f = w.GetFormat();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Length, 255);
  EXPECT_EQ(f->ChannelOffset, 255);
  EXPECT_EQ(f->SignCounterLength, 255);
}

TEST_F(WrapperTest, PipeOpensAndClosesOnceEach) {
  auto w = init();
  base::LogCapture log;
  auto closed = w.ClosePipe();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "can not close an already closed pipe");
  // The refused close stopped at the flag and did not reach the library.
  EXPECT_THAT(fake.calls, IsEmpty());

  ASSERT_TRUE(w.OpenPipe(10000));
  EXPECT_EQ(fake.openParam, 10000u);
  EXPECT_TRUE(fake.openCallbacksNull);
  EXPECT_TRUE(w.pipeOpen());
  auto again = w.OpenPipe(10000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "can not open an already open pipe");
  // Still one entry after two attempts: the second open was refused by the wrapper.
  EXPECT_THAT(fake.calls, ElementsAre("open"));

  ASSERT_TRUE(w.ClosePipe());
  EXPECT_FALSE(w.pipeOpen());
  EXPECT_THAT(fake.calls, ElementsAre("open", "close"));
  // Only the two successful changes are logged; the refusals leave no line.
  EXPECT_THAT(log.messages(), ElementsAre("pipe opened", "pipe closed"));
}

TEST_F(WrapperTest, FailedPipeCallsLeaveTheFlagAsItWas) {
  auto w = init();
  fake.openResult = -1;
  ASSERT_FALSE(w.OpenPipe(10000));
  EXPECT_FALSE(w.pipeOpen());
  fake.openResult = 0;
  ASSERT_TRUE(w.OpenPipe(10000)) << "a failed open does not count as open";

  fake.closeResult = -90;
  ASSERT_FALSE(w.ClosePipe());
  // The pipe still counts as open, which is what lets the second ClosePipe below get through to
  // the library.
  EXPECT_TRUE(w.pipeOpen());
  fake.closeResult = 0;
  ASSERT_TRUE(w.ClosePipe()) << "a failed close leaves the pipe open";
  // Both attempts of each kind reached the library, so a failure had not changed the flag.
  EXPECT_THAT(fake.calls, ElementsAre("open", "open", "close", "close"));
}

TEST_F(WrapperTest, StartPassesWholeMillisecondsAndLogs) {
  using namespace std::chrono;
  struct Case {
    base::Duration exposure;
    int ms;
    // Null where the log line is not compared.
    const char* log;
  };
  // The wrapped cases follow from 32-bit reduction: 2^32 + 5 leaves 5, 2^31 sets just the sign bit
  // and reads as INT32_MIN, and -1500 survives the trip through unsigned unchanged.
  const Case cases[] = {
      {milliseconds(1500), 1500, "measurement started for exposure time of 1.5s"},
      {milliseconds(50), 50, "measurement started for exposure time of 50ms"},
      {nanoseconds(999'999), 0, "measurement started for exposure time of 999.999µs"},
      {minutes(2), 120'000, "measurement started for exposure time of 2m0s"},
      // Only the low 32 bits of the millisecond count reach the library.
      {milliseconds((std::int64_t{1} << 32) + 5), 5, nullptr},
      {milliseconds(std::int64_t{1} << 31), INT32_MIN, nullptr},
      {milliseconds(-1500), -1500, nullptr},
  };
  auto w = init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    // A new capture for each case, so that just one line is expected in it.
    base::LogCapture log;
    ASSERT_TRUE(w.Start(c.exposure));
    EXPECT_EQ(fake.exposureMs, c.ms);
    if (c.log) {
      EXPECT_THAT(log.messages(), ElementsAre(c.log));
    }
  }
}

TEST_F(WrapperTest, StopInterruptsAndLogs) {
  auto w = init();
  base::LogCapture log;
  ASSERT_TRUE(w.Stop());
  EXPECT_THAT(fake.calls, ElementsAre("interrupt"));
  EXPECT_THAT(log.messages(), ElementsAre("measurement stopped"));
}

TEST_F(WrapperTest, ReadCutsTheBytesIntoLittleEndianWords) {
  auto w = init();
  // The first word has its only set bit in the first byte, so it is 1 only if that byte is the
  // lowest. The second has all bits set and must pass unsigned.
  fake.readBytes = {0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  fake.readResult = 16;
  // The old 42 must be gone afterwards: Read replaces and does not append.
  std::vector<std::uint64_t> words{42};
  ASSERT_TRUE(w.Read(std::chrono::milliseconds(50), words));
  EXPECT_THAT(words, ElementsAre(1u, UINT64_MAX));
  EXPECT_EQ(fake.readBufferSize, static_cast<unsigned long>(SdkWrapper::kPipeBuffer));
  EXPECT_EQ(fake.readTimeoutMs, 50u);

  // The first eight bytes, lowest first, spell the millisecond marker, which Read passes on like
  // any other word. The other eight all differ, so a swapped byte would show. readResult is still
  // 16.
  fake.readBytes = {0xFA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  // One nanosecond short of 2 ms, so the library is given 1.
  ASSERT_TRUE(w.Read(std::chrono::nanoseconds(1'999'999), words));
  EXPECT_THAT(words, ElementsAre(sctdc::kMillisecondMarker, 0x1122'3344'5566'7788u));
  EXPECT_EQ(fake.readTimeoutMs, 1u);
}

TEST_F(WrapperTest, ReadByteCounts) {
  struct Case {
    // The byte count the fake claims, whatever it has copied. For four times the buffer, 262144
    // bytes, it still writes 65536 and 8192 words are expected.
    std::int64_t result;
    std::size_t words;
  };
  constexpr std::int64_t full = SdkWrapper::kPipeBuffer;
  constexpr std::size_t fullWords = SdkWrapper::kReadWords;
  const Case cases[] = {
      {0, 0},                 // nothing came: no words, no error
      {full, fullWords},      // a full buffer
      {12, 1},                // a trailing partial word is left out
      {4 * full, fullWords},  // never more than the buffer holds
  };
  auto w = init();
  // Fills the whole buffer with one value, so that each word of a result is known whatever its
  // length.
  fake.readBytes.assign(full, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fake.readResult = c.result;
    // Three sevens: a word left over from before would fail the value check below, and a zero-byte
    // read must remove them too.
    std::vector<std::uint64_t> words(3, 7);
    ASSERT_TRUE(w.Read(std::chrono::milliseconds(50), words));
    EXPECT_EQ(words.size(), c.words);
    for (auto word : words) EXPECT_EQ(word, 0x5A5A'5A5A'5A5A'5A5Au);
  }
}

TEST_F(WrapperTest, ReadErrorsClearTheWords) {
  auto w = init();
  struct Case {
    std::int64_t result;
    const char* text;
    bool timeout;
  };
  const Case cases[] = {
      {-17, "could not read from pipe: SC_TDC_ERR_TIMEOUT (-17) - Timeout during data read.", true},
      {-2, "could not read from pipe: UNKNOWN ERROR (-2)", false},
  };
  for (const auto& c : cases) {
    fake.readResult = c.result;
    // Filled beforehand, so that an empty vector afterwards proves the clearing.
    std::vector<std::uint64_t> words{1, 2, 3};
    auto st = w.Read(std::chrono::milliseconds(50), words);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(hasErrorCode(st.error(), kErrTimeout), c.timeout);
    // Only the timeout is a documented code here, so only its chain holds a code record; -2 has
    // text alone.
    EXPECT_EQ(st.error().find<SDKErrorCode>() != nullptr, c.timeout);
    EXPECT_THAT(words, IsEmpty());
  }
}

// The value scripted in the fake comes back unchanged.
TEST_F(WrapperTest, BinSizeComesFromTheLibrary) {
  auto w = init();
  auto b = w.GetBinSize();
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(*b, 0.0823);
}

// Covers the conversion on its own, including signs and sizes that a call through the wrapper
// would show only after the cast to the library's argument type.
TEST(DurationToMilliseconds, TruncatesAndKeepsTheLow32Bits) {
  using namespace std::chrono;
  EXPECT_EQ(durationToMilliseconds(milliseconds(1500)), 1500u);
  EXPECT_EQ(durationToMilliseconds(nanoseconds(50'000'000)), 50u);
  EXPECT_EQ(durationToMilliseconds(nanoseconds(999'999)), 0u);
  // Truncation goes toward zero; rounding down would give -1 and thus 0xFFFFFFFF.
  EXPECT_EQ(durationToMilliseconds(nanoseconds(-999'999)), 0u);
  // A whole negative millisecond wraps to all 32 bits set, which Start turns back into -1.
  EXPECT_EQ(durationToMilliseconds(milliseconds(-1)), 0xFFFF'FFFFu);
  // The largest duration is 9,223,372,036,854 ms, far above 32 bits; its low 32 bits are
  // 2,077,252,342.
  EXPECT_EQ(durationToMilliseconds(nanoseconds(INT64_MAX)), static_cast<std::uint32_t>(INT64_MAX / 1'000'000));
}

}  // namespace
}  // namespace sdk
