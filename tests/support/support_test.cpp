#include "tests/support/support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace kelvo::testsupport {
namespace {

TEST(TempDir, PrivateAndGoneWithEverythingInIt) {
  std::string path;
  {
    TempDir d("kelvo-support");
    path = d.path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string f = d.write("a/b/c.txt", "x", 0600);
    EXPECT_EQ(f, d / "a/b/c.txt");
    // A directory a test left without permissions does not keep it alive.
    ::chmod((d / "a").c_str(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, StaysOutOfTheTMPDIRATestSets) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent/kelvo-tmp", 1);
  {
    TempDir d;
    EXPECT_TRUE(std::filesystem::is_directory(d.path())) << d.path();
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(Shell, StatusOutputAndQuoting) {
  for (const char* word : {"plain", "it's", "$HOME `x` \"q\" \\", ""}) {
    auto r = runShell("printf %s " + shellQuote(word));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, word);
  }
  EXPECT_EQ(runShell("echo out; echo err >&2; exit 3").status, 3);
  EXPECT_EQ(runShell("echo out; echo err >&2; exit 3").out, "out\n");
  EXPECT_EQ(runShell("kill -9 $$").status, -1);
}

}  // namespace
}  // namespace kelvo::testsupport
