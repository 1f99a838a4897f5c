// Errors as values: an Error is an immutable node with a message and an
// optional cause chain; Result<T> is tl::expected<T, Error>, which must not
// be dropped unless cast to void (internal/codec/expected.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "internal/codec/expected.h"

namespace kelvo {

// One link of an error chain. Subclass it for errors that carry data
// (exit codes, server answers) and find them again with Error::as<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this error, causes included.
  virtual std::string text() const = 0;
  // The next error of the chain, or null.
  virtual const ErrorNode* cause() const { return nullptr; }
  // A second cause beside cause() (Go's "%w: %w" and errors.Join), or null.
  virtual const ErrorNode* otherCause() const { return nullptr; }
};

class Error {
 public:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // The error's text, as Go's err.Error() gives it.
  std::string what() const { return node_->text(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // "context: <this error>", with this error as its cause.
  Error wrap(std::string_view context) const;

  // True when sentinel is this error or one of its causes (identity),
  // searched depth first through both causes of every node.
  bool is(const Error& sentinel) const;

  // The first node of the chain that is a T (depth first, cause() before
  // otherCause()), or null.
  template <class T>
  const T* as() const {
    return asIn<T>(node_.get());
  }

 private:
  template <class T>
  static const T* asIn(const ErrorNode* n) {
    for (; n != nullptr; n = n->cause()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
      if (const ErrorNode* o = n->otherCause()) {
        if (auto* t = asIn<T>(o)) return t;
      }
    }
    return nullptr;
  }

  std::shared_ptr<const ErrorNode> node_;
};

template <class T = void>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// Builds the failure side of a Result: `return fail(err);`.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// A plain error with a message and no cause (Go's errors.New).
Error newError(std::string message);

// An error whose whole text is `text` and whose chain continues with cause
// (Go's fmt.Errorf with %w where the cause's text is already in `text`).
Error wrapWith(std::string text, Error cause);

// An error whose whole text is `text` and that has two causes, both found by
// is() and as() (Go's fmt.Errorf with two %w, and errors.Join).
Error wrapWith(std::string text, Error first, Error second);

// A plain error from a format (Go's fmt.Errorf without %w).
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

// Go's fmt.Errorf("context: %w", cause).
inline Error wrap(const Error& cause, std::string_view context) { return cause.wrap(context); }

// The failure of a Result<void>-returning call with `context` prepended.
template <class T>
tl::unexpected<Error> failWrap(const Result<T>& r, std::string_view context) {
  return fail(r.error().wrap(context));
}

}  // namespace kelvo

// "{}" of an Error is its text; defined in error.cpp so that this header
// needs only fmt/core.h.
template <>
struct fmt::formatter<kelvo::Error> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const kelvo::Error& e, fmt::format_context& ctx) const;
};
