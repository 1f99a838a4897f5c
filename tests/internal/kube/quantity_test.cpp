/*
 * Checks parsing, rounding, comparison and printing of Kubernetes quantities. The kCanonical table
 * pairs an input with its printed form; CanonicalForms tests the parser against it, and
 * MatchesKubectl sends the same inputs through kubectl and compares its output with the parser's.
 * Further tests cover the limits of 64-bit reads and 128-bit digits, and JSON input as strings or
 * bare numbers.
 */
#include "internal/json/nlohmann.h"
#include "internal/kube/quantity.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/records/codec.h"
#include "tests/support/support.h"

namespace kelvo::kube {
namespace {

// Canonical forms as kubectl prints them (checked with the peer test below).
const std::vector<std::pair<std::string, std::string>> kCanonical = {
    {"0.5", "500m"},     {"1000", "1k"},     {"1024Mi", "1Gi"},   {"2048Gi", "2Ti"},
    {"1.5Ki", "1536"},   {"0.5Ki", "512"},   {"1e3", "1e3"},      {"1e4", "10e3"},
    {"12e2", "1200"},    {"1.5e3", "1500"},  {"1E", "1E"},        {"100E", "100E"},
    {"0.0000000001", "1n"}, {"1.5n", "2n"},  {"-1.5n", "-2n"},    {"1u", "1u"},
    {"1500", "1500"},    {"1500m", "1500m"}, {"-1Ki", "-1Ki"},    {"10Ti", "10Ti"},
    {"1023", "1023"},    {"1024", "1024"},   {"7Ei", "7Ei"},      {"8Ei", "9223372036854775807"},
    {"1.G", "1.G"},      {"+1k", "+1k"},     {"0", "0"},          {"0Mi", "0"},
    {"1.0", "1"},        {"1.50", "1500m"},  {"0.1", "100m"},     {"1e-3", "1e-3"},
    {"1e-10", "1e-9"},   {"2e5", "200e3"},   {"1001m", "1001m"},  {"1.5Gi", "1536Mi"},
    {"3Ki", "3Ki"},      {"1025Ki", "1025Ki"}, {"250m", "250m"},  {"64", "64"},
    {"-0", "0"},         {"0.000", "0"},     {"123456789012345678", "123456789012345678"},
    {"1.5", "1500m"},    {"1536Ki", "1536Ki"}, {"1048576Ki", "1Gi"}, {"-1500m", "-1500m"},
    {"1E3", "1E3"},      {"12345678901234567890123", "12345678901234567890123"},
    {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
};

// The largest unit that leaves a whole number wins: 1.5Gi prints as 1536Mi, and 1.5Ki as 1536 with
// no suffix. Exponents move in steps of three, so 1e4 prints as 10e3. Amounts finer than a nano
// round away from zero, 1.5n to 2n. 8Ei is 2^63, one past the signed 64-bit maximum, and prints as
// that maximum.
TEST(Quantity, CanonicalForms) {
  for (const auto& [in, want] : kCanonical) {
    auto q = Quantity::parse(in);
    ASSERT_TRUE(q) << in << ": " << q.error().what();
    EXPECT_EQ(q->String(), want) << in;
  }
}

// A character outside the suffix letters gives the format error, as in 1x and 1Kib; permitted
// letters in an unknown combination, as in 1K or 1mi, give the suffix error. An exponent without
// digits counts as a bad suffix too.
TEST(Quantity, ParseErrors) {
  struct Case {
    const char* in;
    const Error* err;
  } cases[] = {
      {"", &ErrFormatWrong()},  {"1x", &ErrFormatWrong()}, {"1 ", &ErrFormatWrong()},
      {"1.5.5", &ErrFormatWrong()}, {"abc", &ErrFormatWrong()}, {"1K", &ErrSuffix()},
      {"1e", &ErrSuffix()},    {"1Kib", &ErrFormatWrong()},     {"1mi", &ErrSuffix()},
      {"1e+", &ErrSuffix()},
  };
  for (const auto& c : cases) {
    auto q = Quantity::parse(c.in);
    ASSERT_FALSE(q) << c.in;
    EXPECT_TRUE(q.error().is(*c.err)) << c.in << ": " << q.error().what();
  }
  EXPECT_EQ(ErrFormatWrong().what(),
            "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
}

TEST(Quantity, ValuesRoundUpAwayFromZero) {
  EXPECT_EQ(Quantity::mustParse("10Gi").Value(), 10737418240);
  EXPECT_EQ(Quantity::mustParse("1.5G").Value(), 1500000000);
  EXPECT_EQ(Quantity::mustParse("250m").Value(), 1);
  EXPECT_EQ(Quantity::mustParse("-250m").Value(), -1);
  EXPECT_EQ(Quantity::mustParse("250m").MilliValue(), 250);
  EXPECT_EQ(Quantity::mustParse("1n").MilliValue(), 1);
  // 100E is 10^20, past the 64-bit range of about 9.2 * 10^18, so the value is clamped to the
  // limit on its side.
  EXPECT_EQ(Quantity::mustParse("100E").Value(), INT64_MAX);
  EXPECT_EQ(Quantity::mustParse("-100E").Value(), INT64_MIN);
  EXPECT_EQ(Quantity::mustParse("1Gi"), Quantity::mustParse("1024Mi"));
  // Value() would round 999m up to 1 and make this a tie, so cmp must work on the exact amount.
  EXPECT_LT(Quantity::mustParse("999m").cmp(Quantity::mustParse("1")), 0);
  EXPECT_GT(Quantity::mustParse("1e30").cmp(Quantity::mustParse("1E")), 0);
}

TEST(Quantity, JSONReadsStringsAndNumbers) {
  Quantity q;
  // Blanks inside the JSON string are tolerated, although Quantity::parse itself refuses "1 ".
  ASSERT_TRUE(records::fromJSON(R"(" 1.5Ki ")", q));
  EXPECT_EQ(q.String(), "1536");
  ASSERT_TRUE(records::fromJSON("1000", q));
  EXPECT_EQ(q.String(), "1k");
  ASSERT_TRUE(records::fromJSON("0.5", q));
  EXPECT_EQ(q.String(), "500m");
  ASSERT_TRUE(records::fromJSON("null", q));
  EXPECT_TRUE(q.isZero());
  EXPECT_EQ(records::toJSON(Quantity()), R"("0")");
  auto st = records::fromJSON(R"("1K")", q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unable to parse quantity's suffix");
  st = records::fromJSON("true", q);
  ASSERT_FALSE(st);
}

TEST(Quantity, EveryValueThatFits128BitsKeepsItsDigits) {
  const std::string max = "170141183460469231731687303715884105727";  // 2^127 - 1
  for (const std::string& in : {std::string("12345678901234567890123456789012345678"),
                               std::string("-1234567890123456789012345678901234567"), max,
                               std::string("123456789012345678901234567890.5")}) {
    auto q = Quantity::parse(in);
    ASSERT_TRUE(q) << in << ": " << q.error().what();
    // The input ending in 5 is the one with a fraction: .5 needs the milli suffix, so it prints as
    // 500m after the whole digits.
    EXPECT_EQ(q->String(), in.back() == '5' ? "123456789012345678901234567890500m" : in);
  }
  auto over = Quantity::parse("170141183460469231731687303715884105728");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrNumeric()));
  // The 128-bit limit applies to the digits, not to the amount after the suffix: these nines fit,
  // though multiplied by 10^18 they would not.
  EXPECT_EQ(Quantity::mustParse("99999999999999999999999999999999999999E").String(),
            "99999999999999999999999999999999999999E");
}

// A double could not hold all 23 digits of 12345678901234567890123, nor tell 1e3 from 1E3, so a
// bare number must reach the parser as its source text.
TEST(Quantity, JSONNumbersParseAsWritten) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"1e3", "1e3"}, {"1E3", "1E3"}, {"12345678901234567890123", "12345678901234567890123"},
      {"1.50", "1500m"}, {"-0", "0"}, {"0.000000001", "1n"},
  };
  for (const auto& c : cases) {
    Quantity q;
    ASSERT_TRUE(records::fromJSON(c.json, q)) << c.json;
    EXPECT_EQ(q.String(), c.want) << c.json;
  }
}

