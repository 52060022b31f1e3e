#pragma once
// Test support: a recording fake application and a server on a free loopback port; the client
// that talks to it is httpcore's (httpcore/test_support.h). Built once, in test_support.cpp, for
// every test executable that uses them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/httpserver.h"

namespace httpserver::testing {

// Records every call; each operation fails with the text scripted for it, if any. Each submitted
// operation runs on a thread of its own, so that operations that block (see blockStop) wait at
// the same time.
class FakeApplication : public Application {
 public:
  ~FakeApplication() override {
    std::lock_guard lock(threadsMutex_);
    threads_.clear();  // joins
  }
  bool Submit(std::function<void()>&& operation) override {
    std::lock_guard lock(threadsMutex_);
    threads_.emplace_back(std::move(operation));
    return true;
  }
  types::Configuration Configuration() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Configuration");
    return config_;
  }
  base::Status Configure(types::Configuration config) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("Configure");
    if (auto e = scripted("Configure")) return *e;
    config_ = std::move(config);
    return {};
  }
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("UpdateConfiguration");
    if (auto e = scripted("UpdateConfiguration")) return *e;
    change(config_);
    return {};
  }
  base::Status Reset() override { return operation("Reset"); }
  // Series are numbered from 1, as the service numbers them.
  base::Result<std::int64_t> Start() override {
    if (auto started = operation("Start"); !started) return std::unexpected(started.error());
    std::lock_guard lock(mutex_);
    return ++seriesStarted_;
  }
  types::State State() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("State");
    if (throwFromState_) throw std::runtime_error("fake fault");
    return state_;
  }
  base::Status Stop() override {
    std::unique_lock lock(mutex_);
    calls_.push_back("Stop");
    ++stopsEntered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !blockStop_; });
    if (auto e = scripted("Stop")) return *e;
    return {};
  }

  void failWith(const std::string& operation, const std::string& text) {
    std::lock_guard lock(mutex_);
    errors_[operation] = text;
  }
  void setConfiguration(types::Configuration config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }
  types::Configuration configuration() {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void setState(types::State state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  void throwFromState(bool on = true) {
    std::lock_guard lock(mutex_);
    throwFromState_ = on;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Stop waits, once entered, until releaseStop.
  void blockStop() {
    std::lock_guard lock(mutex_);
    blockStop_ = true;
  }
  void waitUntilStopEntered(int times = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopsEntered_ >= times; });
  }
  void releaseStop() {
    std::lock_guard lock(mutex_);
    blockStop_ = false;
    changed_.notify_all();
  }

 private:
  base::Status operation(const std::string& name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    if (auto e = scripted(name)) return *e;
    return {};
  }
  std::optional<std::unexpected<base::Error>> scripted(const std::string& name) const {
    auto it = errors_.find(name);
    if (it == errors_.end()) return std::nullopt;
    return base::fail(it->second);
  }

  std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> errors_;
  types::Configuration config_;
  types::State state_;
  bool throwFromState_ = false;
  bool blockStop_ = false;
  int stopsEntered_ = 0;
  std::int64_t seriesStarted_ = 0;
  std::mutex threadsMutex_;  // guards threads_
  std::vector<std::jthread> threads_;
};

types::BuildMeta testBuildMeta();

// A server on a free port of all local addresses, serving on its own thread while it lives.
class RunningServer {
 public:
  RunningServer(Application& app, types::BuildMeta meta = testBuildMeta(), const httpcore::Limits& limits = {},
                const MetricsSource* metrics = nullptr);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  std::uint16_t port() const;
  // Valid once the server has been destroyed or shut down and joined.
  const base::Status& served() const { return served_; }

 private:
  std::unique_ptr<httpcore::Server> server_;
  base::Status served_;
  std::jthread serving_;
};

}  // namespace httpserver::testing
