/*
 * Decides whether a request's Host value means this machine, and wraps a handler so that other
 * requests are refused. The value is cut down to its host part, then read as an address or else as
 * a name, and looked up in the matching list of a LocalHosts. Both sides of that comparison go
 * through the same normal forms, 16-byte addresses and lower-case names, so plain equality is
 * enough.
 */
#include "liveview/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "httpcore/json_error.h"

namespace liveview {
namespace {

namespace http = boost::beast::http;
using Address = std::array<std::uint8_t, 16>;

Address mapped(const in_addr& a) {
  Address out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

Address fromV6(const in6_addr& a) {
  Address out{};
  std::memcpy(out.data(), &a, 16);
  return out;
}

// `text` as an address: IPv4 in dotted form (unless `v6Only`), or IPv6 with its zone after '%'
// left out.
std::optional<Address> parseAddress(std::string_view text, bool v6Only = false) {
  in_addr v4{};
  if (!v6Only && ::inet_pton(AF_INET, std::string(text).c_str(), &v4) == 1) return mapped(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, std::string(text.substr(0, text.find('%'))).c_str(), &v6) == 1) return fromV6(v6);
  return std::nullopt;
}

std::string normalName(std::string_view name) {
  // Only one dot goes: "localhost." matches localhost, "localhost.." keeps a dot and does not.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// True for an empty string too, which lets "localhost:" through with its empty port.
bool digits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host header's value, without brackets and port; nothing when the value is
// not of the form host[:port].
std::optional<std::string_view> hostPart(std::string_view value) {
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = value.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && digits(rest.substr(1)))) return std::nullopt;
    return value.substr(1, close - 1);
  }
  // Two or more colons cannot be host:port, so the value is returned whole: "::1" then parses as
  // an address, while "localhost:8080:1" parses as none and matches no name.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return value;
  if (value.find(':', colon + 1) != std::string_view::npos) return value;  // a bare IPv6 address
  if (!digits(value.substr(colon + 1))) return std::nullopt;
  return value.substr(0, colon);
}

}  // namespace

void LocalHosts::add(std::string_view host) {
  if (host.empty()) return;
  if (auto a = parseAddress(host)) {
    addresses.push_back(*a);
  } else {
    names.push_back(normalName(host));
  }
}

LocalHosts fixedHosts(std::string_view liveHost) {
  LocalHosts hosts;
  for (const auto* h : {"localhost", "127.0.0.1", "::1"}) hosts.add(h);
  hosts.add(liveHost);
  return hosts;
}

LocalHosts machineHosts() {
  LocalHosts hosts;
  // Zeroed and one byte longer than the size passed on, so the name stays terminated even if it is
  // cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0) hosts.add(name);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return hosts;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      hosts.addresses.push_back(mapped(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      hosts.addresses.push_back(fromV6(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr));
    }
  }
  ::freeifaddrs(list);
  return hosts;
}

bool namesLocalHost(std::string_view host, const LocalHosts& hosts) {
  const auto part = hostPart(host);
  if (!part || part->empty()) return false;
  // Brackets hold an IPv6 address, never a name.
  const bool bracketed = host.starts_with('[');
  // Text that parses as an address is looked up among the addresses only and never falls through
  // to the names.
  if (const auto a = parseAddress(*part, bracketed)) {
    return std::ranges::find(hosts.addresses, *a) != hosts.addresses.end();
  }
  if (bracketed) return false;
  return std::ranges::find(hosts.names, normalName(*part)) != hosts.names.end();
}

httpcore::Handler onlyForLocalHosts(std::string_view liveHost, httpcore::Handler next) {
  // The fixed hosts are built once and kept in the closure, so liveHost need not outlive this
  // call. The || spares requests that match them the system calls of machineHosts, which otherwise
  // run anew for each request.
  return [fixed = fixedHosts(liveHost), next = std::move(next)](httpcore::Response& res, const httpcore::Request& req) {
    if (namesLocalHost(req.host, fixed) || namesLocalHost(req.host, machineHosts())) {
      next(res, req);
      return;
    }
    if (req.host.empty()) {
      httpcore::jsonError(res, "bad request: the request names no host", http::status::bad_request);
    } else {
      httpcore::jsonError(res, "misdirected request: Host does not name this machine",
                          http::status::misdirected_request);
    }
    res.set(http::field::cache_control, "no-store");
  };
}

}  // namespace liveview
