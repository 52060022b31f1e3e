#include "streamclient/batch_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streamclient/event_parts.h"
#include "streamclient/series_checker.h"

namespace streamclient {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

std::string list(const std::vector<std::string>& events) {
  std::string data = R"({"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) data += (i > 0 ? "," : "") + events[i];
  return data + "]}";
}

// Every slice the parser hands on, as rows of (field, value) in column form.
struct Collected {
  std::vector<std::size_t> sliceSizes;
  std::array<std::vector<std::uint64_t>, types::kFieldCount> values;
  types::FieldSet fields = 0;
  BatchParser::Sink sink() {
    return [this](types::Columns& c) {
      sliceSizes.push_back(c.size);
      fields = c.fields;
      for (int f = 0; f < types::kFieldCount; ++f) {
        if (!types::has(c.fields, static_cast<types::Field>(f))) continue;
        auto& v = c.values[static_cast<std::size_t>(f)];
        values[static_cast<std::size_t>(f)].insert(values[static_cast<std::size_t>(f)].end(), v.begin(),
                                                   v.begin() + static_cast<std::ptrdiff_t>(c.size));
      }
    };
  }
};

TEST(BatchParser, ReadsEveryFieldIntoItsColumn) {
  BatchParser parser;
  Collected got;
  parser.startSeries();
  auto n = parser.parse(
      list(
          {R"({"channel":3,"time_data":1,"time_tag":81,"start_counter":2,"x":512,"y":77,"t":1024,"sign_counter":0,"millisecond_counter":17})",
           R"({"channel":0,"time_data":18446744073709551615,"time_tag":0,"start_counter":5,"x":0,"y":16383,"t":7,"sign_counter":1,"millisecond_counter":18})"}),
      got.sink());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(got.fields, 0x1FF);
  EXPECT_THAT(got.values[types::kChannel], ElementsAre(3, 0));
  EXPECT_THAT(got.values[types::kTimeData], ElementsAre(1, 18446744073709551615u));
  EXPECT_THAT(got.values[types::kTimeTag], ElementsAre(81, 0));
  EXPECT_THAT(got.values[types::kStartCounter], ElementsAre(2, 5));
  EXPECT_THAT(got.values[types::kX], ElementsAre(512, 0));
  EXPECT_THAT(got.values[types::kY], ElementsAre(77, 16383));
  EXPECT_THAT(got.values[types::kT], ElementsAre(1024, 7));
  EXPECT_THAT(got.values[types::kSignCounter], ElementsAre(0, 1));
  EXPECT_THAT(got.values[types::kMillisecond], ElementsAre(17, 18));
  EXPECT_EQ(parser.seriesFields(), 0x1FF);
}

