// Field paths ("spec.act.policies[2].idleFor") and lists of field errors
// with the Kubernetes error texts, as admission rules report them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube::field {

// A path from the object's root; copies are cheap enough for rule code.
class Path {
 public:
  Path() = default;
  // A root path of one or more names: NewPath("spec", "act").
  explicit Path(std::string name) { parts_.push_back(std::move(name)); }

  Path child(std::string_view name) const;
  // "[i]" appended to the last element.
  Path index(std::int64_t i) const;
  // "[key]" appended to the last element (no quotes, as Kubernetes writes it).
  Path key(std::string_view k) const;

  std::string String() const;
  bool empty() const { return parts_.empty(); }
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<std::string> parts_;
};

// A root path built from names: newPath("spec", "act").
template <class... More>
Path newPath(std::string name, More&&... more) {
  Path p(std::move(name));
  ((p = p.child(std::forward<More>(more))), ...);
  return p;
}

enum class ErrorType { NotFound, Required, Duplicate, Invalid, NotSupported, Forbidden, TooLong, TooMany, Internal };

// "Invalid value", "Required value", "Unsupported value", "Too many: ..."
std::string typeText(ErrorType t);

struct Error {
  ErrorType type = ErrorType::Invalid;
  std::string field;
  // The value at fault, as JSON (null for an absent value); omitted from the
  // text when badValueOmitted is set.
  nlohmann::json badValue;
  bool badValueOmitted = false;
  std::string detail;
  // The bad value as Kubernetes prints it where that is not its quoted or
  // JSON form: a value with a String method prints unquoted (a duration reads
  // 2h0m0s) and a Go struct in its %#v form. Empty for the usual forms.
  std::string printedValue;

  // "<field>: <body>", as Kubernetes' field.Error.Error().
  std::string String() const;
  // The text without the field: "Invalid value: \"x\": must be ...".
  std::string body() const;

  friend bool operator==(const Error&, const Error&) = default;
};

using ErrorList = std::vector<Error>;

Error Invalid(const Path& p, nlohmann::json value, std::string detail);
Error Required(const Path& p, std::string detail);
Error NotFound(const Path& p, nlohmann::json value);
Error Duplicate(const Path& p, nlohmann::json value);
Error Forbidden(const Path& p, std::string detail);
// Invalid with a bad value that prints as it is (see Error::printedValue).
Error InvalidPrinted(const Path& p, nlohmann::json value, std::string printed, std::string detail);
// detail "supported values: \"a\", \"b\"" (the values quoted, in the given order).
Error NotSupported(const Path& p, nlohmann::json value, const std::vector<std::string>& valid);
// detail "must have at most N items"; the value is the actual count (omitted when negative).
Error TooMany(const Path& p, std::int64_t actual, std::int64_t max);
Error TooLong(const Path& p, nlohmann::json value, std::int64_t max);
Error InternalError(const Path& p, std::string detail);

// The list as one error: the single text, or "[a, b]" for several; an empty
// list gives nothing.
std::optional<kelvo::Error> toAggregate(const ErrorList& list);

}  // namespace kelvo::kube::field
