#include "native/row_buffer.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace native {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Memory past the rows that stays with them when they are handed on: as much again as they
// hold, at least this much (the next buffer of their size reuses it once NumPy lets them go).
constexpr std::size_t kSpare = std::size_t{16} << 20;
// Mappings kept at most; beyond, the smallest goes.
constexpr std::size_t kKept = 6;

std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void unmap(void* at, std::size_t bytes) {
  if (at != nullptr && bytes > 0) ::munmap(at, bytes);
}

// Given back by NumPy on the interpreter's thread and by the stream's thread, taken by the
// stream's thread.
struct Store {
  std::mutex lock;  // guards everything below
  std::condition_variable woken;
  std::vector<RowBuffer::Mapping> kept;
  Clock::time_point used{};  // when a buffer last took or gave
  bool watched = false;      // a thread gives the kept memory back once it lies idle
};

// Never destroyed: arrays may be let go of while the interpreter exits.
Store& store() {
  static auto* s = new Store;
  return *s;
}

void dropAllLocked(Store& s) {
  for (const auto& m : s.kept) unmap(m.address, m.bytes);
  s.kept.clear();
}

// Runs while memory is kept: gives it back once nobody took or gave any for kIdleRelease.
void watch() {
  (void)pthread_setname_np(pthread_self(), "morv-keep");
  auto& s = store();
  std::unique_lock hold(s.lock);
  while (!s.kept.empty()) {
    const auto due = s.used + RowBuffer::kIdleRelease;
    if (Clock::now() >= due) {
      dropAllLocked(s);
      break;
    }
    s.woken.wait_until(hold, due);
  }
  s.watched = false;
}

void watchLocked(Store& s) {
  if (s.watched || s.kept.empty()) return;
  // Detached: the store outlives every stream, and the thread ends with the kept memory (at most
  // kIdleRelease after the last use). Without a thread the memory is not kept.
  try {
    std::thread(watch).detach();
    s.watched = true;
  } catch (const std::system_error&) {
    dropAllLocked(s);
  }
}

// A range of `bytes` of address space that starts on a huge page, so that huge pages map it from
// its first byte.
void* reserveRange(std::size_t bytes) {
  void* at =
      ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* raw = static_cast<char*>(at);
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  char* aligned = raw + (kHugePage - address % kHugePage) % kHugePage;
  unmap(raw, static_cast<std::size_t>(aligned - raw));
  unmap(aligned + bytes, static_cast<std::size_t>(raw + bytes + kHugePage - (aligned + bytes)));
  // Only a hint: without huge pages the buffer works the same, more slowly.
  (void)::madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

// A kept mapping grown into a range for rows: in place where the address space behind it is free
// (a series then lands where the one before it lay), else moved to the start of a new range;
// nothing is copied either way.
RowBuffer::Mapping grow(RowBuffer::Mapping m) {
  for (std::size_t bytes = RowBuffer::kReservedBytes; bytes >= RowBuffer::kReservedBytes / 4 && bytes > m.bytes;
       bytes /= 2) {
    if (::mremap(m.address, m.bytes, bytes, 0) != MAP_FAILED) return {m.address, bytes};
  }
  void* at = reserveRange(RowBuffer::kReservedBytes);
  if (at == nullptr) {
    unmap(m.address, m.bytes);
    return {};
  }
  if (::mremap(m.address, m.bytes, m.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, at) == MAP_FAILED) unmap(m.address, m.bytes);
  return {at, RowBuffer::kReservedBytes};
}

// Field `f` of `count` rows: `in` to each row's place at `out`, `stride` bytes apart, as T in a
// store of U, which zero-fills the padding after it; gives the values' bits together, to tell
// whether one did not fit.
template <class T, class U>
std::uint64_t store(const std::uint64_t* in, std::size_t count, char* out, std::size_t stride) {
  std::uint64_t all = 0;
  for (std::size_t i = 0; i < count; ++i) {
    all |= in[i];
    const auto v = static_cast<U>(static_cast<T>(in[i]));
    std::memcpy(out + i * stride, &v, sizeof v);
  }
  return all;
}

template <class T>
std::uint64_t storeSpan(std::size_t span, const std::uint64_t* in, std::size_t count, char* out, std::size_t stride) {
  switch (span) {
    case 2:
      return store<T, std::uint16_t>(in, count, out, stride);
    case 4:
      return store<T, std::uint32_t>(in, count, out, stride);
    default:
      return store<T, std::uint64_t>(in, count, out, stride);
  }
}

std::uint64_t load(const char* at, std::size_t bytes) {
  switch (bytes) {
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
  }
}

void put(char* at, std::size_t bytes, std::uint64_t value) {
  switch (bytes) {
    case 2: {
      const auto v = static_cast<std::uint16_t>(value);
      std::memcpy(at, &v, sizeof v);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(value);
      std::memcpy(at, &v, sizeof v);
      break;
    }
    default:
      std::memcpy(at, &value, sizeof value);
  }
}

}  // namespace

