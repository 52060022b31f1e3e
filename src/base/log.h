#pragma once
// The process-wide logger. Every line reads
//   yyyy/mm/dd hh:mm:ss.uuuuuu file.cpp:123: message
// in local time, on standard error, each line written whole from any thread. There are no
// levels: warnings and errors say so in their text.
//
//   base::log("state transition: {} -> {}", from, to);

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <source_location>
#include <string_view>
#include <type_traits>

namespace base {

namespace detail {
void writeLogLine(const std::source_location& where, std::string_view message);
}

// A format string that also records where the log call stands.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

template <class... Args>
void log(LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::writeLogLine(format.location, fmt::format(format.format, std::forward<Args>(args)...));
}

// Log lines go to standard error and to every sink added here (a file, a capture buffer); adding
// and removing are safe while other threads log. An added sink gets the line format above.
void addLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Sets up the logger; called once at program start. Logging before it sets it up as well.
void setupLogging();

// Ends the process at once with a message on standard error and status 2. Reserved for
// programming errors and broken invariants that no input can cause.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
