// JSONPath templates in the Kubernetes dialect: text with {…} actions over
// unstructured objects (fields, recursive descent, indexes, slices,
// wildcards, unions, filters, range/end and literals), printed the way
// kubectl prints them. Recursive descent and wildcards reach every map
// value, list item and string byte, as Go's reflection walks them; map keys
// go in sorted order where kubectl's follow Go's random map order. The data
// is a node of our own documents, so integers beyond 64 bits keep every digit
// (kubectl rounds them through float64); they compare as kubectl's floats.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/document.h"
#include "internal/json/json.h"

namespace kelvo::jsonpath {

namespace jsonpath_detail {
struct Program;
}

class JSONPath {
 public:
  // Compiles a template as the Kubernetes parser does. The error is the
  // parser's bare message, as "unclosed action", "invalid array index a",
  // "invalid multiple recursive descent" (.. twice in a row) or
  // "unrecognized character in action: U+002A '*'" (..*); callers add their
  // context.
  static Result<JSONPath> parse(std::string name, std::string_view text);

  // A missing key gives an empty result instead of "x is not found".
  void allowMissingKeys(bool allow) { allowMissing_ = allow; }
  // Prints each result set as an indented JSON array (jsonpath-as-json).
  void outputJSON(bool on) { outputJSON_ = on; }

  const std::string& name() const { return name_; }

  // Values the results hold that are not in the data: a string's bytes, and
  // the document of data given as an nlohmann tree.
  struct Storage;
  // One result set per top-level node, in template order; the values point
  // into data, the template or storage owned by the result, and are null for
  // no value (a null item as the data of a range's body, printed
  // "<no value>"). Results must not outlive the data or the template.
  struct Results {
    std::vector<std::vector<const json::Node*>> sets;
    std::shared_ptr<Storage> owned;
  };
  // Evaluates on data. Errors read like kubectl's: "x is not found",
  // "array index out of bounds: index 5, length 3", "incompatible types for
  // comparison", "not in range, nothing to end".
  Result<Results> findResults(const json::Node& data) const;
  Result<Results> findResults(const json::Value& data) const;
  // Evaluates and prints: in each set strings raw, maps and lists as compact
  // JSON, other values as Go prints them, values joined by one blank.
  Status execute(Writer& w, const json::Node& data) const;
  // The same into a string.
  Result<std::string> executeToString(const json::Node& data) const;
  Result<std::string> executeToString(const json::Value& data) const;
  // Appends the printed form of one result set to out.
  void printResults(std::string& out, const std::vector<const json::Node*>& set) const;

 private:
  std::string name_;
  std::shared_ptr<const jsonpath_detail::Program> program_;
  bool allowMissing_ = false;
  bool outputJSON_ = false;
};

// fmt.Sprint of an unstructured value: strings raw, "<nil>", "map[a:1 b:x]",
// "[1 two]", floats in %v form; integers beyond 64 bits as their digits.
std::string goText(const json::Value& v);
std::string goText(const json::Node& v);
// fmt's %#v of an unstructured value: map[string]interface {}{"a":1},
// []interface {}{"x"}, interface {}(nil).
std::string goSyntax(const json::Value& v);
std::string goSyntax(const json::Node& v);
// The Go type name of an unstructured value ("map[string]interface {}",
// "[]interface {}", "string", "int64", "float64", "bool"); an integer beyond
// 64 bits is kubectl's float64.
std::string goTypeName(const json::Value& v);
std::string goTypeName(const json::Node& v);

}  // namespace kelvo::jsonpath
