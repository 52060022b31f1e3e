/*
 * Drives a transport over real TCP on loopback and checks which frames a peer gets, what Send and
 * Bind return when they fail, and what Bind logs. The fixture picks a port, then makes and binds a
 * PUSH transport; a typical test connects a receiver, sends fake messages and reads the frames
 * back in order. Tests of Bind and of the PUB kind make their own transports, since they need a
 * particular port, context or socket type.
 */
#include "skarnel/skarnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_capture.h"
#include "skarnel/test_support.h"

namespace skarnel {
namespace {

using ::testing::ElementsAre;
using testing::Receiver;

// Returns preset frames, or a preset error for either part, so that a test can fail the meta or
// the data step on its own.
class FakeMessage : public Message {
 public:
  FakeMessage(std::string meta, std::string data) : meta_(std::move(meta)), data_(std::move(data)) {}

  base::Result<Frame> SerializeData() const override {
    // Counted before the error check, so a failing call counts too; the counter is mutable because
    // the method is const.
    ++dataCalls;
    if (dataError) return std::unexpected(*dataError);
    return data_;
  }
  base::Result<Frame> SerializeMeta() const override {
    if (metaError) return std::unexpected(*metaError);
    return meta_;
  }

  std::optional<base::Error> metaError, dataError;
  mutable int dataCalls = 0;

 private:
  Frame meta_, data_;
};

const std::string kSeriesStart =
    R"({"config":{"ExposureTime":1000000000,"Filename":"/path/to/somewhere.h5"},"series_id":1,"type":"series-start"})";

// A PUSH transport bound on a free port.
class BoundTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Skarnel::New(port, "PUSH");
    ASSERT_TRUE(made) << made.error().text();
    transport = std::move(*made);
    auto bound = transport->Bind();
    ASSERT_TRUE(bound) << bound.error().text();
  }

  // A receiver that the transport has counted, so that Send waits for it rather than give up.
  std::unique_ptr<Receiver> connect(Receiver::Options options = {}) {
    auto receiver = std::make_unique<Receiver>(port, options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the receiver.
    EXPECT_TRUE(testing::receiversBecome(*transport, 1));
    return receiver;
  }

  // The socket that found the port is closed again before SetUp runs, which leaves the port free
  // for Bind.
  std::int64_t port = testing::freePort();
  std::unique_ptr<Skarnel> transport;
};

TEST_F(BoundTransport, SeriesStartArrivesAsMetaFrameAndEmptyDataFrame) {
  ASSERT_EQ(kSeriesStart.size(), 109u);
  auto receiver = connect();
  ASSERT_TRUE(transport->Send(FakeMessage(kSeriesStart, "")));
  EXPECT_THAT(receiver->receive(), ElementsAre(kSeriesStart, ""));
}

TEST_F(BoundTransport, DataFrameArrivesWithItsExactBytes) {
  auto receiver = connect();
  std::string data(3 * 1024 * 1024, '\0');
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but byte
  // 256 is 1792 + 1, which is 1 modulo 256. A chunk shifted by 256 bytes therefore shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(transport->Send(FakeMessage("meta", data)));
  EXPECT_THAT(receiver->receive(), ElementsAre("meta", data));
}

TEST_F(BoundTransport, SendWithoutReceiverGivesUp) {
  auto sent = transport->Send(FakeMessage("meta", "data"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no receiver connected");
}

TEST_F(BoundTransport, SendAfterTheReceiverLeftGivesUp) {
  // The receiver has been counted before it is destroyed, so the wait for 0 sees a real departure
  // and not the count from before the connection.
  connect().reset();
  EXPECT_TRUE(testing::receiversBecome(*transport, 0));
  // libzmq reports the disconnection a moment before the socket drops the connection, and a send
  // in between still goes into the closing connection.
  base::Status sent;
  // A default Status is a success, so the loop starts, and it stops at the first failed send.
  for (int attempt = 0; attempt < 100 && sent; ++attempt) sent = transport->Send(FakeMessage("meta", "data"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "no receiver connected");
}

TEST_F(BoundTransport, FailingSerialiserSendsNothing) {
  auto receiver = connect();

  FakeMessage badMeta("meta", "data");
  badMeta.metaError = base::Error("boom");
  auto sent = transport->Send(badMeta);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "could not serialize meta data part: boom");
  EXPECT_EQ(sent.error().cause()->text(), "boom");
  // The meta part is serialized first, and its failure ends the send before the data part is asked
  // for.
  EXPECT_EQ(badMeta.dataCalls, 0);

  FakeMessage badData("meta", "data");
  badData.dataError = base::Error("bang");
  sent = transport->Send(badData);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "could not serialize data part: bang");

  // The next message to arrive has to be this one. Had the meta frame gone out before the data
  // part failed, the receiver would see "meta" first.
  ASSERT_TRUE(transport->Send(FakeMessage("good", "")));
  EXPECT_THAT(receiver->receive(), ElementsAre("good", ""));
}

TEST_F(BoundTransport, FramesOfConcurrentSendsNeverInterleave) {
  auto receiver = connect();
  constexpr int kThreads = 4, kEach = 200;
  {
    // The threads are joined at the end of this block, before anything is read. That cannot stall
    // on a full queue: 4 * 200 = 800 messages stay below the send high-water mark of 1000.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string id = std::to_string(t) + ":" + std::to_string(i);
          // The data frame repeats the id and adds i letters, so sender 2's message 3 is "2:3" and
          // "2:3xxx". A data frame paired with another message's meta frame would not match.
          EXPECT_TRUE(transport->Send(FakeMessage(id, id + std::string(static_cast<std::size_t>(i), 'x'))));
        }
      });
    }
  }
  // Holds the number expected next from each sender. Messages of different senders may arrive in
  // any mix, but each sender's own have to count up from 0.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto frames = receiver->receive();
    ASSERT_EQ(frames.size(), 2u);
    const auto colon = frames[0].find(':');
    const int t = std::stoi(frames[0].substr(0, colon));
    const int i = std::stoi(frames[0].substr(colon + 1));
    EXPECT_EQ(frames[1], frames[0] + std::string(static_cast<std::size_t>(i), 'x'));
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "messages of one sender out of order";
  }
}

