#pragma once
// Errors as values. An Error carries its text and, where it wraps another, the cause; wrapping
// puts a lower-case context phrase in front of the cause's text ("phrase: cause"). A component
// can attach a typed detail (such as a vendor error code) that callers further up find again
// with Error::find, however many wrappers lie in between.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// Base of the typed details an error can carry. Details are shared, immutable records.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text);
  // An error whose text comes from a typed detail; the detail stays findable.
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // "phrase: cause text", with the cause kept in the chain.
  static Error wrap(std::string_view phrase, Error cause);
  // "cause text" followed by `note` (such as " (12 events not delivered)"), the cause kept.
  static Error annotate(Error cause, std::string_view note);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  const std::shared_ptr<const ErrorDetail>& detail() const { return node_->detail; }

  // The first detail of type T along the chain, starting with this error; nullptr if none.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* hit = dynamic_cast<const T*>(e->detail().get())) return hit;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::unique_ptr<Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(std::string_view phrase, Error cause) {
  return std::unexpected(Error::wrap(phrase, std::move(cause)));
}

}  // namespace base
