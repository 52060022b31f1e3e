/*
 * Splits and decodes request targets, brings paths into clean form and dispatches to handlers.
 * ServeHTTP compares the request's path with what cleanPath makes of it: a difference is answered
 * with a 301, and only an equal path is looked up in the routes. The path is already decoded at
 * that point, so redirect has to encode it again for the Location. Handle changes the route table
 * that ServeHTTP reads, with no lock between them, so registering must not overlap with serving.
 */
#include "httpcore/mux.h"

#include <utility>
#include <vector>

namespace httpcore {
namespace {

namespace http = boost::beast::http;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie within s: in "/%4" the '%' is at 1, and 1 + 2 reaches the size 3, so it
    // is refused before s[i + 2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = hexValue(s[i + 1]);
    const int low = hexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Steps over the two digits, and the loop's own increment over the '%'. The output is not
    // scanned again, so "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

// Path characters that stay as they are in a Location header; all others are percent-encoded.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index before
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void redirect(Response& res, const Request& req, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  // The query was never decoded, so it goes in unchanged; encoding it would turn %20 into %2520.
  if (!req.query.empty()) {
    location.push_back('?');
    location.append(req.query);
  }
  res.result(http::status::moved_permanently);
  // The Location says it all: no body, hence no content type, for any method.
  res.set(http::field::location, location);
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (const char c : rest.substr(0, scheme)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  Target out;
  const auto question = rest.find('?');
  // The split comes before decoding, so a %3F stays part of the path and does not start a query.
  // Without a '?', question is npos and the whole rest is the path.
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) {
    out.hasQuery = true;
    // This stays a view into the caller's target, which must outlive the result; path owns its
    // decoded bytes.
    out.query = rest.substr(question + 1);
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // After a trailing slash pos equals the size; substr then gives an empty segment, which is
  // skipped, and the loop ends.
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // At the root there is nothing to remove, so "/../../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // The test looks at the path as given: "/a/./" ends in a slash and becomes "/a/", while "/a/."
  // becomes "/a". An empty result gets a single slash either way.
  if (out.empty() || path.back() == '/') out.push_back('/');
  return out;
}

void notFound(Response& res) {
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
}

// Registering a pattern again replaces its handler.
void Mux::Handle(std::string pattern, Handler handler) { routes_[std::move(pattern)] = std::move(handler); }

void Mux::ServeHTTP(Response& res, const Request& req) const {
  const std::string cleaned = cleanPath(req.path);
  if (cleaned != req.path) {
    redirect(res, req, cleaned);
    return;
  }
  auto route = routes_.find(cleaned);
  if (route == routes_.end()) route = routes_.find("/");
  if (route == routes_.end()) {
    notFound(res);
    return;
  }
  route->second(res, req);
}

}  // namespace httpcore
