#include "streamclient/batch_quick.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace streamclient::batch {
namespace {

// Random chunks of events in the service's form, of random layouts and values of every length a
// value can have, some of them with a few bytes changed anywhere (quotes too).
struct Chunk {
  std::vector<types::Field> keys;
  std::string text;
};

Chunk randomChunk(std::mt19937_64& random) {
  Chunk c;
  for (int f = 0; f < types::kMillisecond; ++f) {
    if (random() % 3 == 0) c.keys.push_back(static_cast<types::Field>(f));
  }
  c.keys.push_back(types::kMillisecond);
  const std::size_t events = random() % 300;
  for (std::size_t e = 0; e < events; ++e) {
    if (e > 0) c.text += ',';
    for (std::size_t k = 0; k < c.keys.size(); ++k) {
      c.text += k == 0 ? "{\"" : ",\"";
      c.text += types::kFieldNames[static_cast<std::size_t>(c.keys[k])];
      c.text += "\":";
      // Mostly short values, now and then up to twenty digits (some of them past 64 bits).
      const std::size_t digits = random() % 8 == 0 ? 1 + random() % 20 : 1 + random() % 6;
      c.text += static_cast<char>('1' + random() % 9);
      for (std::size_t d = 1; d < digits; ++d) c.text += static_cast<char>('0' + random() % 10);
    }
    c.text += '}';
  }
  static constexpr std::string_view kOdd = "0123456789,{}\":- .ex";
  for (std::size_t changes = random() % 4 == 0 ? 1 + random() % 3 : 0; changes > 0 && !c.text.empty(); --changes) {
    c.text[random() % c.text.size()] = kOdd[random() % kOdd.size()];
  }
  return c;
}

std::vector<std::uint32_t> marksOf(const QuickPath& core, const std::string& text) {
  std::vector<std::uint32_t> marks(text.size() + kMarkRoom);
  marks.resize(core.findMarks(text.data(), 0, text.size(), marks.data()));
  return marks;
}

struct Reading {
  std::size_t read = 0;
  bool odd = false;
  std::size_t begin = 0;
  std::vector<std::vector<std::uint64_t>> values;
  bool operator==(const Reading&) const = default;
};

// Reads the chunk from a copy with room after it, so that its last events are read too.
Reading readAll(const QuickPath& core, const Chunk& c, const std::vector<std::uint32_t>& marks) {
  std::string copy = c.text;
  copy.resize(c.text.size() + kSlack, '\0');
  std::vector<Lead> leads;
  for (std::size_t k = 0; k < c.keys.size(); ++k) leads.push_back(leadOf(k, c.keys[k]));
  Reading r;
  r.values.assign(c.keys.size(), std::vector<std::uint64_t>(c.text.size() / 10 + 1));
  std::vector<std::uint64_t*> out;
  for (auto& v : r.values) out.push_back(v.data());
  Marked m{copy.data(), c.text.size(), copy.size(), marks.data(), marks.size(), 0, 0};
  r.read = core.readEvents(m, leads.data(), c.keys.size(), out.data(), 0, r.values[0].size(), r.odd);
  r.begin = m.begin;
  for (auto& v : r.values) v.resize(r.read);
  return r;
}

// Both builds of the core list the same marks (every comma and closing brace) and read the same
// events of every chunk, stopping at the same byte for the same reason. The parser runs one of
// them; its own tests compare what it reads with the full parser.
TEST(QuickPathCores, BothBuildsListTheSameMarksAndReadTheSameEvents) {
  const QuickPath* wide = wideQuickPath();
  if (wide == nullptr) GTEST_SKIP() << "no x86-64-v3 build of the quick path, or this processor cannot run it";
  std::mt19937_64 random(20270103);
  std::size_t oddOnes = 0;
  std::size_t longOnes = 0;
  std::size_t wholeOnes = 0;
  for (int i = 0; i < 3000; ++i) {
    const Chunk c = randomChunk(random);
    SCOPED_TRACE(c.text.substr(0, 300));
    const auto marks = marksOf(plainQuickPath(), c.text);
    std::vector<std::uint32_t> expected;
    for (std::size_t at = 0; at < c.text.size(); ++at) {
      if (c.text[at] == ',' || c.text[at] == '}') expected.push_back(static_cast<std::uint32_t>(at));
    }
    ASSERT_EQ(marks, expected);
    ASSERT_EQ(marksOf(*wide, c.text), expected);
    const Reading plain = readAll(plainQuickPath(), c, marks);
    const Reading wider = readAll(*wide, c, marks);
    ASSERT_EQ(plain, wider);
    oddOnes += plain.odd ? 1u : 0u;
    longOnes += plain.read > 0 && c.text.size() > 20'000 ? 1u : 0u;
    wholeOnes += plain.begin > c.text.size() ? 1u : 0u;
  }
  // The chunks did reach the cases compared: odd events, long chunks, chunks read to their end.
  EXPECT_GT(oddOnes, 300u);
  EXPECT_GT(longOnes, 100u);
  EXPECT_GT(wholeOnes, 300u);
}

// A window of marks found from a multiple of 64 on lists those of its bytes only, at their places
// in the chunk, up to a last block cut anywhere.
TEST(QuickPathCores, MarksOfAWindowAreThoseOfItsBytes) {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += "{\"x\":" + std::to_string(i * 37) + "},";
  for (const QuickPath* core : {&plainQuickPath(), wideQuickPath()}) {
    if (core == nullptr) continue;
    for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 64}, {64, 1000}, {128, 129}, {192, 192}}) {
      std::vector<std::uint32_t> marks(to - from + kMarkRoom);
      marks.resize(core->findMarks(text.data(), from, to, marks.data()));
      std::vector<std::uint32_t> expected;
      for (std::size_t at = from; at < to; ++at) {
        if (text[at] == ',' || text[at] == '}') expected.push_back(static_cast<std::uint32_t>(at));
      }
      EXPECT_EQ(marks, expected) << from << " to " << to;
    }
  }
}

}  // namespace
}  // namespace streamclient::batch
