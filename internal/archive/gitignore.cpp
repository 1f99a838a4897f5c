#include "internal/archive/gitignore.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "internal/codec/path.h"

namespace kelvo::archive {
namespace {

enum class Bracket { Match, NoMatch, Malformed };

bool classMatches(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

bool knownClass(std::string_view name) {
  static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                               "lower", "print", "punct", "space", "upper", "xdigit"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Matches one bracket expression starting after "[" at p. On return p is past
// the closing "]". Malformed when it does not end or names no class git
// knows; where it ends does not depend on t.
Bracket matchClass(std::string_view pat, std::size_t& p, unsigned char t, bool pathname) {
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  unsigned char prev = 0;
  for (;; first = false) {
    if (p >= pat.size()) return Bracket::Malformed;
    unsigned char c = static_cast<unsigned char>(pat[p]);
    if (c == ']' && !first) {
      ++p;
      break;
    }
    if (c == '\\') {
      ++p;
      if (p >= pat.size()) return Bracket::Malformed;
      c = static_cast<unsigned char>(pat[p]);
      if (c == t) matched = true;
      prev = c;
      ++p;
      continue;
    }
    if (c == '-' && prev != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
      ++p;
      unsigned char hi = static_cast<unsigned char>(pat[p]);
      if (hi == '\\') {
        ++p;
        if (p >= pat.size()) return Bracket::Malformed;
        hi = static_cast<unsigned char>(pat[p]);
      }
      if (t >= prev && t <= hi) matched = true;
      prev = 0;  // a range cannot start a further range
      ++p;
      continue;
    }
    if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      std::size_t end = pat.find(":]", p + 2);
      if (end != std::string_view::npos) {
        std::string_view name = pat.substr(p + 2, end - p - 2);
        if (!knownClass(name)) return Bracket::Malformed;
        if (classMatches(name, t)) matched = true;
        p = end + 2;
        prev = 0;
        continue;
      }
      // No ":]": the "[" is an ordinary member.
    }
    if (c == t) matched = true;
    prev = c;
    ++p;
  }
  if (matched == negated) return Bracket::NoMatch;
  if (pathname && t == '/') return Bracket::NoMatch;
  return Bracket::Match;
}

// One element of a pattern, consuming one byte of text, except a star,
// which consumes any number.
struct Element {
  enum class Kind : std::uint8_t { Byte, Any, Class, Star } kind = Kind::Byte;
  bool matchSlash = false;  // a star that crosses "/"
  bool noDirs = false;      // a "**" before "/": the pair may also match nothing
  unsigned char byte = 0;   // Byte
  std::size_t at = 0;       // Class: the offset after its "["
};

}  // namespace

struct Glob {
  std::string pattern;
  bool pathname = false;
  bool never = false;  // a bracket expression that does not end, a trailing backslash
  std::vector<Element> elems;
};

namespace {

// The elements of pat as git's wildmatch reads them, one after the other.
// Every match passes every element, so one that cannot be read makes a
// pattern that never matches.
Glob compile(std::string_view pat, bool pathname) {
  Glob g{std::string(pat), pathname, false, {}};
  for (std::size_t p = 0; p < pat.size();) {
    Element e;
    switch (pat[p]) {
      case '\\':
        if (p + 1 >= pat.size()) {
          g.never = true;
          return g;
        }
        e.byte = static_cast<unsigned char>(pat[p + 1]);
        p += 2;
        break;
      case '?':
        e.kind = Element::Kind::Any;
        ++p;
        break;
      case '[': {
        e.kind = Element::Kind::Class;
        e.at = p + 1;
        std::size_t end = e.at;
        if (matchClass(pat, end, 0, pathname) == Bracket::Malformed) {
          g.never = true;
          return g;
        }
        p = end;
        break;
      }
      case '*': {
        e.kind = Element::Kind::Star;
        std::size_t starStart = p++;
        if (p < pat.size() && pat[p] == '*') {
          while (p < pat.size() && pat[p] == '*') ++p;
          bool startsSegment = starStart == 0 || pat[starStart - 1] == '/';
          bool endsSegment = p == pat.size() || pat[p] == '/' ||
                             (pat[p] == '\\' && p + 1 < pat.size() && pat[p + 1] == '/');
          if (!pathname) {
            e.matchSlash = true;
          } else if (startsSegment && endsSegment) {
            e.matchSlash = true;
            e.noDirs = p < pat.size() && pat[p] == '/';
          }  // else "**" inside a name is a plain "*"
        } else {
          e.matchSlash = !pathname;
        }
        break;
      }
      default:
        e.byte = static_cast<unsigned char>(pat[p++]);
        break;
    }
    g.elems.push_back(e);
  }
  return g;
}

// Sets of element positions, one bit each: one word for the patterns of up
// to 63 elements, which are nearly all, and words on the heap beyond.
class SmallSet {
 public:
  explicit SmallSet(std::size_t) {}
  void add(std::size_t i) { w_ |= std::uint64_t{1} << i; }
  bool has(std::size_t i) const { return (w_ >> i & 1) != 0; }
  bool empty() const { return w_ == 0; }
  void clear() { w_ = 0; }
  // The first position from i on, or npos.
  std::size_t from(std::size_t i) const {
    std::uint64_t bits = i < 64 ? w_ & (~std::uint64_t{0} << i) : 0;
    return bits != 0 ? static_cast<std::size_t>(__builtin_ctzll(bits)) : std::string_view::npos;
  }

