#pragma once
// The assembler's tests share these: stream messages as the service writes them, a sink that
// writes down each call it gets, and a sink with its assembler fed messages as a ZMTP reader
// hands them on.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "streamclient/series_assembler.h"
#include "streamclient/test_messages.h"

namespace streamclient::assembler_testing {

using stream_messages::batchMeta;
using stream_messages::kEnd;
using stream_messages::start;

// {"events":[{"x":1,"millisecond_counter":0},{"x":2,"millisecond_counter":1},...]}
inline std::string events(int count) {
  std::string data = R"({"events":[)";
  for (int i = 0; i < count; ++i) {
    data += fmt::format(R"({}{{"x":{},"millisecond_counter":{}}})", i > 0 ? "," : "", i + 1, i);
  }
  return data + "]}";
}

struct Message {
  std::string meta;
  std::string data;
};

inline Message batch(int number, int count) { return {batchMeta(number, count), events(count)}; }

inline std::int64_t bytesOf(const std::vector<Message>& messages) {
  std::int64_t bytes = 0;
  for (const auto& m : messages) bytes += static_cast<std::int64_t>(m.meta.size() + m.data.size());
  return bytes;
}

// The event objects of a data part, or of the parts it was handed on in.
inline std::vector<std::string> eventObjects(std::string_view part, bool first) {
  std::vector<std::string> out;
  forEachEvent(part, first, [&](std::string_view e) { out.emplace_back(e); });
  return out;
}

struct Part {
  bool first;
  std::string bytes;
};

// Writes down each call as one line; what it wants of a batch and what it makes of one are set
// by the test.
class RecordingSink : public SeriesSink {
 public:
  std::vector<std::string> calls;
  std::vector<std::vector<Part>> parts;  // for each batch begun
  std::vector<SeriesSummary> ended;

  bool wantParts = true;
  bool counts = false;  // counts the events of the batches it takes (countsEvents)
  std::function<BatchRead(std::int64_t carried)> read = [](std::int64_t) { return BatchRead{}; };
  std::function<void()> afterTaken;

  void seriesStarted(const SeriesSummary& series) override {
    calls.push_back(fmt::format("start {}", series.seriesID));
  }
  bool batchBegins(bool ofOpenSeries) override {
    calls.push_back(fmt::format("batch open={:d}", ofOpenSeries));
    parts.emplace_back();
    return wantParts;
  }
  void batchPart(std::string_view part, bool first) override {
    calls.push_back(fmt::format("part first={:d} {}", first, part));
    parts.back().push_back({first, std::string(part)});
  }
  BatchRead batchEnds(std::int64_t carried) override {
    calls.push_back(fmt::format("ends carried={}", carried));
    return read(carried);
  }
  bool countsEvents() const override { return counts; }
  void seriesEnded(const SeriesSummary& done) override {
    calls.push_back(fmt::format("end {} {} problems=[{}]", done.seriesID, done.complete() ? "complete" : "incomplete",
                                fmt::join(done.problems, "; ")));
    ended.push_back(done);
  }
  void strayProblem(const std::string& problem) override { calls.push_back("stray " + problem); }
  void messageTaken(bool batch, Clock::time_point /*now*/) override {
    calls.push_back(fmt::format("taken batch={:d}", batch));
    if (afterTaken) afterTaken();
  }
  void streamFaultTaken(Clock::time_point /*now*/) override { calls.push_back("fault taken"); }

  // The calls since the last look.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A sink and its assembler, fed messages as a ZMTP reader hands them on.
struct Receiving {
  RecordingSink sink;
  SeriesAssembler assembler{sink};

  // One whole message, its data part in pieces of `piece` bytes (0: in one piece).
  void feed(const Message& m, std::size_t piece = 0) {
    assembler.firstFrame(m.meta, true);
    const std::string_view data = m.data;
    const std::size_t size = piece == 0 ? std::max<std::size_t>(data.size(), 1) : piece;
    std::size_t at = 0;
    do {
      const auto next = data.substr(at, size);
      at += next.size();
      assembler.secondFrame(next, at == data.size());
    } while (at < data.size());
    assembler.messageEnd(0);
  }
  void feed(const std::vector<Message>& messages, std::size_t piece = 0) {
    for (const auto& m : messages) feed(m, piece);
  }
  // A message whose data part stops after its first `bytes` bytes.
  void begin(const Message& m, std::size_t bytes) {
    assembler.firstFrame(m.meta, true);
    if (bytes > 0) assembler.secondFrame(std::string_view(m.data).substr(0, bytes), false);
  }
};

inline std::vector<std::string> withoutParts(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!c.starts_with("part ")) out.push_back(c);
  }
  return out;
}

inline const std::vector<Message> kSeries = {
    {start(4), ""}, batch(1, 2), batch(2, 200), batch(3, 1), {std::string(kEnd), ""},
};

}  // namespace streamclient::assembler_testing