// The receiver takes nothing until the sender has run into the high-water mark: the sends wait
// instead of failing or dropping, and all arrive once the receiver reads.
TEST_F(BoundTransport, SendWaitsForASlowReceiverAndDropsNothing) {
  // Far more than the queues hold: libzmq's send high-water mark of 1000 messages, the
  // receiver's of 1 and two small socket buffers.
  constexpr int kMessages = 3000;
  auto receiver = connect({.receiveHighWaterMark = 1, .receiveBuffer = 64 * 1024});
  // 3000 of these come to 187.5 MiB.
  auto data = std::string(64 * 1024, 'd');

  std::atomic<int> sent{0};
  std::jthread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto status = transport->Send(FakeMessage(std::to_string(i), data));
      ASSERT_TRUE(status) << status.error().text();
      sent.store(i + 1);
    }
  });
  // 500 lies below the send high-water mark, so the sender gets there even though nothing is being
  // read.
  ASSERT_TRUE(testing::eventually([&] { return sent.load() >= 500; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the sender reach the limit
  // Sends that dropped messages or queued without limit could have run through to 3000 by now.
  EXPECT_LT(sent.load(), kMessages);

  for (int i = 0; i < kMessages; ++i) {
    auto frames = receiver->receive();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0], std::to_string(i));
    ASSERT_EQ(frames[1].size(), data.size());
  }
  // The last message can arrive before the sender has stored its final count, so the count is read
  // only after the join.
  sender.join();
  EXPECT_EQ(sent.load(), kMessages);
}

TEST_F(BoundTransport, DataFrameIsReleasedOnceSent) {
  auto receiver = connect();
  FakeMessage message("meta", std::string(100000, 'x'));
  // Copying a frame shares its owner, so this copy and the message's own make the two references
  // expected below.
  auto frame = *message.SerializeData();
  ASSERT_TRUE(transport->Send(message));
  // Receipt does not prove that libzmq has let go of the sender's buffer yet, which is why the
  // count is polled afterwards.
  EXPECT_EQ(receiver->receive().size(), 2u);
  // Ours, the message's and nothing of libzmq's.
  EXPECT_TRUE(testing::eventually([&] { return frame.owner().use_count() == 2; }));
}

TEST_F(BoundTransport, CloseWithUnsentMessagesReturns) {
  auto receiver = connect({.receiveHighWaterMark = 1, .receiveBuffer = 4096});
  auto data = std::string(64 * 1024, 'd');
  // 50 messages stay far below the high-water mark, so no send blocks although the receiver reads
  // nothing.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(transport->Send(FakeMessage("m", data)));
  // The receiver is still connected and never reads, so a Close that waited for delivery would
  // hang here.
  transport->Close();
  auto sent = transport->Send(FakeMessage("m", data));
  EXPECT_FALSE(sent);
}