 private:
  std::uint64_t w_ = 0;
};

class LargeSet {
 public:
  explicit LargeSet(std::size_t size) : words_((size + 63) / 64) {}
  void add(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
  bool has(std::size_t i) const { return (words_[i / 64] >> (i % 64) & 1) != 0; }
  bool empty() const {
    return std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; });
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  std::size_t from(std::size_t i) const {
    for (std::size_t w = i / 64; w < words_.size(); ++w) {
      std::uint64_t bits = words_[w];
      if (w == i / 64) bits &= ~std::uint64_t{0} << (i % 64);
      if (bits != 0) return w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    }
    return std::string_view::npos;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// Runs the elements over text as an automaton: the set of elements the
// text read so far can have reached, advanced one byte at a time. The time
// is bounded by the elements times the bytes, whatever the stars; trying
// each way a star can stretch one after the other, as a backtracking
// search does, takes exponential time on a chain of stars.
template <class Set>
bool runWith(const Glob& g, std::string_view text) {
  const std::vector<Element>& elems = g.elems;
  std::size_t n = elems.size();
  // Reaching element i without consuming a byte there: a star reached so
  // may match nothing, and a "**/" no directory. A star is never followed
  // by another, and a "**/" skipped leads on to the element after its "/".
  auto arrive = [&](Set& set, std::size_t i) {
    for (;;) {
      set.add(i);
      if (i == n || elems[i].kind != Element::Kind::Star) return;
      set.add(i + 1);
      if (!elems[i].noDirs) return;
      i += 2;
    }
  };
  Set cur(n + 1), next(n + 1);
  arrive(cur, 0);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    next.clear();
    for (std::size_t i = cur.from(0); i < n; i = cur.from(i + 1)) {
      const Element& e = elems[i];
      switch (e.kind) {
        case Element::Kind::Byte:
          if (c == e.byte) arrive(next, i + 1);
          break;
        case Element::Kind::Any:
          if (!(g.pathname && c == '/')) arrive(next, i + 1);
          break;
        case Element::Kind::Class: {
          std::size_t at = e.at;
          if (matchClass(g.pattern, at, c, g.pathname) == Bracket::Match) arrive(next, i + 1);
          break;
        }
        case Element::Kind::Star:
          // It takes the byte, and may stop after it.
          if (e.matchSlash || c != '/') {
            next.add(i);
            next.add(i + 1);
          }
          break;
      }
    }
    if (next.empty()) return false;
    std::swap(cur, next);
  }
  return cur.has(n);
}

bool run(const Glob& g, std::string_view text) {
  if (g.never) return false;
  return g.elems.size() < 64 ? runWith<SmallSet>(g, text) : runWith<LargeSet>(g, text);
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Drops unescaped trailing blanks, as git does.
void trimTrailingSpaces(std::string& s) {
  std::size_t lastSpace = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      if (lastSpace == std::string::npos) lastSpace = i;
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return;
      lastSpace = std::string::npos;
    } else {
      lastSpace = std::string::npos;
    }
  }
  if (lastSpace != std::string::npos) s.resize(lastSpace);
}

std::size_t depth(std::string_view base) { return static_cast<std::size_t>(std::count(base.begin(), base.end(), '/')); }

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return run(compile(pattern, pathname), text);
}

bool IgnoreMatcher::parseLine(std::string line, Pattern& out) {
  if (line.empty() || line[0] == '#') return false;
  trimTrailingSpaces(line);
  std::string_view s = line;
  Pattern p;
  if (!s.empty() && s[0] == '!') {
    p.negated = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == '/') {
    p.dirOnly = true;
    s.remove_suffix(1);
  }
  if (s.find('/') == std::string_view::npos) {
    p.basenameOnly = true;
  } else if (s[0] == '/') {
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  p.text = std::string(s);
  if (!hasWildcard(s)) {
    p.kind = Pattern::Kind::Literal;
    p.literal = p.text;
  } else if (p.basenameOnly && s[0] == '*' && !hasWildcard(s.substr(1))) {
    p.kind = Pattern::Kind::Suffix;
    p.literal = std::string(s.substr(1));
  } else {
    // git compares a path pattern's text before its first wildcard on its
    // own and globs the rest, so a "**" right after that text starts the
    // rest and spans directories: "a**/b" excludes "ab/c/b". A name alone
    // is globbed whole, where "**" is a plain "*" anyway.
    std::size_t prefix = p.basenameOnly ? 0 : s.find_first_of("*?[\\");
    p.literal = std::string(s.substr(0, prefix));
    p.glob = std::make_shared<const Glob>(compile(s.substr(prefix), !p.basenameOnly));
  }
  out = std::move(p);
  return true;
}

void IgnoreMatcher::addLines(const std::vector<std::string>& lines, std::string_view base) {
  std::string b(base);
  if (!b.empty() && b.back() != '/') b.push_back('/');
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.base == b; });
  if (it == groups_.end()) {
    // Deeper directories first; equal depths keep their order of arrival.
    auto pos = std::find_if(groups_.begin(), groups_.end(),
                            [&](const Group& g) { return depth(g.base) < depth(b); });
    it = groups_.insert(pos, Group{b, {}});
  }
  for (const std::string& line : lines) {
    Pattern p;
    if (parseLine(line, p)) it->patterns.push_back(std::move(p));
  }
}

void IgnoreMatcher::addPatterns(std::string_view text, std::string_view base) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // git drops a CR before every line end, and treats a last line without
    // one as if it had it: its CR goes too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  addLines(lines, base);
}

bool IgnoreMatcher::matchOne(const Pattern& p, std::string_view path, std::string_view name, bool isDir) {
  if (p.dirOnly && !isDir) return false;
  std::string_view subject = p.basenameOnly ? name : path;
  switch (p.kind) {
    case Pattern::Kind::Literal:
      return subject == p.literal;
    case Pattern::Kind::Suffix:
      return subject.size() >= p.literal.size() &&
             subject.substr(subject.size() - p.literal.size()) == p.literal;
    case Pattern::Kind::Wild:
      return subject.substr(0, p.literal.size()) == p.literal &&
             run(*p.glob, subject.substr(p.literal.size()));
  }
  return false;
}

bool IgnoreMatcher::match(std::string_view path, bool isDir) const {
  std::string_view name = codec::pathSplit(path).second;
  for (const Group& g : groups_) {
    if (path.size() <= g.base.size() || path.substr(0, g.base.size()) != g.base) continue;
    std::string_view rel = path.substr(g.base.size());
    for (auto it = g.patterns.rbegin(); it != g.patterns.rend(); ++it) {
      if (matchOne(*it, rel, name, isDir)) return !it->negated;
    }
  }
  return false;
}

}  // namespace kelvo::archive
