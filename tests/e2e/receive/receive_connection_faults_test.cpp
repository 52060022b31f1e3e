// morv-receive's connection under faults, against libzmq senders and bare TCP peers written
// here: a sender with a heartbeat gets its answers and loses nothing under load; a sender that
// cannot be used, a peer that is no sender and a host that does not resolve are each named once
// and end the receiver with status 1; nobody listening yet is waited for quietly; IPv6 works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/zmq_sender.h"
#include "testkit/scratch_directory.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kStart =
    R"({"config":{"ExposureTime":1000000000,"Filename":"/data/run.h5"},"series_id":3,"type":"series-start"})";
const std::string kEnd = R"({"type":"series-end"})";

std::string batchMeta(int number, int count) {
  return R"({"batch_number":)" + std::to_string(number) + R"(,"event_count":)" + std::to_string(count) +
         R"(,"type":"events"})";
}

std::string events(int count) {
  std::string out = R"({"events":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += R"({"x":)" + std::to_string(i % 1024) + R"(,"y":7,"t":)" + std::to_string(i) + R"(,"millisecond_counter":)" +
           std::to_string(i / 1000) + '}';
  }
  return out + "]}";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A bare TCP listener on a free loopback port: each connection gets `says`, then is held open.
class BarePeer {
 public:
  explicit BarePeer(std::string says) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    EXPECT_EQ(::listen(listener_, 8), 0);
    timeval slice{0, 50'000};
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    server_ = std::jthread([this, says = std::move(says)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int peer = ::accept(listener_, nullptr, nullptr);
        if (peer < 0) continue;
        // What the peer takes of it is up to the peer: a short write is part of the test.
        if (!says.empty()) [[maybe_unused]]
          const auto written = ::write(peer, says.data(), says.size());
        held_.push_back(peer);
      }
    });
  }
  ~BarePeer() {
    server_.request_stop();
    server_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listener_);
  }
  int port = 0;

 private:
  int listener_ = -1;
  std::vector<int> held_;  // the server thread's until it is joined
  std::jthread server_;
};

