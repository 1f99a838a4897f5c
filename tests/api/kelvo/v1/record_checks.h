// Checks the record tests share: the encoding of an empty record, a
// populated object written back byte for byte, from its text and through
// the scheme, and tables of named edge cases.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api/kelvo/v1/register.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"
#include "tests/api/kelvo/v1/golden.h"

namespace kelvo::api::v1 {

// The fixture's compact text, keys in the order written.
inline std::string compact(std::string_view fixture) {
  auto tree = json::parseOrdered(fixture);
  return tree ? json::write(*tree) : tree.error().what();
}

// A kind decoded from its text and, through the scheme, from an
// unstructured object; both write the compact fixture back, and agree.
// Values are compared without printing them (some hold secrets).
template <class T>
void expectRoundTrip(std::string_view fixture) {
  SCOPED_TRACE(T::kKind);
  const std::string want = compact(fixture);
  T fromText;
  auto st = records::fromJSON(fixture, fromText);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(records::toJSON(fromText), want);

  kube::Scheme scheme;
  ASSERT_TRUE(addToScheme(scheme));
  auto obj = scheme.convert(nlohmann::json::parse(fixture));
  ASSERT_TRUE(obj) << obj.error().what();
  auto* typed = dynamic_cast<kube::Typed<T>*>(obj->get());
  ASSERT_NE(typed, nullptr);
  nlohmann::ordered_json out;
  (*obj)->toJSON(out);
  EXPECT_EQ(json::write(out), want);
  EXPECT_TRUE(typed->value == fromText);
}

// One row of a table of edge cases: what it shows, and the check.
struct Check {
  const char* name;
  std::function<void()> run;
};

template <std::size_t N>
void runChecks(const Check (&checks)[N]) {
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace kelvo::api::v1
