// The quick path of the batch parser: events in the service's own form, read without simdjson.
// Its core (batch_quick_kernel.h) reads a chunk by the positions of its commas and closing braces;
// the last few events, too near the chunk's end for the core's whole words, are read here a byte
// at a time. This file builds the core for the x86-64 baseline, and chooses the core for the
// processor.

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
  e.length = static_cast<std::uint32_t>(name.size() + 1);
  leads_[position] = batch::leadOf(position, f);
  ordered_ = position + 1;
}

BatchParser::Stop BatchParser::parseMarked(std::string_view events, types::Columns& into, std::int64_t& count,
                                           const Sink* sink, Marks& marks) {
  const std::size_t size = events.size();
  if (size < batch::kSlack) return {0, true};
  if (marks.size() < batch::kMarkList) marks.resize(batch::kMarkList);
  const char* const data = events.data();
  batch::Marked chunk{data, size, marks.data(), 0, 0, 0};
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
    if (odd) return {chunk.begin, false};
    if (into.full()) {
      if (sink == nullptr) return {chunk.begin, false};  // the caller reads on from here
      handOn(*sink);
      columns();
      continue;
    }
    // Marks enough for the next event, or none left to find: it lies too near the end.
    const std::size_t unread = chunk.markCount - chunk.first;
    if (unread >= ordered_ || listed == size) return {chunk.begin, true};
    std::memmove(marks.data(), marks.data() + chunk.first, unread * sizeof(std::uint32_t));
    const std::size_t to = std::min(size, listed + batch::kMarkWindow);
    chunk.markCount = unread + quick_.findMarks(data, listed, to, marks.data() + unread);
    chunk.first = 0;
    listed = to;
  }
}

std::size_t BatchParser::parseNearEnd(std::string_view events, std::size_t from, types::Columns& into,
                                      std::int64_t& count, const Sink* sink) {
  const char* const begin = events.data();
  const char* const end = begin + events.size();
  const char* p = begin + from;
  const char* done = p;  // after the last event read whole, with what follows it checked
  while (p < end && *p == '{') {
    ++p;
    const std::size_t row = into.size;
    for (std::size_t k = 0; k < ordered_; ++k) {
      const auto& e = order_[k];
      const std::size_t key = e.length;
      // '"', the key and its quote, ':', at least one digit
      if (static_cast<std::size_t>(end - p) < key + 3 || *p != '"' || p[key + 1] != ':') {
        return static_cast<std::size_t>(done - begin);
      }
      // Near the chunk's end the window would read past it: there the key's own bytes are compared.
      if (static_cast<std::size_t>(end - p) > Expected::kWindow) {
        if (!e.matches(p + 1)) return static_cast<std::size_t>(done - begin);
      } else if (std::memcmp(p + 1, e.bytes.data(), key) != 0) {
        return static_cast<std::size_t>(done - begin);
      }
      std::uint64_t value;
      p = batch::readUnsigned(p + key + 2, end, value);
      // A value ends with the comma before the next key or the brace.
      const char closing = k + 1 < ordered_ ? ',' : '}';
      if (p == nullptr || p == end || *p != closing) return static_cast<std::size_t>(done - begin);
      ++p;
      into.values[static_cast<std::size_t>(e.field)][row] = value;
    }
    // The event counts once what follows it is known to be the next event or the chunk's end.
    if (p != end && (*p != ',' || p + 1 == end || p[1] != '{')) return static_cast<std::size_t>(done - begin);
    into.size = row + 1;
    ++count;
    if (p != end) ++p;
    done = p;
    if (into.full()) {
      if (sink == nullptr) break;  // the caller reads on from here
      handOn(*sink);
    }
  }
  return static_cast<std::size_t>(done - begin);
}

std::size_t BatchParser::parseFast(std::string_view events, types::Columns& into, std::int64_t& count, const Sink* sink,
                                   Marks& marks) {
  if (fields_ == 0 || ordered_ != static_cast<std::size_t>(std::popcount(fields_))) return 0;
  const Stop stop = parseMarked(events, into, count, sink, marks);
  if (!stop.nearEnd) return stop.at;
  return parseNearEnd(events, stop.at, into, count, sink);
}

}  // namespace streamclient
