#pragma once
// The batch under construction in the acquisition loop. Each event is written as JSON straight
// into the data part as it arrives, so a batch costs the bytes of its JSON (about 87 per event)
// and nothing is copied when the batch goes out: the buffer becomes the message's data frame.
//
//   Batch batch;
//   if (!batch.Prepare(limit)) ...             // a buffer to write into, waiting at most `limit`
//   batch.Add(event);                          // for every decoded event
//   output.Send(batch.Take(batchNumber++));    // once per batch period; a new batch begins
//
// A second of events runs to tens of megabytes, and fresh memory is slow to touch, so buffers
// come back to a small pool when the transport has sent them, keeping their capacity. Memory
// follows the events actually buffered: a buffer starts at the size the last batch needed and
// grows while it fills; an allocation that fails is an error, never the end of the process.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "skarnel/message.h"
#include "streamer/message_data.h"
#include "types/event.h"

namespace streamer {

// Buffers of finished batches, waiting to be used again. Shared by the batches that use it and
// the frames that are still on their way; the last of them frees it. Thread-safe: frames come
// back on the transport's I/O thread.
class BufferPool {
 public:
  // At most `limit` buffers are out at a time (being filled, or on their way to the receiver);
  // Get waits for one to come back beyond that. This bounds the memory of the batches a slow
  // receiver has not taken yet, and slows the acquisition down to what the receiver takes.
  // A new buffer reserves `reserve` bytes at once. Reserving is cheap, only the pages written
  // cost; a buffer that never has to grow never copies itself.
  explicit BufferPool(std::size_t limit = std::numeric_limits<std::size_t>::max(), std::size_t reserve = 64u << 20)
      : limit_(limit), reserve_(reserve) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool of the process, which keeps buffers from one series to the next: three buffers,
  // the batch being filled and two on their way, each starting small.
  static const std::shared_ptr<BufferPool>& Shared();

  // An idle buffer, emptied, with the capacity it had; a new one if none is idle. Waits while
  // `limit` buffers are out, but not beyond `wait`: null if that passed first. A new buffer
  // whose reserve cannot be allocated fails with "not enough memory for the batch".
  base::Result<std::unique_ptr<std::string>> Get(const skarnel::SendLimit& wait = {});
  // The same without waiting: null when `limit` buffers are out.
  base::Result<std::unique_ptr<std::string>> TryGet();
  // A frame holding `buffer`; when the last reference to it goes, the buffer comes back here.
  static skarnel::Frame Frame(const std::shared_ptr<BufferPool>& pool, std::unique_ptr<std::string> buffer);

  // Takes a buffer back for later use.
  void Put(std::unique_ptr<std::string> buffer);

  // The size of the last batch finished with a buffer of this pool, so that the next batch, also
  // the first of the next series, starts about as large and need not grow (and copy itself).
  void NoteBatchSize(std::size_t size);
  std::size_t LastBatchSize() const;

  std::size_t Idle() const;

 private:
  // Counts one more buffer out and gives an idle one, emptied, if there is one; mutex_ held.
  std::unique_ptr<std::string> takeOut();
  base::Result<std::unique_ptr<std::string>> fresh();

  const std::size_t limit_;
  const std::size_t reserve_;
  mutable std::mutex mutex_;
  std::condition_variable_any returned_;
  std::vector<std::unique_ptr<std::string>> idle_;  // mutex_
  std::size_t out_ = 0;                             // mutex_: handed out by Get, not yet Put back
  std::size_t lastBatchSize_ = 0;                   // mutex_
};

// Not thread-safe: one batch belongs to one acquisition task.
class Batch {
 public:
  explicit Batch(std::shared_ptr<BufferPool> pool = BufferPool::Shared());
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Makes sure there is a buffer to write into, waiting for one at most as `wait` allows. Fails
  // with "not enough memory for the batch", or with "no batch buffer came back in time" when
  // `wait` passed first.
  base::Status Prepare(const skarnel::SendLimit& wait = {});
  bool HasBuffer() const { return buffer_ != nullptr; }

  // Fails with "not enough memory for the batch" when the buffer cannot grow for it; the event
  // is then not in the batch and the batch so far is intact. Without a buffer, waits for one.
  base::Status Add(const types::Event& event);
  std::int64_t Count() const { return count_; }

  // The batch as a message, its data part handed over without a copy; a new, empty batch begins,
  // in a buffer of its own if one is idle (otherwise Prepare or Add waits for one).
  messageData Take(std::int64_t batchNumber);
  // Empties the batch, keeping its buffer; gives the number of events dropped.
  std::int64_t Discard();

 private:
  base::Status begin(std::unique_ptr<std::string> buffer);
  // Makes the buffer at least `size` bytes long, keeping what was written; false if the memory
  // for it cannot be had.
  bool grow(std::size_t size);

  std::shared_ptr<BufferPool> pool_;
  // The data part so far, {"events":[ and the events, in the first used_ bytes; the rest of the
  // buffer's length is room to write into, and holds at least the closing ]}.
  std::unique_ptr<std::string> buffer_;
  std::size_t used_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace streamer
