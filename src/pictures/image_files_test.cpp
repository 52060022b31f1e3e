#include "pictures/image_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pictures/test_support.h"
#include "testkit/scratch_directory.h"

namespace pictures {
namespace {

using testing::events;

TEST(ImageFiles, WritesTheHitImageAndTheTimePlot) {
  Histograms histograms;
  histograms.startSeries();
  histograms.add(testing::spot());
  const testkit::ScratchDirectory dir("morv-image-files");
  auto written = writeImages(histograms, dir.path(), {1, 1001, 1'000'000'000});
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
TEST(ImageFiles, NoImageOfAnEarlierSeriesIsLeftBehind) {
  const testkit::ScratchDirectory scratch("morv-image-files");
  const std::filesystem::path dir = scratch.path();
  const auto hit = dir / "4.png";
  Histograms histograms;
  histograms.startSeries();
  histograms.add(events({{5, 5, 0}}));
  ASSERT_TRUE(writeImages(histograms, dir, {4, 1, 0}));
  const auto withEvents = contents(hit);

  histograms.startSeries();
  auto written = writeImages(histograms, dir, {4, 0, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ(written->front(), hit.string());
  EXPECT_NE(contents(hit), withEvents);
  const auto emptyPlot = emptyHitCanvas({4, 0, 0});
  EXPECT_NE(emptyPlot.at(emptyPlot.width() / 2 - 200, emptyPlot.height() / 2 - 200), (Rgb{24, 24, 28}))
      << "a plot, empty";

  histograms.startSeries();
  types::Columns noXY(1);
  noXY.fields = types::bit(types::kMillisecond);
  noXY.size = 1;
  noXY.values[types::kMillisecond][0] = 3;
  histograms.add(noXY);
  written = writeImages(histograms, dir, {4, 1, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(hit));
  EXPECT_TRUE(std::filesystem::exists(dir / "4-time.png"));
}

}  // namespace
}  // namespace pictures
