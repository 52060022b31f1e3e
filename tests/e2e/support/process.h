#pragma once
// Runs the built programs for end-to-end tests: to completion, or in the background with their
// output gathered as it comes. A background process that is still running when its owner goes
// away is killed by its PID.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// <build>/bin/<name>, from the MORV_BUILD_DIR the test runner sets.
std::string binary(const std::string& name);
// <build>/lib, where the simulated detector library lies.
std::string libraryDir();

struct Finished {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Runs argv[0] with the extra environment entries ("NAME=value") and waits for it.
Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out();
  std::string err();
  // Waits until standard error (or output) holds `text`; false after `timeout`.
  bool awaitErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool awaitOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status once the process ended, or nothing after `timeout`.
  std::optional<int> awaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a signal to the process (by its PID).
  void signal(int sig);

 private:
  bool await(std::string Process::* stream, const std::string& text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;  // guards out_ and err_
  std::string out_;
  std::string err_;
  std::jthread outReader_;
  std::jthread errReader_;
};

// A TCP port on the loopback interface that nothing listens on right now.
int freePort();

// A memory field of /proc/<pid>/status in bytes (VmRSS, VmHWM, VmSize), or -1.
std::int64_t statusBytes(pid_t pid, const std::string& key);

}  // namespace e2e
