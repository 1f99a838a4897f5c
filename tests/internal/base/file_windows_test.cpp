// Files on Windows: private means an access list that lets the owner alone
// in; names are UTF-8 and either separator divides them.
#include "internal/base/file.h"

#include <windows.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;

using testsupport::privacyFault;

// What is made is private; below the root, what existed open to others is
// made private too; above it, and outside it, nothing changes.
TEST(WritePrivateFile, PrivateAndTightenedBelowTheRoot) {
  TempDir d;
  const std::string root = d.path() + "\\home\\.kelvo";
  fs::create_directories(nativePath(root + "\\cache"));
  const std::string outside = d.path() + "\\elsewhere";
  fs::create_directories(nativePath(outside));
  const std::string wide = privacyFault(d.path() + "\\home");
  ASSERT_NE(wide, "") << "a folder made as any is must not count as private";
  ASSERT_NE(privacyFault(root), "");

  ASSERT_TRUE(writePrivateFile(root + "\\cache\\discovery\\h\\file", "x", root));
  ASSERT_TRUE(writePrivateFile(outside + "/new/file", "y", root));
  EXPECT_EQ(privacyFault(d.path() + "\\home"), wide);
  for (const char* dir : {"", "\\cache", "\\cache\\discovery", "\\cache\\discovery\\h"})
    EXPECT_EQ(privacyFault(root + dir), "") << dir;
  EXPECT_EQ(privacyFault(root + "\\cache\\discovery\\h\\file"), "");
  EXPECT_NE(privacyFault(outside), "");
  EXPECT_EQ(privacyFault(outside + "\\new"), "");
  EXPECT_EQ(privacyFault(outside + "\\new\\file"), "");
  EXPECT_EQ(testsupport::slurp(outside + "\\new\\file"), "y");
}

// The file is replaced whole, and what it was open to goes with it; no
// temporary copy stays.
TEST(WritePrivateFile, ReplacesAFileOpenToOthers) {
  TempDir d;
  const std::string file = d.path() + "\\config";
  std::ofstream(nativePath(file)) << "old content, longer than the new";
  ASSERT_NE(privacyFault(file), "");
  ASSERT_TRUE(writePrivateFile(file, "new"));
  EXPECT_EQ(testsupport::slurp(file), "new");
  EXPECT_EQ(privacyFault(file), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(nativePath(d.path())), fs::directory_iterator()), 1);
}

// Names are UTF-8 whatever the ANSI code page, in folders and files alike.
TEST(WritePrivateFile, NamesAreUtf8) {
  TempDir d;
  const std::string file = d.path() + "/caf\xc3\xa9/\xe2\x82\xac \xe6\x97\xa5.txt";
  ASSERT_TRUE(writePrivateFile(file, "text"));
  EXPECT_TRUE(fs::exists(nativePath(d.path()) / L"caf\u00e9" / L"\u20ac \u65e5.txt"));
  EXPECT_EQ(readFileIfExists(file)->value_or(""), "text");
  auto lock = lockFile(file, *realClock(), Context::background());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(fs::exists(nativePath(d.path()) / L"caf\u00e9" / L"\u20ac \u65e5.txt.lock"));
}

TEST(CreateTempFile, PrivateAndNamedInUtf8) {
  TempDir d;
  auto f = createTempFile(d.path() + "\\caf\xc3\xa9-", ".tmp");
  ASSERT_TRUE(f) << f.error().what();
  ::close(f->fd);
  EXPECT_EQ(privacyFault(f->path), "");
  std::size_t named = 0;
  for (const auto& e : fs::directory_iterator(nativePath(d.path()))) {
    named += e.path().filename().wstring().starts_with(L"caf\u00e9-");
  }
  EXPECT_EQ(named, 1u);
}

// Either separator divides a name: the lock's folder is made from a
// backslashed path as from a slashed one.
TEST(LockFile, TheLockFileIsPrivateBesideItsFile) {
  TempDir d;
  for (const char* rel : {"\\kube\\config", "/kubeconfig/config"}) {
    const std::string file = d.path() + rel;
    {
      auto held = lockFile(file, *realClock(), Context::background());
      ASSERT_TRUE(held) << held.error().what();
      EXPECT_TRUE(fs::is_directory(nativePath(file).parent_path())) << rel;
      EXPECT_EQ(privacyFault(file + ".lock"), "") << rel;
      EXPECT_EQ(privacyFault(utf8Of(nativePath(file).parent_path())), "") << rel;
    }
    EXPECT_FALSE(fs::exists(nativePath(file + ".lock"))) << rel;
  }
}

TEST(RemoveStaleTemporaries, OnlyTheCopiesOfItsOwnFile) {
  TempDir d;
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {".config.tmp-a1B2c3", true},
      {".config.tmp-ZZZZZZ", true},
      {".config.tmp-a1B2c", false},        // five letters
      {".config.tmp-a1B2c34", false},      // seven
      {".config.tmp-a1B-c3", false},       // not the letters writePrivateFile uses
      {"config.tmp-a1B2c3", false},        // not hidden
      {".credentials.tmp-a1B2c3", false},  // another file's
      {".config.lock", false},
  };
  for (const auto& c : cases) std::ofstream(nativePath(d.path() + "\\" + c.name)) << "users: [key]";
  fs::create_directories(nativePath(d.path() + "\\.config.tmp-dir123"));
  removeStaleTemporaries(d.path() + "\\config");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(nativePath(d.path() + "\\" + c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(nativePath(d.path() + "\\.config.tmp-dir123")));
}

TEST(TempDir, TheSystemsTemporaryFolder) {
  EXPECT_EQ(nativePath(tempDir()) / "", fs::temp_directory_path() / "");
}

}  // namespace
}  // namespace kelvo
