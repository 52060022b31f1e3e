#pragma once
// A byte-at-a-time JSON syntax checker that finds where the first value of a text ends and
// explains the first byte that cannot belong to it.

#include <cstddef>
#include <string>
#include <vector>

namespace httpserver {

class JsonScanner {
 public:
  enum class Step {
    Continue,   // the byte belongs to the value, which goes on
    EndBefore,  // the value was complete before this byte
    EndWith,    // the value is complete with this byte
    Error,      // the byte cannot follow; see error()
  };

  Step step(char c);
  const std::string& error() const { return error_; }

 private:
  enum class Container { ObjectKey, ObjectValue, ArrayValue };
  enum class State {
    BeginValue,
    BeginValueOrEmpty,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    One,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal,
  };

  Step beginValue(char c);
  Step beginString(char c);
  Step endValue(char c);
  Step inString(char c);
  Step number(char c);
  Step literal(char c);
  Step push(Container container, State next);
  Step fail(char c, const std::string& context);

  State state_ = State::BeginValue;
  std::vector<Container> stack_;
  int hexDigits_ = 0;             // of a \u escape, seen so far
  const char* literalRest_ = "";  // what a true, false or null still needs
  const char* literalName_ = "";
  std::string error_;
};

}  // namespace httpserver
