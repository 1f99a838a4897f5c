// Server or file text on its way to a terminal. A Status message, a label or
// a table cell may hold escape sequences that would set the clipboard,
// retitle the window or clear the screen; these make every control visible
// instead, the way kubectl's table printer shows ESC and CR. Machine formats
// (-o json, yaml, jsonpath, go-template) never pass through here.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::kube {

// s with ESC as "^[" and CR as "\r" (kubectl's forms), every other C0
// control and DEL in caret form ("^G", "^@", "^?"), and the C1 controls
// U+0080–U+009F as "\u009b" (a lone byte 0x80–0x9F that is not UTF-8 as
// "\x9b"). Tab and line feed stay, so messages keep their lines.
std::string escapeTerminal(std::string_view s);
void appendEscapedTerminal(std::string& out, std::string_view s);

// One table cell of such text: cut at its first line feed, carriage return
// or form feed with "..." in place of the rest, then escaped.
std::string terminalCell(std::string_view s);
void appendTerminalCell(std::string& out, std::string_view s);

}  // namespace kelvo::kube
