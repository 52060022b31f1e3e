/*
 * Plays a ZMTP peer against the reader: the helpers build a greeting, a READY, commands and frames
 * as raw bytes, and the tests join them into a stream and feed it. What the reader hands on is
 * judged by the lines a Recorder keeps of the handler's calls, what it would send back by
 * outgoing(). Order matters as on a connection: greeting, READY, then messages; some failure cases
 * break it on purpose.
 */
#include "streamclient/zmtp_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace streamclient {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// A ZMTP 3.1 peer as libzmq greets: NULL mechanism, as the server.
std::string greeting(int major = 3, std::string mechanism = "NULL") {
  std::string g(64, '\0');
  g[0] = static_cast<char>(0xFF);
  g[9] = 0x7F;
  g[10] = static_cast<char>(major);
  g[11] = 1;
  // Replaces as many bytes as it writes, so the greeting stays 64 bytes long; the reader ends the
  // name at the first zero behind it.
  g.replace(12, mechanism.size(), mechanism);
  g[32] = 1;
  return g;
}

// Flags (1 more, 2 long, 4 command), size, body. Up to 255 bytes the size takes one byte, beyond
// that eight, highest first: "meta" with more to follow begins 01 04, and the size of 300 bytes
// ends in 01 2c.
std::string frame(std::string_view body, bool more = false, bool command = false) {
  const bool isLong = body.size() > 255;
  std::string f(1, static_cast<char>((more ? 1 : 0) | (isLong ? 2 : 0) | (command ? 4 : 0)));
  if (isLong) {
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(body.size() >> shift & 0xFF));
  } else {
    f.push_back(static_cast<char>(body.size()));
  }
  return f + std::string(body);
}

std::string ready(std::string_view type = "PUSH") {
  std::string body = "\x05READY";
  body += "\x0bSocket-Type";
  // The value's size is four bytes, highest first; only the last is filled in, so a type must stay
  // under 256 characters.
  body += std::string("\0\0\0", 3) + static_cast<char>(type.size()) + std::string(type);
  body += "\x08Identity" + std::string(4, '\0');  // another property, empty
  return frame(body, false, true);
}

std::string command(std::string_view name, std::string_view data) {
  return frame(std::string(1, static_cast<char>(name.size())) + std::string(name) + std::string(data), false, true);
}

// What the handler saw, one line per call.
struct Recorder : ZmtpReader::Handler {
  std::vector<std::string> calls;
  std::string second;  // the second frame's pieces, joined
  void firstFrame(std::string_view bytes, bool more) override {
    second.clear();  // a message cut off before
    calls.push_back("first " + std::string(bytes) + (more ? " +" : ""));
  }
  void secondFrame(std::string_view bytes, bool last) override {
    // Pieces are joined until the last one, so that the lines in calls do not depend on where the
    // stream was cut.
    second += bytes;
    if (last) {
      calls.push_back("second " + second);
      second.clear();
    }
  }
  void messageEnd(int surplus) override { calls.push_back("end " + std::to_string(surplus)); }
};

TEST(ZmtpReader, MessagesComeOutTheSameHoweverTheStreamIsCut) {
  const std::string big(300, 'x');  // a frame with an eight-byte size
  const std::string stream = greeting() + ready() + frame("meta", true) + frame(big) +
                             command("PING", std::string_view("\0\0ab", 4)) + frame("alone") + frame("m", true) +
                             frame("", true) + frame("surplus", true) + frame("more") + frame("start", true) +
                             frame("");
  // The PING between two messages leaves no line. "alone" has no second frame and so no such line,
  // an empty second frame still gives one, and "end 2" counts the frames "surplus" and "more".
  const std::vector<std::string> expected{"first meta +",  "second " + big, "end 0",   "first alone",
                                          "end 0",         "first m +",     "second ", "end 2",
                                          "first start +", "second ",       "end 0"};
  // Sizes go from 1 to 20 one by one, then 57, 94 and on by 37, so that greeting, headers and
  // bodies are cut at many places.
  for (std::size_t piece = 1; piece <= stream.size(); piece += piece < 20 ? 1 : 37) {
    Recorder recorder;
    ZmtpReader reader(recorder);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece))) << "pieces of " << piece;
    }
    EXPECT_EQ(recorder.calls, expected) << "pieces of " << piece;
    EXPECT_TRUE(reader.ready());
    EXPECT_FALSE(reader.midMessage());
  }
}