// Events in the service's own form are read by a quick path from the series' second event on;
// whatever departs from that form, wherever in a chunk, is read (or refused) by the full parser
// from that event on, with the same values and the same event numbers.
TEST(BatchParser, EventsOutOfTheServiceFormReadTheSameOrFailTheSame) {
  const std::string a = R"({"x":1,"millisecond_counter":0})";
  struct Case {
    const char* what;
    std::string odd;  // the third of five events
    std::uint64_t x;  // its x, where it is read
    const char* fault;
  };
  const Case cases[] = {
      {"service form", R"({"x":18446744073709551615,"millisecond_counter":0})", 18446744073709551615u, nullptr},
      {"blanks", R"({ "x" : 7 , "millisecond_counter":0})", 7, nullptr},
      {"other key order", R"({"millisecond_counter":0,"x":8})", 8, nullptr},
      {"zero", R"({"x":0,"millisecond_counter":0})", 0, nullptr},
      {"eight digits", R"({"x":12345678,"millisecond_counter":0})", 12345678, nullptr},
      {"nine digits", R"({"x":987654321,"millisecond_counter":0})", 987654321, nullptr},
      {"nineteen digits", R"({"x":9999999999999999999,"millisecond_counter":0})", 9999999999999999999u, nullptr},
      {"leading zero", R"({"x":01,"millisecond_counter":0})", 0, "event 3:"},
      {"past 64 bits", R"({"x":18446744073709551616,"millisecond_counter":0})", 0, "event 3: x is not"},
      {"a fraction", R"({"x":1.5,"millisecond_counter":0})", 0, "event 3: x is not"},
      {"an exponent", R"({"x":1e3,"millisecond_counter":0})", 0, "event 3: x is not"},
      {"negative", R"({"x":-1,"millisecond_counter":0})", 0, "event 3: x is not"},
      {"a key more", R"({"x":1,"millisecond_counter":0,"y":2})", 0, "event 3: carries other fields"},
      {"a key less", R"({"millisecond_counter":0})", 0, "event 3: carries other fields"},
  };
  for (const auto& c : cases) {
    BatchParser parser;
    Collected got;
    parser.startSeries();
    auto n = parser.parse(list({a, a, c.odd, R"({"x":4,"millisecond_counter":0})", a}), got.sink());
    if (c.fault == nullptr) {
      ASSERT_TRUE(n) << c.what << ": " << n.error().text();
      EXPECT_EQ(*n, 5) << c.what;
      EXPECT_THAT(got.values[types::kX], ElementsAre(1, 1, c.x, 4, 1)) << c.what;
    } else {
      ASSERT_FALSE(n) << c.what;
      EXPECT_THAT(n.error().text(), HasSubstr(c.fault)) << c.what;
      EXPECT_THAT(got.values[types::kX], ElementsAre(1, 1)) << c.what << ": the events before it are kept";
    }
  }
}

