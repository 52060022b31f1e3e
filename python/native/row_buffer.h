#pragma once
// The events of a batch or a series as rows, one per event, each field in the unsigned type a
// series file stores it in (types::storedBitsFor: 16, 32 or 64 bits), laid out as a C struct of
// them in the stream's field order, each field on its own alignment: NumPy takes the memory as a
// structured array without a copy. A value beyond its field's type widens that field to 64 bits,
// as the file writer widens its dataset: the rows so far are laid out again, once.
//
// The rows' address range is reserved whole at once (address space only, no memory), so they
// never move as they grow, and a Prefaulter can touch the pages ahead of them. Memory the rows do
// not need when they are handed on, and memory NumPy lets go of, is kept for the next buffers
// (marked free to the kernel, which takes the pages back under pressure): a scan loop reuses the
// same pages series after series, stream after stream, instead of having fresh ones cleared. What
// is kept goes back to the system once no buffer took or gave any for kIdleRelease, at most a few
// mappings of it, each at most what the rows of one series took.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "types/event_columns.h"

namespace native {

// Where each field of a row lies.
struct RowLayout {
  types::FieldSet fields = 0;
  types::FieldSet wide = 0;                              // fields widened to 64 bits
  std::array<std::uint8_t, types::kFieldCount> bytes{};  // 0 for a field the rows do not carry
  std::array<std::uint16_t, types::kFieldCount> offset{};
  std::size_t size = 0;  // of a row: a multiple of its widest field
  // What each field is written with: its bytes and the padding after it (2, 4 or 8 bytes).
  std::array<std::uint8_t, types::kFieldCount> span{};
  bool zeroFirst = false;  // padding no store covers: rows are cleared before they are written

  static RowLayout of(types::FieldSet fields, types::FieldSet wide);
  bool operator==(const RowLayout&) const = default;
};

class RowBuffer {
 public:
  RowBuffer() = default;
  // `expectBytes`: what the rows will likely need (the last buffer of their kind), so that kept
  // memory of about that size is taken rather than the most there is.
  explicit RowBuffer(std::size_t expectBytes) : expect_(expectBytes) {}
  ~RowBuffer();
  RowBuffer(RowBuffer&& other) noexcept;
  RowBuffer& operator=(RowBuffer&& other) noexcept;
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;

  // Appends the events of `columns` from row `from` on. The first append fixes the fields, with
  // those of `wide` (the series' widened fields so far) 64 bits from the start; false when memory
  // for the rows could not be had (the rows before stay).
  bool append(const types::Columns& columns, std::size_t from, types::FieldSet wide = 0);

  std::size_t rows() const { return rows_; }
  const RowLayout& layout() const { return layout_; }
  types::FieldSet fields() const { return layout_.fields; }

  // Rows beyond this many bytes do not fit (the address range reserved).
  static constexpr std::size_t kReservedBytes = std::size_t{1} << 38;
  // Kept memory nobody took or gave for this long goes back to the system.
  static constexpr auto kIdleRelease = std::chrono::seconds(30);

  // The mapping, trimmed to the rows, passes to the caller, who must give it back to giveBack();
  // the rest is kept for the next buffers, and the buffer is empty after.
  struct Mapping {
    void* address = nullptr;
    std::size_t bytes = 0;
  };
  Mapping release();
  static void giveBack(Mapping mapping);
  char* base() const { return base_; }
  const char* data() const { return base_; }
  std::size_t reserved() const { return reserved_; }
  std::size_t bytes() const { return rows_ * layout_.size; }
  // Memory up to `bytes` from the base has been touched (by the Prefaulter): kept on release.
  void touched(std::size_t bytes);

 private:
  bool reserve();
  void widen(types::FieldSet wide);

  char* base_ = nullptr;
  std::size_t expect_ = 0;
  std::size_t reserved_ = 0;  // bytes of address space at base_
  std::size_t touched_ = 0;   // bytes from base_ that may hold pages
  std::size_t rows_ = 0;
  RowLayout layout_;
};

}  // namespace native
