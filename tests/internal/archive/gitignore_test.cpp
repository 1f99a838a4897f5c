/*
 * Checks ignore rules at three levels, each resting on the one before. Tables first feed pattern
 * and text pairs to wildmatch, then whole pattern texts to an IgnoreMatcher. The last tests write
 * real trees, load their ignore files with loadIgnoreFiles and pass the matcher to
 * listSourceFiles. The peer test runs git over a copy of the same tree and requires the same list
 * of files, so git's answers are the reference for the rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "internal/archive/gitignore.h"
#include "internal/archive/walk.h"
#include "tests/internal/archive/archive_support.h"
#include "tests/support/support.h"

namespace kelvo::archive {
namespace {

using testing::have;
using testing::run;
using testing::shq;
using testing::TempDir;
using testing::writeFile;

// With pathname set, a slash in the text is matched only by a slash in the pattern or by a "**"
// that stands as a whole path component. Without it, "*" crosses slashes, so "*" matches "a/b"
// only in the row where pathname is false.
struct WildCase {
  const char* pattern;
  const char* text;
  bool pathname;
  bool match;
};

TEST(Wildmatch, Table) {
  const WildCase cases[] = {
      {"foo", "foo", true, true},
      {"foo", "fo", true, false},
      {"*", "a/b", true, false},
      {"*", "a/b", false, true},
      {"a/*", "a/b", true, true},
      {"a/*", "a/b/c", true, false},
      {"a?c", "abc", true, true},
      {"a?c", "a/c", true, false},
      {"**/c", "c", true, true},
      {"**/c", "a/b/c", true, true},
      {"a/**", "a/b/c", true, true},
      {"a/**", "a", true, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a**b", "axxb", true, true},
      {"a**b", "ax/xb", true, false},
      {"[abc]x", "bx", true, true},
      {"[!abc]x", "bx", true, false},
      {"[^abc]x", "dx", true, true},
      {"[a-c]", "b", true, true},
      {"[a-c]", "d", true, false},
      {"[]]", "]", true, true},
      {"[!]]", "a", true, true},
      {"[a-]", "-", true, true},
      {"[[:digit:]]x", "7x", true, true},
      {"[[:alpha:]]x", "7x", true, false},
      {"[[:bogus:]]", "b", true, false},
      {"a[/]b", "a/b", true, false},
      {"\\*", "*", true, true},
      {"\\*", "x", true, false},
      {"x\\", "x", true, false},
      {"[abc", "a", true, false},
      {"*.c", "x.c", true, true},
      {"*.c", "d/x.c", true, false},
      {"**", "a/b/c", true, true},
      {"**/", "a/", true, true},
  };
  for (const WildCase& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match)
        << c.pattern << " ~ " << c.text << " pathname=" << c.pathname;
  }
}

using testsupport::repeat;

TEST(Wildmatch, ChainsOfStarsTakeTimeInProportion) {
  // A search that tries each stretch of each star in turn needs longer than
  // the age of the universe for these; the answers are git's.
  std::string deep = repeat("d/", 60);
  const struct {
    std::string pattern, text;
    bool pathname, match;
  } cases[] = {
      {repeat("*/**/", 30) + "x", deep + "file.txt", true, false},
      {repeat("*/**/", 30) + "x", deep + "x", true, true},
      {repeat("*/**/", 61) + "x", deep + "x", true, false},
      {repeat("**/", 50) + "x", deep + "x", true, true},
      {repeat("**/*", 50) + "y", deep + "x", true, false},
      {repeat("*a", 40), repeat("a", 80) + "b", false, false},
      {repeat("*a", 40), repeat("a", 80), false, true},
      {repeat("?*", 70) + "[b]", repeat("a", 100) + "b", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match) << c.pattern << " ~ " << c.text;
  }
}

// isDir is part of the question because a pattern ending in a slash applies to directories alone:
// "build/" excludes the directory build but not a file of that name.
struct MatchCase {
  const char* patterns;
  const char* path;
  bool isDir;
  bool excluded;
};

