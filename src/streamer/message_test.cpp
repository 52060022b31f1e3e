/*
 * Pins the exact bytes of the start, batch and end messages, since receivers parse them. A table
 * compares both parts of each message with literal JSON, two small tests check the public fields,
 * and the last test sends a whole series through a real transport to a receiver. The helpers build
 * the events and copy a message's parts into strings, and the table and the transport test share
 * the same three events and their expected text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"
#include "streamer/message_data.h"
#include "streamer/message_end.h"
#include "streamer/message_start.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Sets just the listed fields; the millisecond counter is a member of its own and is given apart.
// Fields not listed stay unset, which differs from being set to 0.
types::Event event(std::initializer_list<std::pair<types::EventField, std::uint64_t>> fields, std::int64_t ms) {
  types::Event e;
  for (auto [field, value] : fields) e.set(field, value);
  e.MillisecondCounter = ms;
  return e;
}

// Three events as a series with channel, time tag and x, y, t would have them, the last with
// the largest values.
std::vector<types::Event> threeEvents() {
  using F = types::EventField;
  // The second event has every listed field set to 0, so the expected text shows that zeros are
  // written and not dropped. The third uses 18446744073709551615, the largest unsigned 64-bit
  // value, and 9223372036854775807, the largest signed one, which a detour through a double would
  // round.
  return {
      event({{F::Channel, 3}, {F::XCoordinate, 512}, {F::YCoordinate, 77}, {F::TimeCoordinate, 1024}}, 17),
      event({{F::Channel, 0}, {F::XCoordinate, 0}, {F::YCoordinate, 0}, {F::TimeCoordinate, 0}}, 0),
      event({{F::Channel, 18446744073709551615u},
             {F::XCoordinate, 4095},
             {F::YCoordinate, 4095},
             {F::TimeCoordinate, 65535}},
            9223372036854775807),
  };
}

// The literals join into one string without spaces or line breaks. Within an event the fields come
// as channel, x, y, t, and the millisecond counter is last.
const std::string kThreeEventsJson =
    R"({"events":[{"channel":3,"x":512,"y":77,"t":1024,"millisecond_counter":17},)"
    R"({"channel":0,"x":0,"y":0,"t":0,"millisecond_counter":0},)"
    R"({"channel":18446744073709551615,"x":4095,"y":4095,"t":65535,"millisecond_counter":9223372036854775807}]})";

// The string copies the bytes while the temporary result still lives; a view returned from here
// could outlast its frame. The result is not checked for an error, so this suits only messages
// whose serializing succeeds.
std::string meta(const skarnel::Message& m) { return std::string(m.SerializeMeta()->view()); }
std::string data(const skarnel::Message& m) { return std::string(m.SerializeData()->view()); }

// Compares whole strings, so a changed key order, a space or a different escape fails the case.
TEST(Messages, PartsHaveTheirExactBytes) {
  struct Case {
    const char* name;
    std::shared_ptr<skarnel::Message> message;
    std::string meta, data;
  };
  const std::vector<Case> cases = {
      {"series start", std::make_shared<MessageStart>(1, types::Configuration{1s, "/path/to/somewhere.h5"}),
       R"({"config":{"ExposureTime":1000000000,"Filename":"/path/to/somewhere.h5"},"series_id":1,"type":"series-start"})",
       ""},
      {"exposure in nanoseconds", std::make_shared<MessageStart>(7, types::Configuration{50ms, ""}),
       R"({"config":{"ExposureTime":50000000,"Filename":""},"series_id":7,"type":"series-start"})", ""},
      {"file name escaped", std::make_shared<MessageStart>(2, types::Configuration{1ms, "a<b>&\"c"}),
       R"({"config":{"ExposureTime":1000000,"Filename":"a\u003cb\u003e\u0026\"c"},"series_id":2,"type":"series-start"})",
       ""},
      {"batch", std::make_shared<MessageData>(3, threeEvents()),
       R"({"batch_number":3,"event_count":3,"type":"events"})", kThreeEventsJson},
      {"empty batch", std::make_shared<MessageData>(12, std::vector<types::Event>{}),
       R"({"batch_number":12,"event_count":0,"type":"events"})", R"({"events":[]})"},
      {"event with no field", std::make_shared<MessageData>(1, std::vector<types::Event>{types::Event{}}),
       R"({"batch_number":1,"event_count":1,"type":"events"})", R"({"events":[{"millisecond_counter":0}]})"},
      {"series end, completed",
       std::make_shared<MessageEnd>(SeriesAccount{.seriesID = 1, .batches = 3, .events = 300000, .notDelivered = 0}),
       R"({"batches":3,"ended":"completed","events":300000,"not_delivered":0,"series_id":1,"type":"series-end"})", ""},
      {"series end, stopped with a loss",
       std::make_shared<MessageEnd>(SeriesAccount{.seriesID = 2,
                                                  .batches = 8,
                                                  .events = 8000000,
                                                  .notDelivered = 2985124,
                                                  .ended = "stopped",
                                                  .error = "receiver stalled: 2985124 events not sent"}),
       R"({"batches":8,"ended":"stopped","error":"receiver stalled: 2985124 events not sent","events":8000000,)"
       R"("not_delivered":2985124,"series_id":2,"type":"series-end"})",
       ""},
      {"series end, failed, error escaped",
       std::make_shared<MessageEnd>(SeriesAccount{.seriesID = 9, .ended = "failed", .error = "cannot read: \"<x>\"\n"}),
       R"({"batches":0,"ended":"failed","error":"cannot read: \"\u003cx\u003e\"\n","events":0,"not_delivered":0,)"
       R"("series_id":9,"type":"series-end"})",
       ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, as all cases share the same checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meta(*c.message), c.meta);
    EXPECT_EQ(data(*c.message), c.data);
    // Made once: every call hands out the same frame.
    EXPECT_EQ(c.message->SerializeMeta()->data(), c.message->SerializeMeta()->data());
    EXPECT_EQ(c.message->SerializeData()->data(), c.message->SerializeData()->data());
  }
}

// The count in the metadata comes from the size of the vector, so 250 default events are enough;
// their contents play no part.
TEST(Messages, BatchOf250CountsItsEvents) {
  MessageData batch(3, std::vector<types::Event>(250));
  EXPECT_EQ(meta(batch), R"({"batch_number":3,"event_count":250,"type":"events"})");
  EXPECT_EQ(batch.BatchNumber, 3);
  EXPECT_EQ(batch.EventCount, 250);
}

// The constructor moves the configuration into the member and then writes JSON from it; this
// checks that the member still holds the full value afterwards.
TEST(Messages, StartKeepsItsFields) {
  MessageStart start(4, types::Configuration{2s, "/data/run.h5"});
  EXPECT_EQ(start.SeriesID, 4);
  EXPECT_EQ(start.Configuration, (types::Configuration{2s, "/data/run.h5"}));
}

// The messages as a real receiver gets them from the transport.
TEST(Messages, ArriveAtAPullSocketByteForByte) {
  const auto port = skarnel::testing::freePort();
  auto transport = *skarnel::Skarnel::New(port, "PUSH");
  ASSERT_TRUE(transport->Bind());
  skarnel::testing::Receiver receiver(port);
  // Sending starts only once the transport counts the receiver, so the sends do not depend on how
  // fast it connects.
  ASSERT_TRUE(skarnel::testing::receiversBecome(*transport, 1));

  // The messages are temporaries, gone before the receiver is asked for them, so what arrives
  // cannot depend on the message objects still living.
  ASSERT_TRUE(transport->Send(MessageStart(1, types::Configuration{1s, "/path/to/somewhere.h5"})));
  ASSERT_TRUE(transport->Send(MessageData(1, threeEvents())));
  ASSERT_TRUE(transport->Send(MessageData(2, {})));
  // The account matches what was sent: two batches with 3 and 0 events, so 3 events in all.
  ASSERT_TRUE(transport->Send(MessageEnd({.seriesID = 1, .batches = 2, .events = 3})));

  auto start = receiver.receive();
  // Asserted, not just expected, because the next lines index both parts. The empty data part
  // still arrives as a part of its own.
  ASSERT_EQ(start.size(), 2u);
  // The length of the first table case's metadata, which has the same series number and
  // configuration.
  EXPECT_EQ(start[0].size(), 109u);
  EXPECT_EQ(start[1], "");
  EXPECT_THAT(receiver.receive(),
              ElementsAre(R"({"batch_number":1,"event_count":3,"type":"events"})", kThreeEventsJson));
  EXPECT_THAT(receiver.receive(),
              ElementsAre(R"({"batch_number":2,"event_count":0,"type":"events"})", R"({"events":[]})"));
  EXPECT_THAT(
      receiver.receive(),
      ElementsAre(R"({"batches":2,"ended":"completed","events":3,"not_delivered":0,"series_id":1,"type":"series-end"})",
                  ""));
}

}  // namespace
}  // namespace streamer
