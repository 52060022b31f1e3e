// Reads arbitrary bytes as the stream of a data connection, cut into pieces of a size the input
// chooses: the ZMTP reader, the event count, the cutting into whole events, the batch parser and
// the series checker and the live view's status document, as morv-receive runs them. Also checks
// that cutting loses no byte.
// The first byte: the piece size (low 7 bits, plus one); with its top bit set, the peer's
// greeting and READY are put before the rest, so that the fuzzer reaches the frames at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "liveview/status.h"
#include "streamclient/batch_parser.h"
#include "streamclient/event_parts.h"
#include "streamclient/series_checker.h"
#include "streamclient/zmtp_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class Handler : public streamclient::ZmtpReader::Handler {
 public:
  void firstFrame(std::string_view bytes, bool more) override {
    meta_.assign(bytes);
    more_ = more;
    inMessage_ = true;
    counter_ = streamclient::EventCounter{};
    aligner_ = streamclient::EventAligner{};
    arrived_ = aligned_ = 0;
    parser_.begin();
  }
  void secondFrame(std::string_view bytes, bool last) override {
    counter_.add(bytes);
    arrived_ += bytes.size();
    aligner_.add(bytes, last, [this](std::string_view part) {
      aligned_ += part.size();
      parser_.feed(part, [](types::Columns&) {});
    });
    if (last) check(aligned_ == arrived_);
  }
  void messageEnd(int surplus) override {
    inMessage_ = false;
    const auto parsed = parser_.finish([](types::Columns&) {});
    check(counter_.bytes() == static_cast<std::int64_t>(arrived_));
    // A list the parser read whole has the events the count found, all of them whole.
    if (parsed && counter_.count()) check(*parsed == *counter_.count());
    if (counter_.count()) check(counter_.wholeEvents() == *counter_.count());
    const streamclient::DataPart data{counter_.bytes(), counter_.count(),
                                      parsed ? std::optional<std::int64_t>(*parsed) : std::nullopt,
                                      more_ ? 2 + surplus : 1};
    const auto now = streamclient::Clock::now();
    const auto ended = checker_.take(meta_, data, now);
    live(now, ended);
  }
  // The stream ends where the input does: a message under way is cut off, and the series with it.
  void cut() {
    if (inMessage_ && more_ && streamclient::messageKind(meta_) == streamclient::MessageKind::kBatch) {
      checker_.takeCutBatch(meta_, counter_.bytes(), counter_.wholeEvents());
    }
    const auto now = streamclient::Clock::now();
    const auto done = checker_.cutShort("cut short", now);
    if (done) check(!done->complete());
    live(now, done);
  }

 private:
  std::string meta_;
  bool more_ = false;
  bool inMessage_ = false;
  streamclient::EventCounter counter_;
  streamclient::EventAligner aligner_;
  std::size_t arrived_ = 0;
  std::size_t aligned_ = 0;
  // The live view's document of what the stream made of the series: always one JSON object.
  void live(streamclient::Clock::time_point now, const std::optional<streamclient::SeriesSummary>& ended) {
    const auto& open = checker_.current();
    if (!open && !ended) return;
    const auto status = open ? liveview::liveStatus(*open, true, checker_.elapsed(now), now, checker_.strayProblems())
                             : liveview::liveStatus(*ended, false, ended->seconds, now, checker_.strayProblems());
    const auto text = liveview::statusJson(status, now, std::nullopt);
    check(text.size() >= 2 && text.front() == '{' && text.substr(text.size() - 2) == "}\n");
  }

  streamclient::BatchParser parser_{64};
  streamclient::SeriesChecker checker_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x7F) + 1u;
  std::string stream = (data[0] & 0x80) != 0 ? streamclient::ZmtpReader::hello("PUSH") : std::string();
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);
  Handler handler;
  streamclient::ZmtpReader reader(handler, 4096);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    if (!reader.feed(std::string_view(stream).substr(at, piece))) break;
  }
  handler.cut();
  return 0;
}
