/*
 * Turns both parts of a message into text before writing, so one that fails to serialise leaves no
 * output and uses up no number.
 */
#include "streamer/dummy_output.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace streamer {
namespace {

// The cap itself counts as too long: with a cap of 200, 199 bytes print as they are and 200 print
// as "200 bytes".
std::string printed(std::string_view part, std::int64_t cap) {
  const auto n = static_cast<std::int64_t>(part.size());
  if (n > 0 && n < cap) return std::string(part);
  return fmt::format("{} bytes", n);
}

}  // namespace

base::Status DummyOutput::Send(const skarnel::Message& message) {
  auto meta = message.SerializeMeta();
  if (!meta) return base::fail("could not serialize meta data", meta.error());
  auto data = message.SerializeData();
  if (!data) return base::fail("could not serialize data", data.error());

  const std::string text = fmt::format("Message: {}\nPart 1:{}\nPart 2:{}\n", i_, printed(meta->view(), OutputCap),
                                       printed(data->view(), OutputCap));
  // A failing writer is not the sender's problem: the dummy output is for looking at.
  Out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Out.flush();
  ++i_;
  return {};
}

}  // namespace streamer
