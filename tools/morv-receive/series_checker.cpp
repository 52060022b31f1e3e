#include "morv-receive/series_checker.h"

#include <algorithm>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace receive {
namespace {

constexpr std::string_view kDataPrefix = "{\"events\":[";
constexpr std::string_view kDataSuffix = "]}";

std::int64_t integer(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return -1;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64()) return static_cast<std::int64_t>(*u);
  return -1;
}

// Counts the bytes equal to `c`: a batch runs to hundreds of megabytes, so sixteen at a time.
std::int64_t countByte(std::string_view s, char c) {
  std::int64_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (s.size() - i >= 16) {
    // Each byte lane counts its matches (a match is -1, subtracted) for up to 255 rounds before
    // the lanes are summed, so no lane overflows.
    const std::size_t rounds = std::min<std::size_t>((s.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t r = 0; r < rounds; ++r, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, needle));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());  // two sums of eight lanes
    n += _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == c ? 1 : 0;
  return n;
}

}  // namespace

std::optional<std::int64_t> countEvents(std::string_view data) {
  if (!data.starts_with(kDataPrefix) || !data.ends_with(kDataSuffix)) return std::nullopt;
  const auto events = data.substr(kDataPrefix.size(), data.size() - kDataPrefix.size() - kDataSuffix.size());
  return countByte(events, '{');
}

void SeriesChecker::problem(std::string text) {
  if (current_) {
    current_->problems.push_back(std::move(text));
  } else {
    stray_.push_back(std::move(text));
  }
}

std::optional<SeriesSummary> SeriesChecker::take(std::string_view meta, std::string_view data, Clock::time_point now) {
  lastKind_ = MessageKind::kOther;
  lastCarried_.reset();
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(meta, ec);
  if (ec || !parsed.is_object()) {
    problem(fmt::format("meta part is not a JSON object: {:.80}", meta));
    return std::nullopt;
  }
  const auto& m = parsed.get_object();
  const auto* type = m.if_contains("type");
  const std::string_view kind = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";

  if (kind == "series-start") {
    lastKind_ = MessageKind::kStart;
    // A series left open is abandoned; the new one carries the complaint.
    std::optional<std::string> unfinished;
    if (current_) {
      unfinished = fmt::format("series-start of series {} before the end of series {}", integer(m, "series_id"),
                               current_->seriesID);
    }
    current_ = SeriesSummary{};
    if (unfinished) problem(*unfinished);
    started_ = now;
    current_->seriesID = integer(m, "series_id");
    if (const auto* config = m.if_contains("config"); config != nullptr && config->is_object()) {
      if (const auto* f = config->get_object().if_contains("Filename"); f != nullptr && f->is_string()) {
        current_->filename = std::string(f->get_string());
      }
      current_->exposureNanoseconds = integer(config->get_object(), "ExposureTime");
    }
    if (!data.empty()) problem("series-start message with a data part");
    current_->bytes += static_cast<std::int64_t>(meta.size() + data.size());
    return std::nullopt;
  }
  if (kind == "events") {
    lastKind_ = MessageKind::kBatch;
    if (!current_) {
      problem("batch outside a series");
      return std::nullopt;
    }
    auto& s = *current_;
    const auto number = integer(m, "batch_number");
    if (number != s.batches + 1) problem(fmt::format("batch {} arrived, expected {}", number, s.batches + 1));
    const auto announced = integer(m, "event_count");
    const auto carried = countEvents(data);
    lastCarried_ = carried;
    if (!carried) {
      problem(fmt::format("batch {}: data part is not an event list", number));
    } else if (*carried != announced) {
      problem(fmt::format("batch {} says {} events, carries {}", number, announced, *carried));
    }
    s.batches += 1;
    s.events += carried.value_or(0);
    s.bytes += static_cast<std::int64_t>(meta.size() + data.size());
    return std::nullopt;
  }
  if (kind == "series-end") {
    lastKind_ = MessageKind::kEnd;
    if (!current_) {
      problem("series-end outside a series");
      return std::nullopt;
    }
    if (!data.empty()) problem("series-end message with a data part");
    current_->bytes += static_cast<std::int64_t>(meta.size() + data.size());
    current_->seconds = std::chrono::duration<double>(now - started_).count();
    auto done = std::move(*current_);
    current_.reset();
    return done;
  }
  problem(fmt::format("unknown message type {:?}", kind));
  return std::nullopt;
}

std::string summaryLine(const SeriesSummary& s) {
  const double seconds = s.seconds > 0 ? s.seconds : 1e-9;
  return fmt::format(
      "series {} complete: file={} exposure_ns={} batches={} events={} seconds={:.3f} events_per_second={:.0f} "
      "megabytes_per_second={:.1f} problems={}",
      s.seriesID, s.filename, s.exposureNanoseconds, s.batches, s.events, s.seconds,
      static_cast<double>(s.events) / seconds, static_cast<double>(s.bytes) / seconds / 1e6, s.problems.size());
}

}  // namespace receive
