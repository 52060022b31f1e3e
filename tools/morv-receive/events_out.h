#pragma once
// The -events-out file: every event as one JSON line. Lines are gathered and written in large
// blocks; every write is checked, and the first failure is kept (a reader that went away is
// told apart from a full disk), after which nothing more is written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace receive {

class EventsOut {
 public:
  // Opens (or makes, or empties) `path` for writing.
  static base::Result<EventsOut> open(const std::string& path);
  EventsOut(EventsOut&& other) noexcept;
  EventsOut& operator=(EventsOut&&) = delete;
  ~EventsOut();

  // `text` and a line end; written once the buffer is full.
  void line(std::string_view text) {
    if (failure_) return;
    buffer_.append(text);
    buffer_.push_back('\n');
    if (buffer_.size() >= kBufferBytes) (void)flush();
  }
  // Writes what is gathered.
  base::Status flush();
  // Flushes and closes; gives the first failure.
  base::Status close();

  const std::optional<base::Error>& failure() const { return failure_; }
  // The failure is a reader that went away (a closed pipe): the output ends, the disk is fine.
  bool readerGone() const { return readerGone_; }
  // Bytes written so far (the gathered ones not yet).
  std::int64_t written() const { return written_; }

  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

 private:
  EventsOut(int fd, std::string path);

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  std::optional<base::Error> failure_;
  bool readerGone_ = false;
  std::int64_t written_ = 0;
};

}  // namespace receive
