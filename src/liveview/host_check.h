#pragma once
// Which requests the live view answers: those whose Host header names this machine. A web page
// from anywhere can make a viewer's browser reach the live view's port through a name of the
// page's own that it then makes resolve to 127.0.0.1 (DNS rebinding); the browser takes the
// answer as the page's, and the page could read the figures. Its requests carry that name in
// Host, so they are refused (421 Misdirected Request) rather than answered.
//
// This machine is: "localhost", 127.0.0.1 and ::1; the name the system gives it (gethostname)
// and the addresses of its interfaces (getifaddrs), looked up when a request names neither of
// the first ones, so that an address that came since counts; and the host the live view was told
// to listen on, as it was given, so that a scrape by that name works.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpcore/handler.h"

namespace liveview {

struct LocalHosts {
  std::vector<std::string> names;                       // lower case, without a trailing dot
  std::vector<std::array<std::uint8_t, 16>> addresses;  // IPv4 ones as IPv4-mapped IPv6

  // An address (IPv4, or IPv6 without brackets) or a name, as given; nothing for an empty one.
  void add(std::string_view host);
};

// "localhost", 127.0.0.1, ::1 and `liveHost` (an address or a name; empty: every address, which
// adds nothing).
LocalHosts fixedHosts(std::string_view liveHost);
// The machine's name and its interfaces' addresses, as they are now.
LocalHosts machineHosts();

// Whether `host`, a Host header's value, names one of `hosts`: a name (in any case, with or
// without a trailing dot), an IPv4 address or an IPv6 address in brackets (its zone ignored),
// each with or without ":port", or a bare IPv6 address. The port is not looked at: a tunnel
// (ssh -L 9000:localhost:8080) brings the view to another port.
bool namesLocalHost(std::string_view host, const LocalHosts& hosts);

// `next` for requests whose Host names this machine (fixedHosts(liveHost), then
// machineHosts()); 421 Misdirected Request for any other, 400 for a request without a Host (an
// HTTP/1.0 one: the connection refuses HTTP/1.1 without one). Both refusals carry a JSON body
// and Cache-Control: no-store.
httpcore::Handler onlyForLocalHosts(std::string_view liveHost, httpcore::Handler next);

}  // namespace liveview
