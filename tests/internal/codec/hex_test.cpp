/*
 * Tests the hex encoder, its appending form and the decoder; texts that hold a zero byte are built
 * with an explicit length, since a plain literal would end there.
 */
#include "internal/codec/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::codec {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  std::string out = "id-";
  appendHex(out, "\x7f");
  EXPECT_EQ(out, "id-7f");
  EXPECT_EQ(unhex("0001abFF").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(unhex("").value(), "");
}

TEST(Hex, DecoderNamesTheFirstBadByteBeforeAnOddLength) {
  struct Case {
    std::string in, error;
  };
  // "abg" has an odd length, yet the error names 'g', while "abc" has only valid digits and gets
  // the length error. The byte E9 is reported as U+00E9.
  const std::vector<Case> cases = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0a", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string("a\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    auto got = unhex(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().what(), c.error) << c.in;
  }
}

}  // namespace
}  // namespace kelvo::codec
