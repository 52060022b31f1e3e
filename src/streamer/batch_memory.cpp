#include "streamer/batch_memory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace streamer {

base::Error batchShortage(BatchShortage::Kind kind) {
  const char* text =
      kind == BatchShortage::Kind::NoMemory ? "not enough memory for the batch" : "no batch buffer came back in time";
  return base::Error(text, std::make_shared<BatchShortage>(kind));
}

bool isBatchShortage(const base::Error& error, BatchShortage::Kind kind) {
  const auto* shortage = error.find<BatchShortage>();
  return shortage != nullptr && shortage->kind == kind;
}
namespace {

using pages::kChunk;

// Idle buffers kept for later batches; any beyond are freed. Only their pages cost memory, and
// those are bounded on their own, so this only bounds the address space reserved.
constexpr std::size_t kMaxIdle = 4;
// The least a new buffer reserves before the pool gives up.
constexpr std::size_t kMinReserve = std::size_t{16} << 20;

std::size_t roundUp(std::size_t bytes) { return (bytes + kChunk - 1) / kChunk * kChunk; }

constexpr std::size_t kSharedReserve = std::size_t{4} << 30;

}  // namespace

BufferPool::BufferPool(std::size_t limit, std::size_t reserve, std::size_t largest)
    : limit_(limit), reserve_(std::min(reserve, largest)), largest_(largest) {}

BufferPool::~BufferPool() = default;

const std::shared_ptr<BufferPool>& BufferPool::Shared() {
  static const auto pool = std::make_shared<BufferPool>(2, kSharedReserve);
  return pool;
}

base::Result<std::unique_ptr<BatchBuffer>> BufferPool::Get(const skarnel::SendLimit& wait) {
  std::size_t size = 0;
  {
    std::unique_lock lock(mutex_);
    auto room = [&] { return out_ < limit_; };
    if (!room()) {
      if (wait.deadline == std::chrono::steady_clock::time_point::max()) {
        returned_.wait(lock, wait.stop, room);
      } else {
        returned_.wait_until(lock, wait.stop, wait.deadline, room);
      }
      if (!room()) return nullptr;
    }
    if (auto buffer = takeOut()) return buffer;
    size = std::clamp(2 * expected(), reserve_, largest_);
  }
  return fresh(size);
}

base::Result<std::unique_ptr<BatchBuffer>> BufferPool::TryGet() {
  std::size_t size = 0;
  {
    std::lock_guard lock(mutex_);
    if (out_ >= limit_) return nullptr;
    if (auto buffer = takeOut()) return buffer;
    size = std::clamp(2 * expected(), reserve_, largest_);
  }
  return fresh(size);
}

std::unique_ptr<BatchBuffer> BufferPool::takeOut() {
  ++out_;
  filling_ = true;
  if (idle_.empty()) return nullptr;
  // The one with the most pages: the fewest to move or ask for.
  auto most = std::max_element(idle_.begin(), idle_.end(),
                               [](const auto& a, const auto& b) { return a->resident < b->resident; });
  auto buffer = std::move(*most);
  idle_.erase(most);
  buffer->written = 0;
  memory_.idleBuffers = idle_.size();
  memory_.idleBytes -= buffer->resident;
  memory_.fillingBytes += buffer->resident;
  return buffer;
}

// With one buffer counted out already.
base::Result<std::unique_ptr<BatchBuffer>> BufferPool::fresh(std::size_t size) {
  // Where the system holds back address space (strict overcommit accounting), a smaller reserve
  // may still be had; a batch that outgrows it moves to a larger buffer.
  pages::Region region;
  for (;; size /= 2) {
    region = pages::Region::Map(size);
    if (region || size < kMinReserve) break;
  }
  std::unique_ptr<BatchBuffer> buffer(region ? new (std::nothrow) BatchBuffer : nullptr);
  if (!buffer) {
    std::lock_guard lock(mutex_);
    --out_;
    returned_.notify_all();
    return std::unexpected(batchShortage(BatchShortage::Kind::NoMemory));
  }
  // No pages yet: extend counts them as the batch asks for them.
  buffer->room = region.size();
  buffer->memory = std::move(region);
  return buffer;
}

bool BufferPool::Extend(BatchBuffer& filling, std::size_t used, std::size_t size) {
  std::lock_guard lock(mutex_);
  fillingWritten_ += used - filling.written;
  filling.written = used;
  return extend(filling, size);
}

bool BufferPool::extend(BatchBuffer& filling, std::size_t size) {
  if (size > filling.room) return false;
  if (size <= filling.resident) return true;
  // Whole chunks past the resident part.
  const std::size_t target = std::min(filling.room, filling.resident + roundUp(size - filling.resident));
  char* const to = filling.memory.data();
  // Pages of idle buffers first, from the end of their written part.
  for (auto it = idle_.rbegin(); it != idle_.rend() && filling.resident < target && !memory_.movesRefused; ++it) {
    BatchBuffer& donor = **it;
    const std::size_t n = std::min(target - filling.resident, donor.resident);
    if (n == 0) continue;
    const pages::Moved moved = pages::move(donor.memory.data() + donor.resident - n, to + filling.resident, n);
    donor.resident -= moved.bytes;
    filling.resident += moved.bytes;
    memory_.idleBytes -= moved.bytes;
    memory_.fillingBytes += moved.bytes;
    memory_.movedBytes += moved.bytes;
    if (moved.bytes < n) {
      memory_.movesRefused = true;
      if (!moved.repaired) {
        filling.damaged = true;
        filling.room = filling.resident;
      }
    }
  }
  // Fresh pages for the rest: the kernel fills them as the batch writes them.
  if (filling.resident < target && !filling.damaged) {
    const std::size_t added = target - filling.resident;
    filling.resident = target;
    memory_.fillingBytes += added;
    memory_.freshBytes += added;
    notePeak();
  }
  return size <= filling.resident;
}

