#include "streamclient/zmtp_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/printable.h"

namespace streamclient {
namespace {

constexpr std::size_t kSignatureBytes = 10;
// Signature and major version: what we send before the peer's greeting has come.
constexpr std::size_t kFirstStep = kSignatureBytes + 1;
constexpr std::size_t kMechanismAt = 12;
constexpr std::size_t kMechanismBytes = 20;

constexpr unsigned char kMore = 0x01;
constexpr unsigned char kLong = 0x02;
constexpr unsigned char kCommand = 0x04;

// Commands are short (READY, ERROR, the heartbeat's PING and PONG); anything longer is no command.
constexpr std::uint64_t kMaxCommand = std::uint64_t{64} * 1024;
constexpr std::size_t kMaxPingContext = 16;
// A peer that sends PINGs but does not read our PONGs gets no more of them beyond this; what
// is due already stays whole, so the frames we send stay intact.
constexpr std::size_t kMaxOutgoing = std::size_t{64} * 1024;

// A name from the peer as it can be shown: plain when it is plain, quoted with escapes otherwise.
std::string shown(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return plain ? std::string(name) : fmt::format("{:?}", name);
}

std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char c : bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// The properties of a READY command: name (one length byte), value (four length bytes), repeated.
base::Result<std::string> socketType(std::string_view properties) {
  while (!properties.empty()) {
    const std::size_t nameSize = static_cast<unsigned char>(properties[0]);
    if (properties.size() < 1 + nameSize + 4) return base::fail("malformed READY command");
    const std::string_view name = properties.substr(1, nameSize);
    const std::uint64_t valueSize = bigEndian(properties.substr(1 + nameSize, 4));
    properties.remove_prefix(1 + nameSize + 4);
    if (properties.size() < valueSize) return base::fail("malformed READY command");
    const std::string_view value = properties.substr(0, valueSize);
    properties.remove_prefix(valueSize);
    if (name == "Socket-Type") return std::string(value);
  }
  return base::fail("READY command without a socket type");
}

}  // namespace

ZmtpReader::ZmtpReader(Handler& handler, std::size_t maxFirstFrame) : handler_(handler), maxFirstFrame_(maxFirstFrame) {
  reset();
}

std::string ZmtpReader::hello(std::string_view socketType) {
  std::array<char, kGreetingBytes> greeting{};
  greeting[0] = static_cast<char>(0xFF);
  greeting[9] = 0x7F;
  greeting[10] = 3;  // version 3.0
  constexpr std::string_view kNull = "NULL";
  std::copy(kNull.begin(), kNull.end(), greeting.begin() + kMechanismAt);
  std::string out(greeting.data(), greeting.size());
  // READY with one property: the name (one length byte), the value (four length bytes).
  std::string ready = "\x05READY\x0bSocket-Type";
  for (int shift = 24; shift >= 0; shift -= 8) ready.push_back(static_cast<char>(socketType.size() >> shift & 0xFF));
  ready.append(socketType);
  out.push_back(static_cast<char>(kCommand));
  out.push_back(static_cast<char>(ready.size()));  // a socket type is a short name
  out.append(ready);
  return out;
}

void ZmtpReader::reset() {
  stage_ = Stage::kGreeting;
  peerReady_ = false;
  peerTtl_ = std::chrono::milliseconds(0);
  outgoing_ = hello().substr(0, kFirstStep);
  pending_.clear();
  frameInMessage_ = 0;
  surplus_ = 0;
}

base::Status ZmtpReader::failed(std::string text, bool lasting) {
  stage_ = Stage::kFailed;
  pending_.clear();
  outgoing_.clear();
  if (!lasting) return base::fail(std::move(text));
  return std::unexpected(base::Error(std::move(text), std::make_shared<const LastingFault>()));
}

base::Status ZmtpReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    base::Status status;
    switch (stage_) {
      case Stage::kFailed:
        return base::fail("the stream failed before");
      case Stage::kGreeting: {
        const std::size_t n = std::min(kGreetingBytes - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        status = greeting(pending_.size() == kGreetingBytes);
        break;
      }
      case Stage::kFrameHeader:
        status = header(bytes);
        break;
      case Stage::kFrameBody:
        status = body(bytes);
        break;
    }
    if (!status) return status;
  }
  return {};
}

// Judged as far as it has come, so that a peer that is no ZMTP sender is named at its first bytes
// and not only once 64 of them came (which they may never do).
base::Status ZmtpReader::greeting(bool whole) {
  const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
  const std::size_t have = pending_.size();
  if (byte(0) != 0xFF || (have >= kSignatureBytes && byte(kSignatureBytes - 1) != 0x7F)) {
    return failed("the sender does not speak ZMTP", true);
  }
  if (have > kSignatureBytes && byte(kSignatureBytes) < 3) {
    return failed(fmt::format("the sender speaks an older ZMTP (version byte {}), not 3", byte(kSignatureBytes)), true);
  }
  if (!whole) return {};
  std::string_view mechanism = std::string_view(pending_).substr(kMechanismAt, kMechanismBytes);
  mechanism = mechanism.substr(0, mechanism.find('\0'));
  if (mechanism != "NULL") {
    return failed(
        fmt::format("the sender asks for the {} mechanism, which morv-receive does not speak", shown(mechanism)), true);
  }
  pending_.clear();
  stage_ = Stage::kFrameHeader;
  outgoing_ += hello().substr(kFirstStep);
  return {};
}

