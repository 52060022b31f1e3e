#pragma once
// The series-end message, with the series' own account: what was sent, what could not be
// delivered, and how the series ended, so that a receiver can tell a whole series from one that
// lost events on the way.

#include "skarnel/message.h"
#include "types/series_account.h"

namespace streamer {

using types::SeriesAccount;

class MessageEnd final : public skarnel::Message {
 public:
  explicit MessageEnd(SeriesAccount account);

  // {"batches":3,"ended":"completed","events":300000,"not_delivered":0,"series_id":1,"type":"series-end"},
  // with "error":"..." after "ended" where the series ended with one.
  base::Result<skarnel::Frame> SerializeMeta() const override;
  // Always empty.
  base::Result<skarnel::Frame> SerializeData() const override;

 private:
  SeriesAccount account_;
  skarnel::Frame meta_;  // made once
};

// The empty data part of the series-start and series-end messages, made once.
const skarnel::Frame& emptyFrame();

}  // namespace streamer
