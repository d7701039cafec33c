// Errors as values. An Error is a message with an optional wrapped cause; distinguished
// errors (ErrEventQueueFull, ErrRecordExists, ...) are single objects recognised by
// identity through any amount of wrapping, never by their text.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace edge {

class Error {
 public:
  // The empty ("nil") error: no failure.
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string message);
  // A new error whose text is `message` and whose cause is `cause` (kept for Is/Unwrap).
  static Error Wrap(std::string message, Error cause);

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text; empty for the nil error.
  const std::string& message() const;
  // The wrapped cause, or nil.
  Error Unwrap() const;

  // Identity: the same error object (or both nil).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Is reports whether target is err or any cause in err's chain.
bool Is(const Error& err, const Error& target);

// Result<T> carries a value or an Error. Result<void> for operations without a value.
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail(err);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The text of an exception that ended a task: what() of a std::exception, otherwise
// "unknown exception".
std::string describe(std::exception_ptr e);

}  // namespace edge
