// Decodes random words under random layouts and compares every field with a slow reference that
// takes the word apart one bit at a time. Layouts come both from a device's DataFormat (bytes, as
// the device reports them) and straight as signed 64-bit ranges, so the overflow paths of the
// range arithmetic are reached too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "decoder/decoder.h"
#include "sdk/data_format.h"

namespace {

// Takes bytes off the front of the input; an exhausted input reads as zeros.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}

  template <class T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof value, data_.size());
    std::memcpy(&value, data_.data(), n);
    data_ = data_.subspan(n);
    return value;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

// Bit j of the value is bit start + j of the word for j < end - start; every other position,
// and every word position outside 0..63, is a zero bit. Wide arithmetic: no overflow anywhere.
std::uint64_t referenceSlice(std::uint64_t word, std::int64_t start, std::int64_t end) {
  const __int128 length = static_cast<__int128>(end) - start;
  std::uint64_t value = 0;
  for (int j = 0; j < 64; ++j) {
    if (j >= length) break;
    const __int128 position = static_cast<__int128>(start) + j;
    if (position < 0 || position > 63) continue;
    if (word >> static_cast<int>(position) & 1u) value |= std::uint64_t{1} << j;
  }
  return value;
}

std::int64_t saturatedEnd(const decoder::Range& r) {
  const __int128 end = static_cast<__int128>(r.Start) + r.Length;
  if (end > INT64_MAX) return INT64_MAX;
  if (end < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(end);
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkWord(const decoder::FieldDecoder& d, std::uint64_t word) {
  const types::Event event = d.Decode(word);
  check(event.MillisecondCounter == 0);
  for (std::size_t i = 0; i < types::kEventFieldCount; ++i) {
    const decoder::Range& r = d.ranges()[i];
    const auto got = event.get(static_cast<types::EventField>(i));
    if (r.Length == 0) {
      check(!got.has_value() && event.values[i] == 0);
      continue;
    }
    // A range that runs off the end of the integers is cut there; within 0..63 that changes
    // nothing, since no bit above 63 or below 0 carries a value.
    const std::uint64_t want = referenceSlice(word, r.Start, saturatedEnd(r));
    check(got.has_value() && *got == want);
    check(decoder::getSlice(word, r.Start, saturatedEnd(r)) == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  const auto mode = in.take<std::uint8_t>();

  decoder::FieldDecoder d;
  if (mode & 1u) {
    // Any signed ranges at all.
    decoder::Range r[types::kEventFieldCount];
    for (auto& range : r) range = {in.take<std::int64_t>(), in.take<std::int64_t>()};
    d = decoder::FieldDecoder(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  } else {
    // A device's layout: one byte per offset and length, as the vendor structure holds them.
    sdk::DataFormat f;
    f.Length = in.take<std::uint8_t>();
    for (auto* p :
         {&f.ChannelOffset, &f.ChannelLength, &f.TimeDataOffset, &f.TimeDataLength, &f.TimeTagOffset, &f.TimeTagLength,
          &f.StartCounterOffset, &f.StartCounterLength, &f.Dif1Offset, &f.Dif1Length, &f.Dif2Offset, &f.Dif2Length,
          &f.SumOffset, &f.SumLength, &f.SignCounterOffset, &f.SignCounterLength}) {
      *p = in.take<std::uint8_t>();
    }
    d = decoder::New(f);
    check(d == decoder::New(f));
    check(d.ChannelRange() == decoder::Range{f.ChannelOffset, f.ChannelLength});
    check(d.XCoordinateRange() == decoder::Range{f.Dif1Offset, f.Dif1Length});
    check(d.YCoordinateRange() == decoder::Range{f.Dif2Offset, f.Dif2Length});
    check(d.TimeCoordinateRange() == decoder::Range{f.SumOffset, f.SumLength});
  }

  checkWord(d, 0);
  checkWord(d, ~std::uint64_t{0});
  while (!in.empty()) checkWord(d, in.take<std::uint64_t>());

  // getSlice on its own, with any pair of integers.
  Input again({data, size});
  again.take<std::uint8_t>();
  const auto word = again.take<std::uint64_t>();
  const auto start = again.take<std::int64_t>();
  const auto end = again.take<std::int64_t>();
  check(decoder::getSlice(word, start, end) == referenceSlice(word, start, end));
  return 0;
}
