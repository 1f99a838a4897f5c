// Go templates as `-o go-template` takes them: any text is parsed, and a
// template that parses runs on a fixed object without crashing, with
// missing keys allowed and refused.
//
// Only short templates run, and none with a number of five digits or more.
// A template is a program: ranges within ranges, escapes of escapes (js
// doubles every backslash), recursion through `template` and a printf
// width or precision of millions (applied to every number of a map) make
// its work grow without bound, as Go's does; running those would time out
// on work that is the template's own.
#include <string>

#include "internal/json/nlohmann.h"
#include "internal/text/gotemplate/gotemplate.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

constexpr std::size_t kLongestRun = 128;

const json::Value& object() {
  static const json::Value v = *json::parse(R"({
    "apiVersion": "kelvo.dev/v1", "kind": "Job",
    "metadata": {"name": "a", "labels": {"peer": "yes"}, "creationTimestamp": null},
    "data": {"token": "aGVsbG8=", "bad": "aGVs\nbG8"},
    "spec": {"n": 1000000, "neg": -42, "f": 1.5, "big": 1e+21, "huge": 18446744073709551616, "ok": true,
             "s": "<&>'\"=\u00e9", "empty": "", "nul": null, "items": [{"name": "x", "gpu": 2}, {"name": "y"}],
             "none": [], "obj": {}}})");
  return v;
}

bool runs(std::string_view text) {
  if (text.size() > kLongestRun || text.find("template") != std::string_view::npos ||
      text.find("block") != std::string_view::npos) {
    return false;
  }
  std::size_t digits = 0;
  for (char c : text) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits == 5) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto t = gotemplate::GoTemplate::parse("output", text);
  if (!t || !runs(text)) return 0;
  for (bool missing : {true, false}) {
    t->allowMissingKeys(missing);
    std::string out;
    (void)t->execute(out, object());
  }
  return 0;
}
