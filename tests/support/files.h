// What the tests of code that writes, saves or restores files check of the
// files it leaves: their permission bits, and whole trees alike.
// On Windows (files_windows.cpp) expectSameTree compares what the system
// has: no link targets, the read-only attribute for the permission bits.
#pragma once

#include <string>

namespace kelvo::testsupport {

// The permission bits (07777) of what path names itself, a link not
// followed; 0 when nothing is there. On Windows, what the C runtime makes
// of the read-only attribute (0666 or 0444; folders 0777).
unsigned modeOf(const std::string& path);

// What expectSameTree compares beyond what it always compares: the same
// names below both roots, of the same kinds, links with the same targets,
// regular files with the same bytes and permission bits.
struct SameTree {
  enum class Times {
    Exact,    // regular files' modification times equal to the nanosecond
    Seconds,  // the copy's time is the original's rounded to the nearest second
  };
  Times fileTimes = Times::Exact;
  // Directories' modification times too, to the nanosecond.
  bool directoryTimes = false;
  // Directories' permission bits: the copy's are the original's with the
  // owner's read, write and search added (what a restore that must fill a
  // directory gives).
  bool directoryModes = false;
};

// Adds a test failure for every difference between the tree at original
// and the one at copy, each naming the entry's path below the roots.
void expectSameTree(const std::string& original, const std::string& copy, const SameTree& how = {});

}  // namespace kelvo::testsupport
