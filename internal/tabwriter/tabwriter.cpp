// The elastic-tabstop algorithm of Go's text/tabwriter, byte for byte: a
// column block is the run of consecutive lines that have a cell in that
// column, and its width is the widest cell plus padding.
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::tabwriter {
namespace {

// utf8.RuneCount: each invalid byte counts as one code point.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    // These bound the second byte only: E0 needs at least A0 and F0 at least 90 (no overlong
    // forms), ED at most 9F (no surrogates), F4 at most 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    bool ok = len > 1 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) ok = false;
    }
    // A broken sequence advances by one byte, and its rest is judged anew: E2 82 41 counts as
    // three.
    i += ok ? len : 1;
  }
  return n;
}

}  // namespace

TabWriter::TabWriter(Writer& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar), flags_(flags) {
  if (padchar == '\t') flags_ &= ~static_cast<unsigned>(AlignRight);
  reset();
}

// Leaves one empty line in place, since terminateCell() appends to lines_.back(). pending_ and
// maxwidths_ are left alone: the first still has to be written, the second outlives a flush.
void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  endChar_ = 0;
  lines_.clear();
  widths_.clear();
  lines_.emplace_back();
}

void TabWriter::appendText(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

// pos_ marks how far buf_ has been measured, so a cell that arrives in pieces is counted once and
// escaped stretches can be measured by their own rule.
void TabWriter::updateWidth() {
  cell_.width += runeCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

std::size_t TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  lines_.back().push_back(cell_);
  cell_ = Cell{};
  return lines_.back().size();
}

void TabWriter::startEscape(char ch) {
  // While endChar_ is set, write() takes tabs and newlines as plain text until that character
  // comes.
  endChar_ = ch == Escape ? Escape : ch == '<' ? '>' : ';';
}

void TabWriter::endEscape() {
  if (endChar_ == Escape) {
    updateWidth();
    // Both Escape bytes are in the buffer, and runeCount gave each one column as an invalid byte.
    // With StripEscape they were never stored.
    if (!(flags_ & StripEscape)) cell_.width -= 2;
  } else if (endChar_ == ';') {
    // An entity such as &amp; shows as one character. A tag adds no width; moving pos_ below skips
    // its bytes.
    cell_.width++;
  }
  pos_ = buf_.size();
  endChar_ = 0;
}

void TabWriter::writePadding(std::size_t textw, std::size_t cellw, bool useTabs) {
  if (padchar_ == '\t' || useTabs) {
    if (tabwidth_ == 0) return;
    std::size_t tw = static_cast<std::size_t>(tabwidth_);
    // The cell is rounded up to a tab stop, and a partial step costs a whole tab: with tabwidth 8,
    // text 5 and cell 12, the cell becomes 16, the gap 11, and two tabs are written.
    cellw = (cellw + tw - 1) / tw * tw;
    std::size_t n = cellw > textw ? cellw - textw : 0;
    pending_.append((n + tw - 1) / tw, '\t');
    return;
  }
  if (cellw > textw) pending_.append(cellw - textw, padchar_);
}

// Cells hold sizes but no offsets, so pos must be the start of line0's text, and the returned
// position is where the next line begins.
std::size_t TabWriter::writeLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const std::vector<Cell>& line = lines_[i];
    bool useTabs = flags_ & TabIndent;
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & Debug)) pending_ += '|';
      if (c.size == 0) {
        if (j < widths_.size()) writePadding(c.width, widths_[j], useTabs);
        continue;
      }
      // TabIndent applies to leading empty cells only; from the first cell with text on, padchar_
      // is used.
      useTabs = false;
      if (!(flags_ & AlignRight)) {
        pending_.append(buf_, pos, c.size);
        pos += c.size;
        if (j < widths_.size()) writePadding(c.width, widths_[j], false);
      } else {
        if (j < widths_.size()) writePadding(c.width, widths_[j], false);
        pending_.append(buf_, pos, c.size);
        pos += c.size;
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no newline yet: write its unfinished cell.
      pending_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      pending_ += '\n';
    }
  }
  return pos;
}

