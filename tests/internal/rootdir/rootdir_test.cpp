/*
 * Checks the rules on names that need no file system, each as a table of inputs and expected
 * answers. validPath judges a path already cleaned by codec::pathClean, while windowsDeviceName
 * judges a single path element.
 */
#include "internal/rootdir/rootdir.h"

#include <gtest/gtest.h>

#include "internal/codec/path.h"

namespace kelvo::rootdir {
namespace {

TEST(RootdirPath, ValidAfterClean) {
  struct Case {
    const char* in;
    const char* clean;
    bool valid;
  } cases[] = {
      {"", ".", true},         {".", ".", true},        {"a//b/", "a/b", true},   {"a/./b", "a/b", true},
      {"a/../b", "b", true},   {"../x", "../x", false}, {"a/../../x", "../x", false},
      {"/etc/x", "/etc/x", false}, {"/..", "/", false},  {"a/b/..", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec::pathClean(c.in), c.clean) << c.in;
    // For "a/../../x" the first ".." cancels a and the second has nothing left to cancel, so
    // "../x" remains and is refused.
    EXPECT_EQ(validPath(codec::pathClean(c.in)), c.valid) << c.in;
  }
  // validPath does not clean for itself: a path in any other form is refused, even when it stays
  // inside.
  EXPECT_FALSE(validPath("a/"));
  EXPECT_FALSE(validPath("a//b"));
}

TEST(RootdirPath, WindowsDeviceNames) {
  struct Case {
    const char* elem;
    bool device;
  } cases[] = {
      {"CON", true},        {"con", true},       {"Nul", true},         {"nul.txt", true},   {"AUX.tar.gz", true},
      {"PRN ", true},       {"com1 .log", true}, {"LPT9", true},        {"COM\u00b9", true}, {"lpt\u00b3.x", true},
      {"CONIN$", true},     {"conout$.txt", true}, {"NUL:stream", true},
      {"CONSOLE", false},   {"nul_", false},     {"COM", false},        {"COM0", false},     {"COM10", false},
      {"LPT", false},       {"xCON", false},     {" CON", false},       {".nul", false},     {"CON_x.txt", false},
      {"COM\u00b4", false}, {"", false},         {"a", false},
  };
  // For "com1 .log" the extension and then the trailing space are disregarded, which leaves com1,
  // a device. A leading space is not dropped, so " CON" is an ordinary name.
  for (const auto& c : cases) EXPECT_EQ(windowsDeviceName(c.elem), c.device) << c.elem;
}

}  // namespace
}  // namespace kelvo::rootdir
