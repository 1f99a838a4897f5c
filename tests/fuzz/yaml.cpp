// The YAML reader (every document of a stream into JSON trees) and its
// writer: a tree read and written reads back as the same tree, and the
// streamed writer of documents writes what the tree writer does. As with
// go-yaml, a float -0 is written "-0", which reads back as the integer 0, so
// the text is stable from the second writing on.
#include <cmath>
#include <string>

#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/yaml/yaml.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

// Equal as values: numbers by their value whatever their type, and NaN
// equal to NaN.
bool same(const json::Value& a, const json::Value& b) {
  if (a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>())) return std::isnan(b.get<double>());
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  (void)yaml::parse(text);
  auto docs = yaml::parseAll(text);
  if (!docs) return 0;
  for (const json::Value& v : *docs) {
    std::string first = yaml::write(v);
    auto back = yaml::parse(first);
    fuzz::check(back && same(*back, v), "written YAML reads back as another value",
                first + "read as " + json::write(v) + ", back as " + (back ? json::write(*back) : back.error().what()));
    std::string written = yaml::write(*back);
    auto again = yaml::parse(written);
    fuzz::check(again && yaml::write(*again) == written, "YAML read back is written differently", written);
    StringWriter streamed;
    fuzz::check(yaml::write(streamed, v) && streamed.str() == first, "the streamed writer writes another text", first);
  }
  return 0;
}
