// The pictures checked by their pixels: text in the pinned font where it was put, anti-aliased,
// in both cases and turned where asked; the hit image's colour bar labelled at both ends and its
// y title turned; the time plot a line; the t spectrum's peak where the events' t lies. Checked by
// where ink lies rather than by whole-image hashes, which would change with Cairo's and
// FreeType's versions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "pictures/drawing.h"
#include "pictures/test_support.h"
#include "testkit/scratch_directory.h"

namespace pictures {
namespace {

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty where right < left
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
  bool empty() const { return right < left; }
};

// The smallest box around the pixels of `area` that differ from `ground`.
Box inkIn(const Canvas& c, Box area, Rgb ground) {
  Box ink{area.right + 1, area.bottom + 1, area.left - 1, area.top - 1};
  for (int y = area.top; y <= area.bottom; ++y) {
    for (int x = area.left; x <= area.right; ++x) {
      if (c.at(x, y) == ground) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  }
  return ink;
}

TEST(Font, AMissingOrBrokenFontFileIsNamed) {
  testkit::ScratchDirectory scratch("morv-font");
  const auto notAFont = scratch.path() / "not-a-font.ttf";
  std::ofstream(notAFont) << "just text";
  for (const std::string& path : {std::string("/nonexistent/DejaVuSans.ttf"), notAFont.string()}) {
    SCOPED_TRACE(path);
    const auto font = FontFace::load(path);
    ASSERT_FALSE(font);
    EXPECT_THAT(font.error().text(), ::testing::HasSubstr(path));
    EXPECT_THAT(font.error().text(), ::testing::HasSubstr("fonts-dejavu-core"));
  }
  const auto& pinned = pinnedFont();
  ASSERT_TRUE(pinned) << pinned.error().text();
}

TEST(Canvas, TextIsAntiAliasedInBothCasesAndTurnedWhereAsked) {
  const Rgb black{0, 0, 0}, white{255, 255, 255};
  auto c = Canvas::create(400, 300, black).value();
  c.text(20, 20, "X", white, {.size = 40});
  c.text(100, 20, "x", white, {.size = 40});
  c.text(200, 20, "counts", white, {.size = 20});
  c.text(360, 280, "upwards", white, {.size = 20, .upwards = true});

  // Capitals stand from the point given down to the baseline; small letters are lower.
  const Box capital = inkIn(c, {0, 0, 90, 100}, black);
  const Box small = inkIn(c, {91, 0, 190, 100}, black);
  EXPECT_NEAR(capital.top, 20, 2);
  EXPECT_GT(capital.height(), small.height() + 5) << "x drawn as X: a font of capitals only";
  EXPECT_EQ(small.bottom, capital.bottom) << "both on one baseline";

  // Grey edges between ink and ground: anti-aliased.
  std::set<int> greys;
  for (int y = capital.top; y <= capital.bottom; ++y) {
    for (int x = capital.left; x <= capital.right; ++x) greys.insert(c.at(x, y).r);
  }
  EXPECT_GT(greys.size(), 20u);

  const Box word = inkIn(c, {191, 0, 399, 100}, black);
  EXPECT_NEAR(word.width(), c.textWidth("counts", 20), 3);
  EXPECT_GT(word.width(), 2 * word.height());
  const Box turned = inkIn(c, {300, 101, 399, 299}, black);
  EXPECT_GT(turned.height(), 2 * turned.width()) << "lies instead of standing";
  EXPECT_NEAR(turned.bottom, 280, 2) << "reads upwards from the point given";
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override {
    histograms_.startSeries();
    histograms_.add(testing::spot());
  }
  Histograms histograms_;
};

TEST_F(Pictures, TheHitImagesColourBarIsLabelledAtBothEndsAndItsYTitleTurned) {
  const auto canvas = hitCanvas(histograms_, {1, 1001, 0}).value();
  ASSERT_TRUE(canvas);
  const PlotRect plot = hitPlot(histograms_);
  // Right of the bar: a label level with its top (the most hits in a bin) and with its bottom (0).
  const int barRight = plot.left + plot.width + 24 + 20;
  const auto labelAt = [&](int y) { return inkIn(*canvas, {barRight + 6, y - 8, barRight + 60, y + 8}, kBackground); };
  const Box top = labelAt(plot.top);
  const Box bottom = labelAt(plot.top + plot.height - 1);
  EXPECT_FALSE(top.empty());
  EXPECT_FALSE(bottom.empty());
  EXPECT_GT(top.width(), bottom.width()) << "the top's label has more digits than 0";
  // The y title, left of the tick labels, stands along the plot's side.
  const Box title = inkIn(*canvas, {0, plot.top, 30, plot.top + plot.height - 1}, kBackground);
  ASSERT_FALSE(title.empty());
  EXPECT_GT(title.height(), 5 * title.width());
  EXPECT_NEAR((title.top + title.bottom) / 2.0, plot.top + plot.height / 2.0, 4) << "centred on the plot";
  // The title line above the plot.
  EXPECT_FALSE(inkIn(*canvas, {plot.left, 0, plot.left + plot.width - 1, plot.top - 8}, kBackground).empty());
}

// A steady source draws a level line, not a block: few of the plot's pixels are lit, and those
// at the rate's height.
TEST_F(Pictures, TheTimePlotOfASteadySourceIsALevelLine) {
  std::vector<std::array<std::uint64_t, 3>> xyMs;
  for (std::uint64_t ms = 0; ms < 3000; ++ms) {
    for (int i = 0; i < 4; ++i) xyMs.push_back({1, 1, ms});
  }
  Histograms steady;
  steady.startSeries();
  steady.add(testing::events(xyMs));
  const auto c = timeCanvas(steady, {1, 12000, 0}).value();
  const PlotRect plot = linePlot(kFilePlot);
  const Box area{plot.left, plot.top, plot.left + plot.width - 1, plot.top + plot.height - 1};
  const Box lit = inkIn(c, area, kEmpty);
  ASSERT_FALSE(lit.empty());
  EXPECT_LE(lit.height(), 4);
  EXPECT_GE(lit.width(), plot.width - 4);
  // 4 events a millisecond under a ceiling of 4.4.
  const double expected = plot.top + plot.height - 4 / 4.4 * (plot.height - 1);
  EXPECT_NEAR((lit.top + lit.bottom) / 2.0, expected, 2);
}

TEST_F(Pictures, TheSpectrumPeaksWhereTheEventsTLies) {
  // t 20000-20049 for all but one event, over a range of 65536 (up to the corner's 60000).
  const auto c = spectrumCanvas(histograms_, {1, 1001, 0}).value();
  const PlotRect plot = linePlot(kFilePlot);
  const Box area{plot.left, plot.top, plot.left + plot.width - 1, plot.top + plot.height - 1};
  const Box tall = inkIn(c, {area.left, area.top, area.right, area.top + plot.height / 2}, kEmpty);
  ASSERT_FALSE(tall.empty());
  const double peak = plot.left + 20025.0 / 65536 * (plot.width - 1);
  EXPECT_NEAR(tall.left, peak, 3);
  EXPECT_NEAR(tall.right, peak, 3);
  EXPECT_LT(tall.top, plot.top + plot.height * 0.2) << "the peak reaches the plot's top";

  // Events without t: an empty plot that says so.
  Histograms noT;
  noT.startSeries();
  noT.add(testing::events({{1, 1, 0}}));
  const auto empty = spectrumCanvas(noT, {1, 1, 0}).value();
  const Box words = inkIn(empty, area, kEmpty);
  ASSERT_FALSE(words.empty());
  EXPECT_NEAR((words.left + words.right) / 2.0, plot.left + plot.width / 2.0, 3);
  EXPECT_LT(words.height(), 30);
}

}  // namespace
}  // namespace pictures
