/*
 * Checks the exact text that the dummy output writes into a string stream. Some tests send real
 * start, batch and end messages, which also pins their JSON; others use a message with chosen
 * parts or errors to reach the length limit and the failure paths. Each test has its own output,
 * so its numbering starts at 0.
 */
#include "streamer/dummy_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "streamer/batch.h"
#include "streamer/message_data.h"
#include "streamer/message_end.h"
#include "streamer/message_start.h"

namespace streamer {
namespace {

using namespace std::chrono_literals;

// A message whose parts are given as plain strings, so that a test controls their exact lengths.
// Setting one of the errors makes that part fail to serialise while the other still works.
class FixedMessage : public skarnel::Message {
 public:
  FixedMessage(std::string meta, std::string data) : meta_(std::move(meta)), data_(std::move(data)) {}
  base::Result<skarnel::Frame> SerializeData() const override {
    if (dataError) return std::unexpected(*dataError);
    return data_;
  }
  base::Result<skarnel::Frame> SerializeMeta() const override {
    if (metaError) return std::unexpected(*metaError);
    return meta_;
  }
  std::optional<base::Error> metaError, dataError;

 private:
  skarnel::Frame meta_, data_;
};

// Sends three messages, so each call uses up three numbers. A failed assertion here ends only this
// helper, not the test that called it.
void sendSeries(DummyOutput& output, std::int64_t series) {
  ASSERT_TRUE(output.Send(MessageStart(series, types::Configuration{1s, "/path/to/somewhere.h5"})));
  Batch batch(std::make_shared<BufferPool>());
  ASSERT_TRUE(output.Send(batch.Take(1)));
  ASSERT_TRUE(output.Send(MessageEnd({.seriesID = series, .batches = 1})));
}

// The start and end messages have no data part and read "0 bytes", while the empty batch still has
// the 13 bytes of its empty event list.
TEST(DummyOutput, WritesASeriesOfOneEmptyBatch) {
  std::ostringstream out;
  DummyOutput output(out);
  EXPECT_EQ(output.Clients(), 1);
  sendSeries(output, 1);
  EXPECT_EQ(out.str(),
            "Message: 0\n"
            "Part 1:{\"config\":{\"ExposureTime\":1000000000,\"Filename\":\"/path/to/somewhere.h5\"},\"series_id\":1,"
            "\"type\":\"series-start\"}\n"
            "Part 2:0 bytes\n"
            "Message: 1\n"
            "Part 1:{\"batch_number\":1,\"event_count\":0,\"type\":\"events\"}\n"
            "Part 2:{\"events\":[]}\n"
            "Message: 2\n"
            "Part 1:{\"batches\":1,\"ended\":\"completed\",\"events\":0,\"not_delivered\":0,\"series_id\":1,"
            "\"type\":\"series-end\"}\n"
            "Part 2:0 bytes\n");
}

TEST(DummyOutput, NumbersRunOnAcrossSeries) {
  std::ostringstream out;
  DummyOutput output(out);
  sendSeries(output, 1);
  sendSeries(output, 2);
  std::vector<std::string> numbers;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    // The prefix is nine characters long, so what remains is the number alone.
    if (line.starts_with("Message: ")) numbers.push_back(line.substr(9));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

// The cases sit on both sides of the cap. With a cap of 1 even a single byte is replaced by its
// length, as only a part shorter than the cap is printed.
TEST(DummyOutput, LongAndEmptyPartsPrintTheirLength) {
  struct Case {
    std::size_t metaSize, dataSize;
    std::int64_t cap;
    // No printed part is ever empty, since an empty one reads "0 bytes", so "" is free to serve as
    // the marker.
    std::string part1, part2;  // "" stands for the part itself
  };
  const std::vector<Case> cases = {
      {199, 1, 200, "", ""},    {200, 0, 200, "200 bytes", "0 bytes"}, {5321, 199, 200, "5321 bytes", ""},
      {1, 2, 2, "", "2 bytes"}, {1, 1, 1, "1 bytes", "1 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.metaSize << "/" << c.dataSize << " cap " << c.cap);
    const std::string metaPart(c.metaSize, 'm'), dataPart(c.dataSize, 'd');
    std::ostringstream out;
    DummyOutput output(out, c.cap);
    ASSERT_TRUE(output.Send(FixedMessage(metaPart, dataPart)));
    EXPECT_EQ(out.str(), "Message: 0\nPart 1:" + (c.part1.empty() ? metaPart : c.part1) +
                             "\nPart 2:" + (c.part2.empty() ? dataPart : c.part2) + "\n");
  }
}

TEST(DummyOutput, FailingSerialiserWritesNothingAndKeepsTheNumber) {
  std::ostringstream out;
  DummyOutput output(out);

  FixedMessage badMeta("m", "d");
  badMeta.metaError = base::Error("boom");
  auto sent = output.Send(badMeta);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "could not serialize meta data: boom");
  EXPECT_EQ(sent.error().cause()->text(), "boom");

  // Here the meta part has already been serialised when the data part fails, and still nothing of
  // it may appear in the output.
  FixedMessage badData("m", "d");
  badData.dataError = base::Error("bang");
  sent = output.Send(badData);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "could not serialize data: bang");

  EXPECT_EQ(out.str(), "");
  // The first message to succeed gets number 0, which shows that the two failures before it did
  // not advance the count.
  ASSERT_TRUE(output.Send(MessageEnd({.seriesID = 3})));
  EXPECT_EQ(out.str(),
            "Message: 0\nPart 1:{\"batches\":0,\"ended\":\"completed\",\"events\":0,\"not_delivered\":0,"
            "\"series_id\":3,\"type\":\"series-end\"}\nPart 2:0 bytes\n");
}

TEST(DummyOutput, FailingWriterIsIgnored) {
  std::ostringstream out;
  // With the bad bit set the stream discards what is written, and by default it throws nothing, so
  // the send still succeeds.
  out.setstate(std::ios::badbit);
  DummyOutput output(out, 200, 7);
  EXPECT_TRUE(output.Send(MessageEnd({.seriesID = 1})));
  EXPECT_EQ(output.Clients(), 7);
}

}  // namespace
}  // namespace streamer