// The peer: kubectl's own canonical form of each quantity.
TEST(Quantity, MatchesKubectl) {
  if (std::system("kubectl version --client >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("no kubectl");
  const std::string dir = ::testing::TempDir();
  const std::string pod = dir + "/quantity-pod.yaml";
  std::ofstream(pod) << "apiVersion: v1\nkind: Pod\nmetadata: {name: p}\nspec:\n  containers: [{name: c, image: x}]\n";
  std::string limits;
  std::vector<std::string> names;
  std::string cmd = "kubectl set resources --local -o json -f " + pod + " --limits=";
  // All inputs go into one command under distinct names, and the index ties a name to its table
  // row. The text reaches the shell unquoted, so table entries must not contain commas, blanks or
  // shell characters.
  for (std::size_t i = 0; i < kCanonical.size(); ++i) {
    if (i > 0) cmd += ",";
    names.push_back("example.com/q" + std::to_string(i));
    cmd += names.back() + "=" + kCanonical[i].first;
  }
  auto [status, out] = testsupport::runShell(cmd + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  auto doc = nlohmann::json::parse(out);
  const auto& got = doc["spec"]["containers"][0]["resources"]["limits"];
  for (std::size_t i = 0; i < kCanonical.size(); ++i) {
    const auto& in = kCanonical[i].first;
    // A limit missing from kubectl's output reads as a text that is no quantity, so the comparison
    // fails instead of passing by accident.
    EXPECT_EQ(got.value(names[i], std::string("<zero>")), Quantity::mustParse(in).String()) << in;
  }
}

}  // namespace
}  // namespace kelvo::kube
