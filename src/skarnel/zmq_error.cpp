/*
 * Turns a libzmq error number into an error with readable text and the number as its detail, so
 * that the EINTR checks go by the number and not by the wording.
 */
#include "skarnel/zmq_error.h"

#include <zmq.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "base/errno_text.h"

namespace skarnel {
namespace {

// libzmq numbers its own errors from here on; below it are the system's.
constexpr int kZmqErrorBase = ZMQ_HAUSNUMERO;

}  // namespace

std::string errorText(int errnum) {
  if (errnum >= kZmqErrorBase) return zmq_strerror(errnum);
  std::string text = base::errnoText(errnum);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error zmqError(int errnum) { return base::Error(errorText(errnum), std::make_shared<ZmqErrno>(errnum)); }

bool isEINTR(const base::Error& error) {
  // A missing detail, or one of another type, gives null and so false.
  const auto* number = dynamic_cast<const ZmqErrno*>(error.detail().get());
  return number != nullptr && number->number == EINTR;
}

bool isEINTR(const base::Status& status) { return !status.has_value() && isEINTR(status.error()); }

}  // namespace skarnel
