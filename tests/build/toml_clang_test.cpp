// Both TOML readers as clang builds them at -O2, every check of
// UndefinedBehaviorSanitizer a trap (CMakeLists.txt). Text that toml++ 3.3
// takes for impossible is refused with the readers' own messages here too:
// with the library's assumption a time with no digit gets another message,
// and a letter where white space may stand reaches a trap.
#include <gtest/gtest.h>

#include <string>

#include "internal/cli/convert.h"
#include "internal/json/nlohmann.h"
#include "internal/mcp/install.h"

namespace {

using kelvo::cli::decodeLegacyTOML;
using kelvo::mcp::editTOML;

TEST(TOMLBuiltByClang, RefusesTextItsLibraryTakesForImpossible) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"dt = 1979-05-27T\x0e" "7:32:00\n",
       "Error while parsing time: expected 2-digit hour, saw '\\u000E' (line 1, column 17)"},
      {"dt = 1979-05-27T:7:32:00\n", "Error while parsing time: expected 2-digit hour, saw ':' (line 1, column 17)"},
      {"a = \"x\" \u0416\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\u0416' (line 1, column 9)"},
      {"a = 1 \u2c5e\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\u2c5e' (line 1, column 7)"},
      {"[t\ufefe]\n", "Error while parsing table header: expected ']', saw '\ufefe' (line 1, column 3)"},
  };
  for (const auto& c : cases) {
    auto v = decodeLegacyTOML(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().what(), c.want) << c.text;
    auto edit = editTOML(c.text, "mcp_servers", kelvo::mcp::command("kelvo"), false);
    ASSERT_FALSE(edit) << c.text;
    EXPECT_EQ(edit.error().what(), "cannot parse the file as TOML; fix it and retry. It was not changed") << c.text;
  }
}

// The same build reads what is TOML, those letters in strings and comments.
TEST(TOMLBuiltByClang, ReadsTOML) {
  const std::string text = "dt = 1979-05-27T07:32:00Z\nname = \"\u0416\u2c5e\ufefe\" # \u0416\n";
  auto v = decodeLegacyTOML(text);
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ((*v)["name"], "\u0416\u2c5e\ufefe");
  auto edit = editTOML(text, "mcp_servers", kelvo::mcp::command("kelvo"), false);
  ASSERT_TRUE(edit) << edit.error().what();
  EXPECT_EQ(edit->second, "added");
}

}  // namespace
