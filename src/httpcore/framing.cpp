/*
 * Runs the framing checks in a fixed order, and the first that fails decides the reply. The Host
 * count comes first, then an early exit for requests without Transfer-Encoding, then the conflicts
 * with Content-Length and HTTP/1.0. Only after these does transferCodings split the field values
 * into the list that the last checks judge.
 */
#include "httpcore/framing.h"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <vector>

namespace httpcore {
namespace {

namespace http = boost::beast::http;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Strips space and tab only; any other control character stays and then fails isTokenChar.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The codings of every Transfer-Encoding field in order; nothing if one is not a plain token
// (a coding with parameters included: none that this server knows takes any).
std::optional<std::vector<std::string_view>> transferCodings(const http::request_header<>& header) {
  // The views point into the header's field values, so the list must not outlive the header.
  std::vector<std::string_view> codings;
  for (const auto& field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view coding = trim(rest.substr(0, comma));
      // Empty list elements are allowed and mean nothing.
      if (!coding.empty()) {
        for (const char c : coding) {
          if (!isTokenChar(c)) return std::nullopt;
        }
        codings.push_back(coding);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings;
}

Refusal badRequest(std::string why) { return {http::status::bad_request, "bad request: " + std::move(why)}; }

}  // namespace

std::optional<Refusal> checkFraming(const http::request_header<>& header) {
  const auto hosts = header.count(http::field::host);
  if (hosts > 1) return badRequest("more than one Host header");
  if (hosts == 0 && header.version() >= 11) return badRequest("missing Host header");

  if (header.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (header.count(http::field::content_length) > 0) {
    return badRequest("both Transfer-Encoding and Content-Length");
  }
  if (header.version() < 11) return badRequest("Transfer-Encoding in an HTTP/1.0 request");
  const auto codings = transferCodings(header);
  // A field that is present but holds nothing except blanks and commas gives an empty list and is
  // refused here.
  if (!codings || codings->empty()) return badRequest("malformed Transfer-Encoding");
  std::size_t chunked = 0;
  for (const auto coding : *codings)
    if (boost::beast::iequals(coding, "chunked")) ++chunked;
  // Both conditions are needed: "chunked, gzip" has one chunked in the wrong place, and "chunked,
  // chunked" ends rightly but has two.
  if (chunked != 1 || !boost::beast::iequals(codings->back(), "chunked")) {
    return badRequest("Transfer-Encoding must end in one chunked");
  }
  // The single chunked is known to be last here, so a longer list starts with another coding:
  // "gzip, chunked" gets a 501 that names gzip.
  if (codings->size() > 1) {
    return Refusal{http::status::not_implemented, "transfer coding not supported: " + std::string(codings->front())};
  }
  return std::nullopt;
}

}  // namespace httpcore
