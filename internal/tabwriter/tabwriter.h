// Go's text/tabwriter: cells end at tabs, column blocks of consecutive lines
// share a width measured in code points, the last cell of a line is never
// padded, and widths are remembered across Flush within a block.
#pragma once

#include <string>
#include <string_view>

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
};

class TabWriter {
 public:
  TabWriter(Writer& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);
  // Buffers text; complete lines may be written through at block ends.
  Status write(std::string_view text);
  // Writes out everything buffered.
  Status flush();

 private:
  struct Impl;
  Writer& out_;
  int minwidth_, tabwidth_, padding_;
  char padchar_;
  unsigned flags_;
  std::string buf_;
};

}  // namespace kelvo::tabwriter
