/*
 * Checks JSON merge patches built from three documents (last applied, manifest, live object) and
 * from two. The three-way table feeds raw texts to createThreeWayMergePatch and compares either
 * the serialized patch or the error text. Deletions follow from last applied against manifest,
 * while additions and changes follow from live object against manifest. The two-way table calls
 * createMergePatch on parsed values and covers top-level lists as well.
 */
#include "internal/json/nlohmann.h"
#include "internal/kube/mergepatch.h"

#include <gtest/gtest.h>

namespace kelvo::kube {
namespace {

// The inputs are raw texts rather than parsed values, so rows can hold malformed JSON, or an empty
// original for an object with no last-applied record.
struct ThreeWay {
  const char* what;
  const char* original;
  const char* modified;
  const char* current;
  const char* patch;  // compact JSON with sorted keys, or the error text
  bool fails = false;
};

// An emptied object shows how the two halves differ. Live m:{"k":"v"} against manifest m:{} yields
// a null for k, which is dropped because k was not applied before, and the emptied m goes with it.
// With k in original, the deletion half sends m:{"k":null}.
TEST(ThreeWayMergePatch, Table) {
  // Tracing the removed-field row: original has a:1 and b:2, the manifest has a:1, the live object
  // has both. Key a equals the live value and is left out; b is in original but not in the
  // manifest, so the patch is {"spec":{"b":null}}. A field the server added is not in original and
  // is left alone.
  const ThreeWay cases[] = {
      {"nothing changed", R"({"spec":{"a":1}})", R"({"spec":{"a":1}})", R"({"spec":{"a":1}})", "{}"},
      {"numbers compare by value", R"({"spec":{"a":1}})", R"({"spec":{"a":1.0}})", R"({"spec":{"a":1}})", "{}"},
      {"a changed value", R"({"spec":{"a":1}})", R"({"spec":{"a":2}})", R"({"spec":{"a":1}})",
       R"({"spec":{"a":2}})"},
      {"a field removed from the manifest becomes null", R"({"spec":{"a":1,"b":2}})", R"({"spec":{"a":1}})",
       R"({"spec":{"a":1,"b":2}})", R"({"spec":{"b":null}})"},
      {"a field the server added stays", R"({"spec":{"a":1}})", R"({"spec":{"a":1}})",
       R"({"spec":{"a":1,"server":"x"},"status":{"phase":"Running"}})", "{}"},
      {"no last-applied: additions only, nothing deleted", "", R"({"spec":{"a":1,"new":true}})",
       R"({"spec":{"a":1,"other":3}})", R"({"spec":{"new":true}})"},
      {"a removed field another client already removed is still sent as null", R"({"spec":{"a":1,"b":2}})",
       R"({"spec":{"a":1}})", R"({"spec":{"a":1}})", R"({"spec":{"b":null}})"},
      {"a list is replaced whole", R"({"spec":{"l":[1,2]}})", R"({"spec":{"l":[1,2,3]}})",
       R"({"spec":{"l":[1,2]}})", R"({"spec":{"l":[1,2,3]}})"},
      {"a list changed on the server is put back whole", R"({"spec":{"l":[{"x":1}]}})",
       R"({"spec":{"l":[{"x":1}]}})", R"({"spec":{"l":[{"x":1,"y":2}]}})", R"({"spec":{"l":[{"x":1}]}})"},
      {"a whole object removed", R"({"spec":{"m":{"k":"v"}}})", R"({"spec":{}})", R"({"spec":{"m":{"k":"v"}}})",
       R"({"spec":{"m":null}})"},
      {"an explicitly empty object is a value", "{}", R"({"spec":{"m":{}}})", R"({"spec":{}})",
       R"({"spec":{"m":{}}})"},
      {"an object emptied by dropping nulls is not sent", "{}", R"({"spec":{"m":{}}})",
       R"({"spec":{"m":{"k":"v"}}})", "{}"},
      {"emptying an applied object deletes its applied keys", R"({"spec":{"m":{"k":"v"}}})",
       R"({"spec":{"m":{}}})", R"({"spec":{"m":{"k":"v","s":1}}})", R"({"spec":{"m":{"k":null}}})"},
      {"a type change replaces the value", R"({"spec":{"a":"1"}})", R"({"spec":{"a":1}})",
       R"({"spec":{"a":"1"}})", R"({"spec":{"a":1}})"},
      {"an object replacing a text", R"({"spec":{"a":"x"}})", R"({"spec":{"a":{"b":1}}})",
       R"({"spec":{"a":"x"}})", R"({"spec":{"a":{"b":1}}})"},
      {"an explicit null in the manifest deletes the field", R"({"spec":{"m":{"v":1}}})",
       R"({"spec":{"m":{"k":null,"v":1}}})", R"({"spec":{"m":{"k":"s","v":1}}})", R"({"spec":{"m":{"k":null}}})"},
      {"null elements of lists stay, null members of their objects go", "{}",
       R"({"spec":{"l":[null,{"a":null,"b":1}]}})", "{}", R"({"spec":{"l":[null,{"b":1}]}})"},
      {"deletion and change at once", R"({"metadata":{"labels":{"a":"1","b":"2"}}})",
       R"({"metadata":{"labels":{"a":"3"}}})", R"({"metadata":{"labels":{"a":"1","b":"2","c":"s"}}})",
       R"({"metadata":{"labels":{"a":"3","b":null}}})"},
      {"kind may not change", R"({"kind":"Job"})", R"({"kind":"Sandbox"})", R"({"kind":"Job"})",
       "precondition failed for: map[kind:Sandbox]", true},
      {"apiVersion may not change", R"({"apiVersion":"kelvo.dev/v1"})", R"({"apiVersion":"kelvo.dev/v2"})",
       R"({"apiVersion":"kelvo.dev/v1"})", "precondition failed for: map[apiVersion:kelvo.dev/v2]", true},
      {"the name may not change", R"({"metadata":{"name":"a"}})", R"({"metadata":{"name":"b"}})",
       R"({"metadata":{"name":"a"}})", "precondition failed for: map[metadata:map[name:b]]", true},
      {"the namespace may", R"({"metadata":{"name":"a","namespace":"x"}})",
       R"({"metadata":{"name":"a","namespace":"y"}})", R"({"metadata":{"name":"a","namespace":"x"}})",
       R"({"metadata":{"namespace":"y"}})"},
      {"an annotation that is not JSON", "{not json", "{}", "{}", "Invalid JSON Document", true},
      {"a live object that is a list", "{}", "{}", "[1]", "Invalid JSON Document", true},
      {"null documents count as empty", "null", R"({"a":1})", "null", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    // The argument order matters: with modified and current swapped, server-added fields would
    // turn into additions. The preconditions refuse a patch that touches kind, apiVersion or
    // metadata.name; changing metadata.namespace passes.
    auto p = createThreeWayMergePatch(c.original, c.modified, c.current, applyPreconditions());
    if (c.fails) {
      ASSERT_FALSE(p) << c.what;
      EXPECT_EQ(p.error().what(), c.patch) << c.what;
      continue;
    }
    ASSERT_TRUE(p) << c.what << ": " << p.error().what();
    EXPECT_EQ(json::write(*p), c.patch) << c.what;
  }
}

// Nulls are kept here: b goes from {"c":2,"d":3} to {"c":4}, giving c:4 and d:null. A null equal
// on both sides is no change, while a newly added null is sent. At the top level a changed list is
// sent whole, and two equal lists give [] rather than {}.
TEST(TwoWayMergePatch, Table) {
  struct Case {
    const char* original;
    const char* modified;
    const char* patch;
  } cases[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"a":1,"b":{"c":4}})", R"({"b":{"c":4,"d":null}})"},
      {R"({"a":[1]})", R"({"a":[1]})", "{}"},
      {R"({"a":null})", R"({"a":null})", "{}"},
      {R"({})", R"({"a":null})", R"({"a":null})"},
      {R"([1,2])", R"([1,2])", "[]"},
      {R"([1,2])", R"([2])", "[2]"},
  };
  for (const auto& c : cases) {
    auto p = createMergePatch(nlohmann::json::parse(c.original), nlohmann::json::parse(c.modified));
    ASSERT_TRUE(p) << c.original;
    EXPECT_EQ(json::write(*p), c.patch) << c.original << " -> " << c.modified;
  }
  // A list and an object at the top level are an error, not a replacement of one by the other.
  auto mixed = createMergePatch(nlohmann::json::array(), nlohmann::json::object());
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().what(), "Mismatched JSON documents");
}

}  // namespace
}  // namespace kelvo::kube
