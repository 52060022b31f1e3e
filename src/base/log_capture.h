#pragma once
// Test support: collects the log lines written while it lives.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace base {

class LogCapture {
 public:
  LogCapture() { addLogSink(sink_); }
  ~LogCapture() { removeLogSink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, without the line feed.
  std::vector<std::string> lines() const { return sink_->lines(); }

  // The message of each line, after "file.cpp:123: ".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      // The date and time take two blanks; the file and line end with ": ".
      auto source = line.find(' ', line.find(' ') + 1);
      auto colon = line.find(": ", source);
      out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() const {
      std::lock_guard lock(linesMutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(linesMutex_);
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    mutable std::mutex linesMutex_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace base
