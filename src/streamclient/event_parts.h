#pragma once
// A batch's data part, {"events":[{...},{...}]}, as it streams in: cut anywhere by the network,
// and handed on to the readers of events in parts that end where an event ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace streamclient {

// Counts the events of a data part fed in pieces cut anywhere, and checks its outer shape. Events
// are flat objects, so each opens one brace.
class EventCounter {
 public:
  void add(std::string_view piece);
  // The same where someone else counts the events (a reader that reads them all): the outer
  // shape only, which count() then checks for the events given.
  void addShape(std::string_view piece);
  // The events, or nothing when the whole was not {"events":[...]} (blanks between the tokens
  // allowed, as anywhere in JSON).
  std::optional<std::int64_t> count() const;
  std::optional<std::int64_t> count(std::int64_t counted) const;
  // The events whose closing brace has come, for a data part that was cut off.
  std::int64_t wholeEvents() const;
  std::int64_t bytes() const { return bytes_; }

 private:
  int head_ = 0;                 // characters of the opening matched so far; -1: it is not the opening
  char tail_[2] = {0, 0};        // the last two characters other than blanks
  bool openAfterClose_ = false;  // an event began after the last closing brace
  std::int64_t braces_ = 0;
  std::int64_t bytes_ = 0;
};

// How many bytes of `s` are `c`, sixteen at a time.
std::int64_t countByte(std::string_view s, char c);

// Cuts a stream of pieces into parts that end with an event's closing brace, or where the data
// part ends, so that a part holds whole events only; a piece's end that is not yet an event's end
// waits for the next piece. Only a short tail is held back: bytes without a closing brace beyond
// `maxHeld` go on as they are (such a part is no event list, and its readers say so).
class EventAligner {
 public:
  explicit EventAligner(std::size_t maxHeld = std::size_t{64} * 1024) : maxHeld_(maxHeld) {}

  // `last` with the data part's final piece; `each` is called with the parts, in order.
  template <class Each>
  void add(std::string_view piece, bool last, Each each);

 private:
  std::string held_;
  std::size_t maxHeld_;
};

template <class Each>
void EventAligner::add(std::string_view piece, bool last, Each each) {
  if (last) {
    if (held_.empty()) {
      if (!piece.empty()) each(piece);
    } else {
      held_.append(piece);
      each(std::string_view(held_));
    }
    held_.clear();
    return;
  }
  const std::size_t end = piece.rfind('}');
  if (end == std::string_view::npos) {
    held_.append(piece);
    if (held_.size() > maxHeld_) {
      each(std::string_view(held_));
      held_.clear();
    }
    return;
  }
  std::string_view whole = piece.substr(0, end + 1);
  if (!held_.empty()) {
    // The held tail and the rest of its event go on together; the events after them without a copy.
    const std::size_t first = whole.find('}');
    held_.append(whole.substr(0, first + 1));
    each(std::string_view(held_));
    whole.remove_prefix(first + 1);
  }
  if (!whole.empty()) each(whole);
  held_.assign(piece.substr(end + 1));
}

// Calls `each` with every event object of a part that holds whole events only: the first part of
// a data part (`first`, where the outer brace is skipped) or a later one.
template <class Each>
void forEachEvent(std::string_view part, bool first, Each each) {
  std::size_t open = part.find('{');
  if (first && open != std::string_view::npos) open = part.find('{', open + 1);  // past the outer brace
  while (open != std::string_view::npos) {
    const std::size_t close = part.find('}', open);
    if (close == std::string_view::npos) return;
    each(part.substr(open, close - open + 1));
    open = part.find('{', close);
  }
}

}  // namespace streamclient
