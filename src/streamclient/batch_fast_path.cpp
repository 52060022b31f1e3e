// The quick path of the batch parser: events in the service's own form, read without simdjson.
// Its core (batch_quick_kernel.h) reads a chunk by the positions of its commas and closing braces,
// a window of them at a time; the last few events, too near the chunk's end for the core's whole
// words, are read from a copy with room after it. This file builds the core for the x86-64
// baseline, and chooses the core for the processor.

#include <algorithm>
#include <bit>
#include <cstring>

#include "streamclient/batch_parser.h"
#include "streamclient/batch_quick.h"
#include "streamclient/batch_quick_kernel.h"

namespace streamclient {

namespace batch {

const QuickPath& plainQuickPath() {
  static const QuickPath core{findMarks, readEvents};
  return core;
}

const QuickPath* wideQuickPath() {
#if defined(MORV_QUICK_WIDE)
  static const bool runs = __builtin_cpu_supports("x86-64-v3") != 0;
  return runs ? &kWideQuickPath : nullptr;
#else
  return nullptr;
#endif
}

const QuickPath& quickPath() {
  const QuickPath* wide = wideQuickPath();
  return wide != nullptr ? *wide : plainQuickPath();
}

Lead leadOf(std::size_t position, types::Field f) {
  const auto name = types::kFieldNames[static_cast<std::size_t>(f)];
  Lead lead;
  lead.bytes[0] = position == 0 ? '{' : ',';
  lead.bytes[1] = '"';
  std::memcpy(lead.bytes.data() + 2, name.data(), name.size());
  lead.bytes[name.size() + 2] = '"';
  lead.bytes[name.size() + 3] = ':';
  lead.length = static_cast<std::uint32_t>(name.size() + 4);
  lead.mask = static_cast<std::uint32_t>((std::uint64_t{1} << lead.length) - 1);
  std::fill(lead.ignored.begin() + lead.length, lead.ignored.end(), static_cast<char>(0xFF));
  return lead;
}

}  // namespace batch

void BatchParser::learn(std::size_t position, types::Field f) {
  const auto name = types::kFieldNames[static_cast<std::size_t>(f)];
  std::array<char, Expected::kWindow> bytes{};
  std::array<unsigned char, Expected::kWindow> mask{};
  std::memcpy(bytes.data(), name.data(), name.size());
  bytes[name.size()] = '"';
  std::memset(mask.data(), 0xFF, name.size() + 1);
  auto& e = order_[position];
  std::memcpy(e.bytes.data(), bytes.data(), Expected::kWindow);
  std::memcpy(e.mask.data(), mask.data(), Expected::kWindow);
  e.field = f;
  leads_[position] = batch::leadOf(position, f);
  ordered_ = position + 1;
}

BatchParser::Stop BatchParser::parseMarked(std::string_view events, std::size_t room, types::Columns& into,
                                           std::int64_t& count, const Sink* sink, Scratch& scratch) {
  const std::size_t size = events.size();
  auto& marks = scratch.marks;
  if (marks.size() < batch::kMarkList) marks.resize(batch::kMarkList);
  const char* const data = events.data();
  batch::Marked chunk{data, size, size + room, marks.data(), 0, 0, 0};
  std::size_t listed = 0;  // bytes whose marks were listed
  std::array<std::uint64_t*, types::kFieldCount> out{};
  const auto columns = [&] {
    for (std::size_t k = 0; k < ordered_; ++k) out[k] = into.values[static_cast<std::size_t>(order_[k].field)].data();
  };
  columns();
  for (;;) {
    bool odd = false;
    const std::size_t read =
        quick_.readEvents(chunk, leads_.data(), ordered_, out.data(), into.size, into.capacity() - into.size, odd);
    into.size += read;
    count += static_cast<std::int64_t>(read);
    const std::size_t at = std::min(chunk.begin, size);  // past the chunk's end after its last event
    if (odd) return {at, false};
    if (into.full()) {
      if (sink == nullptr) return {at, false};  // the caller reads on from here
      handOn(*sink);
      columns();
      continue;
    }
    // Marks enough for the next event, or none left to find: it lies too near the end.
    const std::size_t unread = chunk.markCount - chunk.first;
    if (unread >= ordered_ || listed == size) return {at, at < size};
    std::memmove(marks.data(), marks.data() + chunk.first, unread * sizeof(std::uint32_t));
    const std::size_t to = std::min(size, listed + batch::kMarkWindow);
    chunk.markCount = unread + quick_.findMarks(data, listed, to, marks.data() + unread);
    chunk.first = 0;
    listed = to;
  }
}

std::size_t BatchParser::parseFast(std::string_view events, types::Columns& into, std::int64_t& count, const Sink* sink,
                                   Scratch& scratch) {
  if (fields_ == 0 || ordered_ != static_cast<std::size_t>(std::popcount(fields_))) return 0;
  const Stop stop = parseMarked(events, 0, into, count, sink, scratch);
  if (!stop.nearEnd) return stop.at;
  // The last events, too near the chunk's end to be read in whole words where they are, are read
  // from a copy with room after it (zeros: no mark, no digit).
  const std::string_view last = events.substr(stop.at);
  auto& tail = scratch.tail;
  tail.assign(last.size() + batch::kSlack, '\0');
  std::memcpy(tail.data(), last.data(), last.size());
  return stop.at +
         parseMarked(std::string_view(tail.data(), last.size()), batch::kSlack, into, count, sink, scratch).at;
}

}  // namespace streamclient
