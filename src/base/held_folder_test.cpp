/*
 * Runs the folder functions against real directories in a scratch folder, with links, renames and
 * replaced files set up between the steps. The fixture holds "parent" open and keeps "outside"
 * empty, so anything that turns up there was made through a link. The UniqueFd test instead
 * follows descriptor numbers and asks the kernel whether they are still open.
 */
#include "base/held_folder.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/scratch_directory.h"

namespace base {
namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// F_GETFD changes nothing and fails for a number that is not open. The answer holds only until the
// number is used again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A folder held open, and one beside it that links may point to.
class HeldFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(parentPath_);
    fs::create_directory(outside_);
    auto held = openFolder(parentPath_);
    ASSERT_TRUE(held) << held.error().text();
    parent_ = std::move(*held);
  }

  // The order of these members matters: both paths are built from scratch_, and parent_, declared
  // last, is closed before the scratch directory goes.
  testkit::ScratchDirectory scratch_{"morv-held-folder"};
  const fs::path parentPath_ = scratch_.path() / "parent";
  const fs::path outside_ = scratch_.path() / "outside";
  HeldFolder parent_;
};

TEST_F(HeldFolderTest, OpensOrMakesAFolderButNothingElse) {
  fs::create_directory(parentPath_ / "there");
  fs::create_directory_symlink(outside_, parentPath_ / "link");
  fs::create_directory_symlink(parentPath_ / "there", parentPath_ / "near");
  // mkdirat reports EEXIST even for a link whose target is missing, so this case also reaches the
  // open that refuses links.
  fs::create_symlink(outside_ / "nowhere", parentPath_ / "dangling");
  std::ofstream(parentPath_ / "file") << "x";
  struct Case {
    std::string name;
    const char* error;  // nullptr: opened
  };
  // "near" leads to a folder inside the same parent and is refused all the same. The name of 300
  // bytes is over the usual limit of 255 and fails in mkdirat, before anything is opened.
  const Case cases[] = {
      {"missing", nullptr},
      {"there", nullptr},
      {"link", "is a symbolic link, which is not followed"},
      {"near", "is a symbolic link, which is not followed"},
      {"dangling", "is a symbolic link, which is not followed"},
      {"file", "is not a folder"},
      {std::string(300, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    auto got = openSubfolder(parent_, c.name);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->path, parentPath_ / c.name);
      // symlink_status does not follow a link, so a link to a folder would not pass here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(parentPath_ / c.name))) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().text(), HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside_));
}

// What is made goes into the folder held, wherever its path leads by now.
TEST_F(HeldFolderTest, MakesFoldersInTheFolderHeldNotAtItsPath) {
  // The rename leaves the descriptor on the same directory, now called "moved", while the old path
  // becomes a link to outside_. A lookup by path would put "sub" in outside_.
  fs::rename(parentPath_, scratch_.path() / "moved");
  fs::create_directory_symlink(outside_, parentPath_);
  auto sub = openSubfolder(parent_, "sub");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_TRUE(fs::is_directory(scratch_.path() / "moved" / "sub"));
  EXPECT_TRUE(fs::is_empty(outside_));
  auto again = reopenFolder(parent_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->fd.get(), parent_.fd.get());
  // The link under /proc shows where the directory is now, although again->path still holds the
  // old name.
  EXPECT_EQ(fs::read_symlink(descriptorPath(again->fd.get())), scratch_.path() / "moved");
}

// Only the file the descriptor refers to is removed: one renamed over its name stays.
TEST_F(HeldFolderTest, RemovesOnlyItsOwnFile) {
  enum class Meanwhile { kNothing, kReplaced, kRemoved };
  for (auto meanwhile : {Meanwhile::kNothing, Meanwhile::kReplaced, Meanwhile::kRemoved}) {
    const auto path = parentPath_ / "f";
    // O_EXCL needs the name to be free, which is why each round ends by removing whatever is left
    // at it.
    UniqueFd fd(::openat(parent_.fd.get(), "f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd);
    if (meanwhile == Meanwhile::kReplaced) {
      std::ofstream(parentPath_ / "other") << "someone else's";
      // The rename puts another inode at "f"; the first file has no name any more but lives on
      // through fd.
      fs::rename(parentPath_ / "other", path);
    }
    if (meanwhile == Meanwhile::kRemoved) fs::remove(path);
    // With kRemoved the name is already gone, and that has to count as success.
    ASSERT_TRUE(removeOwnFile(parent_, "f", fd.get()));
    EXPECT_EQ(fs::exists(path), meanwhile == Meanwhile::kReplaced);
    fs::remove(path);
  }
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from owner holds nothing
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
    // The new descriptor is opened while raw is still open, so it gets a different number, and the
    // check below cannot mistake one for the other.
    third.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(isOpen(raw));
    // Remembers the second descriptor, so that the check after the block shows that the destructor
    // closed it.
    raw = third.get();
  }
  EXPECT_FALSE(isOpen(raw));
}

}  // namespace
}  // namespace base
