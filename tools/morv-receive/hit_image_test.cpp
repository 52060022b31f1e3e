/*
 * Checks how HitImage bins x, y and milliseconds, and what it draws and writes from those bins.
 * Batches built by events() go in through add after a startSeries, and counts pile up until the
 * next startSeries, so the numbers expected in a test build on the batches before them. The first
 * two tests read shifts and bins directly. The last two look at drawn pixels and at the files
 * write leaves in a scratch directory.
 */
#include "morv-receive/hit_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testkit/scratch_directory.h"

namespace receive {
namespace {

// Turns rows of {x, y, millisecond} into the column layout that add takes.
Columns events(const std::vector<std::array<std::uint64_t, 3>>& xyMs) {
  Columns c(xyMs.size());
  // The bits say which columns hold data; the last test leaves out those of x and y to get events
  // without a position.
  c.fields = bit(kX) | bit(kY) | bit(kMillisecond);
  c.size = xyMs.size();
  for (std::size_t i = 0; i < xyMs.size(); ++i) {
    c.values[kX][i] = xyMs[i][0];
    c.values[kY][i] = xyMs[i][1];
    c.values[kMillisecond][i] = xyMs[i][2];
  }
  return c;
}

TEST(HitImage, BinsGrowWithTheValuesAndKeepEveryCount) {
  HitImage image;
  image.startSeries();
  image.add(events({{0, 0, 0}, {1023, 5, 1}, {1023, 5, 1}}));
  // The largest x, 1023, fits 1024 bins unshifted. The largest y, 5, needs six rows and gets
  // eight, a power of two.
  EXPECT_EQ(image.xShift(), 0);
  EXPECT_EQ(image.binsX(), 1024);
  EXPECT_EQ(image.binsY(), 8);
  EXPECT_EQ(image.hits(1023, 5), 2u);
  // A 14-bit value: bins of 16, the earlier counts merged into them.
  image.add(events({{16383, 16383, 2}}));
  EXPECT_EQ(image.xShift(), 4);
  EXPECT_EQ(image.yShift(), 4);
  EXPECT_EQ(image.binsX(), 1024);
  EXPECT_EQ(image.hits(0, 0), 1u);
  // The two events at (1023, 5) move here: 1023 >> 4 is 63 and 5 >> 4 is 0.
  EXPECT_EQ(image.hits(63, 0), 2u);
  EXPECT_EQ(image.hits(1023, 1023), 1u);
  // The largest value does not overflow the binning.
  image.add(events({{UINT64_MAX, 0, 3}}));
  EXPECT_LE(image.binsX(), HitImage::kSide);
  // The new event is alone in the last column, as the wider bins move the earlier ones far to the
  // left.
  EXPECT_EQ(image.hits(image.binsX() - 1, 0), 1u);
}

TEST(HitImage, TimeBinsMergeForLongSeries) {
  HitImage image;
  image.startSeries();
  image.add(events({{0, 0, 0}, {0, 0, 0}, {0, 0, 4095}}));
  EXPECT_EQ(image.millisecondShift(), 0);
  image.add(events({{0, 0, 4096}}));
  EXPECT_EQ(image.millisecondShift(), 1);
  // 4096 >> 1 is 2048, so the series ends with the last bin used, not at a fixed size. 4095 >> 1
  // is 2047, which keeps the two late events apart.
  ASSERT_EQ(image.perBin().size(), 2049u);
  EXPECT_EQ(image.perBin()[0], 2u);
  EXPECT_EQ(image.perBin()[2047], 1u);
  EXPECT_EQ(image.perBin()[2048], 1u);
}

TEST(HitImage, SpotShowsWhereTheEventsAre) {
  HitImage image;
  image.startSeries();
  std::vector<std::array<std::uint64_t, 3>> spot;
  // x runs from 4000 to 4006 and y from 12000 to 12004, so with bins of 16 all thousand events
  // share bin (250, 750).
  for (std::uint64_t i = 0; i < 1000; ++i) spot.push_back({4000 + i % 7, 12000 + i % 5, i});
  // This one event at the far corner forces the bins of 16 that the pixel positions below count
  // on.
  spot.push_back({16383, 16383, 999});
  image.add(events(spot));
  auto canvas = image.hitCanvas({1, 1001, 1'000'000'000});
  ASSERT_TRUE(canvas);
  // Plot at (40, 50), 1024 x 1024 bins of 16, one pixel each; y grows upwards.
  const Rgb empty{0, 0, 0};
  // Column 40 + 250 = 290 and row 50 + 1023 - 750 = 323.
  EXPECT_NE(canvas->at(40 + 4000 / 16, 50 + 1023 - 12000 / 16), empty);
  EXPECT_EQ(canvas->at(40 + 100, 50 + 100), empty);
  EXPECT_EQ(canvas->at(40 + 4000 / 16, 50 + 12000 / 16), empty);  // not mirrored
  EXPECT_FALSE(HitImage().hitCanvas({1, 0, 0}));                  // no x and y, no hit image

  const testkit::ScratchDirectory dir("morv-hit-image");
  auto written = image.write(dir.path(), {1, 1001, 1'000'000'000});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 2u);
  for (const auto& p : *written) EXPECT_GT(std::filesystem::file_size(p), 100u) << p;
}

// Reads the file as raw bytes, so that two images can be compared whole. A file that does not open
// reads as empty.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// "<id>.png" always shows the series just written: one without events replaces it with an empty
// image, one whose events carry no x and y removes it.
TEST(HitImage, NoImageOfAnEarlierSeriesIsLeftBehind) {
  const testkit::ScratchDirectory scratch("morv-hit-image");
  const std::filesystem::path dir = scratch.path();
  const auto hit = dir / "4.png";
  HitImage image;
  image.startSeries();
  image.add(events({{5, 5, 0}}));
  ASSERT_TRUE(image.write(dir, {4, 1, 0}));
  const auto withEvents = contents(hit);

  // Drops the counts but not the file: 4.png is still on disk, and the write below has to replace
  // it.
  image.startSeries();
  auto written = image.write(dir, {4, 0, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ(written->front(), hit.string());
  EXPECT_NE(contents(hit), withEvents);
  // The pixel lies ten in from the plot's corner at (40, 50).
  EXPECT_NE(HitImage::emptyHitCanvas({4, 0, 0}).at(40 + 10, 50 + 10), (Rgb{24, 24, 28})) << "a plot, empty";

  image.startSeries();
  Columns noXY(1);
  noXY.fields = bit(kMillisecond);
  noXY.size = 1;
  noXY.values[kMillisecond][0] = 3;
  image.add(noXY);
  written = image.write(dir, {4, 1, 0});
  ASSERT_TRUE(written) << written.error().text();
  // Only the time image is written, and 4.png from the write before has to go.
  EXPECT_EQ(written->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(hit));
  EXPECT_TRUE(std::filesystem::exists(dir / "4-time.png"));
}

}  // namespace
}  // namespace receive