TEST(IgnoreMatcher, Table) {
  const MatchCase cases[] = {
      {"*.o\n", "a/b.o", false, true},
      {"build/\n", "build", true, true},
      {"build/\n", "build", false, false},
      {"build/\n", "src/build", true, true},
      {"/build\n", "src/build", true, false},
      {"doc/*.md\n", "doc/a.md", false, true},
      {"doc/*.md\n", "x/doc/a.md", false, false},
      {"*.pyc\n!keep.pyc\n", "lib/keep.pyc", false, false},
      {"!keep.pyc\n*.pyc\n", "lib/keep.pyc", false, true},
      {"# comment\n", "# comment", false, false},
      {"\\#hash\n", "#hash", false, true},
      {"\\!bang\n", "!bang", false, true},
      {"trail   \n", "trail", false, true},
      {"trail\\ \n", "trail ", false, true},
      {"trail\\ \n", "trail", false, false},
      {"*.o\r\n", "x.o", false, true},
      {"A.txt\n", "a.txt", false, false},
      {"/\n!\n", "x", false, false},
      {"\xEF\xBB\xBF*.o\n", "x.o", false, true},
      {"*.o", "x.o", false, true},  // a last line without a line feed counts
      {"*.o\r\nsecret.env\r", "secret.env", false, true},
      {"*.o\r\nsecret.env\r", "x.o", false, true},
      {"a\r\r\n", "a\r", false, true},  // only one CR is a line end's
      {"a**/b\n", "ab/c/b", false, true},
      {"src**/test\n", "srcs/x/test", false, true},
      {"/a**/b\n", "ab/c/b", false, true},
      {"a**b/c\n", "ax/yb/c", false, false},
  };
  for (const MatchCase& c : cases) {
    // A new matcher for each row, since addPatterns adds to what is already there and an earlier
    // row's patterns would change the answer.
    IgnoreMatcher m;
    m.addPatterns(c.patterns);
    EXPECT_EQ(m.match(c.path, c.isDir), c.excluded) << c.patterns << " ~ " << c.path;
  }
}

TEST(IgnoreMatcher, DeeperFilesTakePrecedence) {
  IgnoreMatcher m;
  m.addPatterns("*.log\n");
  // The second argument is the directory the patterns belong to. They apply only below it, and
  // they are added from the root downwards so that the deeper file is the later one and wins.
  m.addPatterns("!keep.log\n", "sub");
  m.addPatterns("/*.txt\n", "sub/deep");
  EXPECT_TRUE(m.match("a.log", false));
  EXPECT_TRUE(m.match("other/keep.log", false));
  EXPECT_FALSE(m.match("sub/keep.log", false));
  EXPECT_FALSE(m.match("sub/x/keep.log", false));
  EXPECT_TRUE(m.match("sub/deep/a.txt", false));
  EXPECT_FALSE(m.match("sub/deep/x/a.txt", false));
  EXPECT_FALSE(m.match("a.txt", false));
}

TEST(IgnoreFiles, AChainOfStarsOverADeepTree) {
  // A file f at every depth from 0 to 59; the pattern excludes those below
  // 29 or more directories. 146 bytes once made every file of the tree take
  // hours.
  TempDir tree;
  std::vector<std::string> kept;
  for (int depth = 0; depth < 60; ++depth) {
    std::string rel = repeat("d/", depth) + "f";
    writeFile(tree.path(), rel, "x");
    if (depth < 29) kept.push_back(rel);
  }
  // Files were collected from the shallowest down, but "d/f" sorts before "f", so the expected
  // order is the reverse of the order of creation.
  std::sort(kept.begin(), kept.end());
  std::string pattern = repeat("*/**/", 29) + "f";
  // 29 repeats of five characters and the final "f" make 146.
  ASSERT_EQ(pattern.size(), 146u);
  writeFile(tree.path(), ".kelvoignore", pattern + "\n");
  // The ignore file is itself a source file, and "." sorts before "d", so it goes to the front of
  // the sorted list.
  kept.insert(kept.begin(), ".kelvoignore");
  auto m = loadIgnoreFiles(tree.path());
  ASSERT_TRUE(m) << m.error().what();
  auto files = listSourceFiles(Context::background(), tree.path(), *m);
  ASSERT_TRUE(files) << files.error().what();
  EXPECT_EQ(*files, kept);
}

