/*
 * Checks how Kubernetes metadata types and field errors turn into text. Records go through
 * records::toJSON and records::fromJSON, which pins down what is left out when empty, how times
 * and durations are normalised, and how decoding errors are worded. Field paths are built step by
 * step and attached to errors, whose printed forms are compared whole.
 */
#include "internal/json/nlohmann.h"
#include "internal/kube/meta.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/kube/fieldpath.h"
#include "internal/records/codec.h"

namespace kelvo::kube {
namespace {

using namespace std::chrono_literals;

struct Times {
  Time required;
  std::optional<Time> optional;
  GoDuration window;
  std::vector<Condition> conditions;
};
// All four fields carry Empty, yet a default Times still writes required as null and window as 0s.
// The flag leaves out the unset optional and the empty list, not a zero time or duration.
KELVO_RECORD(Times,
  KELVO_FIELD(required, "required", Empty),
  KELVO_FIELD(optional, "optional", Empty),
  KELVO_FIELD(window, "window", Empty),
  KELVO_FIELD(conditions, "conditions", Empty));
KELVO_RECORD_CODEC(Times);

TEST(Meta, EmptyValuesAreStillWritten) {
  EXPECT_EQ(records::toJSON(Times{}), R"({"required":null,"window":"0s"})");
  EXPECT_EQ(records::toJSON(ObjectMeta{}), R"({"creationTimestamp":null})");
  EXPECT_EQ(records::toJSON(ListMeta{}), "{}");
  EXPECT_EQ(records::toJSON(TypeMeta{"Job", "kelvo.dev/v1"}), R"({"kind":"Job","apiVersion":"kelvo.dev/v1"})");
  EXPECT_EQ(records::toJSON(Condition{}),
            R"({"type":"","status":"","lastTransitionTime":null,"reason":"","message":""})");
}

TEST(Meta, TimesReadAnyOffsetAndWriteWholeSecondsUTC) {
  Times t;
  ASSERT_TRUE(records::fromJSON(
      R"({"required":"2024-05-01T12:30:15.987+02:00","optional":"1970-01-01T00:00:00Z","window":"1h30m","conditions":[{"type":"Ready","status":"True","observedGeneration":3,"lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Up","message":"ok"}]})",
      t));
  // 12:30:15.987 at +02:00 is 10:30:15.987 UTC; the fraction is cut off, since rounding would give
  // 16 seconds.
  EXPECT_EQ(t.required.String(), "2024-05-01T10:30:15Z");
  ASSERT_TRUE(t.optional.has_value());
  EXPECT_FALSE(t.optional->isZero());  // the epoch is a real time, not the zero time
  EXPECT_EQ(t.window.d, 90min);
  EXPECT_EQ(records::toJSON(t),
            R"({"required":"2024-05-01T10:30:15Z","optional":"1970-01-01T00:00:00Z","window":"1h30m0s","conditions":[{"type":"Ready","status":"True","observedGeneration":3,"lastTransitionTime":"2024-05-01T10:00:00Z","reason":"Up","message":"ok"}]})");
  // t still holds the earlier values, so this shows null clearing them: required becomes the zero
  // time and optional becomes empty.
  ASSERT_TRUE(records::fromJSON(R"({"required":null,"optional":null})", t));
  EXPECT_TRUE(t.required.isZero());
  EXPECT_FALSE(t.optional.has_value());
}

// A signed 64-bit count of nanoseconds since 1970 runs out on 2262-04-11, just before the optional
// value here. The text must stay exact past that point and instant() must still order the two
// times, whereas time() stops at TimePoint::max() for the later one.
TEST(Meta, FarTimesReadBackUnchanged) {
  Times t;
  ASSERT_TRUE(records::fromJSON(R"({"required":"9999-12-31T23:59:59Z","optional":"2262-04-12T00:00:00Z"})", t));
  EXPECT_EQ(t.required.String(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(t.optional->String(), "2262-04-12T00:00:00Z");
  EXPECT_LT(t.optional->instant(), t.required.instant());
  EXPECT_EQ(t.required.time(), TimePoint::max());
}

TEST(Meta, WrongTimeAndDurationInputsFail) {
  Times t;
  EXPECT_FALSE(records::fromJSON(R"({"required":"yesterday"})", t));
  EXPECT_FALSE(records::fromJSON(R"({"required":5})", t));
  // The message names Times.window, so it depends on the names given to KELVO_RECORD and
  // KELVO_FIELD.
  auto st = records::fromJSON(R"({"window":30})", t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal number into Go struct field Times.window of type string");
  EXPECT_FALSE(records::fromJSON(R"({"window":"5 minutes"})", t));
}

TEST(Meta, LabelSelectorsAsKubernetesWritesThem) {
  EXPECT_EQ(records::toJSON(LabelSelector{}), "{}");
  const std::string in =
      R"({"matchLabels":{"tier":"gpu","app":"x"},"matchExpressions":[{"key":"zone","operator":"In","values":["a","b"]},{"key":"spot","operator":"DoesNotExist"}]})";
  LabelSelector sel;
  ASSERT_TRUE(records::fromJSON(in, sel));
  EXPECT_EQ(sel.matchExpressions[1].operator_, "DoesNotExist");
  // Labels come out sorted by key, so app precedes tier, while expressions keep their input order.
  // The DoesNotExist entry has no values and none are written.
  EXPECT_EQ(records::toJSON(sel),
            R"({"matchLabels":{"app":"x","tier":"gpu"},"matchExpressions":[{"key":"zone","operator":"In","values":["a","b"]},{"key":"spot","operator":"DoesNotExist"}]})");
  EXPECT_EQ(records::toJSON(LabelSelectorRequirement{}), R"({"key":"","operator":""})");
}

TEST(FieldPath, TextsAsKubernetesWritesThem) {
  auto p = field::newPath("spec", "act").child("policies").index(2).child("idleFor");
  EXPECT_EQ(p.String(), "spec.act.policies[2].idleFor");
  EXPECT_EQ(field::newPath("spec").child("nodeSelector").key("gpu/type").String(), "spec.nodeSelector[gpu/type]");

  // Quoting follows the value: Invalid puts a string in quotes and prints 17 bare, and a null
  // pointer appears as "null" in quotes. InvalidPrinted shows 2h0m0s unquoted. An empty detail, as
  // in the Required row, drops the trailing colon.
  struct Case {
    field::Error err;
    const char* text;
  } cases[] = {
      {field::Invalid(field::newPath("spec", "x"), "2h0m0s", "must be from 1m0s to 24h0m0s"),
       "spec.x: Invalid value: \"2h0m0s\": must be from 1m0s to 24h0m0s"},
      {field::InvalidPrinted(field::newPath("spec", "x"), "2h0m0s", "2h0m0s", "must be from 1m0s to 24h0m0s"),
       "spec.x: Invalid value: 2h0m0s: must be from 1m0s to 24h0m0s"},
      {field::Invalid(field::newPath("spec", "aws", "accountId"), nullptr, "required"),
       "spec.aws.accountId: Invalid value: \"null\": required"},
      {field::Invalid(field::newPath("spec", "n"), 17, "too big"), "spec.n: Invalid value: 17: too big"},
      {field::Required(field::newPath("spec", "pool"), ""), "spec.pool: Required value"},
      {field::Forbidden(field::newPath("spec", "aws", "roleArn"), "needs accountId"),
       "spec.aws.roleArn: Forbidden: needs accountId"},
      {field::Duplicate(field::newPath("spec", "gpus").index(1).child("type"), "H100"),
       "spec.gpus[1].type: Duplicate value: \"H100\""},
      {field::NotSupported(field::newPath("spec", "mode"), "y", {"Prefer", "Only"}),
       "spec.mode: Unsupported value: \"y\": supported values: \"Prefer\", \"Only\""},
      {field::TooMany(field::newPath("spec", "act", "policies"), 17, 16),
       "spec.act.policies: Too many: 17: must have at most 16 items"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.String(), c.text);

  field::ErrorList list = {cases[0].err, cases[3].err};
  // Two errors are joined with a comma inside brackets; an empty list gives no error at all, so
  // the result itself tells whether anything failed.
  auto agg = field::toAggregate(list);
  ASSERT_TRUE(agg.has_value());
  EXPECT_EQ(agg->what(), "[" + cases[0].err.String() + ", " + cases[3].err.String() + "]");
  EXPECT_FALSE(field::toAggregate({}).has_value());
}

}  // namespace
}  // namespace kelvo::kube