TEST(Bind, TakenPortFails) {
  // Keeps listening for the whole test, unlike freePort, whose socket is closed by the time it
  // returns.
  testing::ListeningSocket taken;
  auto transport = *Skarnel::New(taken.port(), "PUSH");
  auto bound = transport->Bind();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "could not bind to data socket for publishing: address already in use");
  ASSERT_NE(bound.error().cause(), nullptr);
  EXPECT_EQ(bound.error().cause()->text(), "address already in use");
}

TEST(Bind, SecondTransportOnOneContextFailsAtTheMonitorEndpoint) {
  auto context = *Context::New();
  auto first = *Skarnel::NewWithContext(context, testing::freePort(), "PUSH");
  auto second = *Skarnel::NewWithContext(context, testing::freePort(), "PUSH");
  ASSERT_TRUE(first->Bind());
  auto bound = second->Bind();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "could not setup monitor callback adress: address already in use");
}

TEST(Bind, TransportsOnSeparateContextsBindSideBySide) {
  auto first = *Skarnel::New(testing::freePort(), "PUSH");
  auto second = *Skarnel::New(testing::freePort(), "PUSH");
  EXPECT_TRUE(first->Bind());
  EXPECT_TRUE(second->Bind());
}

// A key alone logs nothing; with Verbose set it becomes a prefix, as in "data: streamer ...".
TEST(Bind, LogLinesFollowVerboseAndLogKey) {
  struct Case {
    bool verbose;
    std::string key;
    std::vector<std::string> lines;  // "%d" stands for the port
  };
  const std::vector<Case> cases = {
      {false, "", {}},
      {false, "key", {}},
      {true, "", {"streamer data socket bound to tcp://*:%d", "streamer monitor connected to inproc://monitor-push"}},
      {true,
       "data",
       {"data: streamer data socket bound to tcp://*:%d", "data: streamer monitor connected to inproc://monitor-push"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << " key '" << c.key << "'");
    const auto port = testing::freePort();
    std::vector<std::string> expected;
    for (auto line : c.lines) {
      // The monitor line has no placeholder and passes unchanged.
      if (auto at = line.find("%d"); at != std::string::npos) line.replace(at, 2, std::to_string(port));
      expected.push_back(line);
    }
    // Starts capturing before the transport exists, so the comparison below covers its
    // construction as well as Bind. An empty list thus demands silence.
    base::LogCapture capture;
    auto transport = *Skarnel::New(port, "PUSH");
    EXPECT_FALSE(transport->Verbose);
    transport->Verbose = c.verbose;
    transport->LogKey = c.key;
    ASSERT_TRUE(transport->Bind());
    EXPECT_EQ(capture.messages(), expected);
  }
}

TEST(SocketKind, PubTransportReachesSubscribers) {
  const auto port = testing::freePort();
  auto transport = *Skarnel::New(port, "PUB");
  ASSERT_TRUE(transport->Bind());

  void* context = zmq_ctx_new();
  void* subscriber = zmq_socket(context, ZMQ_SUB);
  // A SUB socket receives nothing until it subscribes; a prefix of length 0 matches every message.
  zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, "", 0);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(zmq_connect(subscriber, endpoint.c_str()), 0);
  // This shows only that the connection is up; the subscription may still be on its way.
  EXPECT_TRUE(testing::receiversBecome(*transport, 1));

  // A publisher drops what it sends before the subscription has arrived, so it says it again.
  std::vector<std::string> frames;
  for (int attempt = 0; attempt < 2000 && frames.empty(); ++attempt) {
    ASSERT_TRUE(transport->Send(FakeMessage("hello", "")));
    zmq_pollitem_t item{subscriber, 0, ZMQ_POLLIN, 0};
    // With nothing to read within 10 ms the message is sent again, which bounds the wait at about
    // 20 seconds.
    if (zmq_poll(&item, 1, 10) <= 0) continue;
    // Reads all frames of one message, so the outer loop ends with exactly one message collected.
    for (int more = 1; more != 0;) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      ASSERT_GE(zmq_msg_recv(&msg, subscriber, 0), 0);
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
      more = zmq_msg_more(&msg);
      zmq_msg_close(&msg);
    }
  }
  EXPECT_THAT(frames, ElementsAre("hello", ""));
  const int zero = 0;
  zmq_setsockopt(subscriber, ZMQ_LINGER, &zero, sizeof zero);
  // The socket has to be closed first, because zmq_ctx_term blocks while the context has open
  // sockets.
  zmq_close(subscriber);
  zmq_ctx_term(context);
}

}  // namespace
}  // namespace skarnel
