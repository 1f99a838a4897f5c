#include "internal/kube/terminal.h"

#include <gtest/gtest.h>

namespace kelvo::kube {
namespace {

TEST(EscapeTerminal, ControlsBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, é ü 日本", "plain text, é ü 日本"},
      {"tab\tand\nlines\n", "tab\tand\nlines\n"},
      // OSC 52 writes the clipboard, ESC[2J clears the screen.
      {"\x1b]52;c;aGk=\x07\x1b[2J", "^[]52;c;aGk=^G^[[2J"},
      {"over\rprint", "over\\rprint"},
      {std::string("nul\0byte", 8), "nul^@byte"},
      {"\b\v\f\x7f", "^H^K^L^?"},
      // C1 CSI as UTF-8 and as a lone byte; other bytes that are not UTF-8 stay.
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"\x9b" "31m", "\\x9b31m"},
      {"\xc2\xa0nbsp \xff", "\xc2\xa0nbsp \xff"},
      {"\xe2\x80\x9c", "\xe2\x80\x9c"},  // a quote mark whose last byte is 0x9C
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeTerminal(in), want) << in;
}

TEST(EscapeTerminal, CellsStopAtTheFirstLineBreak) {
  EXPECT_EQ(terminalCell("two\nlines"), "two...");
  EXPECT_EQ(terminalCell("cr\rhere"), "cr...");
  EXPECT_EQ(terminalCell("ff\fx"), "ff...");
  EXPECT_EQ(terminalCell("esc\x1b[31m"), "esc^[[31m");
  EXPECT_EQ(terminalCell("\n"), "...");
  EXPECT_EQ(terminalCell("ok"), "ok");
}

}  // namespace
}  // namespace kelvo::kube