// The files of the peer tree: every name some pattern below aims at.
const char* const kTreeFiles[] = {
    "a.txt", "a/b.txt", "a/b/c.txt", "a/x/y/c.txt", "b/a.txt", "build/out.o", "src/build/x",
    "other/build", "src/main.c", "src/main.o", "src/util/helper.c", "lib/x.pyc", "lib/keep.pyc",
    "doc/readme.md", "doc/sub/readme.md", "foo", "sub/foo/bar", "name with space", "trail ",
    "trail", "hash#", "#start", "!bang", "q?mark", "qxmark", "star*", "starx", "br[ack]et", "brket",
    "logs/a.log", "logs/keep/b.log", "logs/important.log", "deep/x/y/z/file.tmp", "deep/x/file.tmp",
    "deep/file.tmp", "node_modules/pkg/index.js", "x/node_modules/y.js", "abc/d", "a1", "a2", "ab",
    "B.TXT", "7up", "-dash", "axxb", "ax/xb", "dir.d/inner", "dir.d.txt", "caf\xC3\xA9.txt",
    "x/a/b/y", "back\\slash", ".hidden/file", ".kelvoignore", "z/.gitkeep", "ac/d/b", "ac/b",
    "axb/b", "x/ac/d/b", "srcs/x/test", "srcs/test", "srcx/test", "src/test", "src/a/b/test",
    "abcx/d", "abc/x/d", "a/bx/y/c.txt", "xa/b", "ax/yb/c",
};

// Each case is a .gitignore text and a .kelvoignore text.
struct PeerCase {
  const char* gitignore;
  const char* kelvoignore;
};

// An empty text still gives an empty file on disk, so both ignore files exist in every case and
// turn up in the listing unless a pattern excludes them.
const PeerCase kPeerCases[] = {
    {"*.o\n*.pyc\n!keep.pyc\n", ""},
    {"build/\n", ""},
    {"/build\n", ""},
    {"build\n", ""},
    {"doc/*.md\n", ""},
    {"**/readme.md\n", ""},
    {"doc/**\n", ""},
    {"a/**/c.txt\n", ""},
    {"deep/**/*.tmp\n", ""},
    {"/**/c.txt\n", ""},
    {"logs/\n!logs/important.log\n", ""},
    {"logs/*\n!logs/important.log\n", ""},
    {"logs\n!logs/\n", ""},
    {"trail \n", ""},
    {"trail\\ \n", ""},
    {"name with space   \n", ""},
    {"\\#start\n\\!bang\n#comment\n#start\n", ""},
    {"hash#\n", ""},
    {"q\\?mark\nstar\\*\nbr\\[ack]et\n", ""},
    {"q?mark\nstar*\nbr[ack]et\n", ""},
    {"[ab]?\n", ""},
    {"[!a]*\n", ""},
    {"[[:digit:]]*\n[[:upper:]]*\n", ""},
    {"[a-]*\n", ""},
    {"*\n!*/\n!*.c\n", ""},
    {"*.o\r\n*.pyc\r\n", ""},
    {"*.o\r\nfoo\r", ""},
    {"foo\n", ""},
    {"a/b\n", ""},
    {"**/node_modules\n", ""},
    {"node_modules/\n", ""},
    {"*.TXT\n", ""},
    {"a**b\n", ""},
    {"ab**\n", ""},
    {"!\n/\nx\\\n", ""},
    {"a/\n!a/\n", ""},
    {"\xEF\xBB\xBF" "a.txt\n", ""},
    {"/*\n!/src\n", ""},
    {".gitignore\n", ""},
    {"*.d\n", ""},
    {"dir.d/\n", ""},
    {"caf*\n", ""},
    {"x/**/y\n", ""},
    {"back\\\\slash\n", ""},
    {".*\n", ""},
    {"*/\n", ""},
    {"**/b/**\n", ""},
    {"a/*/c.txt\n", ""},
    // "**" inside a name of a path pattern: right after the text before the
    // first wildcard it spans directories, elsewhere it is a "*".
    {"a**/b\n", ""},
    {"src**/test\n", ""},
    {"/a**/b\n", ""},
    {"x/a**/b\n", ""},
    {"a/b**/c.txt\n", ""},
    {"a***/b\n", ""},
    {"a**/**/b\n", ""},
    {"a**\\/b\n", ""},
    {"/src**\n", ""},
    {"a?**/b\n", ""},
    {"ab\\c**/d\n", ""},
    {"a**b/c\n", ""},
    {"**a/b\n", ""},
    {"a/**b\n", ""},
    {"src/**test\n", ""},
    {"*\n!*/\n!a**/b\n", ""},
    {"*.txt", "!a.txt\n"},
    {"*.txt\n!a.txt\n", "a.txt\n"},
    {"logs/\n", "!logs/important.log\n"},
    {"", ".kelvoignore\n*.c\n"},
};

