/*
 * Cleans, joins and cuts slash-separated paths as plain text. One in-place pass does the cleaning:
 * pathClean runs it over a copy, pathJoin over the string it has just built, and pathDir reaches
 * it through pathClean once pathSplit has cut the name off. pathBase and pathSplit only narrow the
 * view they are given.
 */
#include "internal/codec/path.h"

namespace kelvo::codec {

namespace {

// Go's own pass over p, in place: what it writes never overtakes what it
// reads, and ".." backs up over what it wrote.
void cleanInPlace(std::string& p) {
  if (p.empty()) {
    p = ".";
    return;
  }
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::size_t w = 0, r = 0, dotdot = 0;  // write end, read position, where ".." may no longer back up
  if (rooted) {
    w = r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Backing up takes the "/" before the element too. In "a/../../b" the first ".." removes
      // "a"; the second finds nothing to remove and is kept, and dotdot moves behind it, giving
      // "../b". A rooted path drops it instead: "/../a" gives "/a".
      if (w > dotdot) {
        --w;
        while (w > dotdot && p[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) p[w++] = '/';
        p[w++] = '.';
        p[w++] = '.';
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) p[w++] = '/';
      for (; r < n && p[r] != '/'; ++r) p[w++] = p[r];
    }
  }
  if (w == 0) {
    p = ".";
    return;
  }
  p.resize(w);
}

}  // namespace

std::string pathClean(std::string_view p) {
  std::string out(p);
  cleanInPlace(out);
  return out;
}

std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string pathDir(std::string_view p) { return pathClean(pathSplit(p).first); }

std::string pathJoin(std::initializer_list<std::string_view> elems) {
  std::string joined;
  std::size_t size = elems.size();
  for (std::string_view e : elems) size += e.size();
  joined.reserve(size);
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Cleaning an empty string would give ".", so it is left out here.
  if (!joined.empty()) cleanInPlace(joined);
  return joined;
}

std::pair<std::string_view, std::string_view> pathSplit(std::string_view p) {
  std::size_t cut = p.rfind('/') + 1;  // npos + 1 is 0: no directory
  return {p.substr(0, cut), p.substr(cut)};
}

}  // namespace kelvo::codec
