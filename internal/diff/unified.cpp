#include "internal/diff/unified.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <unordered_map>

namespace kelvo::diff {
namespace {

using Index = std::ptrdiff_t;

// Myers' O(ND) comparison in linear space: the middle snake of each range
// splits it into two smaller comparisons.
class Comparer {
 public:
  Comparer(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& delA, std::vector<char>& insB)
      : a_(a), b_(b), delA_(delA), insB_(insB) {
    Index n = static_cast<Index>(a.size()), m = static_cast<Index>(b.size());
    // Diagonals k = x - y run from -m to n, with one sentinel on each side.
    offset_ = m + 1;
    fd_.assign(static_cast<std::size_t>(n + m + 3), 0);
    bd_.assign(static_cast<std::size_t>(n + m + 3), 0);
  }

  void compare(Index xoff, Index xlim, Index yoff, Index ylim) {
    while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
    while (xlim > xoff && ylim > yoff && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      for (Index y = yoff; y < ylim; ++y) insB_[y] = 1;
    } else if (yoff == ylim) {
      for (Index x = xoff; x < xlim; ++x) delA_[x] = 1;
    } else {
      auto [xmid, ymid] = middle(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

 private:
  Index& fd(Index k) { return fd_[static_cast<std::size_t>(k + offset_)]; }
  Index& bd(Index k) { return bd_[static_cast<std::size_t>(k + offset_)]; }

  // A point on an optimal path through the range, strictly between its
  // corners: the end of the forward search's snake where it meets the
  // backward search (odd distance), or the backward one's (even). The
  // ranges come trimmed, so both are non-empty and differ at both ends.
  std::pair<Index, Index> middle(Index xoff, Index xlim, Index yoff, Index ylim) {
    constexpr Index unreachedF = -1;
    constexpr Index unreachedB = std::numeric_limits<Index>::max();
    const Index dmin = xoff - ylim, dmax = xlim - yoff;
    const Index fmid = xoff - yoff, bmid = xlim - ylim;
    Index fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (;;) {
      if (fmin > dmin) {
        fd(--fmin - 1) = unreachedF;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = unreachedF;
      } else {
        --fmax;
      }
      for (Index d = fmax; d >= fmin; d -= 2) {
        // Right from diagonal d-1, or down from diagonal d+1: the further
        // of the moves that stay inside the range.
        Index lo = fd(d - 1), hi = fd(d + 1), x = unreachedF;
        if (lo != unreachedF && lo + 1 <= xlim) x = lo + 1;
        if (hi != unreachedF && hi - d <= ylim) x = std::max(x, hi);
        if (x != unreachedF) {
          Index y = x - d;
          while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        }
        fd(d) = x;
        if (odd && x != unreachedF && bmin <= d && d <= bmax && bd(d) <= x) return {x, x - d};
      }
      if (bmin > dmin) {
        bd(--bmin - 1) = unreachedB;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = unreachedB;
      } else {
        --bmax;
      }
      for (Index d = bmax; d >= bmin; d -= 2) {
        // Up from diagonal d-1, or left from diagonal d+1: the further back.
        Index lo = bd(d - 1), hi = bd(d + 1), x = unreachedB;
        if (lo != unreachedB && lo - d >= yoff) x = lo;
        if (hi != unreachedB && hi - 1 >= xoff) x = std::min(x, hi - 1);
        if (x != unreachedB) {
          Index y = x - d;
          while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) --x, --y;
        }
        bd(d) = x;
        if (!odd && x != unreachedB && fmin <= d && d <= fmax && x <= fd(d)) return {x, x - d};
      }
    }
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char>& delA_;
  std::vector<char>& insB_;
  Index offset_ = 0;
  std::vector<Index> fd_, bd_;
};

// Slides each run of changed lines of one text (marks padded by two
// unchanged entries at both ends) the way GNU diff does: back while the
// line before the run equals its last line, then forward while its first
// line equals the line after it, merging with neighbouring runs, until the
// run stops growing; then back to the lowest place where its end lines up
// with a change in the other text, if it passed one.
void shiftBoundaries(std::vector<char>& changedMarks, const std::vector<int>& eq, const std::vector<char>& otherMarks) {
  auto changed = [&](Index i) -> char& { return changedMarks[static_cast<std::size_t>(i + 2)]; };
  auto other = [&](Index j) { return otherMarks[static_cast<std::size_t>(j + 2)] != 0; };
  const Index n = static_cast<Index>(eq.size());
  Index i = 0, j = 0;
  for (;;) {
    // To the next run, keeping j on the other text's line that matches i.
    while (i < n && !changed(i)) {
      while (other(j)) ++j;
      ++i, ++j;
    }
    if (i == n) break;
    Index start = i;
    while (changed(++i)) {
    }
    while (other(j)) ++j;
    Index length, corresponding;
    do {
      length = i - start;
      while (start > 0 && eq[start - 1] == eq[i - 1]) {
        changed(--start) = 1;
        changed(--i) = 0;
        while (changed(start - 1)) --start;
        while (other(--j)) {
        }
      }
      corresponding = other(j - 1) ? i : n;
      while (i != n && eq[start] == eq[i]) {
        changed(start++) = 0;
        changed(i++) = 1;
        while (changed(i)) ++i;
        while (other(++j)) corresponding = i;
      }
    } while (length != i - start);
    while (corresponding < i) {
      changed(--start) = 1;
      changed(--i) = 0;
      while (other(--j)) {
      }
    }
  }
}

// One change of the edit script: lines [line0, line0+deleted) of a give way
// to lines [line1, line1+inserted) of b.
struct Change {
  Index line0, deleted, line1, inserted;
};

std::vector<Change> script(const Changes& c) {
  std::vector<Change> out;
  const Index n = static_cast<Index>(c.deleted.size()), m = static_cast<Index>(c.inserted.size());
  Index i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && !c.deleted[i] && !c.inserted[j]) {
      ++i, ++j;
      continue;
    }
    Change ch{i, 0, j, 0};
    while (i < n && c.deleted[i]) ++i;
    while (j < m && c.inserted[j]) ++j;
    ch.deleted = i - ch.line0;
    ch.inserted = j - ch.line1;
    out.push_back(ch);
  }
  return out;
}

// GNU's range of a hunk side: "L" for one line, "L,N" otherwise, and for no
// lines the number of the line before them.
void appendRange(std::string& out, Index start, Index count) {
  if (count == 1) {
    out += std::to_string(start + 1);
    return;
  }
  out += std::to_string(count == 0 ? start : start + 1);
  out += ',';
  out += std::to_string(count);
}

void appendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t len = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

Changes compare(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Lines become numbers once, so every comparison is of two integers.
  std::unordered_map<std::string_view, int> ids;
  auto number = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> ea = number(a), eb = number(b);
  std::vector<char> delA(a.size() + 4, 0), insB(b.size() + 4, 0);
  {
    std::vector<char> del(a.size(), 0), ins(b.size(), 0);
    Comparer(ea, eb, del, ins).compare(0, static_cast<Index>(a.size()), 0, static_cast<Index>(b.size()));
    std::copy(del.begin(), del.end(), delA.begin() + 2);
    std::copy(ins.begin(), ins.end(), insB.begin() + 2);
  }
  shiftBoundaries(delA, ea, insB);
  shiftBoundaries(insB, eb, delA);
  Changes c;
  c.deleted.assign(delA.begin() + 2, delA.end() - 2);
  c.inserted.assign(insB.begin() + 2, insB.end() - 2);
  return c;
}

std::string unified(std::string_view a, std::string_view b, std::string_view fromName, std::string_view toName,
                    int context) {
  std::vector<std::string_view> la = splitLines(a), lb = splitLines(b);
  std::vector<Change> changes = script(compare(la, lb));
  if (changes.empty()) return {};
  const Index ctx = std::max(context, 0);
  const Index n = static_cast<Index>(la.size()), m = static_cast<Index>(lb.size());
  std::string out;
  out.append("--- ").append(fromName).append("\n");
  out.append("+++ ").append(toName).append("\n");
  for (std::size_t first = 0; first < changes.size();) {
    // Changes whose unchanged gap the two contexts would cover share a hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].line0 - (changes[last].line0 + changes[last].deleted) <= 2 * ctx) {
      ++last;
    }
    const Change& f = changes[first];
    const Change& l = changes[last];
    Index start0 = std::max<Index>(0, f.line0 - ctx);
    Index start1 = f.line1 - (f.line0 - start0);
    Index end0 = std::min(n, l.line0 + l.deleted + ctx);
    Index end1 = l.line1 + l.inserted + (end0 - (l.line0 + l.deleted));
    end1 = std::min(end1, m);
    out += "@@ -";
    appendRange(out, start0, end0 - start0);
    out += " +";
    appendRange(out, start1, end1 - start1);
    out += " @@\n";
    Index i = start0;
    for (std::size_t k = first; k <= last; ++k) {
      const Change& c = changes[k];
      for (; i < c.line0; ++i) appendLine(out, ' ', la[i]);
      for (Index d = 0; d < c.deleted; ++d) appendLine(out, '-', la[c.line0 + d]);
      for (Index s = 0; s < c.inserted; ++s) appendLine(out, '+', lb[c.line1 + s]);
      i = c.line0 + c.deleted;
    }
    for (; i < end0; ++i) appendLine(out, ' ', la[i]);
    first = last + 1;
  }
  return out;
}

}  // namespace kelvo::diff
