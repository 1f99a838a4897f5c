#include "internal/workspaces/files/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/native.h"
#include "internal/rootdir/rootdir.h"
#include "tests/support/support.h"

namespace kelvo::files {
namespace {

// A listed name that Windows reads as a device, a drive or a stream is as
// unsafe as one that climbs out: cp refuses the whole directory for it.
TEST(FilesWindows, DevicesDrivesAndStreamsAreUnsafeNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"CON", false},      {"con", false},          {"NUL.txt", false},     {"aux.tar.gz", false},
      {"Com1", false},     {"LPT9.log", false},     {"prn ", false},        {"CONOUT$", false},
      {"C:x", false},      {"file:stream", false},  {"a\\b", false},        {"CONSOLE", true},
      {"COM10", true},     {"nul_", true},          {"data.csv", true},     {"a..b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safeEntryName(c.name), c.safe) << c.name;
  // The outputs' names, their "/" turned into the system's separator.
  struct Local {
    const char* path;
    bool local;
  } paths[] = {
      {"a\\b\\c", true},     {"a/b\\c", true},        {"a\\..\\..\\b", false}, {"..\\b", false},
      {"\\abs", false},      {"C:\\x", false},        {"C:x", false},          {"models\\NUL", false},
      {"com3.bin\\x", false}, {"models\\nullable", true},
  };
  for (const auto& p : paths) EXPECT_EQ(isLocal(p.path), p.local) << p.path;
}

TEST(FilesWindows, WritesNeverReachADevice) {
  testsupport::TempDir dir;
  auto root = rootdir::Root::open(dir.path());
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->mkdir("sub", 0755));
  // The bytes go to a temporary name first, which the final rename would
  // give the device: neither is left.
  for (const char* name : {"CON", "sub/nul.txt", "sub\\Com1.log", "out\\..\\..\\x", "C:\\x", "out:stream"}) {
    StringReader body("x");
    auto w = writeAtomically(*root, name, body);
    ASSERT_FALSE(w) << name;
    EXPECT_TRUE(w.error().is(rootdir::errPathEscapes())) << name << ": " << w.error().what();
  }
  EXPECT_TRUE(std::filesystem::is_empty(nativePath(dir / "sub")));
  auto top = root->readDir(".");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "sub");
}

}  // namespace
}  // namespace kelvo::files
