#include "pictures/drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pictures/test_support.h"

namespace pictures {
namespace {

using testing::events;

TEST(Drawing, SpotShowsWhereTheEventsAre) {
  Histograms histograms;
  histograms.startSeries();
  histograms.add(testing::spot());
  auto drawn = hitCanvas(histograms, {1, 1001, 1'000'000'000});
  ASSERT_TRUE(drawn) << drawn.error().text();
  auto& canvas = *drawn;
  ASSERT_TRUE(canvas);
  // 1024 x 1024 bins of 16, one pixel each; y grows upwards.
  const PlotRect plot = hitPlot(histograms);
  EXPECT_EQ(plot.width, 1024);
  EXPECT_EQ(plot.height, 1024);
  EXPECT_EQ(histograms.xRange(), 16384);
  const Rgb empty{0, 0, 0};
  EXPECT_NE(canvas->at(plot.left + 4000 / 16, plot.top + 1023 - 12000 / 16), empty);
  EXPECT_EQ(canvas->at(plot.left + 100, plot.top + 100), empty);
  EXPECT_EQ(canvas->at(plot.left + 4000 / 16, plot.top + 12000 / 16), empty);  // not mirrored
  EXPECT_FALSE(hitCanvas(Histograms(), {1, 0, 0}).value());                    // no x and y, no hit image
  // Shown at half the bins along each axis: neighbours merged, the spot where it was.
  const auto merged = hitCanvas(histograms, {1, 1001, 0}, 512).value();
  ASSERT_TRUE(merged);
  const PlotRect half = hitPlot(histograms, 512);
  EXPECT_EQ(half.width, 512);
  EXPECT_EQ(half.height, 512);
  EXPECT_NE(merged->at(half.left + 4000 / 32, half.top + 511 - 12000 / 32), empty);
  EXPECT_EQ(merged->at(half.left + 4000 / 32, half.top + 12000 / 32), empty);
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
      {1.8e19, 6, 5e18, {"0", "5e+18", "1e+19"}},  // 64-bit fields: no twenty digits
      {1.7e7, 4, 5e6, {"0", "5e+06", "1e+07"}},    // all of an axis alike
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
  Histograms histograms;
  histograms.startSeries();
  histograms.add(events({{100, 100, 0}, {16383, 8191, 2999}}));  // x 0-16383, y 0-8191
  const auto canvas = hitCanvas(histograms, {1, 2, 0}).value();
  ASSERT_TRUE(canvas);
  const PlotRect plot = hitPlot(histograms);
  const Rgb ink = kInk;
  const auto xAt = [&](double v) { return plot.left + static_cast<int>(std::lround(v / 16384 * (plot.width - 1))); };
  const auto yAt = [&](double v) {
    return plot.top + plot.height - 1 - static_cast<int>(std::lround(v / 8192 * (plot.height - 1)));
  };
  // Labelled ticks every 2000 pixels along x, and short ones every 500 between them.
  const int below = plot.top + plot.height;
  for (const double x : {0.0, 4000.0, 16000.0}) EXPECT_EQ(canvas->at(xAt(x), below + kTick - 1), ink) << x;
  for (const double x : {500.0, 1000.0, 15500.0}) {
    EXPECT_EQ(canvas->at(xAt(x), below + kMinorTick - 1), ink) << x;
    EXPECT_NE(canvas->at(xAt(x), below + kTick - 1), ink) << x << ": a short tick";
  }
  EXPECT_NE(canvas->at(xAt(1250), below + 1), ink) << "no tick between the ticks";
  // Along y (1024 pixels high) every 500, short ones every 100.
  for (const double y : {0.0, 500.0, 8000.0}) EXPECT_EQ(canvas->at(plot.left - kTick + 1, yAt(y)), ink) << y;
  EXPECT_EQ(canvas->at(plot.left - 1, yAt(100)), ink);
  EXPECT_NE(canvas->at(plot.left - kTick + 1, yAt(100)), ink);

  const auto time = timeCanvas(histograms, {1, 2, 0}).value();
  const PlotRect line = linePlot(kFilePlot);
  // 3000 ms along the plot, ticks every 500 ms.
  EXPECT_EQ(
      time.at(line.left + static_cast<int>(std::lround(1500.0 / 3000 * (line.width - 1))), line.top + line.height + 2),
      ink);
}

}  // namespace
}  // namespace pictures