std::unique_ptr<Process> receiver(const std::string& host, int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{binary("morv-receive"), "-host",   host, "-port",
                                std::to_string(port),   "-series", "1",  "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = std::make_unique<Process>(argv);
  EXPECT_TRUE(p->awaitErr("receiving from"));
  return p;
}

// A sender with a heartbeat drops a connection whose PINGs go unanswered, and with it whatever it
// had queued for it. Batches of thousands of events, a little apart, keep the receiver busy
// while many PINGs fall due.
TEST(ReceiveConnectionFaults, AHeartbeatSenderLosesNothingUnderLoad) {
  ZmqSender sender({.setUp = [](void* socket) {
    const int interval = 100;
    const int timeout = 300;
    zmq_setsockopt(socket, ZMQ_HEARTBEAT_IVL, &interval, sizeof interval);
    zmq_setsockopt(socket, ZMQ_HEARTBEAT_TIMEOUT, &timeout, sizeof timeout);
  }});
  ASSERT_TRUE(sender.bound()) << sender.bindError();
  const testkit::ScratchDirectory dir("morv-receive-heartbeat");
  const std::string eventsFile = (dir.path() / "events.jsonl").string();
  auto r = receiver("127.0.0.1", sender.port(), {"-events-out", eventsFile});
  constexpr int kBatches = 60;
  constexpr int kEvents = 20'000;
  const std::string data = events(kEvents);
  ASSERT_TRUE(sender.send({kStart, ""}));
  for (int b = 1; b <= kBatches; ++b) {
    ASSERT_TRUE(sender.send({batchMeta(b, kEvents), data}));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sender.send({kEnd, ""}));
  const auto status = r->awaitExit(60s);
  ASSERT_TRUE(status) << "the series-end never arrived: " << r->err();
  EXPECT_EQ(*status, 0) << r->err();
  EXPECT_THAT(r->out(), HasSubstr("series 3 complete: file=/data/run.h5 exposure_ns=1000000000 batches=60 events=" +
                                  std::to_string(kBatches * kEvents) + " "));
}

TEST(ReceiveConnectionFaults, ASenderThatCannotBeUsedIsNamedOnceAndEndsTheReceiver) {
  ASSERT_TRUE(zmq_has("curve")) << "Debian's libzmq has CURVE";
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>(int& port)> peer;  // starts it; null host: none
    const char* host;
    const char* named;
    bool interrupt;  // the fault is tried again, so the receiver runs until Ctrl-C
  };
  const auto zmqSender = [](const std::function<void(void*)>& setUp) {
    return [setUp](int& port) {
      auto sender = std::make_shared<ZmqSender>(ZmqSender::Options{.setUp = setUp});
      EXPECT_TRUE(sender->bound()) << sender->bindError();
      port = sender->port();
      return std::shared_ptr<void>(sender);
    };
  };
  const auto barePeer = [](std::string says) {
    return [says](int& port) {
      auto peer = std::make_shared<BarePeer>(says);
      port = peer->port;
      return std::shared_ptr<void>(peer);
    };
  };
  const Case cases[] = {
      {"CURVE", zmqSender([](void* s) {
         char publicKey[41];
         char secretKey[41];
         zmq_curve_keypair(publicKey, secretKey);
         const int server = 1;
         zmq_setsockopt(s, ZMQ_CURVE_SERVER, &server, sizeof server);
         zmq_setsockopt(s, ZMQ_CURVE_SECRETKEY, secretKey, 40);
       }),
       "127.0.0.1", "the sender asks for the CURVE mechanism, which morv-receive does not speak", false},
      {"PLAIN", zmqSender([](void* s) {
         const int server = 1;
         zmq_setsockopt(s, ZMQ_PLAIN_SERVER, &server, sizeof server);
       }),
       "127.0.0.1", "the sender asks for the PLAIN mechanism, which morv-receive does not speak", false},
      {"ten bytes of something else", barePeer("hello you\n"), "127.0.0.1", "the sender does not speak ZMTP", false},
      {"a peer that never speaks", barePeer(""), "127.0.0.1", "the sender sent no greeting in 10 s", true},
      {"a host that does not resolve", nullptr, "no!such!host.invalid", "cannot resolve host no!such!host.invalid",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freePort();
    const auto peer = c.peer ? c.peer(port) : nullptr;
    auto r = receiver(c.host, port);
    if (c.interrupt) {
      ASSERT_TRUE(r->awaitErr(c.named, 30s)) << r->err();
      r->signal(SIGINT);
    }
    const auto status = r->awaitExit(30s);
    ASSERT_TRUE(status) << r->err();
    EXPECT_EQ(*status, 1) << r->err();
    EXPECT_EQ(occurrences(r->err(), c.named), 1u) << r->err();
  }
}

// Started before the sender, the receiver waits without a word for the first seconds, says when
// it has connected, and takes the series once it is there.
TEST(ReceiveConnectionFaults, NobodyListeningYetIsWaitedForQuietly) {
  const int port = freePort();
  auto r = receiver("127.0.0.1", port);
  std::this_thread::sleep_for(500ms);  // a few refused attempts
  ZmqSender sender({.port = port});
  ASSERT_TRUE(sender.bound()) << sender.bindError();
  ASSERT_TRUE(sender.send({kStart, ""}));
  ASSERT_TRUE(sender.send({batchMeta(1, 3), events(3)}));
  ASSERT_TRUE(sender.send({kEnd, ""}));
  const auto status = r->awaitExit(20s);
  ASSERT_TRUE(status) << r->err();
  EXPECT_EQ(*status, 0) << r->err();
  const std::string at = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(r->err(), "morv-receive: receiving from " + at + "\nmorv-receive: connected to " + at + "\n");
}

// Nobody listening for longer: after a few seconds the receiver says so, with what it saw, and
// keeps trying.
TEST(ReceiveConnectionFaults, NobodyListeningForSecondsIsSaid) {
  const int port = freePort();
  auto r = receiver("127.0.0.1", port);
  const std::string at = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(r->awaitErr("morv-receive: nothing answers at " + at + " after 3 s: connection refused\n", 20s))
      << r->err();
  ZmqSender sender({.port = port});
  ASSERT_TRUE(sender.bound()) << sender.bindError();
  ASSERT_TRUE(r->awaitErr("morv-receive: connected to " + at + "\n", 20s)) << r->err();
  ASSERT_TRUE(sender.send({kStart, ""}));
  ASSERT_TRUE(sender.send({kEnd, ""}));
  const auto status = r->awaitExit(20s);
  ASSERT_TRUE(status) << r->err();
  EXPECT_EQ(*status, 0) << r->err();
}

TEST(ReceiveConnectionFaults, AnIpv6Sender) {
  ZmqSender sender({.host = "[::1]"});
  if (!sender.bound()) GTEST_SKIP() << "no IPv6 loopback on this machine: " << sender.bindError();
  auto r = receiver("::1", sender.port());
  EXPECT_THAT(r->err(), HasSubstr("receiving from tcp://[::1]:" + std::to_string(sender.port()) + "\n"));
  ASSERT_TRUE(sender.send({kStart, ""}));
  ASSERT_TRUE(sender.send({batchMeta(1, 3), events(3)}));
  ASSERT_TRUE(sender.send({kEnd, ""}));
  const auto status = r->awaitExit(20s);
  ASSERT_TRUE(status) << r->err();
  EXPECT_EQ(*status, 0) << r->err();
  EXPECT_THAT(r->out(), HasSubstr("series 3 complete: file=/data/run.h5 exposure_ns=1000000000 batches=1 events=3 "));
}

TEST(ReceiveConnectionFaults, PortsOutOfRangeAreUsageErrors) {
  for (const char* port : {"-port=0", "-port=-1", "-port=65536"}) {
    SCOPED_TRACE(port);
    const auto usage = run({binary("morv-receive"), port});
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, HasSubstr("for flag -port"));
    EXPECT_THAT(usage.err, HasSubstr("Exit status:"));
  }
}

}  // namespace
}  // namespace e2e
