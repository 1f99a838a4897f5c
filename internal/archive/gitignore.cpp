#include "internal/archive/gitignore.h"

#include <algorithm>
#include <cctype>

namespace kelvo::archive {
namespace {

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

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
// the closing "]". AbortAll for a malformed expression.
Wild matchClass(std::string_view pat, std::size_t& p, unsigned char t, bool pathname) {
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  bool first = true;
  unsigned char prev = 0;
  for (;; first = false) {
    if (p >= pat.size()) return Wild::AbortAll;
    unsigned char c = static_cast<unsigned char>(pat[p]);
    if (c == ']' && !first) {
      ++p;
      break;
    }
    if (c == '\\') {
      ++p;
      if (p >= pat.size()) return Wild::AbortAll;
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
        if (p >= pat.size()) return Wild::AbortAll;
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
        if (!knownClass(name)) return Wild::AbortAll;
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
  if (matched == negated) return Wild::NoMatch;
  if (pathname && t == '/') return Wild::NoMatch;
  return Wild::Match;
}

Wild doWild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t, bool pathname) {
  for (; p < pat.size(); ++p, ++t) {
    unsigned char pc = static_cast<unsigned char>(pat[p]);
    if (t >= text.size() && pc != '*') return Wild::AbortAll;
    unsigned char tc = t < text.size() ? static_cast<unsigned char>(text[t]) : 0;
    switch (pc) {
      case '\\':
        ++p;
        if (p >= pat.size()) return Wild::AbortAll;
        if (static_cast<unsigned char>(pat[p]) != tc) return Wild::NoMatch;
        break;
      case '?':
        if (pathname && tc == '/') return Wild::NoMatch;
        break;
      case '*': {
        bool matchSlash;
        std::size_t starStart = p;
        ++p;
        if (p < pat.size() && pat[p] == '*') {
          while (p < pat.size() && pat[p] == '*') ++p;
          bool startsSegment = starStart == 0 || pat[starStart - 1] == '/';
          bool endsSegment = p == pat.size() || pat[p] == '/' ||
                             (pat[p] == '\\' && p + 1 < pat.size() && pat[p + 1] == '/');
          if (!pathname) {
            matchSlash = true;
          } else if (startsSegment && endsSegment) {
            // "**/" also matches no directory at all.
            if (p < pat.size() && pat[p] == '/' &&
                doWild(pat, p + 1, text, t, pathname) == Wild::Match)
              return Wild::Match;
            matchSlash = true;
          } else {
            matchSlash = false;  // "**" inside a name is a plain "*"
          }
        } else {
          matchSlash = !pathname;
        }
        if (p == pat.size()) {
          if (!matchSlash && text.find('/', t) != std::string_view::npos) return Wild::AbortToStarStar;
          return Wild::Match;
        }
        for (;; ++t) {
          Wild r = doWild(pat, p, text, t, pathname);
          if (r != Wild::NoMatch) {
            if (!matchSlash || r != Wild::AbortToStarStar) return r;
          }
          if (t >= text.size()) break;
          if (!matchSlash && text[t] == '/') return Wild::AbortToStarStar;
        }
        return Wild::AbortAll;
      }
      case '[': {
        ++p;
        Wild r = matchClass(pat, p, tc, pathname);
        if (r != Wild::Match) return r;
        --p;  // the loop steps past the class's "]"
        break;
      }
      default:
        if (pc != tc) return Wild::NoMatch;
        break;
    }
  }
  return t == text.size() ? Wild::Match : Wild::NoMatch;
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
  return doWild(pattern, 0, text, 0, pathname) == Wild::Match;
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
      return wildmatch(p.text, subject, !p.basenameOnly);
  }
  return false;
}

bool IgnoreMatcher::match(std::string_view path, bool isDir) const {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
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
