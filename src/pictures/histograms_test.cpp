/*
 * Feeds small hand-made batches to a histogram set and checks that bins widen as larger values
 * arrive without losing a count. Both tests add in stages, because merging shows only when a later
 * batch outgrows bins that already hold events.
 */
#include "pictures/histograms.h"

#include <gtest/gtest.h>

#include "pictures/test_support.h"

namespace pictures {
namespace {

using testing::events;

// Largest y 5 spans 6 values, rounded up to 8 bins. After 16383 the shift is 4, so x 1023 moves to
// bin 1023 >> 4 = 63.
TEST(Histograms, BinsGrowWithTheValuesAndKeepEveryCount) {
  Histograms histograms;
  histograms.startSeries();
  histograms.add(events({{0, 0, 0}, {1023, 5, 1}, {1023, 5, 1}}));
  EXPECT_EQ(histograms.xShift(), 0);
  EXPECT_EQ(histograms.binsX(), 1024);
  EXPECT_EQ(histograms.binsY(), 8);
  EXPECT_EQ(histograms.hits(1023, 5), 2u);
  // A 14-bit value: bins of 16, the earlier counts merged into them.
  histograms.add(events({{16383, 16383, 2}}));
  EXPECT_EQ(histograms.xShift(), 4);
  EXPECT_EQ(histograms.yShift(), 4);
  EXPECT_EQ(histograms.binsX(), 1024);
  EXPECT_EQ(histograms.hits(0, 0), 1u);
  EXPECT_EQ(histograms.hits(63, 0), 2u);
  EXPECT_EQ(histograms.hits(1023, 1023), 1u);
  // The largest value does not overflow the binning.
  histograms.add(events({{UINT64_MAX, 0, 3}}));
  EXPECT_LE(histograms.binsX(), Histograms::kSide);
  EXPECT_EQ(histograms.hits(histograms.binsX() - 1, 0), 1u);
}

// 4095 still fits 4096 bins; 4096 doesn't, so pairs merge and 4095 lands in bin 2047, 4096 in bin
// 2048.
TEST(Histograms, TimeBinsMergeForLongSeries) {
  Histograms histograms;
  histograms.startSeries();
  histograms.add(events({{0, 0, 0}, {0, 0, 0}, {0, 0, 4095}}));
  EXPECT_EQ(histograms.millisecondShift(), 0);
  histograms.add(events({{0, 0, 4096}}));
  EXPECT_EQ(histograms.millisecondShift(), 1);
  ASSERT_EQ(histograms.perBin().size(), 2049u);
  EXPECT_EQ(histograms.perBin()[0], 2u);
  EXPECT_EQ(histograms.perBin()[2047], 1u);
  EXPECT_EQ(histograms.perBin()[2048], 1u);
}

}  // namespace
}  // namespace pictures