skarnel::Frame BufferPool::Send(const std::shared_ptr<BufferPool>& pool, std::unique_ptr<BatchBuffer> filling,
                                std::size_t size) {
  {
    std::lock_guard lock(pool->mutex_);
    ++pool->sending_;
    pool->fillingWritten_ -= filling->written;
    pool->memory_.fillingBytes -= filling->resident;
    pool->memory_.inFlightBytes += filling->resident;
    // The next batch needs, before this one comes back, about what this one needed before the one
    // before it came back; all of it if that one is still on its way.
    if (pool->sending_ > 1) pool->neededBeforeReturn_ = size;
    pool->recentSizes_[pool->recentNext_++ % pool->recentSizes_.size()] = size;
    pool->trimIdle(roundUp(pool->neededBeforeReturn_) + kChunk);
  }
  const char* const data = filling->memory.data();
  std::shared_ptr<BatchBuffer> owner(filling.release(),
                                     [pool](BatchBuffer* done) { pool->sent(std::unique_ptr<BatchBuffer>(done)); });
  return {data, size, std::move(owner)};
}

void BufferPool::sent(std::unique_ptr<BatchBuffer> buffer) {
  std::lock_guard lock(mutex_);
  --out_;
  --sending_;
  memory_.inFlightBytes -= buffer->resident;
  // With no buffer out for filling, a batch waited for this one: the whole of it comes after.
  if (filling_) neededBeforeReturn_ = out_ > sending_ ? fillingWritten_ : expected();
  keep(std::move(buffer));
  // What the batch being filled still needs, and the next one before this one's successor comes
  // back: never more than two batches. Nothing when no batch is being filled.
  if (!filling_) {
    trimIdle(0);
  } else {
    const std::size_t bound = 2 * roundUp(expected()) + kChunk;
    trimIdle(bound > memory_.fillingBytes ? bound - memory_.fillingBytes : 0);
  }
  returned_.notify_all();
}

void BufferPool::Release(std::unique_ptr<BatchBuffer> filling) {
  std::lock_guard lock(mutex_);
  // Whether or not the batch held a buffer: batches still on their way come back after this, and
  // with no batch being filled their pages go back as they come (see sent).
  filling_ = false;
  if (filling) {
    --out_;
    fillingWritten_ -= filling->written;
    memory_.fillingBytes -= filling->resident;
    keep(std::move(filling));
  }
  trimIdle(0);
  returned_.notify_all();
}

base::Result<std::unique_ptr<BatchBuffer>> BufferPool::Enlarge(std::unique_ptr<BatchBuffer>& filling, std::size_t used,
                                                               std::size_t size) {
  if (size > largest_) return std::unexpected(batchShortage(BatchShortage::Kind::NoMemory));
  {
    // Counted out for the moment, so that a failure puts the count back as for any new buffer.
    std::lock_guard lock(mutex_);
    ++out_;
  }
  auto larger = fresh(std::min(std::max(2 * filling->memory.size(), size + size / 4), largest_));
  if (!larger) return larger;
  std::lock_guard lock(mutex_);
  --out_;
  BatchBuffer& next = **larger;
  // Pages for what is written and what comes next: from idle buffers where they have some.
  if (!extend(next, size)) {
    memory_.fillingBytes -= next.resident;
    free(std::move(*larger));
    return std::unexpected(batchShortage(BatchShortage::Kind::NoMemory));
  }
  std::memcpy(next.memory.data(), filling->memory.data(), used);
  next.written = filling->written;
  memory_.fillingBytes -= filling->resident;
  free(std::move(filling));
  return larger;
}

std::size_t BufferPool::expected() const { return *std::max_element(recentSizes_.begin(), recentSizes_.end()); }

BatchMemory BufferPool::Memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

std::size_t BufferPool::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BufferPool::keep(std::unique_ptr<BatchBuffer> buffer) {
  // Buffers beyond the limit (counting those still out) are freed rather than kept, and so is one
  // with a hole in its region.
  if (buffer->damaged || idle_.size() + out_ >= std::min(limit_, kMaxIdle)) return free(std::move(buffer));
  memory_.idleBytes += buffer->resident;
  idle_.push_back(std::move(buffer));
  memory_.idleBuffers = idle_.size();
}

void BufferPool::trimIdle(std::size_t keep) {
  keep = roundUp(keep);
  // The buffers handed out first keep their pages; the rest give theirs back.
  std::sort(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) { return a->resident > b->resident; });
  for (auto& buffer : idle_) {
    const std::size_t allowed = std::min(buffer->resident, keep);
    keep -= allowed;
    const std::size_t cut = buffer->resident - allowed;
    if (cut == 0) continue;
    // The pages past the first `allowed` bytes go back.
    pages::drop(buffer->memory.data() + allowed, cut);
    buffer->resident = allowed;
    memory_.idleBytes -= cut;
    memory_.givenBackBytes += cut;
  }
}

void BufferPool::free(std::unique_ptr<BatchBuffer> buffer) {
  // Unmapping the region gives back its pages with its address space.
  memory_.givenBackBytes += buffer->resident;
  buffer.reset();
}

void BufferPool::notePeak() {
  memory_.peakBytes = std::max(memory_.peakBytes, memory_.idleBytes + memory_.fillingBytes + memory_.inFlightBytes);
}

}  // namespace streamer
