/*
 * Checks which name a series' images get. The first two tests give imageName a callback in place
 * of a folder, which makes taken names, a full folder and a failed look easy to set up. The last
 * test runs the overload that looks in a real directory, with one file or link present at a time.
 */
#include "morv-receive/image_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testkit/scratch_directory.h"

namespace receive {
namespace {
namespace fs = std::filesystem;

TEST(ImageName, FollowsTheSeriesFileNameWithTheSeriesIDWhereNeeded) {
  struct Case {
    std::string filename;
    std::set<std::string> taken;  // names whose images are already in the folder
    std::string name;
  };
  // Exactly at the limit of 192 bytes. With ".h5" added it still passes, since the extension does
  // not count, while one more 'a' makes the name fall back to the series ID.
  const std::string longStem(kMaxImageStem, 'a');
  const Case cases[] = {
      {"/data/run-1.h5", {}, "run-1"},
      {"run-1.h5", {}, "run-1"},
      {"/data/2024/june/run-1.h5", {}, "run-1"},  // no folders in the image folder
      {"/data/run.1.h5", {}, "run.1"},
      {"/data/run", {}, "run"},
      {"/data/.h5", {}, ".h5"},
      {"/data/läuf-1.h5", {}, "läuf-1"},
      {"", {}, "series7"},
      {"/data/", {}, "series7"},
      {"/data/..", {}, "series7"},
      {"/data/.", {}, "series7"},
      {"/data/run\n-1.h5", {}, "series7"},
      {"/data/run\x1b[2J.h5", {}, "series7"},
      {"/data/run\xe2\x80\xae-1.h5", {}, "series7"},  // a bidirectional override
      {"/data/run\xff.h5", {}, "series7"},            // not UTF-8
      {"/evil\n/run-1.h5", {}, "run-1"},              // only the last component counts
      {"/data/" + longStem + ".h5", {}, longStem},
      {"/data/" + longStem + "a.h5", {}, "series7"},
      {"/data/run-1.h5", {"run-1"}, "run-1-series7"},
      {"/data/run-1.h5", {"run-1", "run-1-series7"}, "run-1-series7-2"},
      {"/data/run-1.h5", {"run-1", "run-1-series7", "run-1-series7-2"}, "run-1-series7-3"},
      {"/data/run-1.h5", {"run-1-series7"}, "run-1"},
      {"", {"series7"}, "series7-2"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing case does not send them raw to the
    // terminal.
    SCOPED_TRACE(testing::PrintToString(c.filename));
    // The series ID is 7 throughout, and a name is taken just when the case's set holds it.
    auto name =
        imageName(c.filename, 7, [&](const std::string& n) -> base::Result<bool> { return c.taken.contains(n); });
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.name);
  }
}

TEST(ImageName, GivesUpAfterAThousandAlternativesAndPassesOnAFailedLook) {
  // With every name taken, the search runs through "run-1", "run-1-series3" and then "-2" to
  // "-1000": 1001 looks before it gives up.
  auto full = imageName("/data/run-1.h5", 3, [](const std::string&) -> base::Result<bool> { return true; });
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().text(), testing::HasSubstr("run-1-series3 and a thousand alternatives"));
  auto failed =
      imageName("/data/run-1.h5", 3, [](const std::string&) -> base::Result<bool> { return base::fail("no look"); });
  ASSERT_FALSE(failed);
  // The callback's own error comes back unchanged, not the message about a thousand alternatives.
  EXPECT_EQ(failed.error().text(), "no look");
}

// In a real folder: any of the three images takes the name, a dangling link too; other files do not.
TEST(ImageName, AnyOfTheThreeImagesInTheFolderTakesTheName) {
  testkit::ScratchDirectory scratch{"morv-image-name"};
  // Opened once for all cases. The folder's contents change between them, so imageName has to look
  // afresh at each call.
  auto dir = base::openFolder(scratch.path());
  ASSERT_TRUE(dir) << dir.error().text();
  struct Case {
    std::string present;
    bool link;
    std::string name;
  };
  // The series ID is 2. An empty `present` creates nothing, and "run-1.h5" shows that the series'
  // own file does not take the name.
  const Case cases[] = {
      {"", false, "run-1"},
      {"run-1.h5", false, "run-1"},
      {"run-1.png", false, "run-1-series2"},
      {"run-1-t.png", false, "run-1-series2"},
      {"run-1-time.png", false, "run-1-series2"},
      {"run-1.png", true, "run-1-series2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    // Empties the folder, or the image of the case before would still take the name. A link is
    // removed itself, not followed.
    for (const auto& entry : fs::directory_iterator(scratch.path())) fs::remove(entry.path());
    if (c.link) {
      // Nothing called "nowhere" is ever created, so the link dangles, and a look that followed it
      // would find no file.
      fs::create_symlink(scratch.path() / "nowhere", scratch.path() / c.present);
    } else if (!c.present.empty()) {
      std::ofstream(scratch.path() / c.present) << "earlier";
    }
    auto name = imageName(*dir, "/data/run-1.h5", 2);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, c.name);
  }
}

}  // namespace
}  // namespace receive
