/*
 * Checks how Go-style times, durations and money amounts behave alone and inside records. The time
 * tests work on Time directly: its zero value, its text form and sums that would leave its range.
 * The JSON tests write a Sample, read it back and check the error texts, which follow Go's
 * wording. The YAML test puts a step between parsing and decoding, where durationsFromText turns
 * text such as 1h30m into the nanosecond counts that the decoder accepts.
 */
#include "internal/platform/wire/wire.h"

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/wire/yaml.h"
#include "internal/records/codec.h"

namespace kelvo::wire {

// A record of the dialect, in the shapes Go structs of the platform have.
struct Gate {
  Duration Interval{0};
  std::int64_t N = 0;
  // Sample's own comparison needs this one, since it compares its vector and map of Gates element
  // by element.
  friend bool operator==(const Gate&, const Gate&) = default;
};
// Empty leaves out a zero value, so a default Gate is written as {}; Always writes the zero too.
KELVO_RECORD(Gate,
  KELVO_FIELD(Interval, "interval", Empty),
  KELVO_FIELD(N, "n", Empty));

struct Sample {
  Time At;                 // no tag
  Time Seen;               // omitzero
  Duration Timeout{0};     // no tag
  // An empty optional is left out under Empty, but one that holds 0 is written, so "not given" and
  // "zero" stay distinct.
  std::optional<Duration> Grace;
  money::Micros Price;
  money::MicrosPerHour Rate;
  std::string Secret;      // never serialised
  std::vector<Gate> Gates;
  std::map<std::string, Gate> ByClass;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order here is the order of the keys in the output, which the Dialect test compares as text.
KELVO_RECORD(Sample,
  KELVO_FIELD(At, "at", Always),
  KELVO_FIELD(Seen, "seen", Empty),
  KELVO_FIELD(Timeout, "timeout", Always),
  KELVO_FIELD(Grace, "grace", Empty),
  KELVO_FIELD(Price, "priceMicros", Always),
  KELVO_FIELD(Rate, "rateMicrosPerHour", Always),
  KELVO_SKIP(Secret),
  KELVO_FIELD(Gates, "gates", Empty),
  KELVO_FIELD(ByClass, "byClass", Empty));
KELVO_RECORD_CODEC(Gate);
KELVO_RECORD_CODEC(Sample);

namespace {

using std::chrono::seconds;

TEST(WireTime, ZeroIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time::Unix(0).String(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::Unix(1767225600, 250'000'000).String(), "2026-01-01T00:00:00.25Z");
  // A nanosecond count of -1 borrows from the seconds: 1767225600 s becomes 1767225599 s and
  // 999,999,999 ns.
  EXPECT_EQ(Time::Unix(1767225600, -1).String(), "2025-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time(TimePoint(seconds(1767225600))), Time::Unix(1767225600));
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(WireTime, AddSaturatesAtTheEnds) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  Time t = Time::Unix(100, 900'000'000);
  // The fraction carries: 900,000,000 + 200,000,000 ns is one more second and 100,000,000 ns.
  EXPECT_EQ(t.Add(Duration(200'000'000)), Time::Unix(101, 100'000'000));
  EXPECT_EQ(t.Add(Duration(-1'000'000'000)), Time::Unix(99, 900'000'000));
  EXPECT_EQ(Time().Add(seconds(1)).String(), "0001-01-01T00:00:01Z");

  Time last = Time::Unix(kMax, 999'999'999);
  EXPECT_EQ(last.Add(Duration(1)), last);
  // kMax nanoseconds are about 9.2 billion seconds, while less than two seconds are left here, so
  // the sum stops at the last nanosecond instead of wrapping to a negative time.
  EXPECT_EQ(Time::Unix(kMax - 1).Add(Duration(kMax)), last);
  Time first = Time::Unix(kMin, 0);
  EXPECT_EQ(first.Add(Duration(-1)), first);
  EXPECT_EQ(Time::Unix(kMin + 1).Add(Duration(kMin)), first);
  EXPECT_LT(first, Time());
  EXPECT_GT(last, Time::Unix(0));
}

TEST(WireJSON, Dialect) {
  Sample s;
  EXPECT_EQ(records::toJSON(s),
            R"({"at":"0001-01-01T00:00:00Z","timeout":0,"priceMicros":0,"rateMicrosPerHour":0})");

  s.At = Time::Unix(1767225600, 123'456'789);
  s.Seen = Time::Unix(1767225600);
  s.Timeout = std::chrono::minutes(90);
  s.Grace = Duration(0);  // present: written even though zero
  s.Price = money::Micros{1'500'000};
  s.Rate = money::MicrosPerHour{-2};
  s.Secret = "hunter2";
  s.Gates = {{seconds(1), 3}, {}};
  EXPECT_EQ(records::toJSON(s),
            R"({"at":"2026-01-01T00:00:00.123456789Z","seen":"2026-01-01T00:00:00Z","timeout":5400000000000,)"
            R"("grace":0,"priceMicros":1500000,"rateMicrosPerHour":-2,"gates":[{"interval":1000000000,"n":3},{}]})");

  Sample back;
  ASSERT_TRUE(records::fromJSON(records::toJSON(s), back));
  // The secret never reached the text, so back holds it empty; without this clear the comparison
  // would fail on that member alone.
  s.Secret.clear();
  EXPECT_EQ(back, s);
}

TEST(WireJSON, DecodeErrors) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it must be
  // refused and not wrapped to a negative price. The unmarshal messages name the field by its JSON
  // key, as in Sample.priceMicros.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"timeout":"90s"})", "json: cannot unmarshal string into Go struct field Sample.timeout of type time.Duration"},
      {R"({"timeout":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Sample.timeout of type time.Duration"},
      {R"({"priceMicros":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Sample.priceMicros of type money.Micros"},
      {R"({"at":0})", "json: cannot unmarshal number into Go struct field Sample.at of type time.Time"},
      {R"({"at":"2026-01-01"})",
       R"(parsing time "2026-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = records::fromJSON(c.in, s);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().what(), c.want);
  }

  // null keeps what is there, as Go does for a time.
  Sample s;
  // Starting from a value other than the zero time shows that null leaves the member alone rather
  // than resetting it.
  s.At = Time::Unix(5);
  ASSERT_TRUE(records::fromJSON(R"({"at":null,"seen":"2026-01-01T01:00:00+01:00"})", s));
  EXPECT_EQ(s.At, Time::Unix(5));
  // 01:00 at offset +01:00 is midnight UTC, so times given with different offsets compare as
  // instants.
  EXPECT_EQ(s.Seen, Time::Unix(1767225600));
}

TEST(WireYAML, DurationsFromTextOrNanoseconds) {
  // The tree the YAML layer reads from a document.
  auto tree = json::parse(R"({"timeout":"1h30m","grace":"250ms",
      "gates":[{"interval":1500000000},{"interval":"2s"}],"byClass":{"create":{"interval":"1m","n":2}}})");
  ASSERT_TRUE(tree);
  // Must run before decode, which refuses durations given as text. It changes the tree in place,
  // down into the gates array and the byClass map; 1500000000 is already a number and still reads
  // as 1.5 s.
  durationsFromText<Sample>(*tree);
  Sample s;
  ASSERT_TRUE(records::decode(*tree, s));
  EXPECT_EQ(s.Timeout, std::chrono::minutes(90));
  EXPECT_EQ(s.Grace, std::chrono::milliseconds(250));
  ASSERT_EQ(s.Gates.size(), 2u);
  EXPECT_EQ(s.Gates[0].Interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(s.Gates[1].Interval, seconds(2));
  EXPECT_EQ(s.ByClass.at("create"), (Gate{std::chrono::minutes(1), 2}));

  auto bad = json::parse(R"({"timeout":"soon"})");
  ASSERT_TRUE(bad);
  // Text that is no duration gives no error at this step: it stays a string in the tree, and
  // decode then reports it with the field's name.
  durationsFromText<Sample>(*bad);
  auto st = records::decode(*bad, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal string into Go struct field Sample.timeout of type time.Duration");
}

}  // namespace
}  // namespace kelvo::wire
