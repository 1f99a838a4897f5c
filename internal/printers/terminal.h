// Server or file text on its way to the user. A Status message, a label or
// a table cell may hold escape sequences that would set the clipboard,
// retitle the window or clear the screen; on a terminal these make every
// control visible instead, the way kubectl's table printer shows ESC and CR.
// A file or a pipe gets the bytes as sent, so saved output stays exact.
// Machine formats (-o json, yaml, jsonpath, go-template) never pass through
// here.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::printers {

// Where text is going: a file or a pipe, or a terminal. The App's terminal
// test of the stream decides (App::outSink, App::errSink).
enum class Sink : bool { file, terminal };

// s as it goes to `to`: on a terminal escapeTerminal(s), elsewhere s itself.
std::string shown(std::string_view s, Sink to);
void appendShown(std::string& out, std::string_view s, Sink to);

// One table cell of such text, cut at its first line break with "..." in
// place of the rest, so that a row stays one line, then shown. The break is
// a line feed; on a terminal also a carriage return or a form feed, which
// move the cursor there. Other bytes reach a file or a pipe as sent.
std::string shownCell(std::string_view s, Sink to);
void appendShownCell(std::string& out, std::string_view s, Sink to);

// The terminal form: ESC as "^[" and CR as "\r" (kubectl's forms), every
// other C0 control and DEL in caret form ("^G", "^@", "^?"), and the C1
// controls U+0080–U+009F as "\u009b" (a lone byte 0x80–0x9F that is not
// UTF-8 as "\x9b"). Tab and line feed stay, so messages keep their lines.
std::string escapeTerminal(std::string_view s);
void appendEscapedTerminal(std::string& out, std::string_view s);

}  // namespace kelvo::printers