base::Status ZmtpReader::header(std::string_view& bytes) {
  if (pending_.empty()) {
    pending_.push_back(bytes[0]);
    bytes.remove_prefix(1);
  }
  const auto flags = static_cast<unsigned char>(pending_[0]);
  const std::size_t headerBytes = (flags & kLong) != 0 ? 9 : 2;
  const std::size_t n = std::min(headerBytes - pending_.size(), bytes.size());
  pending_.append(bytes.substr(0, n));
  bytes.remove_prefix(n);
  if (pending_.size() < headerBytes) return {};

  if ((flags & ~(kMore | kLong | kCommand)) != 0) return failed(fmt::format("frame with unknown flags {:#04x}", flags));
  more_ = (flags & kMore) != 0;
  command_ = (flags & kCommand) != 0;
  size_ = bigEndian(std::string_view(pending_).substr(1));
  left_ = size_;
  pending_.clear();
  if (command_) {
    if (more_ || frameInMessage_ > 0) return failed("a command inside a message");
    if (size_ > kMaxCommand) return failed(fmt::format("a command of {} bytes", size_));
  } else {
    if (!peerReady_) return failed("a message before the peer's READY command");
    if (frameInMessage_ == 0 && size_ > maxFirstFrame_) {
      return failed(
          fmt::format("a first frame of {} bytes, more than the {} a meta part may have", size_, maxFirstFrame_));
    }
  }
  stage_ = Stage::kFrameBody;
  if (size_ == 0) return body(bytes);
  return {};
}

base::Status ZmtpReader::body(std::string_view& bytes) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
  const std::string_view piece = bytes.substr(0, n);
  bytes.remove_prefix(n);
  left_ -= n;
  const bool last = left_ == 0;
  if (command_ || frameInMessage_ == 0) {
    pending_.append(piece);
  } else if (frameInMessage_ == 1) {
    if (!piece.empty() || last) handler_.secondFrame(piece, last);
  }
  if (!last) return {};

  stage_ = Stage::kFrameHeader;
  if (command_) {
    const std::string text = std::move(pending_);
    pending_.clear();
    return command(text);
  }
  if (frameInMessage_ == 0) {
    handler_.firstFrame(pending_, more_);
    pending_.clear();
  } else if (frameInMessage_ > 1) {
    ++surplus_;
  }
  if (more_) {
    ++frameInMessage_;
    return {};
  }
  const int surplus = surplus_;
  frameInMessage_ = 0;
  surplus_ = 0;
  handler_.messageEnd(surplus);
  return {};
}

base::Status ZmtpReader::command(std::string_view text) {
  if (text.empty() || text.size() < 1 + static_cast<std::size_t>(static_cast<unsigned char>(text[0]))) {
    return failed("malformed command");
  }
  const std::string_view name = text.substr(1, static_cast<unsigned char>(text[0]));
  const std::string_view data = text.substr(1 + name.size());
  if (name == "ERROR") {
    // Such as a refusal by the sender's authentication: it gives the same answer next time.
    const std::size_t reasonSize = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
    return failed(fmt::format("the sender reported an error: {}",
                              base::printable(data.substr(std::min<std::size_t>(1, data.size()), reasonSize))),
                  true);
  }
  if (name == "READY") {
    if (peerReady_) return failed("a second READY command");
    auto type = socketType(data);
    if (!type) return failed(type.error().text(), true);
    if (*type != "PUSH") return failed(fmt::format("the sender is a {} socket, not PUSH", shown(*type)), true);
    peerReady_ = true;
    return {};
  }
  if (!peerReady_) return failed(fmt::format("a {} command before the peer's READY command", shown(name)));
  if (name == "PING") {
    // A sender with a heartbeat drops a connection that leaves its PING unanswered for a while.
    // Its TTL is in tenths of a second; a short PING is answered all the same.
    peerTtl_ = std::chrono::milliseconds(100 * bigEndian(data.substr(0, 2)));
    pong(data.substr(std::min<std::size_t>(2, data.size()), kMaxPingContext));
  }
  return {};  // a PONG or another command a PULL socket has no use for
}

void ZmtpReader::pong(std::string_view context) {
  if (outgoing_.size() > kMaxOutgoing) return;
  outgoing_.push_back(static_cast<char>(kCommand));
  outgoing_.push_back(static_cast<char>(5 + context.size()));
  outgoing_.append("\x04PONG");
  outgoing_.append(context);
}

}  // namespace streamclient
