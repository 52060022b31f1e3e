/*
 * Runs the ini reader on literal texts and on small files, and checks the entries, their order and
 * their line numbers. The parser tests work on text alone, while the file test uses a scratch
 * folder for the failures that only a path can have. Refused texts are compared by line only, so
 * the wording of a message can change without breaking these tests.
 */
#include "ini.h"

#include <gtest/gtest.h>

#include "sim_test_support.h"
#include "testkit/scratch_directory.h"

namespace sim {
namespace {

TEST(ParseIni, ReadsSectionsKeysAndValues) {
  const auto entries = parseIni(
      "\xEF\xBB\xBF; leading comment\r\n"
      "loose = before any section\n"
      "\n"
      "  [ Simulator ]  \n"
      "# another comment\n"
      "Event_Rate =  5000 \r\n"
      "report_file = \"/tmp/with spaces.jsonl\"\n"
      "empty =\n"
      "[other]\n"
      "path = C:\\x=y\n"
      "[simulator]\n"
      "seed=7");
  ASSERT_TRUE(entries) << entries.error().message;
  struct Want {
    const char* section;
    const char* key;
    const char* value;
    int line;
  };
  const Want want[] = {
      {"", "loose", "before any section", 2},
      {"simulator", "event_rate", "5000", 6},
      {"simulator", "report_file", "/tmp/with spaces.jsonl", 7},
      {"simulator", "empty", "", 8},
      {"other", "path", "C:\\x=y", 10},
      {"simulator", "seed", "7", 12},
  };
  // The sizes must agree first, or the loop would index past the end of a shorter result.
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*entries)[i].section, want[i].section);
    EXPECT_EQ((*entries)[i].key, want[i].key);
    EXPECT_EQ((*entries)[i].value, want[i].value);
    EXPECT_EQ((*entries)[i].line, want[i].line);
  }
}

TEST(ParseIni, EmptyTextHasNoEntries) {
  auto entries = parseIni("");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

TEST(ParseIni, SyntaxErrorsNameTheirLine) {
  struct Case {
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"[simulator\nseed = 1", 1}, {"[]", 1},           {"[a]b]", 1}, {"[simulator]\njust some words", 2},
      {"[simulator]\n\n = 5", 3},  {"[x] trailing", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto entries = parseIni(c.text);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().line, c.line);
  }
}

TEST(ReadIniFile, MissingOrUnreadableFilesFail) {
  testkit::ScratchDirectory dir("sctdc-sim");
  EXPECT_FALSE(readIniFile((dir.path() / "missing.ini").string()));
  EXPECT_FALSE(readIniFile(dir.path().string())) << "a folder is no ini file";
  auto ok = readIniFile(dir.write("a.ini", "[simulator]\nseed = 3\n"));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok->front().value, "3");
}

}  // namespace
}  // namespace sim
