#pragma once
// Owning handles for a libzmq socket and message.

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace skarnel {

class Socket {
 public:
  Socket() = default;
  explicit Socket(void* handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Socket() { close(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Closing keeps libzmq's default linger: the context's termination then waits until queued
  // messages are delivered. A `linger` bounds that wait (0 drops them), for a transport that is
  // being torn down while its receiver may never read again.
  void close(std::optional<std::chrono::milliseconds> linger = std::nullopt) {
    if (handle_ == nullptr) return;
    if (linger) {
      const int ms = static_cast<int>(std::min<std::int64_t>(linger->count(), std::numeric_limits<int>::max()));
      zmq_setsockopt(handle_, ZMQ_LINGER, &ms, sizeof ms);
    }
    zmq_close(handle_);
    handle_ = nullptr;
  }

 private:
  void* handle_ = nullptr;
};

// A zmq_msg_t that is always initialised and always closed.
class Msg {
 public:
  Msg() { zmq_msg_init(&msg_); }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg() { zmq_msg_close(&msg_); }

  zmq_msg_t* get() { return &msg_; }

 private:
  zmq_msg_t msg_;
};

}  // namespace skarnel
