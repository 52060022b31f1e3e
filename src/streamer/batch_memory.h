#pragma once
// The memory of batches: the buffers a batch is written into (each one a region the pool maps for
// itself, whose bytes the transport then sends as the data frame, without a copy) and the pool
// they come from and go back to when the transport has sent them.
//
// Fresh memory is expensive (the kernel clears each page it hands out; on these machines that
// costs more than writing the batch), yet memory should follow the events actually buffered. So
// the pool keeps pages, not whole buffers: a buffer reserves address space for a large batch at
// once and never grows by copying, its pages are filled as the batch grows, and when a sent batch
// comes back its pages are moved, chunk by chunk, into the room of the batch being filled
// (batch_pages.h). Pages beyond what the next batch is expected to need are given back.
//
// In a steady stream the memory held is therefore one batch on its way plus the part of the next
// batch written before the one on its way came back: at most 1 + (time a batch is on its way / the
// batch period) batches, not one full buffer per batch out.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "skarnel/message.h"
#include "streamer/batch_pages.h"

namespace streamer {

// Why a batch got no room, kept with the error ("not enough memory for the batch", "no batch
// buffer came back in time") for callers that decide by it.
class BatchShortage final : public base::ErrorDetail {
 public:
  enum class Kind { NoMemory, NoBufferInTime };
  explicit BatchShortage(Kind what) : kind(what) {}
  const Kind kind;
};
// The error of a shortage of that kind, with its text.
base::Error batchShortage(BatchShortage::Kind kind);
// True if the error, or one it wraps, is a shortage of that kind.
bool isBatchShortage(const base::Error& error, BatchShortage::Kind kind);

// One buffer. Only its owner writes its memory: the batch filling it, or nobody once it is on its
// way.
struct BatchBuffer {
  pages::Region memory;
  // [0, resident) may hold pages, the rest holds none; a chunk boundary.
  std::size_t resident = 0;
  // Bytes that may be written: the whole region, less what a refused move left unusable.
  std::size_t room = 0;
  // A refused move left a hole in the region: the buffer is unmapped when it comes back.
  bool damaged = false;
  // Bytes written so far, as the batch last told the pool (pool's mutex).
  std::size_t written = 0;
};

// What the pool's buffers hold, by its own accounting (an upper bound: pages are counted from the
// moment they are handed to a batch, before it writes them).
struct BatchMemory {
  std::size_t idleBuffers = 0;
  std::size_t idleBytes = 0;      // pages of buffers waiting in the pool
  std::size_t fillingBytes = 0;   // pages of buffers being filled
  std::size_t inFlightBytes = 0;  // pages of buffers on their way to the receiver
  std::size_t peakBytes = 0;      // the most the three together ever held
  std::size_t freshBytes = 0;     // pages asked of the system, in total
  std::size_t movedBytes = 0;     // pages passed on from a sent batch to a batch being filled
  std::size_t givenBackBytes = 0;
  // The system refused to move pages once: from then on the pool only asks for fresh ones.
  bool movesRefused = false;
};

// Thread-safe: buffers come back on the transport's I/O thread. Shared by the batches that use it
// and the frames still on their way; the last of them frees it.
class BufferPool {
 public:
  // At most `limit` buffers are out at a time (being filled, or on their way); Get waits for one to
  // come back beyond that, which slows the acquisition down to what the receiver takes. A new
  // buffer reserves the address space of `reserve` bytes, or of twice the largest recent batch if
  // that is more; reserving costs nothing until pages are written.
  // A batch never grows beyond `largest` bytes: it gets no buffer larger than that, and an event
  // that would not fit is refused like one for which there is no memory.
  explicit BufferPool(std::size_t limit = std::numeric_limits<std::size_t>::max(),
                      std::size_t reserve = std::size_t{64} << 20,
                      std::size_t largest = std::numeric_limits<std::size_t>::max());
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool of the process: the batch being filled and one on its way, each reserving 4 GiB of
  // address space, a second of over 45 M events. The reserve is generous because address space is
  // free while a batch that outgrows its buffer is not: it is copied into a larger one, into fresh
  // memory, which holds the read loop up for seconds at full speed. A second batch finished
  // while the first is still on its way waits for it: a receiver that takes a batch in more than
  // a batch period then always has the next one queued, so a second one on its way would only
  // add memory.
  static const std::shared_ptr<BufferPool>& Shared();

