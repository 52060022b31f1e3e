#include "pictures/hit_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/scratch_directory.h"

namespace pictures {
namespace {

types::Columns events(const std::vector<std::array<std::uint64_t, 3>>& xyMs) {
  types::Columns c(xyMs.size());
  c.fields = types::bit(types::kX) | types::bit(types::kY) | types::bit(types::kMillisecond);
  c.size = xyMs.size();
  for (std::size_t i = 0; i < xyMs.size(); ++i) {
    c.values[types::kX][i] = xyMs[i][0];
    c.values[types::kY][i] = xyMs[i][1];
    c.values[types::kMillisecond][i] = xyMs[i][2];
  }
  return c;
}

TEST(HitImage, BinsGrowWithTheValuesAndKeepEveryCount) {
  HitImage image;
  image.startSeries();
  image.add(events({{0, 0, 0}, {1023, 5, 1}, {1023, 5, 1}}));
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
  EXPECT_EQ(image.hits(63, 0), 2u);
  EXPECT_EQ(image.hits(1023, 1023), 1u);
  // The largest value does not overflow the binning.
  image.add(events({{UINT64_MAX, 0, 3}}));
  EXPECT_LE(image.binsX(), HitImage::kSide);
  EXPECT_EQ(image.hits(image.binsX() - 1, 0), 1u);
}

TEST(HitImage, TimeBinsMergeForLongSeries) {
  HitImage image;
  image.startSeries();
  image.add(events({{0, 0, 0}, {0, 0, 0}, {0, 0, 4095}}));
  EXPECT_EQ(image.millisecondShift(), 0);
  image.add(events({{0, 0, 4096}}));
  EXPECT_EQ(image.millisecondShift(), 1);
  ASSERT_EQ(image.perBin().size(), 2049u);
  EXPECT_EQ(image.perBin()[0], 2u);
  EXPECT_EQ(image.perBin()[2047], 1u);
  EXPECT_EQ(image.perBin()[2048], 1u);
}

TEST(HitImage, SpotShowsWhereTheEventsAre) {
  HitImage image;
  image.startSeries();
  std::vector<std::array<std::uint64_t, 3>> spot;
  for (std::uint64_t i = 0; i < 1000; ++i) spot.push_back({4000 + i % 7, 12000 + i % 5, i});
  spot.push_back({16383, 16383, 999});
  image.add(events(spot));
  auto canvas = image.hitCanvas({1, 1001, 1'000'000'000});
  ASSERT_TRUE(canvas);
  // 1024 x 1024 bins of 16, one pixel each; y grows upwards.
  const PlotRect plot = image.hitPlot();
  EXPECT_EQ(plot.width, 1024);
  EXPECT_EQ(plot.height, 1024);
  EXPECT_EQ(image.xRange(), 16384);
  const Rgb empty{0, 0, 0};
  EXPECT_NE(canvas->at(plot.left + 4000 / 16, plot.top + 1023 - 12000 / 16), empty);
  EXPECT_EQ(canvas->at(plot.left + 100, plot.top + 100), empty);
  EXPECT_EQ(canvas->at(plot.left + 4000 / 16, plot.top + 12000 / 16), empty);  // not mirrored
  EXPECT_FALSE(HitImage().hitCanvas({1, 0, 0}));                               // no x and y, no hit image
  // Shown at half the bins along each axis: neighbours merged, the spot where it was.
  const auto merged = image.hitCanvas({1, 1001, 0}, 512);
  ASSERT_TRUE(merged);
  const PlotRect half = image.hitPlot(512);
  EXPECT_EQ(half.width, 512);
  EXPECT_EQ(half.height, 512);
  EXPECT_NE(merged->at(half.left + 4000 / 32, half.top + 511 - 12000 / 32), empty);
  EXPECT_EQ(merged->at(half.left + 4000 / 32, half.top + 12000 / 32), empty);

  const testkit::ScratchDirectory dir("morv-hit-image");
  auto written = image.write(dir.path(), {1, 1001, 1'000'000'000});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 2u);
  for (const auto& p : *written) EXPECT_GT(std::filesystem::file_size(p), 100u) << p;
}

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

  image.startSeries();
  auto written = image.write(dir, {4, 0, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ(written->front(), hit.string());
  EXPECT_NE(contents(hit), withEvents);
  const auto emptyPlot = HitImage::emptyHitCanvas({4, 0, 0});
  EXPECT_NE(emptyPlot.at(emptyPlot.width() / 2 - 200, emptyPlot.height() / 2 - 200), (Rgb{24, 24, 28}))
      << "a plot, empty";

  image.startSeries();
  types::Columns noXY(1);
  noXY.fields = types::bit(types::kMillisecond);
  noXY.size = 1;
  noXY.values[types::kMillisecond][0] = 3;
  image.add(noXY);
  written = image.write(dir, {4, 1, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(hit));
  EXPECT_TRUE(std::filesystem::exists(dir / "4-time.png"));
}

struct TickCase {
  double range;
  int ticks;
  double step;
  std::vector<std::string> labels;  // of the first ticks
};

TEST(Axes, TicksFallOnRoundValues) {
  const TickCase cases[] = {
      {16384, 10, 2000, {"0", "2000", "4000"}},
      {1000, 5, 200, {"0", "200", "400"}},  // exactly five steps, not two and a half
      {3000, 8, 500, {"0", "500", "1000"}},
      {1.1, 5, 0.5, {"0.0", "0.5", "1.0"}},
      {0.033, 6, 0.01, {"0.00", "0.01", "0.02"}},
      {1.8e19, 6, 5e18, {"0", "5E18", "1E19"}},  // 64-bit fields: no twenty digits, no plus sign
  };
  for (const auto& c : cases) {
    const double step = tickStep(c.range, c.ticks);
    EXPECT_DOUBLE_EQ(step, c.step) << c.range;
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(tickLabel(static_cast<double>(i) * step, step), c.labels[i]) << c.range;
    }
  }
}

// Every image says what it shows: the hit image has ticks along both edges at the detector
// pixels they name, and the time plot along its time axis.
TEST(Axes, ImagesCarryTicksWhereTheirValuesLie) {
  HitImage image;
  image.startSeries();
  image.add(events({{100, 100, 0}, {16383, 8191, 2999}}));  // x 0-16383, y 0-8191
  const auto canvas = image.hitCanvas({1, 2, 0});
  ASSERT_TRUE(canvas);
  const PlotRect plot = image.hitPlot();
  const Rgb ink{230, 230, 230};
  const auto xAt = [&](double v) { return plot.left + static_cast<int>(std::lround(v / 16384 * (plot.width - 1))); };
  const auto yAt = [&](double v) {
    return plot.top + plot.height - 1 - static_cast<int>(std::lround(v / 8192 * (plot.height - 1)));
  };
  for (const double x : {0.0, 4000.0, 16000.0}) EXPECT_EQ(canvas->at(xAt(x), plot.top + plot.height + 2), ink) << x;
  EXPECT_NE(canvas->at(xAt(1000), plot.top + plot.height + 2), ink);
  for (const double y : {0.0, 2000.0, 8000.0}) EXPECT_EQ(canvas->at(plot.left - 2, yAt(y)), ink) << y;

  const auto time = image.timeCanvas({1, 2, 0});
  // 3000 ms along 1024 pixels from x = 90, ticks every 500 ms.
  EXPECT_EQ(time.at(kYAxisRoom + static_cast<int>(std::lround(1500.0 / 3000 * 1023)), 60 + 300 + 2), ink);
}

}  // namespace
}  // namespace pictures
