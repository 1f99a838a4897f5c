// The hooks' POSIX side: $HOME, PATH lookup and terminals.
#include "internal/cli/core/env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/cli/core/app.h"

namespace kelvo::cli::core {
namespace {

// App.Home wins over $HOME, and with both empty the current directory is used. The home text is
// returned as given, but joining tidies it: "/tmp/h/" gives "/tmp/h/.kelvo", not a double slash.
TEST(AppDirectories, HomeAndClientDirectory) {
  struct Case {
    std::string home;     // App.Home
    std::string envHome;  // $HOME
    std::string wantHome, wantDir;
  } cases[] = {
      {"/tmp/h", "/ignored", "/tmp/h", "/tmp/h/.kelvo"},
      {"/tmp/h/", "", "/tmp/h/", "/tmp/h/.kelvo"},
      {"", "/home/u", "/home/u", "/home/u/.kelvo"},
      {"", "", ".", ".kelvo"},
      {"/", "", "/", "/.kelvo"},
  };
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; afterwards the pointer serves
  // only to tell unset from empty.
  std::string savedHome = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("HOME", c.envHome.c_str(), 1);
    App a;
    a.Home = c.home;
    EXPECT_EQ(a.home(), c.wantHome);
    EXPECT_EQ(a.kelvoDir(), c.wantDir);
  }
  if (saved) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
}

TEST(LookPath, FindsExecutablesOnAbsoluteEntriesOnly) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelvo-lp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string exe = dir + "/kelvo-x";
  std::string plain = dir + "/kelvo-plain";
  for (auto* p : {&exe, &plain}) {
    FILE* f = std::fopen(p->c_str(), "w");
    std::fputs("#!/bin/sh\n", f);
    std::fclose(f);
  }
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  const char* saved = std::getenv("PATH");
  std::string savedPath = saved ? saved : "";

  ::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  // The missing first directory must be passed over, not end the search.
  auto found = lookPath("kelvo-x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe);
  // This file exists on the path but has mode 0644, so it is reported as not found.
  auto notExec = lookPath("kelvo-plain");
  ASSERT_FALSE(notExec);
  EXPECT_EQ(notExec.error().what(), "exec: \"kelvo-plain\": executable file not found in $PATH");

  // From inside the directory, "." and an empty PATH would both reach the executable if relative
  // entries counted.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  ::setenv("PATH", ".", 1);
  EXPECT_FALSE(lookPath("kelvo-x"));
  ::setenv("PATH", "", 1);
  EXPECT_FALSE(lookPath("kelvo-x"));

  ::setenv("PATH", savedPath.c_str(), 1);
  ::chdir("/");
  // rmdir needs an empty directory, so the files go first.
  std::remove(exe.c_str());
  std::remove(plain.c_str());
  ::rmdir(dir.c_str());
}

TEST(IsTerminal, PipesAndBadDescriptorsAreNot) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTerminal(p[0]));
  EXPECT_FALSE(isTerminal(-1));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace kelvo::cli::core
