#pragma once
// The series-end message, with the series' own account: what was sent, what could not be
// delivered, and how the series ended, so that a receiver can tell a whole series from one that
// lost events on the way.

#include <cstdint>
#include <string>

#include "skarnel/message.h"

namespace streamer {

struct SeriesAccount {
  enum class Ending { Completed, Stopped, Failed };

  std::int64_t seriesID = 0;
  std::int64_t batches = 0;          // batch messages the output took
  std::int64_t events = 0;           // the events in them
  std::int64_t notDelivered = 0;     // events read from the device that did not reach the output
  Ending ended = Ending::Completed;  // the measurement ran its course, a stop request, or a fault
  std::string error{};               // the error the series ended with in the service's state; empty for none
};

// "completed", "stopped", "failed".
std::string_view endingName(SeriesAccount::Ending ending);

class MessageEnd final : public skarnel::Message {
 public:
  explicit MessageEnd(SeriesAccount account);

  // {"batches":3,"ended":"completed","events":300000,"not_delivered":0,"series_id":1,"type":"series-end"},
  // with "error":"..." after "ended" where the series ended with one.
  base::Result<skarnel::Frame> SerializeMeta() const override;
  // Always empty.
  base::Result<skarnel::Frame> SerializeData() const override;

  const SeriesAccount& account() const { return account_; }

 private:
  SeriesAccount account_;
  skarnel::Frame meta_;  // made once
};

// The empty data part of the series-start and series-end messages, made once.
const skarnel::Frame& emptyFrame();

}  // namespace streamer
