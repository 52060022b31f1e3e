/*
 * Checks how ini text turns into a Config and which calls a Fault makes fail. The settings tests
 * hand a whole text to parse, which chains parseIni and configFromIni, and then look at the
 * resulting settings or at the line number of the problem. The layout and fault tests need no ini
 * text and call defaultFormat and Fault::hits directly.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim {
namespace {

// Syntax errors from parseIni and setting errors from configFromIni come back as the same
// IniProblem, so a test need not know which stage refused the text.
std::expected<Config, IniProblem> parse(const std::string& text) {
  auto entries = parseIni(text);
  if (!entries) return std::unexpected(entries.error());
  return configFromIni(*entries);
}

TEST(Config, DefaultsWithoutSimulatorSection) {
  for (const char* text : {"", "[detector]\nfoo = bar\nframes = 12\n[simulator]\n"}) {
    auto c = parse(text);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->format.total_bits_length, 64);
    // A realistic layout: channel, time tag, x, y and t present, the rest absent, 64 bits in all.
    const auto& f = c->format;
    EXPECT_GT(f.channel_length, 0);
    EXPECT_GT(f.time_tag_length, 0);
    EXPECT_GT(f.dif1_length, 0);
    EXPECT_GT(f.dif2_length, 0);
    EXPECT_GT(f.sum_length, 0);
    EXPECT_EQ(f.time_data_length, 0);
    EXPECT_EQ(f.start_counter_length, 0);
    EXPECT_EQ(f.sign_counter_length, 0);
    EXPECT_EQ(f.channel_length + f.time_tag_length + f.dif1_length + f.dif2_length + f.sum_length, 64);
    EXPECT_FALSE(c->maxRate);
    EXPECT_EQ(c->eventsPerSecond, 10'000u);
    EXPECT_TRUE(c->millisecondMarkers);
    EXPECT_EQ(c->statisticsDividerIntervalMs, 0u);
    EXPECT_EQ(c->reportFile, "");
    EXPECT_EQ(c->initError, 0);
    for (const auto& fault : c->faults) EXPECT_EQ(fault.code, 0);
  }
}

TEST(Config, DefaultLayoutFieldsDoNotOverlap) {
  const auto f = Config::defaultFormat();
  const std::pair<int, int> fields[] = {{f.channel_offset, f.channel_length},
                                        {f.time_tag_offset, f.time_tag_length},
                                        {f.dif1_offset, f.dif1_length},
                                        {f.dif2_offset, f.dif2_length},
                                        {f.sum_offset, f.sum_length}};
  // A bitmap of the bits claimed so far: a field at offset 4 with length 3 sets bits 4, 5 and 6.
  // If it ends as all ones, the fields leave no gap either.
  std::uint64_t seen = 0;
  for (auto [offset, length] : fields) {
    for (int b = offset; b < offset + length; ++b) {
      // Has to stop the test rather than just record a failure, because shifting a 64-bit value by
      // 64 or more is undefined.
      ASSERT_LT(b, 64);
      EXPECT_EQ(seen >> b & 1, 0u) << "bit " << b << " used twice";
      seen |= std::uint64_t{1} << b;
    }
  }
  EXPECT_EQ(seen, ~std::uint64_t{0});
}

TEST(Config, ReadsEveryKey) {
  // The values differ from the defaults, and the layout keys count 1, 2, 3 and so on, so a key
  // stored in the wrong field shows up. The upper-case header also checks that section names
  // ignore case.
  auto c = parse(
      "[SIMULATOR]\n"
      "seed = 18446744073709551615\n"
      "event_rate = 250000\n"
      "distribution = spot\n"
      "spot_x = 100.5\n"
      "spot_y = 7\n"
      "spot_sigma = 3\n"
      "millisecond_markers = off\n"
      "statistics_divider_interval_ms = 1000\n"
      "measurement_divider_interval_ms = 250\n"
      "bin_size_ns = 0.025\n"
      "report_file = /tmp/report.jsonl\n"
      "init_error = -14\n"
      "total_bits_length = 48\n"
      "channel_offset = 1\nchannel_length = 2\ntime_data_offset = 3\ntime_data_length = 4\n"
      "time_tag_offset = 5\ntime_tag_length = 6\nstart_counter_offset = 7\nstart_counter_length = 8\n"
      "dif1_offset = 9\ndif1_length = 10\ndif2_offset = 11\ndif2_length = 12\n"
      "sum_offset = 13\nsum_length = 14\nsign_counter_offset = 15\nsign_counter_length = 255\n"
      "read_error = -2\nread_error_at_call = 5\nread_error_count = 0\n"
      "bin_size_error = -9001\n"
      "interrupt_delay_ms = 4294967295\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->seed, UINT64_MAX);
  EXPECT_EQ(c->eventsPerSecond, 250'000u);
  EXPECT_EQ(c->distribution, Distribution::Spot);
  EXPECT_DOUBLE_EQ(c->spotX, 100.5);
  EXPECT_DOUBLE_EQ(c->spotY, 7);
  EXPECT_DOUBLE_EQ(c->spotSigma, 3);
  EXPECT_FALSE(c->millisecondMarkers);
  EXPECT_EQ(c->statisticsDividerIntervalMs, 1000u);
  EXPECT_EQ(c->measurementDividerIntervalMs, 250u);
  EXPECT_DOUBLE_EQ(c->binSizeNs, 0.025);
  EXPECT_EQ(c->reportFile, "/tmp/report.jsonl");
  EXPECT_EQ(c->initError, -14);
  // Comparing raw bytes ties the keys to the order of the struct's fields: total_bits_length is
  // byte 0, channel_offset byte 1 and sign_counter_length, set to 255, byte 16. The copy needs
  // sc_tdc_format to be at least 32 bytes long.
  std::uint8_t bytes[32];
  std::memcpy(bytes, &c->format, sizeof bytes);
  EXPECT_EQ(bytes[0], 48);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(bytes[k], k) << k;
  EXPECT_EQ(bytes[16], 255);
  const auto& read = c->faults[static_cast<std::size_t>(Call::Read)];
  EXPECT_EQ(read.code, -2);
  EXPECT_EQ(read.atCall, 5u);
  EXPECT_EQ(read.count, 0u);
  const auto& bin = c->faults[static_cast<std::size_t>(Call::BinSize)];
  // Only the code was given for bin_size, so atCall and count keep their defaults of 1 and just
  // the first call fails.
  EXPECT_EQ(bin.code, -9001);
  EXPECT_EQ(bin.atCall, 1u);
  EXPECT_EQ(bin.count, 1u);
  EXPECT_EQ(c->delaysMs[static_cast<std::size_t>(Call::Interrupt)], UINT32_MAX);
  EXPECT_EQ(c->delaysMs[static_cast<std::size_t>(Call::Read)], 0u);
}

TEST(Config, MaxRate) {
  auto c = parse("[simulator]\nevent_rate = max\n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->maxRate);
}

TEST(Config, RejectsUnknownKeysAndBadValuesInItsOwnSection) {
  const char* cases[] = {
      "[simulator]\nevent_rat = 5\n",
      "[simulator]\nevent_rate = fast\n",
      "[simulator]\nevent_rate = -5\n",
      "[simulator]\nevent_rate = 1000000001\n",
      "[simulator]\nevent_rate = 1000 ; per second\n",
      "[simulator]\nseed = 18446744073709551616\n",
      "[simulator]\ndistribution = gaussian\n",
      "[simulator]\nspot_sigma = 0\n",
      "[simulator]\nspot_x = -1\n",
      "[simulator]\nmillisecond_markers = maybe\n",
      "[simulator]\nchannel_offset = 256\n",
      "[simulator]\nsum_length = \n",
      "[simulator]\nbin_size_ns = nan\n",
      "[simulator]\ninit_error = 3\n",
      "[simulator]\ninit_error = 0\n",
      "[simulator]\nstatus_error = -4294967296\n",
      "[simulator]\nstart_error_at_call = 0\n",
      "[simulator]\nopen_error = -1\n",
      "[simulator]\nread_delay_ms = -1\n",
      "[simulator]\nread_delay_ms = 4294967296\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto c = parse(text);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().line, 2);
  }
}

TEST(Config, PipeKeys) {
  struct Case {
    const char* ini;
    bool accepted;
    std::uint64_t capacity = kDefaultPipeCapacityWords;
    FullPipe full = FullPipe::Hold;
  };
  // 1099511627776 is 2^40, the largest capacity, and one more is refused. "Drop" with a capital
  // fails because parseIni lowers section names and keys but not values.
  const Case cases[] = {
      {"", true},
      {"pipe_capacity_words = 1\n", true, 1},
      {"pipe_capacity_words = 1099511627776\npipe_full = drop\n", true, std::uint64_t{1} << 40, FullPipe::Drop},
      {"pipe_full = drop\npipe_full = hold\n", true},
      {"pipe_capacity_words = 0\n", false},
      {"pipe_capacity_words = 1099511627777\n", false},
      {"pipe_capacity_words = -1\n", false},
      {"pipe_capacity_words = 16M\n", false},
      {"pipe_full = Drop\n", false},
      {"pipe_full = block\n", false},
      {"pipe_full = \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    auto config = parse(std::string("[simulator]\n") + c.ini);
    ASSERT_EQ(config.has_value(), c.accepted);
    if (!config) {
      EXPECT_EQ(config.error().line, 2);
      continue;
    }
    EXPECT_EQ(config->pipeCapacityWords, c.capacity);
    EXPECT_EQ(config->fullPipe, c.full);
    EXPECT_EQ(config->replayWords, nullptr) << "words are generated unless a replay file is named";
  }
}

TEST(Config, IgnoresOtherSectionsWhateverTheyHold) {
  // The same event_rate is refused inside the simulator section, yet passes here under detector.
  // The key top stands before any header and so has an empty section name.
  auto c = parse("top = level\n[detector]\nevent_rate = fast\nunknown_key = 1\n[simulator]\nseed = 4\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->seed, 4u);
}

TEST(Config, LaterValueWins) {
  auto c = parse("[simulator]\nseed = 1\n[other]\n[simulator]\nseed = 2\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->seed, 2u);
}

TEST(Fault, HitsTheChosenCalls) {
  // The values are code, atCall and count. For twice, call 3 still fails as 3 - 2 is below 2, but
  // call 4 does not. A count of 0 has no last failing call.
  const Fault once{-11, 3, 1};
  const Fault twice{-11, 2, 2};
  const Fault forever{-11, 4, 0};
  const Fault none{};
  for (std::uint64_t call = 1; call <= 8; ++call) {
    EXPECT_EQ(once.hits(call), call == 3) << call;
    EXPECT_EQ(twice.hits(call), call == 2 || call == 3) << call;
    EXPECT_EQ(forever.hits(call), call >= 4) << call;
    EXPECT_FALSE(none.hits(call));
  }
}

}  // namespace
}  // namespace sim
