#pragma once
// The checks on a request's header that decide whether its body can be framed without doubt:
// where two readers of the same bytes could disagree on where a request ends, the request is
// refused and the connection closed, so that no bytes are ever run as a request nobody sent.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <optional>
#include <string>

namespace httpcore {

struct Refusal {
  boost::beast::http::status status;
  std::string message;
};

// Nothing for a header that frames its request clearly; otherwise the reply to send before
// closing: 400 for a Transfer-Encoding that is not exactly one final "chunked", for one next to a
// Content-Length or in an HTTP/1.0 request, and for an HTTP/1.1 request without exactly one
// Host; 501 for a transfer coding before "chunked" that this server cannot decode.
std::optional<Refusal> checkFraming(const boost::beast::http::request_header<>& header);

}  // namespace httpcore
