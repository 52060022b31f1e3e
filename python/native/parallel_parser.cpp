#include "native/parallel_parser.h"

#include <pthread.h>

#include <charconv>

namespace native {
namespace {

constexpr std::string_view kOpening = R"({"events":[)";
constexpr std::string_view kClosing = "]}";

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A part ends with the data part's closing, "]}": events are flat objects of numbers, so no
// event ends that way.
bool endsList(std::string_view part) {
  while (!part.empty() && blank(part.back())) part.remove_suffix(1);
  if (part.empty() || part.back() != '}') return false;
  part.remove_suffix(1);
  while (!part.empty() && blank(part.back())) part.remove_suffix(1);
  return !part.empty() && part.back() == ']';
}

// The first event of a data part's first part, or nothing.
std::string_view firstEventOf(std::string_view part) {
  const std::size_t list = part.find('[');
  if (list == std::string_view::npos) return {};
  const std::size_t open = part.find('{', list);
  const std::size_t close = open == std::string_view::npos ? open : part.find('}', open);
  return close == std::string_view::npos ? std::string_view{} : part.substr(open, close - open + 1);
}

// The parser's fault with its event number moved by `offset` (the events before its part, less
// the priming one): "event 3: ...", "no comma after event 3", "list ends with a comma after event 3".
base::Error renumbered(const base::Error& e, std::int64_t offset) {
  const std::string& text = e.text();
  const std::size_t at = text.find("event ");
  if (offset == 0 || at == std::string::npos) return e;
  const std::size_t digits = at + 6;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data() + digits, text.data() + text.size(), n);
  if (ec != std::errc{}) return e;
  return base::Error(text.substr(0, digits) + std::to_string(n + offset) +
                     text.substr(static_cast<std::size_t>(end - text.data())));
}

}  // namespace

struct ParallelParser::Job {
  enum class State { kFree, kQueued, kRunning, kDone };
  State state = State::kFree;
  std::string text;
  std::string prime;  // the opening and the series' first event, for a part after the first
  bool closes = false;
  // The parser's columns, swapped out of it as they fill: slices[i] holds events from firsts[i] on.
  std::vector<types::Columns> slices;
  std::vector<std::size_t> firsts;
  std::size_t used = 0;
  std::size_t count = 0;
  std::optional<base::Error> error;
};

namespace {
constexpr std::size_t kSliceEvents = std::size_t{1} << 14;  // a 1 MiB part holds some 12,000
// Parsed on the caller's thread, the columns go on while they are in its cache.
constexpr std::size_t kInlineSliceEvents = std::size_t{1} << 12;
}  // namespace

struct ParallelParser::Worker {
  streamclient::BatchParser parser{kSliceEvents};
  bool startSeries = true;
  std::jthread thread;
};

ParallelParser::ParallelParser(std::size_t workers) {
  if (workers == 0) inline_ = std::make_unique<streamclient::BatchParser>(kInlineSliceEvents);
  for (std::size_t i = 0; i < 2 * workers; ++i) jobs_.push_back(std::make_unique<Job>());
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    auto& w = *workers_.back();
    w.thread = std::jthread([this, &w](const std::stop_token& stop) { work(w, stop); });
  }
}

ParallelParser::~ParallelParser() {
  for (auto& w : workers_) w->thread.request_stop();
  for (auto& w : workers_) w->thread.join();
}

void ParallelParser::startSeries() {
  if (inline_) {
    inline_->startSeries();
    return;
  }
  collect({}, true);  // between batches nothing is in flight; this only makes sure
  firstEvent_.clear();
  std::lock_guard hold(lock_);
  for (auto& w : workers_) w->startSeries = true;
}

void ParallelParser::begin() {
  if (inline_) inline_->begin();
  events_ = 0;
  fault_.reset();
  closed_ = false;
  std::lock_guard hold(lock_);
  submitted_ = collected_ = 0;
}

