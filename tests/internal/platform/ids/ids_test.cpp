/*
 * Pins the text form of ids: a prefix, an underscore and 26 base32 characters that carry a 128-bit
 * UUID. The encoder is held to fixed vectors first, then Parse and ParseAs to exact error texts,
 * and a seeded round trip joins both directions for the listed prefixes. Failures come back as
 * results whose error matches ErrInvalidID, so callers can test the kind without reading the
 * message.
 */
#include "internal/platform/ids/ids.h"

#include <random>

#include <gtest/gtest.h>

namespace kelvo::ids {
namespace {

// Starts from an all-zero UUID and sets the listed positions, so a vector names just the bytes
// that matter.
UUID uuidOf(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  UUID u{};
  for (auto [i, b] : bytes) u[static_cast<std::size_t>(i)] = b;
  return u;
}

TEST(Suffix, FixedVectors) {
  EXPECT_EQ(encodeSuffix(UUID{}), std::string(26, '0'));
  UUID ones;
  ones.fill(0xff);
  // 26 characters of 5 bits hold 130 bits, two more than a UUID has, so the first character
  // carries only 3 bits and peaks at 7.
  EXPECT_EQ(encodeSuffix(ones), "7" + std::string(25, 'z'));
  // With two padding bits in front, byte 6 starts at bit 50, which is character 10: the top five
  // bits of 0x70 are 01110, or 14, written e. The top bit of byte 8 lands in character 13 as 8.
  EXPECT_EQ(encodeSuffix(uuidOf({{6, 0x70}, {8, 0x80}, {15, 0x01}})), "0000000000e008000000000001");
  EXPECT_EQ(SystemOrgID().String(), "org_0000000000e008000000000001");
}

TEST(Table, SizesAndRows) {
  EXPECT_EQ(prefixTableKinds().size(), 56u);
  // One fewer than the kinds, so the two lists cannot be paired by index.
  EXPECT_EQ(knownPrefixes().size(), 55u);
  EXPECT_EQ(prefixTableKinds().front(), "MarketplaceEntry");
  // Neighbours in the middle pin the order too: an entry inserted before them shifts both.
  EXPECT_EQ(prefixTableKinds()[26], "AgentGroup");
  EXPECT_EQ(prefixTableKinds()[27], "Model");
  EXPECT_EQ(prefixTableKinds().back(), "OrgRecord");
  EXPECT_EQ(prefixTable().at("Node").str(), "bnod");
  EXPECT_EQ(prefixTable().at("NodeRecord").str(), "nod");
  EXPECT_EQ(prefixTable().at("OrgRecord").str(), "org");
  EXPECT_TRUE(Prefix("pact").Known());
  EXPECT_FALSE(Prefix("JOB").Known());
  EXPECT_FALSE(Prefix("").Known());
  EXPECT_TRUE(matchesDNSLabel("a-1"));
  EXPECT_FALSE(matchesDNSLabel("-a"));
  // A DNS label holds at most 63 characters; this is one more.
  EXPECT_FALSE(matchesDNSLabel(std::string(64, 'a')));
}

// The rows fix the order of the checks: prefix, then range by the first suffix character, then
// length, then alphabet. So job_8 is out of range although it is also too short, while job_7 fails
// on length. A colon sorts above 7 and counts as out of range; a space sorts below and gets as far
// as the alphabet check. The prefix ends at the last underscore, as a_b shows.
TEST(Parse, Errors) {
  const std::string z26(26, '0');
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"x", "invalid id: \"x\" has no prefix"},
      {"_x", "invalid id: \"_x\" has no prefix"},
      {"", "invalid id: \"\" has no prefix"},
      {"JOB_" + z26, "invalid id: unknown prefix \"JOB\""},
      {"Job_" + z26, "invalid id: unknown prefix \"Job\""},
      {"nope_" + z26, "invalid id: unknown prefix \"nope\""},
      {"a_b_" + z26, "invalid id: unknown prefix \"a_b\""},
      {"job_", "invalid id: \"job_\" is out of the 128-bit range"},
      {"job_8" + std::string(25, '0'), "invalid id: \"job_8" + std::string(25, '0') + "\" is out of the 128-bit range"},
      {"job_a" + std::string(25, '0'), "invalid id: \"job_a" + std::string(25, '0') + "\" is out of the 128-bit range"},
      {"job_:" + std::string(25, '0'), "invalid id: \"job_:" + std::string(25, '0') + "\" is out of the 128-bit range"},
      {"job_8", "invalid id: \"job_8\" is out of the 128-bit range"},
      {"job_7", "invalid id: \"job_7\": invalid length"},
      {"job_" + std::string(25, '0'), "invalid id: \"job_" + std::string(25, '0') + "\": invalid length"},
      {"job_" + std::string(27, '0'), "invalid id: \"job_" + std::string(27, '0') + "\": invalid length"},
      {"job_" + std::string(25, '0') + "A", "invalid id: \"job_" + std::string(25, '0') + "A\": invalid base32 character"},
      {"job_" + std::string(25, '0') + "i", "invalid id: \"job_" + std::string(25, '0') + "i\": invalid base32 character"},
      {"job_" + std::string(25, '0') + "l", "invalid id: \"job_" + std::string(25, '0') + "l\": invalid base32 character"},
      {"job_" + std::string(25, '0') + "o", "invalid id: \"job_" + std::string(25, '0') + "o\": invalid base32 character"},
      {"job_" + std::string(25, '0') + "u", "invalid id: \"job_" + std::string(25, '0') + "u\": invalid base32 character"},
      {"job_ " + std::string(25, '0'), "invalid id: \"job_ " + std::string(25, '0') + "\": invalid base32 character"},
      {"job\n_" + z26, "invalid id: unknown prefix \"job\\n\""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().what(), c.err);
    EXPECT_TRUE(r.error().is(ErrInvalidID()));
  }
}

