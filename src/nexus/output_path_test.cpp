#include "nexus/output_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testkit/scratch_directory.h"

namespace nexus {
namespace {
namespace fs = std::filesystem;

// A fresh output folder, with a folder beside it that names must not reach.
class OutputPath : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(base_ / "outside");
    auto root = prepareOutputRoot(base_ / "out");
    ASSERT_TRUE(root) << root.error().text();
    held_ = std::move(*root);
    root_ = held_.path;
  }

  testkit::ScratchDirectory scratch_{"morv-output-path"};
  const fs::path base_ = scratch_.path();
  base::HeldFolder held_;
  fs::path root_;  // as held_ was reached
};

TEST_F(OutputPath, AcceptedNames) {
  struct Case {
    const char* name;
    const char* relative;  // expected path below the output folder
  };
  const Case cases[] = {
      {"run-1.h5", "run-1.h5"},
      {"/data/run-1.h5", "data/run-1.h5"},
      {"//data//./run-1.h5", "data/run-1.h5"},
      {"a/b/c/d.h5", "a/b/c/d.h5"},
      {"..h5", "..h5"},
      {"x/...", "x/..."},
      {"name with blanks <&>.h5", "name with blanks <&>.h5"},
      {"caf\u00e9/\u20ac-\U0001F600.h5", "caf\u00e9/\u20ac-\U0001F600.h5"},
      {R"(back\slash.h5)", R"(back\slash.h5)"},
  };
  for (const auto& c : cases) {
    auto got = resolveOutputPath(held_, c.name, 1);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->path(), root_ / c.relative) << c.name;
    EXPECT_TRUE(fs::is_directory(got->folder.path)) << c.name;
  }
}

TEST_F(OutputPath, RefusedNames) {
  struct Case {
    std::string name;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty file name"},
      {"..", "has a \"..\" component"},
      {"../outside/x.h5", "has a \"..\" component"},
      {"/data/../../outside/x.h5", "has a \"..\" component"},
      {"a/..", "has a \"..\" component"},
      {"/", "names no file"},
      {"data/", "names no file"},
      {"data/.", "names no file"},
      {".", "names no file"},
      {std::string("a\0b.h5", 6), "NUL"},
      // Named escaped: the fault is one line, whatever the name holds.
      {"/run.h5\nseries 7 complete: problems=0\x1b[2J",
       R"(file name "/run.h5\nseries 7 complete: problems=0\x1b[2J" holds a control character)"},
      {"tab\there.h5", R"("tab\there.h5" holds a control character)"},
      {"del\x7f.h5", R"("del\x7f.h5" holds)"},
      {"c1-\u009b2J.h5", R"("c1-\u009b2J.h5" holds)"},
      {"latin1-\xe9.h5", R"("latin1-\xe9.h5" holds a control character or is not UTF-8)"},
      {"folder\r/x.h5", R"("folder\r/x.h5" holds)"},
      // The system's own reason, not a guess.
      {std::string(300, 'n') + ".h5", "File name too long"},
  };
  for (const auto& c : cases) {
    auto got = resolveOutputPath(held_, c.name, 1);
    ASSERT_FALSE(got) << c.name << " gave " << got->path();
    EXPECT_THAT(got.error().text(), testing::HasSubstr(c.error)) << c.name;
  }
  EXPECT_FALSE(fs::exists(base_ / "outside" / "x.h5"));
  EXPECT_TRUE(fs::is_empty(root_)) << "nothing made for a refused name, not even its folders";
}

// No folder of a name is reached through a symbolic link, wherever the link leads (inside the
// output folder too, or nowhere): each one is opened without following links, and nothing is made
// where a link points.
TEST_F(OutputPath, SymbolicLinksInTheFoldersAreRefused) {
  fs::create_directory(root_ / "inside");
  struct Case {
    const char* link;  // below the output folder
    fs::path target;
    const char* name;
  };
  const Case cases[] = {
      {"escape", base_ / "outside", "escape/x.h5"},
      {"escape", base_ / "outside", "/escape/sub/x.h5"},
      {"relative", "../outside", "relative/x.h5"},
      {"slash", "/", "slash/tmp/x.h5"},
      {"alias", root_ / "inside", "alias/x.h5"},
      {"dangling", root_ / "nowhere", "dangling/x.h5"},
      {"inside/deeper", base_ / "outside", "inside/deeper/x.h5"},
  };
  for (const auto& c : cases) {
    if (!fs::exists(fs::symlink_status(root_ / c.link))) fs::create_directory_symlink(c.target, root_ / c.link);
    auto got = resolveOutputPath(held_, c.name, 1);
    ASSERT_FALSE(got) << c.name << " gave " << got->path();
    EXPECT_THAT(got.error().text(), testing::HasSubstr((root_ / c.link).string() + " is a symbolic link")) << c.name;
    EXPECT_THAT(got.error().text(), testing::HasSubstr("not followed")) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // A link as the file itself is never written through: the series goes beside it.
  fs::create_symlink(base_ / "outside" / "target.h5", root_ / "link.h5");
  auto beside = resolveOutputPath(held_, "link.h5", 4);
  ASSERT_TRUE(beside) << beside.error().text();
  EXPECT_EQ(beside->path(), root_ / "link-series4.h5");
}

TEST_F(OutputPath, ExistingFileIsKept) {
  fs::create_directory(root_ / "data");
  std::ofstream(root_ / "data" / "run.h5") << "earlier";
  auto first = resolveOutputPath(held_, "/data/run.h5", 7);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->path(), root_ / "data" / "run-series7.h5");

  std::ofstream(first->path()) << "also earlier";
  auto second = resolveOutputPath(held_, "/data/run.h5", 7);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->path(), root_ / "data" / "run-series7-2.h5");

  // A plain file where a folder is needed.
  auto blocked = resolveOutputPath(held_, "data/run.h5/x.h5", 7);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text(), testing::HasSubstr("is not a folder"));
}

TEST_F(OutputPath, RootIsResolved) {
  fs::create_directory_symlink(root_, base_ / "root-link");
  auto root = prepareOutputRoot(base_ / "root-link");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, root_);
  std::ofstream(base_ / "file") << "x";
  EXPECT_FALSE(prepareOutputRoot(base_ / "file"));
}

}  // namespace
}  // namespace nexus
