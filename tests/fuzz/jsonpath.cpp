// JSONPath templates as `-o jsonpath` takes them: any text is parsed, and a
// template that parses runs on a fixed object without crashing, printed
// plain and as JSON, with missing keys allowed and refused.
//
// Only short templates run: ranges within ranges and recursive descent
// after recursive descent multiply the results by the object's size with
// each step, as kubectl's do, so running long ones would time out on work
// that is the template's own.
#include <string>

#include "internal/json/document.h"
#include "internal/text/jsonpath/jsonpath.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

constexpr std::size_t kLongestRun = 80;

const json::Node& object() {
  static const auto doc = json::parseDocument(
      R"({"kind": "List", "items": [{"name": "a", "gpu": 2, "tags": ["x"]}, {"name": "b", "ok": true}],)"
      R"( "n": 18446744073709551616, "f": 1.5, "s": "<é>"})");
  return (*doc)->root();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto p = jsonpath::JSONPath::parse("fuzz", text);
  if (!p || size > kLongestRun) return 0;
  for (int mode = 0; mode < 4; ++mode) {
    p->allowMissingKeys(mode & 1);
    p->outputJSON(mode & 2);
    (void)p->executeToString(object());
  }
  return 0;
}
