// Line diffs of two texts in the unified form GNU `diff -u --label` writes,
// so its output reads like any other diff and `patch` applies it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::diff {

// The lines of text, each with its line end; a last line without one is
// kept as it is. An empty text has no lines.
std::vector<std::string_view> splitLines(std::string_view text);

// Which lines of two line lists are left out of their longest common
// subsequence (Myers' algorithm), after each run of changed lines was slid
// to the place GNU diff puts it: as far down as lines that equal each other
// allow, unless a place higher up lines the run up with a change in the
// other text.
struct Changes {
  std::vector<bool> deleted;   // per line of a
  std::vector<bool> inserted;  // per line of b
};
Changes compare(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// The unified diff that turns a into b: "--- fromName" and "+++ toName"
// (no dates), then hunks with `context` lines of context around each
// change, hunks whose contexts would meet merged into one, ranges as GNU
// writes them ("-5", "-0,0", "+3,4"), and "\ No newline at end of file"
// after a last line without a line end. Equal texts give the empty text.
std::string unified(std::string_view a, std::string_view b, std::string_view fromName, std::string_view toName,
                    int context = 3);

}  // namespace kelvo::diff
