/*
 * Builds dotted field paths and the error texts that Kubernetes validation prints for them. The
 * constructor functions render a Path to text at once and store it in an Error with the bad value
 * and detail; body() later chooses how that value is shown, and toAggregate joins the texts into
 * one error. Path operations return a changed copy, so one base path can be reused for several
 * children.
 */
#include "internal/kube/fieldpath.h"

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"

namespace kelvo::kube::field {

Path Path::child(std::string_view name) const {
  // Works on a copy, leaving this path as it was for sibling fields.
  Path p = *this;
  p.parts_.emplace_back(name);
  return p;
}

Path Path::index(std::int64_t i) const {
  Path p = *this;
  // back() needs an element, so an empty path first gets an empty one: index(2) on it reads "[2]",
  // while on "spec.items" it gives "spec.items[2]".
  if (p.parts_.empty()) p.parts_.emplace_back();
  p.parts_.back() += "[" + std::to_string(i) + "]";
  return p;
}

Path Path::key(std::string_view k) const {
  Path p = *this;
  if (p.parts_.empty()) p.parts_.emplace_back();
  p.parts_.back() += "[" + std::string(k) + "]";
  return p;
}

std::string Path::String() const {
  std::string out;
  for (const auto& part : parts_) {
    // No dot is written while the text is still empty, so a path never starts with one.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

std::string typeText(ErrorType t) {
  switch (t) {
    case ErrorType::NotFound:
      return "Not found";
    case ErrorType::Required:
      return "Required value";
    case ErrorType::Duplicate:
      return "Duplicate value";
    case ErrorType::Invalid:
      return "Invalid value";
    case ErrorType::NotSupported:
      return "Unsupported value";
    case ErrorType::Forbidden:
      return "Forbidden";
    case ErrorType::TooLong:
      return "Too long";
    case ErrorType::TooMany:
      return "Too many";
    case ErrorType::Internal:
      return "Internal error";
  }
  // Reached for a value outside the enumerators.
  return "";
}

std::string Error::body() const {
  std::string s;
  switch (type) {
    // These types print no value, whatever badValue holds.
    case ErrorType::Required:
    case ErrorType::Forbidden:
    case ErrorType::TooLong:
    case ErrorType::Internal:
      s = typeText(type);
      break;
    default:
      // The order of these tests matters: the omit flag wins over a ready-made text, and that wins
      // over the form derived from the JSON type. A Duplicate of the string x reads: Duplicate
      // value: "x".
      if (badValueOmitted) {
        s = typeText(type);
      } else if (!printedValue.empty()) {
        s = typeText(type) + ": " + printedValue;
      } else if (badValue.is_string()) {
        s = typeText(type) + ": " + gotext::quote(badValue.get<std::string>());
      } else if (badValue.is_null()) {
        // An absent value appears as the quoted word null, unlike the bare null that the JSON
        // writer would give.
        s = typeText(type) + ": \"null\"";
      } else if (badValue.is_number_float()) {
        s = typeText(type) + ": " + gotext::formatFloatV(badValue.get<double>());
      } else {
        s = typeText(type) + ": " + json::write(badValue, json::WriteOptions{"", "", false});
      }
  }
  if (!detail.empty()) s += ": " + detail;
  return s;
}

std::string Error::String() const { return field + ": " + body(); }

Error Invalid(const Path& p, nlohmann::json value, std::string detail) {
  return {ErrorType::Invalid, p.String(), std::move(value), false, std::move(detail)};
}
Error InvalidPrinted(const Path& p, nlohmann::json value, std::string printed, std::string detail) {
  return {ErrorType::Invalid, p.String(), std::move(value), false, std::move(detail), std::move(printed)};
}
Error Required(const Path& p, std::string detail) {
  // The null value is marked omitted to match body(), which shows none for this type.
  return {ErrorType::Required, p.String(), nullptr, true, std::move(detail)};
}
Error NotFound(const Path& p, nlohmann::json value) {
  return {ErrorType::NotFound, p.String(), std::move(value), false, ""};
}
Error Duplicate(const Path& p, nlohmann::json value) {
  return {ErrorType::Duplicate, p.String(), std::move(value), false, ""};
}
Error Forbidden(const Path& p, std::string detail) {
  return {ErrorType::Forbidden, p.String(), nullptr, true, std::move(detail)};
}
Error NotSupported(const Path& p, nlohmann::json value, const std::vector<std::string>& valid) {
  std::string detail;
  // With no valid values the detail stays empty, and body() then adds no trailing colon.
  if (!valid.empty()) {
    detail = "supported values: ";
    for (std::size_t i = 0; i < valid.size(); ++i) {
      if (i > 0) detail += ", ";
      detail += gotext::quote(valid[i]);
    }
  }
  return {ErrorType::NotSupported, p.String(), std::move(value), false, std::move(detail)};
}
Error TooMany(const Path& p, std::int64_t actual, std::int64_t max) {
  // A count of 5 with a maximum of 3 reads "Too many: 5: must have at most 3 items"; a negative
  // count sets the omit flag, and the number drops out.
  Error e{ErrorType::TooMany, p.String(), actual, actual < 0,
          "must have at most " + std::to_string(max) + " items"};
  return e;
}
Error TooLong(const Path& p, nlohmann::json value, std::int64_t max) {
  return {ErrorType::TooLong, p.String(), std::move(value), false,
          "may not be more than " + std::to_string(max) + " bytes"};
}
Error InternalError(const Path& p, std::string detail) {
  return {ErrorType::Internal, p.String(), nullptr, true, std::move(detail)};
}

std::optional<kelvo::Error> toAggregate(const ErrorList& list) {
  if (list.empty()) return std::nullopt;
  // A single error keeps its bare text; the brackets are for two or more.
  if (list.size() == 1) return newError(list[0].String());
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) s += ", ";
    s += list[i].String();
  }
  s += "]";
  return newError(s);
}

}  // namespace kelvo::kube::field
