// Files on POSIX systems: modes whatever the umask, and names through
// symbolic links.
#include "internal/base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

using kelvo::testsupport::modeOf;

using kelvo::testsupport::slurp;

// Runs fn with the process umask set to mask.
template <class F>
void withUmask(mode_t mask, F fn) {
  mode_t old = ::umask(mask);
  fn();
  ::umask(old);
}

TEST(WritePrivateFile, ReplacesASymlinkedFileAtItsTarget) {
  TempDir d;
  std::string target = d.path() + "/real/credentials";
  fs::create_directories(d.path() + "/real");
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644));
  std::string link = d.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(writePrivateFile(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path() + "/real"), fs::directory_iterator()), 1);
}

// Whatever the umask, what is made is 0700/0600; below the root, what
// existed wider is tightened; above it, and outside it, nothing changes.
TEST(WritePrivateFile, PrivateWhateverTheUmaskAndTightenedBelowTheRoot) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    TempDir d;
    std::string root = d.path() + "/home/.kelvo";
    fs::create_directories(d.path() + "/home/.kelvo/cache");
    fs::permissions(d.path() + "/home", fs::perms(0755));
    fs::permissions(root, fs::perms(0777));
    fs::permissions(root + "/cache", fs::perms(0755));
    std::string outside = d.path() + "/elsewhere";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    withUmask(mask, [&] {
      ASSERT_TRUE(writePrivateFile(root + "/cache/discovery/h/file", "x", root)) << mask;
      ASSERT_TRUE(writePrivateFile(outside + "/new/file", "y", root)) << mask;
    });
    EXPECT_EQ(modeOf(d.path() + "/home"), 0755u) << mask;
    for (const char* dir : {"", "/cache", "/cache/discovery", "/cache/discovery/h"})
      EXPECT_EQ(modeOf(root + dir), 0700u) << mask << " " << dir;
    EXPECT_EQ(modeOf(root + "/cache/discovery/h/file"), 0600u) << mask;
    EXPECT_EQ(modeOf(outside), 0755u) << mask;
    EXPECT_EQ(modeOf(outside + "/new"), 0700u) << mask;
    EXPECT_EQ(modeOf(outside + "/new/file"), 0600u) << mask;
  }
}

// The parents are the path as the system reads it, never cleaned: "new/.."
// makes new first, and through a linked directory ".." is the link
// target's parent.
TEST(MkdirAll, MakesTheParentsAsWritten) {
  struct Case {
    std::string path;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"trailing//", {"trailing"}},
      {"new/../got", {"new", "got"}},
      {"link/../beside", {"elsewhere/beside"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::create_directories(d.path() + "/elsewhere/sub");
    ASSERT_EQ(symlink("elsewhere/sub", (d.path() + "/link").c_str()), 0);
    ASSERT_TRUE(mkdirAll(d.path() + "/" + c.path, 0755)) << c.path;
    for (const auto& m : c.made) EXPECT_TRUE(fs::is_directory(d.path() + "/" + m)) << c.path << ": " << m;
    EXPECT_FALSE(fs::exists(d.path() + "/beside")) << c.path;
    EXPECT_TRUE(mkdirAll(d.path() + "/" + c.path, 0755)) << "again: " << c.path;
  }
  TempDir d;
  std::ofstream(d.path() + "/f") << "x";
  auto s = mkdirAll(d.path() + "/f/g", 0755);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "mkdir " + d.path() + "/f: not a directory");
}

TEST(RemoveStaleTemporaries, OnlyTheCopiesOfItsOwnFile) {
  TempDir d;
  fs::create_directories(d.path() + "/real");
  std::string link = d.path() + "/config";
  ASSERT_EQ(symlink("real/config", link.c_str()), 0);
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"real/.config.tmp-a1B2c3", true},        // as mkstemp names them
      {"real/.config.tmp-ZZZZZZ", true},
      {".config.tmp-a1B2c3", false},            // beside the link, not the file
      {"real/.config.tmp-a1B2c", false},        // five letters
      {"real/.config.tmp-a1B2c34", false},      // seven
      {"real/.config.tmp-a1B-c3", false},       // not mkstemp's letters
      {"real/config.tmp-a1B2c3", false},        // not hidden
      {"real/.credentials.tmp-a1B2c3", false},  // another file's
      {"real/.config.lock", false},
  };
  for (const auto& c : cases) std::ofstream(d.path() + "/" + c.name) << "users: [key]";
  fs::create_directories(d.path() + "/real/.config.tmp-dir123");
  removeStaleTemporaries(link);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d.path() + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(d.path() + "/real/.config.tmp-dir123"));
}

TEST(LockFile, TheLockFileIsPrivate) {
  TempDir d;
  const std::string file = d.path() + "/config";
  auto held = lockFile(file, *realClock(), Context::background());
  ASSERT_TRUE(held);
  EXPECT_EQ(modeOf(file + ".lock"), 0600u);
}

TEST(CreateTempFile, Mode0600WhateverTheUmask) {
  TempDir d;
  mode_t old = ::umask(0);
  auto f = createTempFile(d.path() + "/t-", "");
  ::umask(old);
  ASSERT_TRUE(f) << f.error().what();
  ::close(f->fd);
  EXPECT_EQ(modeOf(f->path), 0600u);
}

}  // namespace
}  // namespace kelvo
