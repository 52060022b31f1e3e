#pragma once
// Errors of libzmq as the transport reports them.

#include <string>

#include "base/error.h"

namespace skarnel {

// The text of a libzmq error number: a system error's description beginning with a lower-case
// letter ("address already in use"), libzmq's own numbers as zmq_strerror gives them.
std::string errorText(int errnum);

// The error number of a failed libzmq call, kept with its error for callers that decide by it.
class ZmqErrno final : public base::ErrorDetail {
 public:
  explicit ZmqErrno(int errnum) : number(errnum) {}
  const int number;
};

// The error of a libzmq call that failed with `errnum`: its text, with the number as its detail.
base::Error zmqError(int errnum);

// True for the error of an interrupted call itself (not one that wraps it).
bool isEINTR(const base::Error& error);
bool isEINTR(const base::Status& status);

}  // namespace skarnel
