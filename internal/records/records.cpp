#include <nlohmann/json.hpp>

#include "internal/records/codec.h"

namespace kelvo::records {

std::string jsonKindOf(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error typeError(const DecodeContext& ctx, std::string_view what, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (ctx.path.empty()) {
    msg += " into Go value of type ";
  } else {
    msg += " into Go struct field ";
    msg += ctx.record != nullptr ? ctx.record : "";
    for (const auto& k : ctx.path) {
      msg += '.';
      msg += k;
    }
    msg += " of type ";
  }
  msg += type;
  return newError(std::move(msg));
}

}  // namespace kelvo::records