// With helper threads, the chunks of a large part are read side by side: the slices, values,
// counts and faults are those of the parser alone, wherever an odd or faulty event lies.
TEST(BatchParser, ChunksReadSideBySideGiveWhatOneThreadGives) {
  static constexpr std::size_t kEvents = 40'000;  // about 3 MB: a dozen chunks
  auto event = [](std::size_t i) {
    return R"({"x":)" + std::to_string(i * 7919 % 100'000'007) + R"(,"t":)" + std::to_string(i) +
           R"(,"millisecond_counter":)" + std::to_string(i / 1000) + "}";
  };
  struct Case {
    const char* what;
    std::size_t at;  // the event changed
    std::string odd;
    std::size_t events = kEvents;
    std::string tail = "";        // after the last event, before the closing
    const char* fault = nullptr;  // the whole error, where it is checked
  };
  // With 10,937 or 21,452 events of this form, a chunk is cut right after the last event, so
  // what follows it is checked where chunks are cut.
  const Case cases[] = {
      {"service form", 0, ""},
      {"blanks in a later chunk", 17'000, R"({ "x" : 5, "t":1, "millisecond_counter":2 })"},
      {"a fault in a later chunk", 23'456, R"({"x":1.5,"t":1,"millisecond_counter":2})"},
      {"a fault in the last chunk", kEvents - 1, R"({"x":1,"t":1})"},
      // The part's last bytes are too few for the masked compare: the key is compared as it is.
      {"an unknown key at the part's end", kEvents - 1, R"({"x":1,"t":1,"millisecond_counteR":2})", kEvents, "",
       "event 40000: unknown key \"millisecond_counteR\""},
      {"a byte after the last event, past a cut", 0, "", 10'937, "x", "no comma after event 10937"},
      {"blanks and a byte after the last event, past a cut", 0, "", 21'452, " \n x", "no comma after event 21452"},
      {"a comma after the last event, past a cut", 0, "", 21'452, ",", "list ends with a comma after event 21452"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    for (std::size_t i = 0; i < c.events; ++i) events.push_back(i == c.at && !c.odd.empty() ? c.odd : event(i));
    auto data = list(events);
    data.insert(data.size() - 2, c.tail);
    BatchParser alone(4096);
    BatchParser helped(4096, 3);
    Collected one, many;
    alone.startSeries();
    helped.startSeries();
    // The first batch teaches the series' keys; the second is read side by side.
    ASSERT_TRUE(alone.parse(list({event(0)}), one.sink()));
    ASSERT_TRUE(helped.parse(list({event(0)}), many.sink()));
    const auto a = alone.parse(data, one.sink());
    const auto b = helped.parse(data, many.sink());
    ASSERT_EQ(a.has_value(), b.has_value()) << c.what;
    if (a) {
      EXPECT_EQ(*a, *b) << c.what;
    } else {
      EXPECT_EQ(a.error().text(), b.error().text()) << c.what;
    }
    if (c.fault != nullptr) {
      ASSERT_FALSE(a) << c.what;
      EXPECT_EQ(a.error().text(), c.fault) << c.what;
    }
    EXPECT_EQ(one.sliceSizes, many.sliceSizes) << c.what;
    for (auto f : {types::kX, types::kT, types::kMillisecond})
      EXPECT_TRUE(one.values[f] == many.values[f]) << c.what << " " << f;
  }
}

// Random batches, each of a random layout of two fields or more, values of every length a value
// can have (up to twenty digits, a few past 64 bits), and in some of them a few bytes changed,
// added or taken away, anywhere or among the last event's (never a quote: a quote broken makes
// simdjson refuse a whole chunk at once, which numbers the fault from where the full parser
// began). Each batch is read by a parser whose quick path takes the series' events, and by one
// taught the same keys in another order, whose quick path never takes an event, so that the full
// parser reads them all: both hand on the same slices, values and count, or fail with the same
// words, fed in the same random pieces.
TEST(BatchParser, QuickPathReadsRandomBatchesAsTheFullParserDoes) {
  std::mt19937_64 random(20270104);
  const auto digitsOf = [&](std::size_t n) {
    // Now and then a leading zero, which JSON has not.
    std::string d(1, n > 1 && random() % 40'000 == 0 ? '0' : static_cast<char>('1' + random() % 9));
    while (d.size() < n) d += static_cast<char>('0' + random() % 10);
    return d;
  };
  static constexpr std::string_view kOdd = "0123456789,{}[]:- .extrue";
  std::size_t faults = 0;
  for (int i = 0; i < 400; ++i) {
    std::vector<types::Field> keys;
    for (int f = 0; f < types::kMillisecond; ++f) {
      if (random() % 3 == 0) keys.push_back(static_cast<types::Field>(f));
    }
    if (keys.empty()) keys.push_back(static_cast<types::Field>(random() % types::kMillisecond));
    keys.push_back(types::kMillisecond);
    const auto event = [&](const std::vector<types::Field>& order, bool teaching = false) {
      std::string e;
      for (const auto f : order) {
        e += e.empty() ? "{\"" : ",\"";
        e += types::kFieldNames[static_cast<std::size_t>(f)];
        e += "\":";
        // Mostly up to eight digits, now and then up to nineteen; rarely twenty, most of those past 64 bits.
        const std::size_t n = random() % 4096 == 0 ? 20 : random() % 16 == 0 ? 1 + random() % 19 : 1 + random() % 8;
        e += teaching ? "1" : digitsOf(n);
      }
      return e + "}";
    };
    const std::size_t count = i % 40 == 0 ? 5000 + random() % 10'000 : random() % 600;
    std::vector<std::string> events;
    for (std::size_t e = 0; e < count; ++e) events.push_back(event(keys));
    std::string data = list(events);
    for (std::size_t edits = random() % 2 == 0 ? 1 + random() % 3 : 0; edits > 0; --edits) {
      // Anywhere, or among the last event's bytes, which the quick path reads from a copy.
      const std::size_t at =
          random() % 3 == 0 && data.size() > 40 ? data.size() - 1 - random() % 40 : random() % data.size();
      const char c = kOdd[random() % kOdd.size()];
      if (data[at] == '"') continue;
      switch (random() % 3) {
        case 0:
          data[at] = c;
          break;
        case 1:
          data.insert(at, 1, c);
          break;
        default:
          data.erase(at, 1);
          break;
      }
    }
    const std::size_t slice = 1 + random() % 5000;
    const std::size_t piece = 1 + random() % 200'000;
    SCOPED_TRACE(testing::Message() << "batch " << i << " of " << count << " events, slices of " << slice
                                    << ", pieces of " << piece << ": " << data.substr(0, 200));
    BatchParser quick(slice, i % 40 == 0 ? 2 : 0);
    BatchParser full(slice);
    Collected byQuick, byFull;
    auto reversed = keys;
    std::reverse(reversed.begin(), reversed.end());
    quick.startSeries();
    full.startSeries();
    ASSERT_TRUE(quick.parse(list({event(keys, true)}), byQuick.sink()));
    ASSERT_TRUE(full.parse(list({event(reversed, true)}), byFull.sink()));
    byQuick = {};
    byFull = {};
    const auto read = [&](BatchParser& parser, Collected& got) {
      const auto sink = got.sink();
      parser.begin();
      EventAligner aligner;
      for (std::size_t at = 0; at < data.size(); at += piece) {
        aligner.add(std::string_view(data).substr(at, piece), at + piece >= data.size(),
                    [&](std::string_view part) { parser.feed(part, sink); });
      }
      return parser.finish(sink);
    };
    const auto a = read(quick, byQuick);
    const auto b = read(full, byFull);
    ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().text() : a.error().text());
    if (a) {
      EXPECT_EQ(*a, *b);
    } else {
      EXPECT_EQ(a.error().text(), b.error().text());
      ++faults;
    }
    EXPECT_EQ(byQuick.sliceSizes, byFull.sliceSizes);
    for (int f = 0; f < types::kFieldCount; ++f) {
      ASSERT_TRUE(byQuick.values[static_cast<std::size_t>(f)] == byFull.values[static_cast<std::size_t>(f)])
          << types::kFieldNames[static_cast<std::size_t>(f)];
    }
  }
  // Both kinds of batch were met, read whole and refused.
  EXPECT_GT(faults, 50u);
  EXPECT_LT(faults, 350u);
}

// The last events of a chunk are read by the quick path from a copy with room after it; whatever
// is wrong there is read, or refused, as the full parser does it, whole or fed in small pieces.
TEST(BatchParser, TheLastEventsReadAsTheFullParserReadsThem) {
  const std::string event = R"({"x":12,"t":345,"millisecond_counter":6})";
  const struct {
    const char* what;
    std::string last;  // the data part's last bytes, after its other events
  } cases[] = {
      {"service form", event},
      {"its brace a comma", R"({"x":12,"t":345,"millisecond_counter":6,)"},
      {"no brace", R"({"x":12,"t":345,"millisecond_counter":6)"},
      {"two braces", event + "}"},
      {"a comma after it", event + ","},
      {"a brace opened after it", event + ",{"},
      {"an event cut short after it", event + R"(,{"x":1,"t")"},
      {"a blank before its brace", R"({"x":12,"t":345,"millisecond_counter":6 })"},
      {"a leading zero", R"({"x":12,"t":345,"millisecond_counter":06})"},
      {"no digit", R"({"x":12,"t":345,"millisecond_counter":})"},
      {"past 64 bits", R"({"x":12,"t":345,"millisecond_counter":18446744073709551616})"},
      {"twenty digits", R"({"x":12,"t":345,"millisecond_counter":18446744073709551615})"},
      {"a key cut short", R"({"x":12,"t":345,"millisecond_count":6})"},
  };
  const std::vector<types::Field> order = {types::kX, types::kT, types::kMillisecond};
  const std::string teachQuick = R"({"x":1,"t":1,"millisecond_counter":1})";
  const std::string teachFull = R"({"millisecond_counter":1,"t":1,"x":1})";
  for (const auto& c : cases) {
    for (const std::size_t before : {0u, 1u, 2u, 500u}) {
      for (const std::size_t piece : {std::size_t{1'000'000}, std::size_t{40}, std::size_t{7}}) {
        SCOPED_TRACE(testing::Message() << c.what << " after " << before << " events, in pieces of " << piece);
        std::string data = R"({"events":[)";
        for (std::size_t i = 0; i < before; ++i) data += event + ",";
        data += c.last + "]}";
        const auto read = [&](const std::string& teaching, Collected& got) {
          BatchParser parser(64);
          parser.startSeries();
          EXPECT_TRUE(parser.parse(list({teaching}), got.sink()));
          got = {};
          const auto sink = got.sink();
          parser.begin();
          EventAligner aligner;
          for (std::size_t at = 0; at < data.size(); at += piece) {
            aligner.add(std::string_view(data).substr(at, piece), at + piece >= data.size(),
                        [&](std::string_view part) { parser.feed(part, sink); });
          }
          return parser.finish(sink);
        };
        Collected byQuick, byFull;
        const auto a = read(teachQuick, byQuick);
        const auto b = read(teachFull, byFull);
        ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().text() : a.error().text());
        if (a) {
          EXPECT_EQ(*a, *b);
        } else {
          EXPECT_EQ(a.error().text(), b.error().text());
        }
        EXPECT_EQ(byQuick.sliceSizes, byFull.sliceSizes);
        for (const auto f : order) EXPECT_TRUE(byQuick.values[f] == byFull.values[f]) << f;
      }
    }
  }
}

TEST(BatchParser, SlicesAndChunksAcrossABatch) {
  // Enough events to span many parsing chunks and several slices, with a partial last slice.
  const std::size_t count = 30'001;
  std::vector<std::string> events;
  for (std::size_t i = 0; i < count; ++i) {
    events.push_back(R"({"x":)" + std::to_string(i * 7 % 16384) + R"(,"y":)" + std::to_string(i) +
                     R"(,"millisecond_counter":)" + std::to_string(i / 1000) + "}");
  }
  BatchParser parser(8192);
  Collected got;
  parser.startSeries();
  auto n = parser.parse(list(events), got.sink());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, static_cast<std::int64_t>(count));
  EXPECT_THAT(got.sliceSizes, ElementsAre(8192, 8192, 8192, 30'001 - 3 * 8192));
  EXPECT_EQ(got.fields, types::bit(types::kX) | types::bit(types::kY) | types::bit(types::kMillisecond));
  ASSERT_EQ(got.values[types::kY].size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(got.values[types::kX][i], i * 7 % 16384) << i;
    ASSERT_EQ(got.values[types::kY][i], i) << i;
    ASSERT_EQ(got.values[types::kMillisecond][i], i / 1000) << i;
  }
}

TEST(BatchParser, EmptyBatchGivesNothing) {
  BatchParser parser;
  Collected got;
  parser.startSeries();
  EXPECT_EQ(parser.parse(R"({"events":[]})", got.sink()), 0);
  EXPECT_TRUE(got.sliceSizes.empty());
}

TEST(BatchParser, Faults) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;
    std::size_t kept;  // events handed on before the fault
  };
  const std::string good = R"({"x":1,"millisecond_counter":0})";
  const Case cases[] = {
      {"not an event list", R"({"evts":[]})", "not an event list", 0},
      {"empty part", "", "not an event list", 0},
      {"event not an object", list({good, "[1]"}), "event 2:", 1},
      {"unknown key", list({good, R"({"z":1,"millisecond_counter":0})"}), "event 2: unknown key \"z\"", 1},
      {"negative value", list({R"({"x":-1,"millisecond_counter":0})"}), "event 1: x is not an unsigned integer", 0},
      {"value out of range", list({R"({"x":18446744073709551616,"millisecond_counter":0})"}), "event 1: x is not", 0},
      {"string value", list({R"({"x":"1","millisecond_counter":0})"}), "event 1: x is not", 0},
      {"key twice", list({R"({"x":1,"x":2,"millisecond_counter":0})"}), "event 1: key \"x\" twice", 0},
      {"no counter", list({good, R"({"x":1})"}), "event 2: no millisecond_counter", 1},
      {"other fields", list({good, good, R"({"y":1,"millisecond_counter":0})"}),
       "event 3: carries other fields than the first event of the series", 2},
      {"trailing comma", R"({"events":[{"x":1,"millisecond_counter":0},]})", "event 2:", 1},
      {"truncated", R"({"events":[{"x":1,"millisecond_counter":0},{"x":]})", "event 2:", 1},
      {"blank inside the key", R"({"eve nts":[]})", "not an event list", 0},
      {"blanks, no comma", R"({ "events" : [ {"x":1,"millisecond_counter":0} {"x":2,"millisecond_counter":0} ] })",
       "event 2:", 1},
      {"blanks, comma before the closing", R"({"events":[ {"x":1,"millisecond_counter":0} , ] })", "event 2:", 1},
      {"bytes after the closing", R"({"events":[] } x)", "not an event list", 0},
  };
  for (const auto& c : cases) {
    BatchParser parser;
    Collected got;
    parser.startSeries();
    auto n = parser.parse(c.data, got.sink());
    ASSERT_FALSE(n) << c.name;
    EXPECT_THAT(n.error().text(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(got.values[types::kMillisecond].size(), c.kept) << c.name;
  }
}

// What a data part carries, counted by the parser that reads it, is what the stream's receivers
// count by the braces: for a part read whole, and for one where a fault stopped the reading in
// the first, a middle or the last of its parts (the parts from there on are counted as they are).
TEST(BatchParser, CarriedCountsTheOpeningBracesOfWhatWasAndWasNotRead) {
  std::vector<std::string> many;
  for (int i = 0; i < 3'000; ++i) many.push_back(R"({"x":)" + std::to_string(i) + R"(,"millisecond_counter":0})");
  const std::string head = list(many);
  const std::string body = head.substr(0, head.size() - 2);  // without the closing
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool read;
  };
  const Case cases[] = {
      {"read whole, in parts", {body, "," + many[0], "," + many[1] + "]}"}, true},
      {"read whole, with blanks",
       {R"({ "events" : [ {"x":1,"millisecond_counter":0})", R"( , {"x":2,"millisecond_counter":0} ] })"},
       true},
      {"a fault in the first part",
       {R"({"events":[{"x{":1,"millisecond_counter":0},)" + many[0], "," + many[1] + "]}"},
       false},
      {"a fault in a middle part",
       {body, R"(,{"x":{},"millisecond_counter":0},)" + many[2], "," + many[3], "]}"},
       false},
      {"a fault in the last part", {body, R"(,{"x":1,"y":2,"millisecond_counter":0}{})", "]}"}, false},
      {"bytes after the closing", {head, R"({"x":1})"}, false},
      {"no closing", {body, "," + many[0]}, false},
  };
  for (const auto& c : cases) {
    BatchParser parser;
    parser.startSeries();
    const BatchParser::Sink sink = [](types::Columns&) {};
    std::int64_t braces = 0;
    parser.begin();
    for (const auto& part : c.parts) {
      parser.feed(part, sink);
      braces += countByte(part, '{');
    }
    const auto n = parser.finish(sink);
    EXPECT_EQ(n.has_value(), c.read) << c.name;
    EXPECT_EQ(parser.carried(), braces - 1) << c.name;
    if (n) {
      EXPECT_EQ(*n, braces - 1) << c.name;
    }
  }
}

// Valid JSON with blanks between its tokens gives the events of the compact form, read whole or
// streamed in pieces cut anywhere (parts then begin with blanks before their comma).
TEST(BatchParser, BlanksBetweenTokens) {
  std::string many = "{\n  \"events\": [";
  for (int i = 0; i < 20'000; ++i) {
    many += std::string(i > 0 ? " ,\n" : "\n") + "    { \"x\" : " + std::to_string(i + 1) +
            " , \"millisecond_counter\" : 0 }";
  }
  many += "\n  ]\n}\n";
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t events;
  };
  const Case cases[] = {
      {"empty list", " { \"events\" : [ ] } \n", 0},
      {"blank after each colon and comma",
       R"({"events": [{"x": 1, "millisecond_counter": 0}, {"x": 2, "millisecond_counter": 1}]})", 2},
      {"pretty printed",
       "{\n\t\"events\": [\n\t\t{ \"x\" : 1 , \"millisecond_counter\" : 0 }\n\t\t,\n\t\t{ \"x\" : 2 , "
       "\"millisecond_counter\" : 1 }\r\n\t]\n}\n",
       2},
      {"many chunks", many, 20'000},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {c.data.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      BatchParser parser(8192);
      Collected got;
      parser.startSeries();
      parser.begin();
      EventAligner aligner;
      const auto sink = got.sink();
      for (std::size_t at = 0; at < c.data.size(); at += size) {
        aligner.add(std::string_view(c.data).substr(at, size), at + size >= c.data.size(),
                    [&](std::string_view part) { parser.feed(part, sink); });
      }
      const auto n = parser.finish(sink);
      ASSERT_TRUE(n) << c.name << " in pieces of " << size << ": " << n.error().text();
      EXPECT_EQ(*n, static_cast<std::int64_t>(c.events)) << c.name << " in pieces of " << size;
      ASSERT_EQ(got.values[types::kX].size(), c.events) << c.name;
      for (std::uint64_t i = 0; i < c.events; ++i) ASSERT_EQ(got.values[types::kX][i], i + 1) << c.name;
      EXPECT_EQ(countEvents(c.data), c.events) << c.name;
    }
  }
}

TEST(BatchParser, FieldsHoldAcrossBatchesUntilTheNextSeries) {
  BatchParser parser;
  Collected got;
  parser.startSeries();
  ASSERT_TRUE(parser.parse(list({R"({"x":1,"millisecond_counter":0})"}), got.sink()));
  auto second = parser.parse(list({R"({"y":1,"millisecond_counter":0})"}), got.sink());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("other fields"));
  parser.startSeries();
  EXPECT_TRUE(parser.parse(list({R"({"y":1,"millisecond_counter":0})"}), got.sink()));
  EXPECT_EQ(parser.seriesFields(), types::bit(types::kY) | types::bit(types::kMillisecond));
}

// A chunk must end at an event's end within a bounded distance, whatever the input: an event that
// closes far away, or never (the data part ends inside it), is refused, read whole or streamed as
// the receivers feed it, and the events before it are kept.
TEST(BatchParser, OverlongEventIsRefused) {
  const std::string first = R"({"events":[{"x":1,"millisecond_counter":0})";
  const std::string digits(400'000, '1');
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"closed far away", first + ",{\"x\":" + digits + ",\"millisecond_counter\":0}]}"},
      {"never closed", first + ",{\"x\":" + digits},
      {"never closed, no list closing either", first + ",{\"x\":" + digits + ",\"y\":"},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole"));
      BatchParser parser;
      Collected got;
      parser.startSeries();
      base::Result<std::int64_t> n = std::int64_t{0};
      if (streamed) {
        parser.begin();
        EventAligner aligner;
        const std::string_view data(c.data);
        for (std::size_t at = 0; at < data.size(); at += 65'536) {
          const auto piece = data.substr(at, 65'536);
          aligner.add(piece, at + piece.size() >= data.size(),
                      [&](std::string_view part) { parser.feed(part, got.sink()); });
        }
        n = parser.finish(got.sink());
      } else {
        n = parser.parse(c.data, got.sink());
      }
      ASSERT_FALSE(n);
      // Streamed, the long event reaches the parser cut into parts, each of them no event.
      EXPECT_THAT(n.error().text(), HasSubstr(streamed ? "event 2" : "event 2 is longer than 4096 bytes"));
      EXPECT_EQ(got.values[types::kMillisecond].size(), 1u);
    }
  }
}

}  // namespace
}  // namespace streamclient