void ParallelParser::feed(std::string_view part, const Sink& sink) {
  if (inline_) {
    inline_->feed(part, [&](types::Columns& c) {
      if (sink) sink(c, 0);
    });
    return;
  }
  if (fault_) return;
  const bool first = submitted_ == 0;
  if (first && firstEvent_.empty()) firstEvent_ = firstEventOf(part);
  if (!first && closed_) {
    // Bytes after the closing: the parser of the last part would have said so.
    for (char c : part) {
      if (!blank(c)) {
        fault_ = base::Error("data part is not an event list");
        return;
      }
    }
    return;
  }
  Job* job = nullptr;
  {
    std::unique_lock hold(lock_);
    job = jobs_[submitted_ % jobs_.size()].get();
    changed_.wait(hold, [&] { return job->state == Job::State::kFree || job->state == Job::State::kDone; });
  }
  if (job->state == Job::State::kDone) collect(sink, false);  // the ring came round: its oldest job first
  if (fault_) return;
  {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return job->state == Job::State::kFree; });
    job->text.assign(part);
    job->prime = first ? std::string{} : std::string(kOpening) + firstEvent_;
    job->closes = endsList(part);
    job->error.reset();
    job->count = 0;
    job->state = Job::State::kQueued;
    ++submitted_;
  }
  closed_ = closed_ || job->closes;
  changed_.notify_all();
  collect(sink, false);
}

void ParallelParser::work(Worker& worker, const std::stop_token& stop) {
  (void)pthread_setname_np(pthread_self(), "morv-parse");
  std::unique_lock hold(lock_);
  for (;;) {
    Job* job = nullptr;
    // The oldest queued job, so that results come back in about the order they are needed.
    const auto pick = [&] {
      for (std::uint64_t i = collected_; i < submitted_; ++i) {
        Job* j = jobs_[i % jobs_.size()].get();
        if (j->state == Job::State::kQueued) {
          job = j;
          return true;
        }
      }
      return false;
    };
    if (!changed_.wait(hold, stop, pick)) return;
    job->state = Job::State::kRunning;
    if (worker.startSeries) {
      worker.parser.startSeries();
      worker.startSeries = false;
    }
    hold.unlock();
    run(worker, *job);
    hold.lock();
    job->state = Job::State::kDone;
    changed_.notify_all();
  }
}

void ParallelParser::run(Worker& worker, Job& job) {
  auto& parser = worker.parser;
  std::size_t skip = job.prime.empty() ? 0 : 1;  // the priming event's row
  job.used = 0;
  const auto keep = [&](types::Columns& c) {
    const std::size_t from = std::min(skip, c.size);
    skip -= from;
    job.count += c.size - from;
    if (job.used == job.slices.size()) {
      job.slices.emplace_back(kSliceEvents);
      job.firsts.push_back(0);
    }
    // The parser goes on in the columns of this slot from the batch before, already in memory.
    std::swap(c, job.slices[job.used]);
    job.firsts[job.used++] = from;
  };
  parser.begin();
  if (!job.prime.empty()) parser.feed(job.prime, keep);
  parser.feed(job.text, keep);
  if (!job.closes) parser.feed(kClosing, keep);
  auto done = parser.finish(keep);
  if (!done) job.error = done.error();
}

void ParallelParser::collect(const Sink& sink, bool all) {
  while (collected_ < submitted_) {
    Job* job = jobs_[collected_ % jobs_.size()].get();
    {
      std::unique_lock hold(lock_);
      if (all) changed_.wait(hold, [&] { return job->state == Job::State::kDone; });
      if (job->state != Job::State::kDone) return;
    }
    if (!fault_) {
      for (std::size_t i = 0; sink && i < job->used; ++i) sink(job->slices[i], job->firsts[i]);
      if (job->error) fault_ = renumbered(*job->error, events_ - (job->prime.empty() ? 0 : 1));
      events_ += static_cast<std::int64_t>(job->count);
    }
    {
      std::lock_guard hold(lock_);
      job->state = Job::State::kFree;
      ++collected_;
    }
    changed_.notify_all();
  }
}

base::Result<std::int64_t> ParallelParser::finish(const Sink& sink) {
  if (inline_) {
    return inline_->finish([&](types::Columns& c) {
      if (sink) sink(c, 0);
    });
  }
  collect(sink, true);
  if (!fault_ && !closed_) fault_ = base::Error("data part is not an event list");
  if (fault_) return std::unexpected(*fault_);
  return events_;
}

}  // namespace native
