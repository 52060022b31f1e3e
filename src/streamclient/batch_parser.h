#pragma once
// Reads the events of a batch's data part, {"events":[{...},...]}, straight into columns with
// simdjson's on-demand parser: no tree of the batch is built. The part is taken a few hundred
// kilobytes at a time through one padded buffer (simdjson reads a little past the end of what it
// parses, and received messages have no room there), which also keeps the parser's working set in
// the cache. Events in the service's own form take a quick path instead; with helper threads, the
// chunks of a large part are read that way side by side and handed on in their order.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/work_pool.h"
#include "types/event_columns.h"

namespace streamclient {
namespace batch {

// What stands before a value in the service's form, from the byte that ends what precedes its key
// ("{" for an event's first key, else the "," after the value before): that byte, the quoted key
// and the colon. The quick path compares it whole, with the bits of the bytes that count, one per
// byte (the first byte lowest).
struct Lead {
  static constexpr std::size_t kBytes = 32;
  alignas(32) std::array<char, kBytes> bytes{};
  std::array<char, kBytes> ignored{};  // all bits set where a byte does not count, else none
  std::uint32_t mask = 0;
  std::uint32_t length = 0;
};
struct QuickPath;  // batch_quick.h

}  // namespace batch

class BatchParser {
 public:
  // `sliceEvents`: how many events the columns handed to the sink hold at most; `helpers`: threads
  // that read chunks beside the caller's (0: the caller reads everything).
  explicit BatchParser(std::size_t sliceEvents = std::size_t{1} << 16, std::size_t helpers = 0);
  ~BatchParser();
  BatchParser(const BatchParser&) = delete;
  BatchParser& operator=(const BatchParser&) = delete;

  // Called with the columns whenever they are full, and at the end of each batch when they hold
  // events. The sink may keep them (moving them out); the parser then starts new ones.
  using Sink = std::function<void(types::Columns&)>;

  // Starts a series: the first event fixes which fields every event of the series must carry.
  void startSeries();
  // The fields of the series, once its first event was read (0 before).
  types::FieldSet seriesFields() const { return fields_; }

  // Reads one data part, fed in parts that each end where an event ends (event_parts.h): begin,
  // feed every part, finish. On a fault the events before the faulty one are still handed on, and
  // the error names the event (counted from 1 within the batch); the parts after it are skipped.
  void begin();
  void feed(std::string_view part, const Sink& sink);
  base::Result<std::int64_t> finish(const Sink& sink);
  // The events the data part carries, once finished, counted as the stream's receivers count them,
  // by their opening braces (the list's own left out): those of the events read, and where a fault
  // stopped the reading, those of the part it was found in and of every part after it.
  std::int64_t carried() const { return braces_ - 1; }
  // A whole data part at once.
  base::Result<std::int64_t> parse(std::string_view data, const Sink& sink) {
    begin();
    feed(data, sink);
    return finish(sink);
  }

 private:
  // Events separated by commas, in chunks the size of the parse buffer.
  base::Status parseEvents(std::string_view events, const Sink& sink);
  // The chunks read side by side, then handed on in order; a chunk that leaves the quick path is
  // read on from there by parseChunk, in its turn.
  base::Status parseSideBySide(const std::vector<std::string_view>& chunks, const Sink& sink);
  void append(const types::Columns& rows, const Sink& sink);
  base::Status parseChunk(std::string_view events, std::int64_t& count, const Sink& sink);
  // What the quick path keeps for one thread reading chunks: the positions of a chunk's commas and
  // closing braces, in order, which it lists a few kilobytes at a time and then reads each event's
  // values between (batch_quick.h); and a copy of a chunk's last events with room after them, so
  // that those too are read in whole words.
  struct Scratch {
    std::vector<std::uint32_t> marks;
    std::vector<char> tail;
  };
  // Reads the events of a chunk as long as they are in the service's own form: no blanks, the
  // series' keys in its order, plain decimal integers. Gives how many bytes it read; the full
  // parser takes the rest from there (and names what is wrong, if anything is).
  // Reads into `into`; with a sink, `into` is handed on whenever it is full, without one it must
  // have room for the chunk.
  std::size_t parseFast(std::string_view events, types::Columns& into, std::int64_t& count, const Sink* sink,
                        Scratch& scratch);
  // The events of `events` by their marks, as long as they lie `room` + batch::kSlack bytes before
  // the end of what may be read (`room` bytes past `events`): gives where it stopped, and whether
  // the events from there may still be in the service's form, only too near that end.
  struct Stop {
    std::size_t at = 0;
    bool nearEnd = false;
  };
  Stop parseMarked(std::string_view events, std::size_t room, types::Columns& into, std::int64_t& count,
                   const Sink* sink, Scratch& scratch);
  void handOn(const Sink& sink);
  void feedPart(std::string_view part, const Sink& sink);
  void learn(std::size_t position, types::Field f);

  // The keys of the series' first event in the order it wrote them, each as the bytes of the key
  // and its closing quote, with a mask over them: every event of a series carries the same keys
  // in the same order, so the full parser checks the key at position k with one masked compare of
  // a few words (the quick path compares each key's whole lead, leads_). A key found elsewhere
  // (another order, an unknown key) takes the slow way.
  struct Expected {
    static constexpr std::size_t kWindow = 24;  // bytes a compare reads: the longest key and its quote fit
    static_assert(types::kFieldNames[types::kMillisecond].size() + 1 <= kWindow);
    std::array<std::uint64_t, 3> bytes{};
    std::array<std::uint64_t, 3> mask{};
    types::Field field = types::kFieldCount;
    // Whether the key and its closing quote start at `key`, the byte after the opening quote;
    // reads kWindow bytes from there.
    bool matches(const char* key) const {
      std::array<std::uint64_t, 3> words;
      std::memcpy(words.data(), key, kWindow);
      return (((words[0] ^ bytes[0]) & mask[0]) | ((words[1] ^ bytes[1]) & mask[1]) |
              ((words[2] ^ bytes[2]) & mask[2])) == 0;
    }
  };
  std::array<Expected, types::kFieldCount> order_{};
  std::array<batch::Lead, types::kFieldCount> leads_{};  // of the keys in order_
  static_assert(types::kFieldNames[types::kMillisecond].size() + 4 <= batch::Lead::kBytes);
  std::size_t ordered_ = 0;  // keys in order_
  // The full parser, with the buffer it reads a chunk from: "[" chunk "]" and simdjson's padding
  // (batch_engine.h).
  struct Engine;
  std::unique_ptr<Engine> engine_;
  const batch::QuickPath& quick_;  // the quick path's core for this processor
  std::size_t sliceEvents_;
  std::unique_ptr<base::WorkPool> pool_;  // null without helpers
  struct ChunkResult {
    types::Columns rows;
    std::size_t read = 0;  // bytes of the chunk the quick path read
    Scratch scratch;
  };
  std::vector<ChunkResult> results_;      // one per chunk read side by side
  std::vector<std::string_view> chunks_;  // of the events being read
  Scratch scratch_;                       // the caller's
  types::Columns columns_;
  types::FieldSet fields_ = 0;
  // The data part being read.
  std::int64_t count_ = 0;
  std::int64_t braces_ = 0;
  base::Status status_;
  bool opened_ = false;  // its opening was read
  bool closed_ = false;  // its closing was read
};

}  // namespace streamclient
