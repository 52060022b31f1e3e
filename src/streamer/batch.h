#pragma once
// The batch under construction in the acquisition loop. Each event is written as JSON straight
// into the data part as it arrives, so a batch costs the bytes of its JSON (about 85 per event)
// and nothing is copied when the batch goes out: the buffer becomes the message's data frame.
//
//   Batch batch;
//   if (!batch.Prepare(limit)) ...             // a buffer to write into, waiting at most `limit`
//   batch.Add(event);                          // for every decoded event
//   output.Send(batch.Take(batchNumber++));    // once per batch period; a new batch begins
//   batch.Release();                           // the series is over: its memory goes back
//
// The buffers and their pages come from a BufferPool (batch_memory.h), which passes the pages of a
// sent batch on to the batch being filled and gives back what no batch is expected to need. An
// allocation that fails is an error, never the end of the process.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "skarnel/message.h"
#include "streamer/batch_memory.h"
#include "streamer/message_data.h"
#include "types/event.h"

namespace streamer {

// Not thread-safe: one batch belongs to one acquisition task.
class Batch {
 public:
  explicit Batch(std::shared_ptr<BufferPool> pool = BufferPool::Shared());
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Makes sure there is a buffer to write into, waiting for one at most as `wait` allows. Fails
  // with a BatchShortage: NoMemory ("not enough memory for the batch"), or NoBufferInTime ("no
  // batch buffer came back in time") when `wait` passed first.
  base::Status Prepare(const skarnel::SendLimit& wait = {});
  bool HasBuffer() const { return buffer_ != nullptr; }

  // Fails with a NoMemory BatchShortage when the buffer cannot grow for it; the event
  // is then not in the batch and the batch so far is intact. Without a buffer, waits for one.
  // Inline where the room is ready, as it is for all but about one event in a chunk: the
  // acquisition loop calls this for every event, and the call and checks around the writer cost
  // a fifth of its time.
  base::Status Add(const types::Event& event) {
    if (ready_ - used_ < kRoomPerEvent) [[unlikely]]
      return addWithNewRoom(event);
    write(event);
    return {};
  }
  std::int64_t Count() const { return count_; }
  // The bytes of the data part so far.
  std::size_t Bytes() const { return used_; }

  // The batch as a message, its data part handed over without a copy; a new, empty batch begins,
  // in a buffer of its own if one is idle (otherwise Prepare or Add waits for one).
  MessageData Take(std::int64_t batchNumber);
  // Empties the batch, keeping its buffer; gives the number of events dropped.
  std::int64_t Discard();
  // Empties the batch and gives its buffer back, with the pages of the pool's idle buffers and of
  // the batches still on their way once they come back: for a service that waits for its next
  // series. Gives the number of events dropped. The next Add or Prepare takes a buffer again.
  std::int64_t Release();

 private:
  // An event with its separating comma, and the closing after it. Without a buffer ready_ is 0,
  // so Add takes the way that gets one.
  static constexpr std::size_t kRoomPerEvent = types::kMaxEventJsonSize + 1 + 2;

  base::Status addWithNewRoom(const types::Event& event);
  // Writes the event where the room is ready. The comma is always stored and kept only after
  // another event; the first event's '{' goes over it.
  void write(const types::Event& event) {
    char* const data = buffer_->memory.data();
    char* at = data + used_;
    *at = ',';
    at += count_ != 0;
    used_ = static_cast<std::size_t>(types::writeEventJson(at, event) - data);
    ++count_;
  }
  base::Status begin(std::unique_ptr<BatchBuffer> buffer);
  // Makes the first `size` bytes of the buffer writable, keeping what was written; false if the
  // memory for it cannot be had.
  bool makeRoom(std::size_t size);

  std::shared_ptr<BufferPool> pool_;
  // The data part so far, {"events":[ and the events, in the first used_ bytes of the buffer;
  // up to ready_ the buffer has pages to write into, and the pool need not hear of the batch's
  // progress (at most a chunk ahead).
  std::unique_ptr<BatchBuffer> buffer_;
  std::size_t used_ = 0;
  std::size_t ready_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace streamer
