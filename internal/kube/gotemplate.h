// The subset of Go's text/template that kubectl's template printers use:
// fields, variables, pipelines, if/else if/else, range (with else), with,
// define-free templates, comments, trim markers, literals and the builtin
// functions (and, or, not, len, index, print, printf, println, eq, ne, lt,
// le, gt, ge) plus kubectl's base64decode.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/json.h"

namespace kelvo::kube {

namespace gotemplate_detail {
struct Tree;
}

class GoTemplate {
 public:
  // Parses text as the template `name`. Errors read like Go's:
  // `template: output:1: unexpected "}" in operand`,
  // `template: output:1: function "foo" not defined`.
  static Result<GoTemplate> parse(std::string name, std::string_view text);

  // With missing keys allowed (the default) a missing map key yields no
  // value, printed "<no value>"; otherwise execution fails with
  // `map has no entry for key "x"`.
  void allowMissingKeys(bool allow) { allowMissing_ = allow; }

  // Runs the template on data, appending to out as it goes (out keeps what
  // was written before a failure). Errors read like Go's:
  // `template: output:1:12: executing "output" at <len .items>: error calling len: ...`.
  Status execute(std::string& out, const json::Value& data) const;

 private:
  std::string name_;
  std::shared_ptr<const gotemplate_detail::Tree> tree_;
  bool allowMissing_ = true;
};

}  // namespace kelvo::kube
