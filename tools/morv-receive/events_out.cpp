/*
 * Writes gathered lines to a file descriptor and keeps the first failure. flush() empties the
 * buffer whether it succeeds or fails; after a failure it returns the kept error without writing.
 * close() flushes, closes the descriptor once and gives the same result when called again.
 */
#include "morv-receive/events_out.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"

namespace receive {

base::Result<EventsOut> EventsOut::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(fmt::format("cannot open {}: {}", path, base::errnoText(errno)));
  return EventsOut(fd, path);
}

// A flush starts at 1 MiB, so a last line of up to 1 MiB fits without the buffer growing.
EventsOut::EventsOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(2 * kBufferBytes); }

// The source is left with -1, so its destructor doesn't close the descriptor now owned here.
EventsOut::EventsOut(EventsOut&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)),
      readerGone_(other.readerGone_),
      written_(other.written_) {}

EventsOut::~EventsOut() { (void)close(); }

base::Status EventsOut::flush() {
  if (failure_) return std::unexpected(*failure_);
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n >= 0) {
      // A write may take only part: if 1,000,000 of 1,048,600 bytes go out, the next round offers
      // the other 48,600.
      done += static_cast<std::size_t>(n);
      written_ += n;
      continue;
    }
    // Saved before the formatting below can change errno.
    const int error = errno;
    if (error == EINTR) continue;
    // SIGPIPE is ignored by the program, so a pipe whose reader closed gives EPIPE here.
    readerGone_ = error == EPIPE;
    failure_ = base::Error(readerGone_ ? fmt::format("events not written to {}: its reader went away", path_)
                                       : fmt::format("events not written to {}: {}", path_, base::errnoText(error)));
    buffer_.clear();
    return std::unexpected(*failure_);
  }
  buffer_.clear();
  return {};
}

base::Status EventsOut::close() {
  if (fd_ < 0) return failure_ ? base::Status(std::unexpected(*failure_)) : base::Status{};
  (void)flush();
  // Some file systems report a failed write only when the file is closed.
  if (::close(std::exchange(fd_, -1)) != 0 && !failure_) {
    failure_ = base::Error(fmt::format("events not written to {}: {}", path_, base::errnoText(errno)));
  }
  if (failure_) return std::unexpected(*failure_);
  return {};
}

}  // namespace receive
