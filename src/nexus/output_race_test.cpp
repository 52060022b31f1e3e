// Another user who can write into the output folder swaps a folder of a series' name for a
// symbolic link to a folder of theirs, or the series' file for another, at the moments between
// the receiver's steps: after the name was resolved, after the file was made and before the
// library opens it, before the library opens it again, before a failed file is removed. Whatever
// the moment, the series goes (or is refused) inside the output folder only, and no file of the
// other folder is changed or removed.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "nexus/output_path.h"
#include "nexus/series_file_test.h"

namespace nexus {
namespace {
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every entry below `top` and what it holds: a file's bytes, a link's target, or "folder".
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const auto name = fs::relative(e.path(), top).string();
    if (e.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = contents(e.path());
    }
  }
  return entries;
}

class OutputRace : public SeriesFileTest {
 protected:
  void SetUp() override {
    fs::create_directories(outside_ / "data");
    for (const char* name : {"x.h5", "data/x.h5", "other.dat"}) std::ofstream(outside_ / name) << "kept: " << name;
    auto root = prepareOutputRoot(dir_ / "out");
    ASSERT_TRUE(root) << root.error().text();
    root_ = std::move(*root);
    before_ = snapshot(outside_);
  }

  const fs::path& rootPath() const { return root_.path; }
  // The folder `relative` below the output folder is renamed to "<relative>.moved" (it stays
  // inside) and a link to the other folder takes its place.
  void swapForLink(const std::string& relative) {
    fs::rename(rootPath() / relative, rootPath() / (relative + ".moved"));
    fs::create_directory_symlink(outside_, rootPath() / relative);
  }
  // A few events with x and the counter, in a series of its own.
  static types::Columns someEvents(std::uint64_t x) {
    return slice(types::bit(types::kX) | types::bit(types::kMillisecond), {{x, 0}, {x + 1, 1}});
  }

  const fs::path outside_ = dir_ / "outside";
  base::HeldFolder root_;
  std::map<std::string, std::string> before_;  // of the other folder
};

// Between resolving the name and making the file, any folder on the way is swapped for a link:
// the file goes into the folder that was resolved.
TEST_F(OutputRace, AFolderSwappedAfterTheNameWasResolvedIsNotFollowed) {
  struct Case {
    const char* name;
    const char* swapped;
    const char* madeAt;  // below the output folder
  };
  const Case cases[] = {
      {"one/x.h5", "one", "one.moved/x.h5"},
      {"two/data/x.h5", "two", "two.moved/data/x.h5"},
      {"three/data/x.h5", "three/data", "three/data.moved/x.h5"},
      {"/four/b/data/x.h5", "four/b", "four/b.moved/data/x.h5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto place = resolveOutputPath(root_, c.name, 1);
    ASSERT_TRUE(place) << place.error().text();
    swapForLink(c.swapped);
    auto file = SeriesFile::create(place->folder, place->name, info(1, c.name, 0, "t0"));
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE((*file)->append(someEvents(7)));
    ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));
    EXPECT_THAT(read(rootPath() / c.madeAt, "x").first, testing::ElementsAre(7, 8));
    EXPECT_EQ(snapshot(outside_), before_);
  }
}

