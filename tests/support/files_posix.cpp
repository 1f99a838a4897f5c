/*
 * Compares two directory trees entry by entry. The relative paths below both roots are collected
 * first, and a difference there ends the comparison, so the loop handles only names found in both.
 * Each pair is then read with lstat and checked by the original's kind, with the caller's options
 * deciding how times and directory modes are judged.
 */
#include "tests/support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace kelvo::testsupport {

namespace fs = std::filesystem;

namespace {

// Every path below root, relative to it (a link named, not followed).
std::set<std::string> entries(const std::string& root) {
  std::set<std::string> out;
  // By default the iterator does not descend into linked directories.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

}  // namespace

void expectSameTree(const std::string& original, const std::string& copy, const SameTree& how) {
  const auto names = entries(original);
  ASSERT_EQ(names, entries(copy));
  for (const auto& rel : names) {
    const std::string a = original + "/" + rel, b = copy + "/" + rel;
    struct stat sa, sb;
    ASSERT_EQ(::lstat(a.c_str(), &sa), 0) << rel;
    ASSERT_EQ(::lstat(b.c_str(), &sb), 0) << rel;
    EXPECT_EQ(sa.st_mode & S_IFMT, sb.st_mode & S_IFMT) << rel;
    if (S_ISLNK(sa.st_mode)) {
      EXPECT_EQ(fs::read_symlink(a), fs::read_symlink(b)) << rel;
    } else if (S_ISREG(sa.st_mode)) {
      EXPECT_EQ(sa.st_mode & 0777, sb.st_mode & 0777) << rel;
      if (how.fileTimes == SameTree::Times::Exact) {
        EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec) << rel;
        EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec) << rel;
      } else {
        // A half second rounds up: 1600000000.7 s expects 1600000001, and 1600000000.4 s expects
        // 1600000000.
        EXPECT_EQ(sb.st_mtim.tv_sec, sa.st_mtim.tv_sec + (sa.st_mtim.tv_nsec >= 500000000 ? 1 : 0)) << rel;
      }
      EXPECT_TRUE(slurp(a) == slurp(b)) << rel;
    } else if (S_ISDIR(sa.st_mode)) {
      if (how.directoryTimes) {
        EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec) << rel;
        EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec) << rel;
      }
      if (how.directoryModes) {
        // An original of 0500 expects 0700 in the copy; 0750 stays 0750.
        EXPECT_EQ((sa.st_mode & 0777) | 0700, sb.st_mode & 0777) << rel;
      }
    }
  }
}

}  // namespace kelvo::testsupport
