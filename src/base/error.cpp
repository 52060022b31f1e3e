/*
 * Builds the immutable nodes behind an error. Wrapping and annotating compose the full text at
 * once and keep the cause in the new node, whose own detail stays null, so a search for one goes
 * on down the chain.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) : Error(std::move(text), nullptr) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(detail), nullptr})) {}

Error Error::wrap(std::string_view phrase, Error cause) {
  std::string text;
  text.reserve(phrase.size() + 2 + cause.text().size());
  text.append(phrase).append(": ").append(cause.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::make_unique<Error>(std::move(cause))}));
}

Error Error::annotate(Error cause, std::string_view note) {
  std::string text = cause.text();
  text.append(note);
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::make_unique<Error>(std::move(cause))}));
}

}  // namespace base
