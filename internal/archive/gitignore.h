// Ignore patterns in the gitignore syntax, matched as git matches them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::archive {

struct Glob;  // a wildcard pattern made ready to run

// A set of gitignore patterns. Patterns come in groups, each read from one
// ignore file and relative to the directory that holds it; a group deeper in
// the tree takes precedence over a shallower one, and within a group the last
// matching pattern decides, as in git.
class IgnoreMatcher {
 public:
  // Adds the lines of one ignore file. base is the slash path of the file's
  // directory relative to the root ("" for the root itself). Lines are split
  // at line feeds; a carriage return ending a line is dropped, on the last line
  // too when it has no line feed.
  void addPatterns(std::string_view text, std::string_view base = "");

  // Adds one group made of the given lines (already split).
  void addLines(const std::vector<std::string>& lines, std::string_view base = "");

  // True when the slash path (relative to the root, no leading or trailing
  // "/") is excluded. isDir tells whether it names a directory, which
  // directory-only patterns ("build/") need. Parents are not consulted: the
  // caller does not descend into excluded directories.
  bool match(std::string_view path, bool isDir) const;

  bool empty() const { return groups_.empty(); }

 private:
  struct Pattern {
    std::string text;    // the pattern without "!", leading "/" and trailing "/"
    bool negated = false;
    bool dirOnly = false;
    bool basenameOnly = false;  // no "/" in it: matched against the last name
    enum class Kind { Literal, Suffix, Wild } kind = Kind::Wild;
    // The literal text for Literal and Suffix; for Wild, the text before
    // its first wildcard, compared on its own as git does.
    std::string literal;
    std::shared_ptr<const Glob> glob;  // for Wild: the pattern from its first wildcard on
  };
  struct Group {
    std::string base;  // "" or "dir/sub/" with a trailing "/"
    std::vector<Pattern> patterns;
  };

  static bool parseLine(std::string line, Pattern& out);
  static bool matchOne(const Pattern& p, std::string_view path, std::string_view name, bool isDir);

  std::vector<Group> groups_;  // kept sorted by descending base depth
};

// gitignore-style glob match of pattern against text. With pathname set, "*",
// "?" and classes never match "/" and "**" between slashes spans directories;
// without it every wildcard matches any byte. The results are git's; the
// time grows with the pattern's length times the text's, however the stars
// chain.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace kelvo::archive