// Between making the file and opening it in the library: a folder swapped for a link, or the file
// renamed and another put in its place. The library opens the file that was made; when the
// creation then fails, its undo removes that file only, and only under the name it was made as.
TEST_F(OutputRace, ChangesBeforeTheLibraryOpensTheFileAreNotFollowed) {
  enum class Meanwhile { kFolderSwapped, kAncestorSwapped, kFileReplaced };
  struct Case {
    Meanwhile meanwhile;
    bool creationFails;
  };
  int n = 0;
  for (const auto& c : {Case{Meanwhile::kFolderSwapped, false}, Case{Meanwhile::kFolderSwapped, true},
                        Case{Meanwhile::kAncestorSwapped, false}, Case{Meanwhile::kAncestorSwapped, true},
                        Case{Meanwhile::kFileReplaced, false}, Case{Meanwhile::kFileReplaced, true}}) {
    const std::string top = fmt::format("case{}", ++n);
    SCOPED_TRACE(top + (c.creationFails ? ", failing" : ""));
    const std::string name = top + "/data/x.h5";
    auto place = resolveOutputPath(root_, name, 1);
    ASSERT_TRUE(place) << place.error().text();
    std::ofstream(rootPath() / top / "data" / "sibling.h5") << "kept";
    fs::path ours;  // where the file made is after the change
    auto change = [&] {
      switch (c.meanwhile) {
        case Meanwhile::kFolderSwapped:
          swapForLink(top + "/data");
          ours = rootPath() / (top + "/data.moved") / "x.h5";
          break;
        case Meanwhile::kAncestorSwapped:
          swapForLink(top);
          ours = rootPath() / (top + ".moved") / "data" / "x.h5";
          break;
        case Meanwhile::kFileReplaced:
          ours = rootPath() / name;
          fs::rename(ours, ours.string() + ".moved");
          std::ofstream(ours) << "decoy";
          ours += ".moved";
          break;
      }
    };
    base::Result<std::unique_ptr<SeriesFile>> file = base::fail("not made");
    {
      std::optional<FileSizeLimit> tiny;
      if (c.creationFails) tiny.emplace(4096);
      file = SeriesFile::create(place->folder, place->name, info(1, name, 0, "t0"), change);
    }
    if (c.creationFails) {
      ASSERT_FALSE(file);
      EXPECT_THAT(file.error().text(), testing::HasSubstr("File too large"));
      if (c.meanwhile != Meanwhile::kFileReplaced) {
        EXPECT_FALSE(fs::exists(ours));
      }
    } else {
      ASSERT_TRUE(file) << file.error().text();
      ASSERT_TRUE((*file)->append(someEvents(3)));
      ASSERT_TRUE((*file)->finish(ending(1, "t1", true)));
      EXPECT_THAT(read(ours, "x").first, testing::ElementsAre(3, 4));
    }
    if (c.meanwhile == Meanwhile::kFileReplaced) {
      EXPECT_EQ(contents(rootPath() / name), "decoy");
    }
    EXPECT_EQ(contents(ours.parent_path() / "sibling.h5"), "kept");
    EXPECT_EQ(snapshot(outside_), before_);
  }
}

// A value that outgrows its dataset makes the file close and open again (to leave single-writer
// mode): by then its folder is a link to a folder holding a series file of the same name, which
// stays as it was.
TEST_F(OutputRace, AFolderSwappedBeforeTheFileIsOpenedAgainIsNotFollowed) {
  {
    auto theirs = create(outside_ / "w.h5", info(9, "w.h5", 0, "t0"));
    ASSERT_TRUE(theirs) << theirs.error().text();
    ASSERT_TRUE((*theirs)->append(someEvents(5)));
    ASSERT_TRUE((*theirs)->finish(ending(1, "t1", true)));
  }
  before_ = snapshot(outside_);
  auto place = resolveOutputPath(root_, "data/w.h5", 1);
  ASSERT_TRUE(place) << place.error().text();
  auto file = SeriesFile::create(place->folder, place->name, info(1, "data/w.h5", 0, "t0"));
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_TRUE((*file)->append(someEvents(1)));
  ASSERT_TRUE((*file)->flush(1));  // the file is in single-writer mode from here
  swapForLink("data");
  ASSERT_TRUE((*file)->append(someEvents(70'000)));  // wider than x's 16 bits
  auto flushed = (*file)->flush(2);
  ASSERT_TRUE(flushed) << flushed.error().text();
  ASSERT_TRUE((*file)->finish(ending(2, "t1", true)));
  auto [x, size] = read(rootPath() / "data.moved" / "w.h5", "x");
  EXPECT_THAT(x, testing::ElementsAre(1, 2, 70'000, 70'001));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(snapshot(outside_), before_);
}

}  // namespace
}  // namespace nexus
