/*
 * Feeds event lists through the counter, the aligner and the parser in pieces of many sizes, and
 * expects the same events wherever the cuts fall. One helper builds a list and another cuts it
 * into views, which go to the counter directly, or through the aligner to forEachEvent or to the
 * parser. The aligner has to be told which piece is the last, or its held tail would never come
 * out. The parser is driven in the order startSeries, begin, feed, finish.
 */
#include "streamclient/event_parts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamclient/batch_parser.h"

namespace streamclient {
namespace {

// Flat on purpose: the counter takes every opening brace after the outer one for an event. It is
// 37 bytes long, 38 with a comma.
const std::string kEvent = R"({"x":1,"y":2,"millisecond_counter":3})";

std::string list(int events) {
  std::string data = R"({"events":[)";
  for (int i = 0; i < events; ++i) data += (i > 0 ? "," : "") + kEvent;
  return data + "]}";
}

// `data` in pieces of `size` bytes, the last one shorter.
std::vector<std::string_view> pieces(std::string_view data, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < data.size(); at += size) out.push_back(data.substr(at, size));
  // Empty data still gives one empty piece, so a loop over the pieces runs once.
  if (out.empty()) out.push_back({});
  return out;
}

TEST(EventCounter, CountsAndChecksTheShapeHoweverTheDataIsCut) {
  const struct {
    std::string data;
    std::optional<std::int64_t> events;
  } cases[] = {
      {list(0), 0},
      {list(1), 1},
      {list(5), 5},
      {R"({"evts":[]})", std::nullopt},
      {R"({"events":[{"x":1}])", std::nullopt},  // no closing
      {R"({"events":[)", std::nullopt},
      {"", std::nullopt},
      {"]}", std::nullopt},
      {" { \"events\" :\n[ " + kEvent + " ,\t" + kEvent + " ]\r\n} ", 2},
      {R"({"events" [])", std::nullopt},
  };
  for (const auto& c : cases) {
    // From single bytes up to a size one past the data, where everything comes as one piece.
    for (std::size_t size = 1; size <= c.data.size() + 1; ++size) {
      EventCounter counter;
      for (const auto piece : pieces(c.data, size)) counter.add(piece);
      EXPECT_EQ(counter.count(), c.events) << c.data << " in pieces of " << size;
      EXPECT_EQ(counter.bytes(), static_cast<std::int64_t>(c.data.size()));
    }
  }
}

// A data part cut off: the events whose closing brace came.
TEST(EventCounter, WholeEventsOfACutPart) {
  const std::string data = list(3);
  const std::size_t firstEnd = data.find('}') + 1;
  // The opening is 11 bytes, so at 12 the first event has just begun: two braces, less the outer
  // one and the event still open, give 0. At 11 the same sum is -1 and is raised to 0. At firstEnd
  // + 2 the second event has opened, and 3 - 1 - 1 leaves 1.
  const struct {
    std::size_t length;
    std::int64_t whole;
  } cases[] = {{0, 0},
               {5, 0},
               {11, 0},
               {12, 0},
               {firstEnd - 1, 0},
               {firstEnd, 1},
               {firstEnd + 1, 1},
               {firstEnd + 2, 1},
               {data.size() - 2, 3},
               {data.size(), 3}};
  for (const auto& c : cases) {
    for (std::size_t size = 1; size <= c.length + 1; ++size) {
      EventCounter counter;
      // The cut is made on a view, not on a string, so the pieces point into data, which outlives
      // the loop.
      for (const auto piece : pieces(std::string_view(data).substr(0, c.length), size)) counter.add(piece);
      EXPECT_EQ(counter.wholeEvents(), c.whole) << data.substr(0, c.length) << " in pieces of " << size;
    }
  }
}

TEST(EventAligner, PartsHoldWholeEventsAndJoinToTheData) {
  const std::string data = list(7);
  for (std::size_t size = 1; size <= data.size(); ++size) {
    EventAligner aligner;
    std::string joined;
    std::vector<std::string> events;
    bool first = true;
    const auto all = pieces(data, size);
    for (std::size_t i = 0; i < all.size(); ++i) {
      aligner.add(all[i], i + 1 == all.size(), [&](std::string_view part) {
        EXPECT_EQ(part.back(), '}') << "pieces of " << size;
        joined += part;
        // The first part reaches at least to the first event's closing brace, so the outer brace
        // and that event come together and skipping one brace is right. The events are copied
        // because a part may be a view of the aligner's buffer, which changes after the call.
        forEachEvent(part, first, [&](std::string_view e) { events.emplace_back(e); });
        first = false;
      });
    }
    EXPECT_EQ(joined, data) << "pieces of " << size;
    EXPECT_EQ(events, std::vector<std::string>(7, kEvent)) << "pieces of " << size;
  }
}

TEST(EventAligner, HoldsBackOnlyAShortTail) {
  EventAligner aligner(16);
  std::vector<std::string> parts;
  const auto keep = [&](std::string_view part) { parts.emplace_back(part); };
  aligner.add("0123456789", false, keep);  // no event's end yet: held
  EXPECT_TRUE(parts.empty());
  // Ten bytes and ten more make 20, over the limit of 16.
  aligner.add("abcdefghij", false, keep);  // beyond what may be held: goes on as it is
  EXPECT_THAT(parts, testing::ElementsAre("0123456789abcdefghij"));
  // Nothing is held now, so the part is the brace alone, and x waits for the last piece.
  aligner.add("}x", false, keep);
  aligner.add("y", true, keep);
  EXPECT_THAT(parts, testing::ElementsAre("0123456789abcdefghij", "}", "xy"));
}

TEST(BatchParser, ReadsADataPartFedInAlignedPartsAsItReadsItWhole) {
  const std::string data = list(50);
  // Pieces of 39, 40 and 41 bytes are just longer than an event with its comma, so the cut moves
  // on through the event by 1, 2 or 3 bytes each time. The list is 1912 bytes, so 10000 takes it
  // whole.
  for (const std::size_t size : {1u, 2u, 7u, 39u, 40u, 41u, 500u, 10000u}) {
    BatchParser parser(16);
    parser.startSeries();
    std::int64_t handed = 0;
    const BatchParser::Sink sink = [&](types::Columns& c) { handed += static_cast<std::int64_t>(c.size); };
    parser.begin();
    EventAligner aligner;
    const auto all = pieces(data, size);
    for (std::size_t i = 0; i < all.size(); ++i) {
      aligner.add(all[i], i + 1 == all.size(), [&](std::string_view part) { parser.feed(part, sink); });
    }
    // The sink goes to finish too, so the events handed over are compared only after it.
    const auto n = parser.finish(sink);
    ASSERT_TRUE(n) << "pieces of " << size << ": " << n.error().text();
    EXPECT_EQ(*n, 50);
    EXPECT_EQ(handed, 50);
  }
}

TEST(BatchParser, FaultsOfADataPartInParts) {
  // These parts go to the parser without the aligner, so each border lies exactly where the case
  // puts it.
  const struct {
    const char* name;
    std::vector<std::string> parts;
    const char* error;
  } cases[] = {
      {"no opening", {kEvent, "]}"}, "not an event list"},
      {"no closing", {R"({"events":[)" + kEvent, "," + kEvent}, "not an event list"},
      {"no comma between parts", {R"({"events":[)" + kEvent, kEvent + "]}"}, "no comma after event 1"},
      {"a comma before the closing", {R"({"events":[)" + kEvent, ",]}"}, "list ends with a comma after event 1"},
      {"bytes after the closing", {list(1), kEvent}, "not an event list"},
  };
  for (const auto& c : cases) {
    BatchParser parser;
    parser.startSeries();
    const BatchParser::Sink sink = [](types::Columns&) {};
    parser.begin();
    for (const auto& part : c.parts) parser.feed(part, sink);
    // The fault is looked for here alone, after all the parts were fed.
    const auto n = parser.finish(sink);
    ASSERT_FALSE(n) << c.name;
    EXPECT_THAT(n.error().text(), testing::HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace streamclient
