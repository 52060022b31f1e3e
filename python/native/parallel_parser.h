#pragma once
// Reads a batch's data part on several threads with morv-receive's batch parser, one parser per
// thread, for a stream faster than one thread parses. The parts (each ending where an event ends,
// as EventAligner cuts them) go to the workers in turn; their events come back in order, in the
// columns the parsers filled (each job keeps its own, reused from batch to batch).
//
// A part after the first is read by a parser primed with the data part's opening and the series'
// first event (whose row is dropped), so each parser checks the commas between parts and the
// series' fields exactly as one parser reading the whole would; a fault names the event counted
// from 1 within the batch, as that parser names it. On a fault the events before the faulty one
// are kept and the parts after it are dropped.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "streamclient/batch_parser.h"

namespace native {

class ParallelParser {
 public:
  // The events of `columns` from row `from` on, in stream order.
  using Sink = std::function<void(const types::Columns& columns, std::size_t from)>;

  // With no workers the caller's thread parses each part as it is fed, straight to the sink.
  explicit ParallelParser(std::size_t workers);
  ~ParallelParser();
  ParallelParser(const ParallelParser&) = delete;
  ParallelParser& operator=(const ParallelParser&) = delete;

  void startSeries();
  // As BatchParser: begin, feed every part, finish; the sink sees the rows in stream order.
  void begin();
  void feed(std::string_view part, const Sink& sink);
  base::Result<std::int64_t> finish(const Sink& sink);

 private:
  struct Job;
  struct Worker;
  void work(Worker& worker, const std::stop_token& stop);
  void run(Worker& worker, Job& job);
  // Hands on the finished jobs in order; with `all`, waits for every one.
  void collect(const Sink& sink, bool all);

  std::vector<std::unique_ptr<Job>> jobs_;  // a ring; job i of a batch goes to slot i % size
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<streamclient::BatchParser> inline_;  // without workers
  // Guards the jobs' states, the workers' startSeries and the two counts; a job's contents
  // belong to whoever moved it into its state (the stream thread: free, queued, done; a worker:
  // running). Taken with no other lock held.
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::uint64_t submitted_ = 0;  // written by the stream thread only
  std::uint64_t collected_ = 0;  // written by the stream thread only
  // The stream thread's.
  std::string firstEvent_;   // the series' first event, to prime the parsers with
  std::int64_t events_ = 0;  // events of the batch handed on
  std::optional<base::Error> fault_;
  bool closed_ = false;  // a part with the data part's closing came
  bool seriesStart_ = true;
};

}  // namespace native
