/*
 * Implements errors as immutable, shared nodes, each pointing to its cause. Copies share a node,
 * so comparing pointers identifies an error, and Is walks the causes until one matches.
 */
#include "base/error.h"

namespace edge {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_)}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  // The loop never runs for a nil err, so nil matches only a nil target.
  return !err && !target;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace edge