TEST(ParseAs, RequiresThePrefix) {
  const std::string user = "usr_0000000000e008000000000001";
  auto r = ParseAs("nod", user);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "invalid id: \"" + user + "\" is not a nod id");
  EXPECT_TRUE(r.error().is(ErrInvalidID()));
  // Text that does not parse keeps Parse's own error instead of the one about the wrong prefix.
  auto bad = ParseAs("nod", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "invalid id: \"x\" has no prefix");
  auto ok = ParseAs("nod", "nod_0000000000e008000000000001");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->prefix().str(), "nod");
}

TEST(RoundTrip, EveryPrefixAndRandomUUIDs) {
  // A fixed seed makes a failing id come up again on the next run.
  std::mt19937_64 rng(42);
  for (const auto& p : knownPrefixes()) {
    for (int i = 0; i < 20; ++i) {
      UUID u;
      for (auto& b : u) b = static_cast<std::uint8_t>(rng());
      ID id(p, u);
      auto back = Parse(id.String());
      ASSERT_TRUE(back) << id.String() << ": " << back.error().what();
      EXPECT_EQ(*back, id);
      EXPECT_EQ(back->String(), id.String());
    }
  }
}

TEST(IDText, ZeroAndEmptyPrefix) {
  EXPECT_EQ(ID().String(), "");
  EXPECT_TRUE(ID().IsZero());
  // A prefix alone makes an id non-zero, even over an all-zero UUID.
  EXPECT_FALSE(ID("job", UUID{}).IsZero());
  EXPECT_EQ(ID("job", UUID{}).String(), "job_" + std::string(26, '0'));
  auto u = uuidOf({{15, 1}});
  // An empty prefix still writes its underscore, a form Parse reports as having no prefix, so such
  // an id does not read back.
  EXPECT_EQ(ID("", u).String(), "_" + std::string(25, '0') + "1");
  EXPECT_EQ(ID("", u).MarshalText(), "_" + std::string(25, '0') + "1");

  ID id;
  ASSERT_TRUE(id.UnmarshalText("wsp_7zzzzzzzzzzzzzzzzzzzzzzzzz"));
  EXPECT_EQ(id.prefix().str(), "wsp");
  // A failed UnmarshalText must leave the id as it was; the prefix set above is still there.
  auto bad = id.UnmarshalText("wsp_x");
  EXPECT_FALSE(bad);
  EXPECT_EQ(id.prefix().str(), "wsp");
}

}  // namespace
}  // namespace kelvo::ids