// Recursive, with widths_ as the stack of columns settled so far and its size as the column at
// hand. Each block's width is pushed, its lines are formatted for the next column, and the width
// is popped. With minwidth 6 and padding 3, the lines "a\tb" and "cccc\td" give column 0 the width
// max(6, 1+3, 4+3) = 7, so "a" gets 6 spaces and "cccc" 3.
std::size_t TabWriter::format(std::size_t pos, std::size_t line0, std::size_t line1) {
  std::size_t column = widths_.size();
  for (std::size_t cur = line0; cur < line1; ++cur) {
    // The last cell of a line is not part of any column.
    if (column + 1 >= lines_[cur].size()) continue;
    // Lines above the block go out first, keeping both the output and pos in order.
    pos = writeLines(pos, line0, cur);
    line0 = cur;
    std::size_t width = static_cast<std::size_t>(minwidth_);
    bool discardable = true;
    for (; cur < line1; ++cur) {
      const std::vector<Cell>& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      width = std::max(width, c.width + static_cast<std::size_t>(padding_));
      // A column counts as empty only if its cells have no width and none ended in a tab; those
      // ended by '\v' can vanish, minwidth included.
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & DiscardEmptyColumns)) width = 0;
    if (flags_ & RememberWidths) {
      if (maxwidths_.size() < widths_.size()) {
        maxwidths_.insert(maxwidths_.end(), widths_.begin() + static_cast<std::ptrdiff_t>(maxwidths_.size()),
                          widths_.end());
      }
      if (maxwidths_.size() == widths_.size()) {
        maxwidths_.push_back(width);
      } else {
        // The larger width wins and is kept: after a table with width 9, one needing 7 still gets
        // 9.
        std::size_t& seen = maxwidths_[widths_.size()];
        width = std::max(width, seen);
        seen = width;
      }
    }
    widths_.push_back(width);
    pos = format(pos, line0, cur);
    widths_.pop_back();
    // cur is now line1 or a line without this column, so the outer ++cur skips no block.
    line0 = cur;
  }
  return writeLines(pos, line0, line1);
}

void TabWriter::flushInternal() {
  if (cell_.size > 0) {
    // Closes an escape left open, so that its width is settled before the cell is stored.
    if (endChar_ != 0) endEscape();
    terminateCell(false);
  }
  format(0, 0, lines_.size());
  reset();
}

Status TabWriter::write(std::string_view text) {
  // text[n, i) is what has been scanned but not yet copied to buf_.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (endChar_ == 0) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          appendText(text.substr(n, i - n));
          updateWidth();
          n = i + 1;
          std::size_t ncells = terminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            // Added before the flush, because writeLines() ends a line with '\n' only when another
            // follows it.
            lines_.emplace_back();
            // A line of one cell cannot change the layout of later lines.
            if (ch == '\f' || ncells == 1) {
              flushInternal();
              if (ch == '\f' && (flags_ & Debug)) pending_ += "---\n";
            }
          }
          break;
        }
        case Escape:
          appendText(text.substr(n, i - n));
          updateWidth();
          n = i;
          if (flags_ & StripEscape) n++;
          startEscape(Escape);
          break;
        case '<':
        case '&':
          if (flags_ & FilterHTML) {
            appendText(text.substr(n, i - n));
            updateWidth();
            n = i;
            startEscape(ch);
          }
          break;
        default:
          break;
      }
    } else if (ch == endChar_) {
      std::size_t j = i + 1;
      if (ch == Escape && (flags_ & StripEscape)) j = i;
      appendText(text.substr(n, j - n));
      n = i + 1;
      endEscape();
    }
  }
  // Stored but not measured: a later updateWidth() counts from pos_, so a code point split between
  // two writes counts once.
  appendText(text.substr(n));
  if (pending_.empty()) return {};
  std::string out;
  // Emptied before writing, so text whose write failed is not sent again by the next call.
  out.swap(pending_);
  return out_.write(out);
}

Status TabWriter::flush() {
  flushInternal();
  std::string out;
  out.swap(pending_);
  if (out.empty()) return {};
  return out_.write(out);
}

}  // namespace kelvo::tabwriter
