#pragma once
// The Python client's end of the event stream: the stream client that morv-receive uses too, its
// batches read on several threads, the events kept as rows for NumPy instead of written to
// files. A series' problems are named as morv-receive names them (with -output-dir, where it
// reads every batch). StreamThread runs it on a thread of its own; nothing here touches
// Python objects.
//
// Each batch's events go either into a buffer of their own, handed on with the batch (for live
// analysis), or into the series' buffer, handed on with the series' end, parsed straight into
// their rows on the stream's thread where the process has two CPUs or fewer, else on parsers
// beside it. A field widened in one buffer of a series is wide in the series' buffers after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/parallel_parser.h"
#include "native/prefaulter.h"
#include "native/row_buffer.h"
#include "streamclient/series_assembler.h"
#include "streamclient/series_sink.h"
#include "streamclient/stream_client.h"

namespace native {

struct StreamItem {
  enum class Kind { kStart, kBatch, kSeriesEnd, kStrayProblem };
  Kind kind = Kind::kStrayProblem;
  std::string text;                     // kStart, kBatch: the meta part; kStrayProblem: the problem
  RowBuffer rows;                       // kBatch; kSeriesEnd while the series' events are kept
  streamclient::SeriesSummary summary;  // kSeriesEnd
};

class StreamCore : streamclient::SeriesSink {
 public:
  StreamCore(std::string host, std::string port, std::chrono::milliseconds handshakeTimeout);
  ~StreamCore() override;
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // Reads from the stream until something ended (a series started or ended, a batch arrived, a
  // stray problem was found) or `timeout` passed, and gives what ended, in order.
  std::vector<StreamItem> poll(std::chrono::milliseconds timeout);
  // Whether batches from now on go into the series' buffer rather than one of their own.
  // May be called from any thread.
  void keepSeries(bool keep) { keepSeries_ = keep; }
  // The series under way, if any, closed as cut short (no fault by itself).
  std::vector<StreamItem> stop();

  bool connected() const { return client_.connected(); }
  // The sender is none this client can use, or its host does not resolve: the stream is over.
  bool gaveUp() const { return client_.gaveUp(); }
  std::string endpoint() const { return client_.endpoint(); }

 private:
  void seriesStarted(const streamclient::SeriesSummary& series) override;
  bool batchBegins(bool ofOpenSeries) override;
  void batchPart(std::string_view part, bool first) override;
  streamclient::BatchRead batchEnds(std::int64_t carried) override;
  void seriesEnded(const streamclient::SeriesSummary& done) override;
  void strayProblem(const std::string& problem) override;

  void keep(const types::Columns& columns, std::size_t from);
  ParallelParser::Sink sink() {
    return [this](const types::Columns& columns, std::size_t from) { keep(columns, from); };
  }
  // The rows, no longer touched by the prefaulter, to hand on; `rows` is empty after.
  RowBuffer handOn(RowBuffer& rows);
  void emitBatch();

  ParallelParser parser_;
  streamclient::SeriesAssembler assembler_{*this};
  streamclient::StreamClient client_;
  std::atomic<bool> keepSeries_ = true;
  std::vector<StreamItem> items_;
  Prefaulter prefaulter_;  // before the buffers it touches
  RowBuffer seriesRows_;
  bool outOfMemory_ = false;        // the open series' events could not all be kept
  types::FieldSet wide_ = 0;        // fields of the open series widened to 64 bits so far
  std::size_t lastBatchBytes_ = 0;  // what the last batch's rows took
  // The batch under way.
  bool parse_ = false;      // a batch of the open series, read into rows
  bool keepWhole_ = false;  // into the series' rows, as keepSeries() asked when the batch began
  RowBuffer batchRows_;
  std::int64_t read_ = 0;  // events of the batch under way read so far
};

}  // namespace native