RowLayout RowLayout::of(types::FieldSet fields, types::FieldSet wide) {
  RowLayout l;
  l.fields = fields;
  l.wide = static_cast<types::FieldSet>(wide & fields);
  std::size_t at = 0;
  std::size_t widest = 1;
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    const auto f = static_cast<types::Field>(fi);
    if (!types::has(fields, f)) continue;
    const int bits = types::has(l.wide, f) ? 64 : types::storedBitsFor(f, 0);
    const auto bytes = static_cast<std::size_t>(bits / 8);
    at = (at + bytes - 1) / bytes * bytes;
    l.bytes[static_cast<std::size_t>(fi)] = static_cast<std::uint8_t>(bytes);
    l.offset[static_cast<std::size_t>(fi)] = static_cast<std::uint16_t>(at);
    at += bytes;
    widest = std::max(widest, bytes);
  }
  l.size = (at + widest - 1) / widest * widest;
  // Each field's store covers the padding up to the next field (which is stored after it, over
  // what spills into it) or to the row's end (which nothing may pass): 2, 4 or 8 bytes.
  for (int fi = 0; fi < types::kFieldCount; ++fi) {
    if (l.bytes[static_cast<std::size_t>(fi)] == 0) continue;
    const auto i = static_cast<std::size_t>(fi);
    std::size_t end = l.size;
    for (int next = fi + 1; next < types::kFieldCount; ++next) {
      if (l.bytes[static_cast<std::size_t>(next)] != 0) {
        end = l.offset[static_cast<std::size_t>(next)];
        break;
      }
    }
    const std::size_t gap = end - l.offset[i];
    std::size_t span = gap <= 2 ? 2 : gap <= 4 ? 4 : 8;
    if (end == l.size && span > gap) span = l.bytes[i];
    l.span[i] = static_cast<std::uint8_t>(span);
    if (span < gap) l.zeroFirst = true;
  }
  return l;
}

RowBuffer::~RowBuffer() { giveBack(release()); }

