#include "internal/printers/terminal.h"

#include <gtest/gtest.h>

namespace kelvo::printers {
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

// A terminal gets the controls visible; a file or a pipe the bytes as sent,
// only cut at a line feed so that a row stays one line.
TEST(Shown, OnlyATerminalSeesControlsRewritten) {
  struct Case {
    std::string in, terminal, file, terminalCell, fileCell;
  } cases[] = {
      {"ok", "ok", "ok", "ok", "ok"},
      {"two\nlines", "two\nlines", "two\nlines", "two...", "two..."},
      {"\n", "\n", "\n", "...", "..."},
      {"cr\rhere", "cr\\rhere", "cr\rhere", "cr...", "cr\rhere"},
      {"ff\fx", "ff^Lx", "ff\fx", "ff...", "ff\fx"},
      {"esc\x1b[31m\a\b\x7f", "esc^[[31m^G^H^?", "esc\x1b[31m\a\b\x7f", "esc^[[31m^G^H^?", "esc\x1b[31m\a\b\x7f"},
      {"c1\xc2\x9b" "1m\xc2\x85", "c1\\u009b1m\\u0085", "c1\xc2\x9b" "1m\xc2\x85", "c1\\u009b1m\\u0085",
       "c1\xc2\x9b" "1m\xc2\x85"},
      {"cr\r\nlf", "cr\\r\nlf", "cr\r\nlf", "cr...", "cr\r..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.in, Sink::terminal), c.terminal) << c.in;
    EXPECT_EQ(shown(c.in, Sink::file), c.file) << c.in;
    EXPECT_EQ(shownCell(c.in, Sink::terminal), c.terminalCell) << c.in;
    EXPECT_EQ(shownCell(c.in, Sink::file), c.fileCell) << c.in;
    std::string appended = "x";
    appendShownCell(appended, c.in, Sink::file);
    EXPECT_EQ(appended, "x" + c.fileCell) << c.in;
  }
}

}  // namespace
}  // namespace kelvo::printers
