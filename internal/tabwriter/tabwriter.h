// Go's text/tabwriter: cells end at tabs, column blocks of consecutive lines
// share a width measured in code points, and the last cell of a line is never
// padded. Flush writes everything out and starts afresh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::tabwriter {

enum Flags : unsigned {
  FilterHTML = 1 << 0,
  StripEscape = 1 << 1,
  AlignRight = 1 << 2,
  DiscardEmptyColumns = 1 << 3,
  TabIndent = 1 << 4,
  Debug = 1 << 5,
  // kubectl's extension: a column never gets narrower than it was before a
  // flush, so tables printed in pieces stay aligned with each other.
  RememberWidths = 1 << 6,
};

// Text between two of these is one run of zero-width formatting (Go's tabwriter.Escape).
inline constexpr char Escape = '\xff';

class TabWriter {
 public:
  // padchar '\t' pads with tabs of tabwidth columns (and turns AlignRight off).
  TabWriter(Writer& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);
  // The layout of kubectl-style tables: minwidth 6, tabwidth 4, padding 3, spaces.
  static TabWriter forTables(Writer& out) { return TabWriter(out, 6, 4, 3, ' ', 0); }

  // Buffers text; lines that no later line can re-align are written through.
  // Fails with the underlying writer's error.
  Status write(std::string_view text);
  // Writes out everything buffered and resets the column widths (except
  // the widths that RememberWidths keeps).
  Status flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // code points
    bool htab = false;      // terminated by a tab
  };
  void appendText(std::string_view text);
  void updateWidth();
  std::size_t terminateCell(bool htab);
  void startEscape(char ch);
  void endEscape();
  void flushInternal();
  void reset();
  void writePadding(std::size_t textw, std::size_t cellw, bool useTabs);
  std::size_t writeLines(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t format(std::size_t pos, std::size_t line0, std::size_t line1);

  Writer& out_;
  int minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;
  std::string buf_;
  std::size_t pos_ = 0;
  Cell cell_;
  char endChar_ = 0;
  std::vector<std::vector<Cell>> lines_;
  std::vector<std::size_t> widths_;
  std::vector<std::size_t> maxwidths_;  // RememberWidths: kept across flushes
  std::string pending_;  // formatted output not yet handed to out_
};

}  // namespace kelvo::tabwriter
