#pragma once
// Runs a StreamCore on a thread of its own, as a libzmq socket does its I/O: the connection is
// made, kept and made again in the background, and the stream is read while Python does
// something else. What ended waits in a queue for take(). Batches handed on one by one wait there
// at most kMaxQueuedBatches at a time: then the thread stops reading, the connection's window
// fills and the sender holds back. A series kept whole grows as it arrives, as asked.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "native/stream_core.h"

namespace native {

class StreamThread {
 public:
  static constexpr std::size_t kMaxQueuedBatches = 2;

  StreamThread(std::string host, std::string port, std::chrono::milliseconds handshakeTimeout);
  ~StreamThread();
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  // What ended so far, waiting up to `timeout` for the first of it.
  std::vector<StreamItem> take(std::chrono::milliseconds timeout);
  void keepSeries(bool keep) { core_.keepSeries(keep); }
  // Ends the thread and closes the series under way as cut short; what was queued comes first.
  std::vector<StreamItem> stop();

  bool connected() const { return connected_; }
  bool gaveUp() const { return gaveUp_; }
  std::string endpoint() const { return endpoint_; }

 private:
  void run(const std::stop_token& stop);
  static bool isBatch(const StreamItem& item) { return item.kind == StreamItem::Kind::kBatch; }

  StreamCore core_;  // the thread's alone until it is joined
  const std::string endpoint_;
  std::atomic<bool> connected_ = false;
  std::atomic<bool> gaveUp_ = false;
  std::mutex lock_;  // guards items_ and queuedBatches_
  std::condition_variable_any changed_;
  std::deque<StreamItem> items_;
  std::size_t queuedBatches_ = 0;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace native
