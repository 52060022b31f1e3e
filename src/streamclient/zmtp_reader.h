#pragma once
// The receiving side of one ZMTP 3 connection as a PULL socket reads it: the peer's greeting, its
// READY command, then messages of frames. Fed the bytes as they arrive, cut anywhere.
//
// A batch is one frame of hundreds of megabytes. Instead of gathering it in memory first (fresh
// memory for every batch, which costs more to fill on the machines this runs on than the rest
// of receiving), the reader hands the second frame on in the pieces it arrives in, so that it is
// checked and read while it streams through one small buffer. The first frame, the small meta
// part, is handed on whole.
//
// The reader also says what to send back: our greeting in two steps (the signature and version
// first, the rest once the peer's greeting has come, so that a peer of another security
// mechanism shows its own before it sees ours and closes), our READY, and a PONG for each PING.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace streamclient {

// Marks a fault that connecting again does not heal: the peer is no sender morv-receive can use,
// or its host does not resolve.
class LastingFault : public base::ErrorDetail {};

class ZmtpReader {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // The first frame of a message, whole; `more` when frames follow it.
    virtual void firstFrame(std::string_view bytes, bool more) = 0;
    // The next bytes of the second frame; `last` with its final bytes (once, empty for an empty frame).
    virtual void secondFrame(std::string_view bytes, bool last) = 0;
    // The message is over; `surplus` frames after the second were dropped.
    virtual void messageEnd(int surplus) = 0;
  };

  // A first frame longer than `maxFirstFrame` is a fault of the stream.
  explicit ZmtpReader(Handler& handler, std::size_t maxFirstFrame = std::size_t{16} << 20);

  // What a socket of `socketType` sends when it connects: its greeting (ZMTP 3.0, the NULL
  // mechanism) and its READY command. The receiver sends that of a PULL socket.
  static std::string hello(std::string_view socketType = "PULL");

  // Takes the next bytes of the connection. Fails when the stream is not ZMTP 3 with the NULL
  // mechanism from a PUSH socket (a LastingFault, as is an ERROR command from the peer), or is
  // not well formed, or on a first frame over the limit: the connection is then of no further use.
  base::Status feed(std::string_view bytes);
  // A new connection: the greeting comes again, and a message cut off in the middle is forgotten.
  void reset();

  // The bytes due to the peer; `sent(n)` when the connection took the first `n` of them.
  std::string_view outgoing() const { return outgoing_; }
  void sent(std::size_t n) { outgoing_.erase(0, n); }

  // The bytes of the peer's greeting so far (64 once it is whole).
  std::size_t greetingBytes() const { return stage_ == Stage::kGreeting ? pending_.size() : kGreetingBytes; }
  // The handshake is done: greeting and READY have come from a PUSH socket.
  bool ready() const { return peerReady_ && (stage_ == Stage::kFrameHeader || stage_ == Stage::kFrameBody); }
  // How long the peer's last PING said the connection may stay silent before it counts as gone;
  // zero when it set no such limit.
  std::chrono::milliseconds peerTtl() const { return peerTtl_; }
  // Inside a message: some of its frames have come, not its last one.
  bool midMessage() const { return frameInMessage_ > 0 || (stage_ == Stage::kFrameBody && !command_); }

 private:
  enum class Stage { kGreeting, kFrameHeader, kFrameBody, kFailed };
  static constexpr std::size_t kGreetingBytes = 64;

  base::Status greeting(bool whole);
  base::Status header(std::string_view& bytes);
  base::Status body(std::string_view& bytes);
  base::Status command(std::string_view body);
  base::Status failed(std::string text, bool lasting = false);
  void pong(std::string_view context);

  Handler& handler_;
  const std::size_t maxFirstFrame_;
  Stage stage_ = Stage::kGreeting;
  bool peerReady_ = false;
  std::chrono::milliseconds peerTtl_{0};
  std::string outgoing_;
  std::string pending_;  // a greeting, a frame header, a first frame or a command, as it comes together
  // The frame being read.
  bool more_ = false;
  bool command_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t left_ = 0;
  int frameInMessage_ = 0;  // frames of the message before this one
  int surplus_ = 0;
};

}  // namespace streamclient