RowBuffer::RowBuffer(RowBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      expect_(std::exchange(other.expect_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      touched_(std::exchange(other.touched_, 0)),
      rows_(std::exchange(other.rows_, 0)),
      layout_(std::exchange(other.layout_, {})) {}

RowBuffer& RowBuffer::operator=(RowBuffer&& other) noexcept {
  if (this != &other) {
    giveBack(release());
    base_ = std::exchange(other.base_, nullptr);
    expect_ = std::exchange(other.expect_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    touched_ = std::exchange(other.touched_, 0);
    rows_ = std::exchange(other.rows_, 0);
    layout_ = std::exchange(other.layout_, {});
  }
  return *this;
}

void RowBuffer::giveBack(Mapping mapping) {
  if (mapping.address == nullptr || mapping.bytes == 0) return;
  auto& s = store();
  // Pages marked free keep their contents until the kernel needs them; written again, they are
  // the process's as before, without being cleared.
  (void)::madvise(mapping.address, mapping.bytes, MADV_FREE);
  std::lock_guard hold(s.lock);
  s.used = Clock::now();
  s.kept.push_back(mapping);
  watchLocked(s);
  if (s.kept.size() > kKept) {
    auto smallest = std::min_element(s.kept.begin(), s.kept.end(), [](auto& a, auto& b) { return a.bytes < b.bytes; });
    unmap(smallest->address, smallest->bytes);
    s.kept.erase(smallest);
  }
}

bool RowBuffer::reserve() {
  auto& s = store();
  Mapping taken;
  {
    std::lock_guard hold(s.lock);
    s.used = Clock::now();
    // The smallest that holds what is expected, else the largest.
    const auto better = [this](const Mapping& a, const Mapping& b) {
      const bool aFits = a.bytes >= expect_;
      if (aFits != (b.bytes >= expect_)) return aFits;
      return aFits ? a.bytes < b.bytes : a.bytes > b.bytes;
    };
    auto pick = s.kept.begin();
    for (auto it = s.kept.begin(); it != s.kept.end(); ++it) {
      if (better(*it, *pick)) pick = it;
    }
    if (pick != s.kept.end()) {
      taken = *pick;
      s.kept.erase(pick);
    }
  }
  std::size_t touched = taken.bytes;
  Mapping range = taken.address != nullptr ? grow(taken) : Mapping{reserveRange(kReservedBytes), kReservedBytes};
  if (range.address == nullptr) return false;
  base_ = static_cast<char*>(range.address);
  reserved_ = range.bytes;
  touched_ = touched;
  return true;
}

void RowBuffer::touched(std::size_t bytes) { touched_ = std::max(touched_, std::min(bytes, reserved_)); }

RowBuffer::Mapping RowBuffer::release() {
  if (base_ == nullptr) return {};
  const std::size_t rows = roundUp(bytes());
  const std::size_t touched = std::min(roundUp(std::max(touched_, rows)), reserved_);
  const std::size_t keep = std::min(touched, rows + std::max(rows, kSpare));
  // The address space past what was touched goes; the touched memory past what the rows keep is
  // kept for the next buffers.
  unmap(base_ + touched, reserved_ - touched);
  if (keep < touched) {
    // Its own mapping for the next buffer, which may grow it in place.
    Mapping spare{base_ + keep, touched - keep};
    giveBack(spare);
  }
  Mapping rowsPart{base_, keep};
  base_ = nullptr;
  reserved_ = touched_ = rows_ = 0;
  layout_ = {};
  return rowsPart;
}

void RowBuffer::widen(types::FieldSet wide) {
  const RowLayout to = RowLayout::of(layout_.fields, wide);
  // From the last row back: each row's new place starts at or after its old one.
  for (std::size_t i = rows_; i-- > 0;) {
    std::array<char, std::size_t{8} * types::kFieldCount> row{};
    std::memcpy(row.data(), base_ + i * layout_.size, layout_.size);
    char* out = base_ + i * to.size;
    std::memset(out, 0, to.size);
    for (std::size_t f = 0; f < types::kFieldCount; ++f) {
      if (layout_.bytes[f] == 0) continue;
      put(out + to.offset[f], to.bytes[f], load(row.data() + layout_.offset[f], layout_.bytes[f]));
    }
  }
  layout_ = to;
}

bool RowBuffer::append(const types::Columns& columns, std::size_t from, types::FieldSet wide) {
  if (from >= columns.size) return true;
  const std::size_t count = columns.size - from;
  if (layout_.fields == 0) layout_ = RowLayout::of(columns.fields, wide);
  if (base_ == nullptr && !reserve()) return false;
  for (;;) {
    const std::size_t need = (rows_ + count) * layout_.size;
    if (need > reserved_) return false;
    char* out = base_ + bytes();
    // Kept pages hold what was there before: padding the stores below leave out reads as zeros.
    if (layout_.zeroFirst) std::memset(out, 0, count * layout_.size);
    types::FieldSet beyond = 0;
    for (int fi = 0; fi < types::kFieldCount; ++fi) {
      const auto f = static_cast<types::Field>(fi);
      const auto i = static_cast<std::size_t>(fi);
      if (!types::has(layout_.fields, f)) continue;
      const std::uint64_t* in = columns.values[i].data() + from;
      char* at = out + layout_.offset[i];
      std::uint64_t all = 0;
      const std::size_t span = layout_.span[i];
      switch (layout_.bytes[i]) {
        case 2:
          all = storeSpan<std::uint16_t>(span, in, count, at, layout_.size);
          break;
        case 4:
          all = storeSpan<std::uint32_t>(span, in, count, at, layout_.size);
          break;
        default:
          (void)storeSpan<std::uint64_t>(span, in, count, at, layout_.size);
      }
      if (layout_.bytes[i] < 8 && (all >> (8 * layout_.bytes[i])) != 0) beyond |= types::bit(f);
    }
    if (beyond == 0) break;
    if (rows_ * RowLayout::of(layout_.fields, layout_.wide | beyond).size > reserved_) return false;
    widen(static_cast<types::FieldSet>(layout_.wide | beyond));
  }
  rows_ += count;
  return true;
}

}  // namespace native
