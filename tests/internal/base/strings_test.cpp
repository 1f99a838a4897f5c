/*
 * Pins what the string helpers return for plain, mixed and empty input, and shows that a ScopeExit
 * runs its callable on return as well as on throw.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Strings, LowerJoinTrim) {
  // Only ASCII letters change: UTF-8 bytes of other letters stay whole.
  EXPECT_EQ(asciiLower("Jobs.Kelvo.DEV-\xC3\x89t\xC3\xA9"), "jobs.kelvo.dev-\xC3\x89t\xC3\xA9");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join({"a"}, ","), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y \n"), "x y");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace(""), "");
  // The second argument is a set of characters, not a prefix: a double and a single quote go from
  // each end, in either order.
  EXPECT_EQ(trimChars("\"'v'\"", "\"'"), "v");
}

TEST(Strings, LowerFirstKeepsAcronyms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Connection refused", "connection refused"},
      {"SSL certificate problem: certificate has expired", "SSL certificate problem: certificate has expired"},
      {"EOF", "EOF"},
      {"I/O error", "I/O error"},
      {"X509: bad", "X509: bad"},
      {"A", "A"},
      {"already lower", "already lower"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(lowerFirst(tc.in), tc.want) << tc.in;
}

TEST(Strings, ScopeExitRunsOnEveryWayOut) {
  int runs = 0;
  auto leave = [&](bool early) {
    ScopeExit count{[&] { runs++; }};
    if (early) return;
    throw 1;
  };
  leave(true);
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(leave(false), int);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kelvo