// Splits a list in which every name ends with a NUL. The last terminator adds no empty name: "a",
// NUL, "b", NUL gives two entries, and empty input gives none. A last name without a NUL is still
// taken.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(IgnorePeer, AgreesWithGit) {
  if (!have("git")) KELVO_PEER_MISSING("git is not installed");
  TempDir tree;
  for (const char* f : kTreeFiles) writeFile(tree.path(), f, std::string("content of ") + f);
  // The listing leaves out .kelvo directories at any depth, one at the root and one further down
  // here. Git knows nothing of them, so its answer is filtered below.
  writeFile(tree.path(), ".kelvo/state", "skipped");
  writeFile(tree.path(), "z/.kelvo/x", "skipped");
  // Directories without files must not appear on either side, as both lists hold files only.
  std::filesystem::create_directories(tree / "empty/dir");
  // git reads one .gitignore holding both files' lines, in a copy whose
  // other files are the same.
  TempDir peer;
  // The "/." copies the contents, dot files included, rather than the directory itself. The copy
  // is made before git init, so only the peer has a .git directory.
  ASSERT_EQ(run("cp -a " + shq(tree.path()) + "/. " + shq(peer.path())).status, 0);
  ASSERT_EQ(run("git -C " + shq(peer.path()) + " init -q").status, 0);

  for (const PeerCase& c : kPeerCases) {
    writeFile(tree.path(), ".gitignore", c.gitignore);
    writeFile(tree.path(), ".kelvoignore", c.kelvoignore);
    auto m = loadIgnoreFiles(tree.path());
    ASSERT_TRUE(m) << m.error().what();
    auto ours = listSourceFiles(Context::background(), tree.path(), *m);
    ASSERT_TRUE(ours) << ours.error().what();

    // git reads the file as it is when there is nothing to append, so a
    // last line without a line feed reaches it unchanged.
    std::string joined = c.gitignore;
    // The line feed keeps the two texts apart: "*.txt" and "!a.txt" would otherwise join into the
    // single pattern "*.txt!a.txt". The .kelvoignore lines go last because they take precedence
    // over .gitignore.
    if (*c.kelvoignore != '\0') {
      if (!joined.empty() && joined.back() != '\n') joined += '\n';
      joined += c.kelvoignore;
    }
    writeFile(peer.path(), ".gitignore", joined);
    writeFile(peer.path(), ".kelvoignore", c.kelvoignore);
    // Nothing is ever added to the index, so -o lists every file that is not ignored. The empty
    // excludesFile keeps the user's own global patterns out of the result, and -z gives names
    // unquoted, which matters for the ones with spaces, backslashes or bytes outside ASCII.
    auto out = run("git -C " + shq(peer.path()) +
                   " -c core.excludesFile=/dev/null ls-files -o --exclude-standard -z");
    ASSERT_EQ(out.status, 0);
    std::vector<std::string> theirs;
    for (std::string& p : splitNul(out.out)) {
      if (p.rfind(".kelvo/", 0) == 0 || p.find("/.kelvo/") != std::string::npos) continue;
      theirs.push_back(std::move(p));
    }
    // Only git's list is sorted. Ours is compared as it came, so the test checks its byte order
    // too.
    std::sort(theirs.begin(), theirs.end());
    // Two empty lists would be equal and prove nothing.
    EXPECT_FALSE(theirs.empty()) << c.gitignore;
    EXPECT_EQ(*ours, theirs) << ".gitignore:\n" << c.gitignore << "\n.kelvoignore:\n" << c.kelvoignore;
  }
}

}  // namespace
}  // namespace kelvo::archive
