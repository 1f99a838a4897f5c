#include "tests/support/files.h"

#include <windows.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/native.h"
#include "tests/support/support.h"

namespace kelvo::testsupport {

namespace fs = std::filesystem;

namespace {

// Every path below root, relative to it and slash-separated.
std::set<std::string> entries(const std::string& root) {
  std::set<std::string> out;
  const fs::path top = nativePath(root);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    out.insert(utf8Of(it->path().lexically_relative(top).generic_wstring()));
  }
  return out;
}

// What the system keeps of a name, a link not followed: its attributes and
// modification time in 100 ns since 1601 (the C runtime's has seconds only).
struct Kept {
  DWORD attrs = 0;
  std::int64_t ticks = 0;
  bool directory() const { return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool link() const { return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

Kept keptOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  EXPECT_TRUE(GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard, &d)) << path;
  ULARGE_INTEGER t;
  t.LowPart = d.ftLastWriteTime.dwLowDateTime;
  t.HighPart = d.ftLastWriteTime.dwHighDateTime;
  return {d.dwFileAttributes, static_cast<std::int64_t>(t.QuadPart)};
}

}  // namespace

// Windows has no links a test can make everywhere and no permission bits
// beyond the read-only attribute: kinds, bytes, that attribute and the
// times are compared, to the system's 100 ns.
void expectSameTree(const std::string& original, const std::string& copy, const SameTree& how) {
  constexpr std::int64_t kSecond = 10000000;  // in 100 ns
  const auto names = entries(original);
  ASSERT_EQ(names, entries(copy));
  for (const auto& rel : names) {
    const std::string a = original + "/" + rel, b = copy + "/" + rel;
    const Kept ka = keptOf(a), kb = keptOf(b);
    EXPECT_EQ(ka.directory(), kb.directory()) << rel;
    EXPECT_EQ(ka.link(), kb.link()) << rel;
    if (ka.link()) continue;
    if (!ka.directory()) {
      EXPECT_EQ(modeOf(a) & 0777, modeOf(b) & 0777) << rel;
      if (how.fileTimes == SameTree::Times::Exact) {
        EXPECT_EQ(ka.ticks, kb.ticks) << rel;
      } else {
        // The nearest second, a half rounded up; 1601 and 1970 are whole
        // seconds apart.
        EXPECT_EQ(kb.ticks, (ka.ticks + kSecond / 2) / kSecond * kSecond) << rel;
      }
      EXPECT_TRUE(slurp(a) == slurp(b)) << rel;
    } else {
      if (how.directoryTimes) {
        EXPECT_EQ(ka.ticks, kb.ticks) << rel;
      }
      if (how.directoryModes) {
        EXPECT_EQ((modeOf(a) & 0777) | 0700, modeOf(b) & 0777) << rel;
      }
    }
  }
}

}  // namespace kelvo::testsupport
