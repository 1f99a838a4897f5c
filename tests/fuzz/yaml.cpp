// The YAML reader (every document of a stream into JSON trees) and its
// writer: a tree read and written reads back as the same tree, and the
// streamed writer of documents writes what the tree writer does. Two
// changes are the writer's by design, so the text is stable from the second
// writing on: a float -0 is written "-0", which reads back as the integer 0
// (as with go-yaml), and text that is no UTF-8 (a !!binary scalar) is
// written with U+FFFD for its bad bytes, as kubectl's YAML has it.
#include <cmath>
#include <string>

#include "internal/gotext/gotext.h"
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

bool allUTF8(const json::Value& v) {
  if (v.is_string()) return gotext::validUTF8(v.get_ref<const std::string&>()) == v.get_ref<const std::string&>();
  if (v.is_object()) {
    for (auto i = v.begin(); i != v.end(); ++i) {
      if (gotext::validUTF8(i.key()) != i.key() || !allUTF8(*i)) return false;
    }
  }
  if (v.is_array()) {
    for (const json::Value& e : v) {
      if (!allUTF8(e)) return false;
    }
  }
  return true;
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
    fuzz::check(static_cast<bool>(back), "written YAML does not read back", first);
    fuzz::check(!allUTF8(v) || same(*back, v), "written YAML reads back as another value",
                first + "read as " + json::write(v) + ", back as " + json::write(*back));
    std::string written = yaml::write(*back);
    auto again = yaml::parse(written);
    fuzz::check(again && yaml::write(*again) == written, "YAML read back is written differently", written);
    StringWriter streamed;
    fuzz::check(yaml::write(streamed, v) && streamed.str() == first, "the streamed writer writes another text", first);
  }
  return 0;
}