  // A buffer to fill, the idle one holding the most pages, or a new one. Waits while `limit`
  // buffers are out, but not beyond `wait`: null if that passed first. A new buffer whose reserve
  // cannot be had fails with "not enough memory for the batch".
  base::Result<std::unique_ptr<BatchBuffer>> Get(const skarnel::SendLimit& wait = {});
  // The same without waiting: null when `limit` buffers are out.
  base::Result<std::unique_ptr<BatchBuffer>> TryGet();

  // Makes the first `size` bytes of `filling` (a buffer out for filling) writable: pages beyond its
  // resident part are moved from idle buffers where they have some, fresh otherwise. Notes that
  // the batch has written `used` bytes; a batch calls this at least once a chunk. False when `size`
  // is beyond the buffer's room: the batch must move to a larger buffer.
  bool Extend(BatchBuffer& filling, std::size_t used, std::size_t size);

  // `filling`, holding a finished batch of `size` bytes, as the frame that the transport sends;
  // the buffer comes back when the last reference to the frame goes. Pages of idle buffers beyond
  // what the next batch is expected to write before this one comes back are given back.
  static skarnel::Frame Send(const std::shared_ptr<BufferPool>& pool, std::unique_ptr<BatchBuffer> filling,
                             std::size_t size);
  // Nothing is being filled any more (the series is over): `filling`, the buffer out for filling or
  // null when the batch held none, comes back unsent. Until a batch takes a buffer again the pool
  // holds no pages: it gives back those of its idle buffers now, and those of every buffer that
  // comes back from the transport later, as it comes (what a batch of the next series needs is
  // asked for afresh, rather than held while the service waits).
  void Release(std::unique_ptr<BatchBuffer> filling);
  // A larger buffer for a batch that outgrew `filling`, with its first `used` bytes and `size`
  // bytes writable; `filling` is freed. Fails with "not enough memory for the batch", `filling` left as it was.
  base::Result<std::unique_ptr<BatchBuffer>> Enlarge(std::unique_ptr<BatchBuffer>& filling, std::size_t used,
                                                     std::size_t size);

  BatchMemory Memory() const;
  std::size_t Idle() const;

 private:
  std::unique_ptr<BatchBuffer> takeOut();                              // mutex_ held
  base::Result<std::unique_ptr<BatchBuffer>> fresh(std::size_t size);  // without mutex_
  void sent(std::unique_ptr<BatchBuffer> buffer);                      // back from the transport
  void keep(std::unique_ptr<BatchBuffer> buffer);                      // mutex_ held
  void trimIdle(std::size_t keep);                                     // mutex_ held
  void free(std::unique_ptr<BatchBuffer> buffer);                      // mutex_ held
  void notePeak();                                                     // mutex_ held
  // What the next batch is expected to need: the largest of the last few. mutex_ held.
  std::size_t expected() const;
  bool extend(BatchBuffer& filling, std::size_t size);  // mutex_ held

  const std::size_t limit_;
  const std::size_t reserve_;
  const std::size_t largest_;
  mutable std::mutex mutex_;
  std::condition_variable_any returned_;
  std::vector<std::unique_ptr<BatchBuffer>> idle_;  // mutex_
  std::size_t out_ = 0;                             // mutex_: handed out, not yet back
  std::size_t sending_ = 0;                         // mutex_: of those, on their way
  bool filling_ = false;                            // mutex_: a batch takes buffers (none released since)
  // The sizes of the last batches sent. A batch that follows a wait for the receiver is cut short
  // (its period passed during the wait), so one small batch says little about the next.
  std::array<std::size_t, 4> recentSizes_{};  // mutex_
  std::size_t recentNext_ = 0;                // mutex_
  // What the batch being filled had written when the batch before it came back: the pages a batch
  // needs beyond its own before the pages of the one on its way are free again.
  std::size_t neededBeforeReturn_ = 0;  // mutex_
  std::size_t fillingWritten_ = 0;      // mutex_: bytes written into the buffers being filled
  BatchMemory memory_;                  // mutex_
};

}  // namespace streamer
