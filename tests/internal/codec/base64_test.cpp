/*
 * Tests the base64 encoders and decoders for the standard and the URL alphabet. One table drives
 * encoding and decoding in both directions, and two more pin what each decoder refuses. Errors are
 * compared as whole texts, so the reported byte offset is part of the contract.
 */
#include "internal/codec/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::codec {
namespace {

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string in, std, raw, url;
  };
  // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, the only digits on which the
  // alphabets differ: "+/+/" against "-_-_". The two zero bytes need an explicit length, because a
  // plain literal would end at the first.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.std) << c.in;
    EXPECT_EQ(base64Raw(c.in), c.raw) << c.in;
    EXPECT_EQ(base64URL(c.in), c.url) << c.in;
    EXPECT_EQ(unbase64(c.std).value(), c.in) << c.std;
    EXPECT_EQ(unbase64URL(c.url).value(), c.in) << c.url;
  }
  std::string out = "x";
  appendBase64(out, "fo");
  EXPECT_EQ(out, "xZm8=");
}

// Go's StdEncoding.DecodeString: line breaks skipped anywhere, padding
// required, nothing after it; the offsets are Go's.
TEST(Base64, StandardDecoderTakesLineBreaksAndRefusesTheRest) {
  struct Case {
    std::string in, want, error;
  };
  // A foreign character is reported at its own index, but a group cut short without padding at the
  // index where it starts: "Zm9vYg" gives 4. If the second "=" is missing, the offset is the
  // input's length, 7 for "Zm9vYg=".
  const std::vector<Case> cases = {
      {"Zm9v\r\nYmFy", "foobar", ""},
      {"Zm9vYg=\n=\n", "foob", ""},
      {"\n", "", ""},
      {"Zh==", "f", ""},  // unused low bits are not checked
      {"Zm9vYg", "", "illegal base64 data at input byte 4"},
      {"Zm9vYg=", "", "illegal base64 data at input byte 7"},
      {"Zm9vYg===", "", "illegal base64 data at input byte 8"},
      {"Zm9vYmFy=", "", "illegal base64 data at input byte 8"},
      {"Zm9v!mFy", "", "illegal base64 data at input byte 4"},
      {"Zm=vYmFy", "", "illegal base64 data at input byte 2"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"AAE", "", "illegal base64 data at input byte 0"},
      {"Zm9v YmFy", "", "illegal base64 data at input byte 4"},
      {"-_8=", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = unbase64(c.in);
    // An empty error text marks a case that must decode; want is not looked at in the others.
    if (c.error.empty()) {
      EXPECT_EQ(got.value(), c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().what(), c.error) << c.in;
    }
  }
}

TEST(Base64, URLDecoderRefusesPaddingAndTheStandardDigits) {
  struct Case {
    std::string in, want, error;
  };
  // Without padding, two leftover digits make one byte, but a single one holds just six bits, so
  // "Z" is refused at 0.
  const std::vector<Case> cases = {
      {"-_-_", "\xfb\xff\xbf", ""},
      {"Zm9v\nYg", "foob", ""},
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"+/", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto got = unbase64URL(c.in);
    if (c.error.empty()) {
      EXPECT_EQ(got.value(), c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().what(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace kelvo::codec