// The greeting is judged before all 64 bytes are there: five good bytes and "abcde" fail at the
// tenth byte, which is not 7f, and twelve bytes are enough to see version 2. "READY cut short"
// announces a value of nine bytes where four are left. In the ERROR cases the first byte is the
// reason's length, 0c for the twelve characters of "no more room".
TEST(ZmtpReader, StreamsThatAreNotFromAPushSocketFail) {
  const struct {
    const char* name;
    std::string stream;
    const char* error;
    bool lasting;  // the same sender fails the same way next time
  } cases[] = {
      {"no ZMTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, ' '), "does not speak ZMTP", true},
      {"no ZMTP, ten bytes only", "0123456789", "does not speak ZMTP", true},
      {"a signature cut short, then something else", greeting().substr(0, 5) + "abcde", "does not speak ZMTP", true},
      {"ZMTP 2, its greeting cut short", greeting(2).substr(0, 12), "an older ZMTP (version byte 2), not 3", true},
      {"CURVE", greeting(3, "CURVE"), "asks for the CURVE mechanism, which morv-receive does not speak", true},
      {"PLAIN", greeting(3, "PLAIN"), "asks for the PLAIN mechanism, which morv-receive does not speak", true},
      {"a mechanism of odd bytes", greeting(3, "X\x01"), "asks for the \"X\\x01\" mechanism", true},
      {"another socket type", greeting() + ready("PUB"), "a PUB socket, not PUSH", true},
      {"READY without a type", greeting() + command("READY", ""), "without a socket type", true},
      {"READY cut short", greeting() + command("READY", std::string_view("\x0bSocket-Type\0\0\0\x09PUSH", 20)),
       "malformed READY", true},
      {"an error", greeting() + command("ERROR", "\x0cno more room"), "reported an error: no more room", true},
      {"an error with a newline and an escape",
       greeting() + command("ERROR",
                            "\x0b"
                            "full\nx\x1b[2J\\"),
       "reported an error: full\\nx\\x1b[2J\\\\", true},
      {"a message before READY", greeting() + frame("meta"), "before the peer's READY", false},
      {"a PING before READY", greeting() + command("PING", std::string_view("\0\0", 2)), "a PING command before",
       false},
      {"a second READY", greeting() + ready() + ready(), "a second READY", false},
      {"unknown flags", greeting() + ready() + "\x10\x01x", "unknown flags 0x10", false},
      {"a command inside a message", greeting() + ready() + frame("m", true) + command("PING", ""),
       "a command inside a message", false},
      {"a meta part over the limit", greeting() + ready() + frame(std::string(2000, 'm'), true),
       "a first frame of 2000 bytes", false},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    ZmtpReader reader(recorder, 1024);
    const auto fed = reader.feed(c.stream);
    ASSERT_FALSE(fed) << c.name;
    EXPECT_THAT(fed.error().text(), HasSubstr(c.error)) << c.name;
    // This detail marks a fault that connecting again does not heal, so the other faults must come
    // without it.
    EXPECT_EQ(fed.error().find<LastingFault>() != nullptr, c.lasting) << c.name;
    EXPECT_TRUE(reader.outgoing().empty()) << c.name << ": nothing more is sent on a failed stream";
    EXPECT_FALSE(reader.feed("more")) << c.name << ": a failed stream stays failed";
  }
}

// Our greeting goes out in two steps: the signature and version at once, the rest (with the
// mechanism) and READY only once the peer's greeting showed the mechanism, so that a sender of
// another one shows it before closing on ours.
TEST(ZmtpReader, OurGreetingWaitsForThePeersMechanism) {
  const std::string hello = ZmtpReader::hello();
  Recorder recorder;
  ZmtpReader reader(recorder);
  for (int connection = 0; connection < 2; ++connection) {
    EXPECT_EQ(reader.outgoing(), hello.substr(0, 11)) << "connection " << connection;
    // One byte short: the mechanism has come, but only the whole greeting releases the rest of
    // ours.
    ASSERT_TRUE(reader.feed(greeting().substr(0, 63)));
    EXPECT_EQ(reader.outgoing(), hello.substr(0, 11)) << "connection " << connection;
    // Four of the eleven bytes due are taken. The rest of the hello is then appended behind the
    // seven left, so what is due reads as the hello from byte 4 on.
    reader.sent(4);
    ASSERT_TRUE(reader.feed(greeting().substr(63)));
    EXPECT_EQ(reader.outgoing(), hello.substr(4)) << "connection " << connection;
    reader.reset();
  }
}

// The first two bytes are the TTL in tenths of a second, highest first: 00 1e is 30, so 3000 ms,
// and 01 00 is 256, so 25600 ms. Up to sixteen bytes after them come back in the PONG.
TEST(ZmtpReader, APingIsAnsweredWithAPongCarryingItsContext) {
  const std::string sixteen = "0123456789abcdef";
  const struct {
    const char* name;
    std::string ping;  // the PING's body after its name
    std::string context;
    int ttlMs;
  } cases[] = {
      {"TTL and context", std::string("\x00\x1e", 2) + "ctx", "ctx", 3000},
      {"TTL only", std::string("\x00\x03", 2), "", 300},
      {"sixteen bytes of context", std::string("\x01\x00", 2) + sixteen, sixteen, 25600},
      {"a context too long is cut to sixteen bytes", std::string("\x00\x01", 2) + sixteen + "xyz", sixteen, 100},
      {"no TTL at all", "", "", 0},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    ZmtpReader reader(recorder);
    ASSERT_TRUE(reader.feed(greeting() + ready()));
    reader.sent(reader.outgoing().size());
    // The PING stands between two messages, since inside one it is a fault; the second message
    // stays open until the next feed.
    ASSERT_TRUE(reader.feed(frame("m", true) + frame("d") + command("PING", c.ping) + frame("n", true)));
    EXPECT_EQ(reader.outgoing(), command("PONG", c.context)) << c.name;
    EXPECT_EQ(reader.peerTtl(), std::chrono::milliseconds(c.ttlMs)) << c.name;
    ASSERT_TRUE(reader.feed(frame("e"))) << c.name << ": the messages around the PING are read as ever";
    EXPECT_THAT(recorder.calls, ElementsAre("first m +", "second d", "end 0", "first n +", "second e", "end 0"))
        << c.name;
  }
}

// A sender that sends PINGs but does not read our PONGs must not make us hold ever more of them.
TEST(ZmtpReader, PongsNobodyTakesAreBounded) {
  Recorder recorder;
  ZmtpReader reader(recorder);
  ASSERT_TRUE(reader.feed(greeting() + ready()));
  reader.sent(reader.outgoing().size());
  const std::string pong = command("PONG", "0123456789abcdef");
  std::string pings;
  const std::string ping = command("PING", std::string("\0\x01", 2) + "0123456789abcdef");
  // A PONG here takes 23 bytes and none is added once more than 65536 wait, so the reader stops at
  // 2850 of them, 65550 bytes, well under the bound checked below.
  for (int i = 0; i < 100'000; ++i) pings += ping;
  ASSERT_TRUE(reader.feed(pings));
  EXPECT_LT(reader.outgoing().size(), std::size_t{128} << 10);
  EXPECT_EQ(reader.outgoing().size() % pong.size(), 0u) << "only whole PONGs";
  EXPECT_EQ(reader.outgoing().substr(0, pong.size()), pong);
}

TEST(ZmtpReader, OurHelloIsAGreetingAndReadyForAPullSocket) {
  // Read back as if it came from the peer: well formed up to the socket type, which is ours.
  Recorder recorder;
  ZmtpReader reader(recorder);
  const auto fed = reader.feed(ZmtpReader::hello());
  ASSERT_FALSE(fed);
  EXPECT_THAT(fed.error().text(), HasSubstr("a PULL socket, not PUSH"));
  // Checked on its own, since the reader takes any major version from 3 up and would fail above in
  // the same way.
  EXPECT_EQ(ZmtpReader::hello()[10], 3);
}

TEST(ZmtpReader, ResetStartsOverForANewConnection) {
  Recorder recorder;
  ZmtpReader reader(recorder);
  const std::string cut = greeting() + ready() + frame("meta", true) + frame("half of it").substr(0, 6);
  ASSERT_TRUE(reader.feed(cut));
  EXPECT_TRUE(reader.midMessage());
  reader.reset();
  EXPECT_FALSE(reader.midMessage());
  EXPECT_FALSE(reader.ready());
  ASSERT_TRUE(reader.feed(greeting() + ready() + frame("next", true) + frame("data")));
  // The cut message leaves only its first frame: the piece "half" had no last piece after it, and
  // reset() tells the handler nothing. The Recorder drops it at the next first frame, or this
  // would read "second halfdata".
  EXPECT_THAT(recorder.calls, ElementsAre("first meta +", "first next +", "second data", "end 0"));
}

}  // namespace
}  // namespace streamclient
