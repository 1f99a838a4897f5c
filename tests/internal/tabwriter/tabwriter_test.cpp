/*
 * Runs a TabWriter over a table of inputs and compares the aligned text with exact expected
 * strings. A case carries the writer's settings, the pieces to write and the whole output; one
 * parameterised body feeds the pieces in order and flushes at the end. Two separate tests look at
 * what the table cannot show: when text reaches the underlying writer before any flush, and how an
 * error of that writer comes back to the caller.
 */
#include "internal/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::tabwriter {
namespace {

struct Case {
  const char* name;
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
  std::vector<std::string> writes;  // each written separately; "" means flush here
  // The text gathered over all flushes of the case, so it shows how columns line up but not when
  // the pieces came out.
  std::string want;
};

class TabWriterTest : public testing::TestWithParam<Case> {};

TEST_P(TabWriterTest, Formats) {
  const Case& c = GetParam();
  StringWriter out;
  TabWriter w(out, c.minwidth, c.tabwidth, c.padding, c.padchar, c.flags);
  for (const std::string& s : c.writes) {
    // An empty piece turns into a flush, so the table cannot express writing an empty string. A
    // failure here ends the case before its output is compared.
    ASSERT_TRUE(s.empty() ? w.flush().has_value() : w.write(s).has_value());
  }
  // The last block is held back while its widths may still change. Without this flush "text
  // without newline" would be compared before its unfinished line "c\td" had come out.
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(out.str(), c.want);
}

// A column is as wide as its widest cell plus the padding, but at least minwidth, over adjoining
// lines that have the column. In "table" the longest name has 18 characters, and 18 + 3 gives 21,
// so NAME is followed by 17 blanks. In "remembered widths" the first column stays at 4 + 1 = 5
// after the flush, while "bbb" widens the second from 2 to 4 for the third line too.
INSTANTIATE_TEST_SUITE_P(
    Go, TabWriterTest,
    testing::Values(
        // The examples of Go's package documentation.
        Case{"elastic", 0, 0, 1, '.', AlignRight | Debug,
             {"a\tb\tc\n", "aa\tbb\tcc\n", "aaa\t\n", "aaaa\tdddd\teeee\n"},
             "....a|..b|c\n...aa|.bb|cc\n..aaa|\n.aaaa|.dddd|eeee\n"},
        Case{"tabs", 0, 8, 0, '\t', 0, {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n", "\n"},
             "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n\n"},
        Case{"right", 5, 0, 1, ' ', AlignRight, {"a\tb\tc\td\t.\n", "123\t12345\t1234567\t123456789\t.\n", "\n"},
             "    a     b       c         d.\n  123 12345 1234567 123456789.\n\n"},
        // kubectl's table layout.
        Case{"table", 6, 4, 3, ' ', 0, {"NAME\tSTATUS\tAGE\n", "foo\tRunning\t1d\n", "a-much-longer-name\tx\t2m\n"},
             "NAME                 STATUS    AGE\nfoo                  Running   1d\na-much-longer-name   x         2m\n"},
        Case{"last cell never padded", 0, 0, 2, ' ', 0, {"a\tlong last cell\n", "bbb\tc\n"},
             "a    long last cell\nbbb  c\n"},
        Case{"code points", 0, 0, 1, ' ', 0, {"h\xc3\xa9llo\tx\n", "ab\ty\n", "\xe6\x97\xa5\xe6\x9c\xac\tz\n"},
             "h\xc3\xa9llo x\nab    y\n\xe6\x97\xa5\xe6\x9c\xac    z\n"},
        Case{"invalid bytes count one each", 0, 0, 1, ' ', 0, {"\xfe\xfd\tx\n", "abc\ty\n"}, "\xfe\xfd  x\nabc y\n"},
        Case{"one-cell line ends the block", 0, 0, 1, ' ', 0, {"a\tb\n", "x\n", "cccc\td\n"}, "a b\nx\ncccc d\n"},
        Case{"blocks per column", 0, 0, 1, ' ', 0, {"a\tb\tc\n", "aaaa\tb\n", "a\tbbbbb\tc\n"},
             "a    b c\naaaa b\na    bbbbb c\n"},
        Case{"split writes", 0, 0, 1, ' ', 0, {"ab", "c\td", "\nx", "\ty\n"}, "abc d\nx   y\n"},
        Case{"flush resets widths", 0, 0, 1, ' ', 0, {"a\tb\n", "", "cccc\td\n"}, "a b\ncccc d\n"},
        // kubectl's RememberWidths: a later piece never narrows a column,
        // but may widen it for what follows.
        Case{"remembered widths", 0, 0, 1, ' ', RememberWidths,
             {"cccc\tb\tx\n", "", "a\tbbb\ty\n", "", "a\tb\tz\n"}, "cccc b x\na    bbb y\na    b   z\n"},
        Case{"remembered across a one-cell line", 6, 4, 3, ' ', RememberWidths,
             {"LONGER-NAME\tA\n", "x\n", "n\tB\n"}, "LONGER-NAME   A\nx\nn             B\n"},
        Case{"text without newline", 0, 0, 1, ' ', 0, {"aaa\tb\nc\td"}, "aaa b\nc   d"},
        Case{"empty columns kept", 0, 0, 1, ' ', 0, {"a\t\vb\n"}, "a  b\n"},
        Case{"soft empty column discarded", 0, 0, 1, ' ', DiscardEmptyColumns, {"a\t\vb\n"}, "a b\n"},
        Case{"tab-terminated empty column stays", 0, 0, 1, ' ', DiscardEmptyColumns, {"a\t\tb\n"}, "a  b\n"},
        Case{"minwidth", 6, 0, 1, ' ', 0, {"a\tb\n"}, "a     b\n"},
        Case{"tab indent", 0, 4, 1, ' ', TabIndent, {"\ta\tb\n", "\tccc\td\n"}, "\ta   b\n\tccc d\n"},
        Case{"escaped text", 0, 0, 1, ' ', StripEscape, {"\xff\ta\xff\tb\n", "cc\td\n"}, "\ta b\ncc d\n"},
        Case{"html filter", 0, 0, 1, ' ', FilterHTML, {"<b>x</b>&amp;\ty\n", "abc\tz\n"}, "<b>x</b>&amp;  y\nabc z\n"},
        Case{"form feed flushes", 0, 0, 1, ' ', Debug, {"a\tb\f", "cccc\td\n"}, "a |b\n---\ncccc |d\n"}),
    [](const testing::TestParamInfo<Case>& info) {
      // GoogleTest takes only letters, digits and underscores in these names, and they must be
      // unique. "split writes" becomes "split_writes", so two case names must not differ in
      // punctuation alone.
      std::string n = info.param.name;
      // The cast matters for bytes above 0x7f: isalnum is undefined for negative values other than
      // EOF.
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(TabWriter, WritesCompleteBlocksThrough) {
  StringWriter out;
  TabWriter w = TabWriter::forTables(out);
  ASSERT_TRUE(w.write("NAME\tAGE\nfoo\t1d\n"));
  EXPECT_EQ(out.str(), "");  // the block may still grow
  // A line without a tab ends the column, so its width is settled at 4 + 3 = 7 and all three lines
  // come out without a flush.
  ASSERT_TRUE(w.write("done\n"));
  EXPECT_EQ(out.str(), "NAME   AGE\nfoo    1d\ndone\n");
}

// Refuses every write with a known message, so the test can tell that the text it gets back is the
// writer's own.
class FailingWriter final : public Writer {
 public:
  Status write(std::string_view) override { return fail(newError("disk full")); }
};

TEST(TabWriter, ReportsWriterErrors) {
  FailingWriter out;
  TabWriter w(out, 0, 0, 1, ' ', 0);
  // This succeeds although the writer below fails: the line is still held in its open block, and
  // nothing is passed on until the flush.
  ASSERT_TRUE(w.write("a\tb\n"));
  auto st = w.flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "disk full");
}

}  // namespace
}  // namespace kelvo::tabwriter
