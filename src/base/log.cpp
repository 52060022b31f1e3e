/*
 * Keeps one spdlog logger for the process, built on first use, whose single sink passes each line
 * on to standard error and to the sinks added later. fatal goes around it and writes to stderr
 * directly.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace base {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %s:%#: %v";

struct Logging {
  // Declared before logger, whose initializer uses it.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::logger logger{"morv", sinks};

  Logging() {
    sinks->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger.set_pattern(kPattern, spdlog::pattern_time_type::local);
    logger.set_level(spdlog::level::info);
    logger.flush_on(spdlog::level::info);
  }
};

Logging& logging() {
  // Initialization of a local static is thread-safe, so the first log lines may come from several
  // threads at once.
  static Logging instance;
  return instance;
}

}  // namespace

namespace detail {
void writeLogLine(const std::source_location& where, std::string_view message) {
  logging().logger.log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), nullptr},
                       spdlog::level::info, message);
}
}  // namespace detail

void addLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  // Set before the sink is attached, so that no line reaches it in another format.
  sink->set_pattern(kPattern);
  logging().sinks->add_sink(sink);
}

void removeLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { logging().sinks->remove_sink(sink); }

void setupLogging() { logging(); }

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flushes above.
  std::_Exit(2);
}

}  // namespace base
