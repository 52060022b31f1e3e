#include "pictures/image_files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pictures/test_support.h"
#include "testkit/scratch_directory.h"

namespace pictures {
namespace {
namespace fs = std::filesystem;

using testing::events;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An image folder, held as the receiver holds it, and a folder beside it that the images must not
// reach, holding a file that must stay as it is.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(images_);
    fs::create_directory(outside_);
    std::ofstream(outside_ / "kept") << "precious";
    auto held = base::openFolder(images_);
    ASSERT_TRUE(held) << held.error().text();
    dir_ = std::move(*held);
  }
  static Histograms withEvents() {
    Histograms h;
    h.startSeries();
    h.add(testing::spot());
    return h;
  }

  testkit::ScratchDirectory scratch_{"morv-image-files"};
  const fs::path images_ = scratch_.path() / "images";
  const fs::path outside_ = scratch_.path() / "outside";
  base::HeldFolder dir_;
};

TEST_F(ImageFiles, WritesTheHitImageTheSpectrumAndTheTimePlot) {
  auto written = writeImages(withEvents(), dir_, "run-1", {1, 1001, 1'000'000'000});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_THAT(*written, ::testing::ElementsAre((images_ / "run-1.png").string(), (images_ / "run-1-t.png").string(),
                                               (images_ / "run-1-time.png").string()));
  for (const auto& p : *written) EXPECT_GT(fs::file_size(p), 100u) << p;
  // Nothing but the three images: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(images_), fs::directory_iterator()), 3);
}

// "<name>.png" and "<name>-t.png" always show the series just written: one without events replaces
// them with empty plots, one whose events carry no x and y (or no t) removes them.
TEST_F(ImageFiles, NoImageOfAnEarlierSeriesIsLeftBehind) {
  const auto hit = images_ / "4.png";
  Histograms histograms;
  histograms.startSeries();
  histograms.add(events({{5, 5, 0}}));
  ASSERT_TRUE(writeImages(histograms, dir_, "4", {4, 1, 0}));
  const auto withEvents = contents(hit);

  histograms.startSeries();
  auto written = writeImages(histograms, dir_, "4", {4, 0, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 3u);
  EXPECT_EQ(written->front(), hit.string());
  EXPECT_TRUE(fs::exists(images_ / "4-t.png"));
  EXPECT_NE(contents(hit), withEvents);
  const auto emptyPlot = emptyHitCanvas({4, 0, 0}).value();
  EXPECT_NE(emptyPlot.at(emptyPlot.width() / 2 - 200, emptyPlot.height() / 2 - 200), (Rgb{24, 24, 28}))
      << "a plot, empty";

  histograms.startSeries();
  types::Columns noXY(1);
  noXY.fields = types::bit(types::kMillisecond);
  noXY.size = 1;
  noXY.values[types::kMillisecond][0] = 3;
  histograms.add(noXY);
  written = writeImages(histograms, dir_, "4", {4, 1, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->size(), 1u);
  EXPECT_FALSE(fs::exists(hit));
  EXPECT_FALSE(fs::exists(images_ / "4-t.png"));
  EXPECT_TRUE(fs::exists(images_ / "4-time.png"));
}

// A symbolic link planted in the image folder, under an image's name or its temporary file's, is
// never written through: the image replaces or removes the link itself, or is not written.
TEST_F(ImageFiles, LinksPlantedInTheFolderAreNeverWrittenThrough) {
  enum class After { kImage, kGone, kRefused };
  struct Case {
    std::string planted;
    bool withXY;
    After after;
  };
  const Case cases[] = {
      {"4.png", true, After::kImage},
      {"4-time.png", true, After::kImage},
      {"4-t.png", true, After::kImage},
      {"4-t.png", false, After::kGone},
      {"4.png", false, After::kGone},  // events without x and y: the earlier "4.png" goes
      {fmt::format("4.png.{}.tmp", ::getpid()), true, After::kRefused},
  };
  Histograms noXY;
  noXY.startSeries();
  types::Columns counter(1);
  counter.fields = types::bit(types::kMillisecond);
  counter.size = 1;
  noXY.add(counter);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    for (const auto& entry : fs::directory_iterator(images_)) fs::remove(entry.path());
    fs::create_symlink(outside_ / "kept", images_ / c.planted);
    auto written = writeImages(c.withXY ? withEvents() : noXY, dir_, "4", {4, 1, 0});
    const auto status = fs::symlink_status(images_ / c.planted);
    switch (c.after) {
      case After::kImage:
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_GT(fs::file_size(images_ / c.planted), 100u);
        break;
      case After::kGone:
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_FALSE(fs::exists(status));
        break;
      case After::kRefused:
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error().text(), ::testing::HasSubstr("cannot create"));
        EXPECT_TRUE(fs::is_symlink(status));
        break;
    }
    EXPECT_EQ(contents(outside_ / "kept"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  }
}

// The folder is held from the start: swapped for a link to another folder afterwards, the images
// still go into the folder that was opened, and the other one is not touched.
TEST_F(ImageFiles, AFolderSwappedForALinkIsNotFollowed) {
  fs::rename(images_, scratch_.path() / "images.moved");
  fs::create_directory_symlink(outside_, images_);
  std::ofstream(outside_ / "4.png") << "precious";
  auto written = writeImages(withEvents(), dir_, "4", {4, 1, 0});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_GT(fs::file_size(scratch_.path() / "images.moved" / "4.png"), 100u);
  EXPECT_GT(fs::file_size(scratch_.path() / "images.moved" / "4-time.png"), 100u);
  EXPECT_EQ(contents(outside_ / "4.png"), "precious");
  EXPECT_EQ(contents(outside_ / "kept"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace pictures
