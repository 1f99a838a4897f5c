// Libraries on Windows: those of the POSIX build are linked into the
// program, which exports their entry points; other names are DLLs.
#include "internal/base/dynlib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/win32.h"
#include "tests/support/support.h"

// Exported by this test program as the Windows build exports the entry
// points its libraries bind (cmake/windows.cmake).
extern "C" __declspec(dllexport) int kelvo_dynlib_probe(int x) { return 2 * x; }

namespace kelvo {
namespace {

TEST(SharedLibrary, APosixSonameOpensTheProgramItself) {
  auto self = SharedLibrary::open("libkelvo-probe.so.1", "probe");
  ASSERT_TRUE(self) << self.error().what();
  int (*probe)(int) = nullptr;
  ASSERT_TRUE(self->bind("kelvo_dynlib_probe", probe).status());
  EXPECT_EQ(probe(21), 42);
  auto st = self->bind("kelvo_absent_entry", probe).status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "the probe library is not available: libkelvo-probe.so.1 has no kelvo_absent_entry");
}

// A DLL of that name in the working directory is never the one loaded.
TEST(SharedLibrary, AnyOtherNameIsADllOfTheProgramsFolderOrTheSystems) {
  auto system = SharedLibrary::open("kernel32.dll", "system");
  ASSERT_TRUE(system) << system.error().what();
  int (WINAPI * length)(const char*) = nullptr;
  ASSERT_TRUE(system->bind("lstrlenA", length).status());
  EXPECT_EQ(length("kelvo"), 5);

  testsupport::TempDir d;
  std::ofstream(d.path() + "/kelvo-planted.dll") << "not a library";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  auto planted = SharedLibrary::open("kelvo-planted.dll", "planted");
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().what(), "the planted library is not available: kelvo-planted.dll: " +
                                        win32::systemMessage(ERROR_MOD_NOT_FOUND));
}

}  // namespace
}  // namespace kelvo
