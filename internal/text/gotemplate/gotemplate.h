// Go's text/template as kubectl's template printers have it: the whole
// language (define, template, block, if/else if/with/range with else, break
// and continue, variables, pipelines, parenthesised and chained operands,
// every literal form), Go's builtin functions (and, or, not, len, index,
// slice, call, print, printf with every fmt verb and flag, println, html,
// js, urlquery, eq, ne, lt, le, gt, ge) and kubectl's exists and
// base64decode, with Go's limits and Go's messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace kelvo::gotemplate {

namespace gotemplate_detail {
struct TreeSet;
}

class GoTemplate {
 public:
  // Parses text as the template `name`. Errors read like Go's:
  // `template: output:1: unexpected "}" in operand`,
  // `template: output:1: function "foo" not defined`,
  // `template: output:1: bad character U+007D '}'`,
  // `template: output:1: max expression depth exceeded` (parentheses
  // nested 10,000 deep).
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
  std::shared_ptr<const gotemplate_detail::TreeSet> set_;
  bool allowMissing_ = true;
};

}  // namespace kelvo::gotemplate
