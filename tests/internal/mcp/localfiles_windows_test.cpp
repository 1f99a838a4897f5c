// The local-file tools' paths on Windows: full paths of the system, and
// the credentials and keys refused however their names are spelled (the
// file system takes any case of the letters and either separator) and
// wherever a hard link to them lies.
#include "internal/mcp/localfiles.h"

#include <windows.h>
#include <io.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A home with the client's folder and keys in it.
struct KeyedHome {
  TempDir dir;
  // The full path of the home folder, with backslashes, so that tests can append parts to it and
  // compare messages exactly.
  std::string home;
  Registry r;
  KeyedHome() {
    home = *absolutePath(dir / "home");
    dir.write("home/.kelvo/credentials", R"({"acme":"kv1_secret"})");
    dir.write("home/.ssh/id_ed25519", "key");
    dir.write("home/work/data.txt", "data");
    // Setting the registry's own home keeps these tests independent of the USERPROFILE of whoever
    // runs them.
    r.Home = home;
  }
};

TEST(LocalFilesWindows, TheProtectedFoldersUnderEverySpelling) {
  KeyedHome k;
  std::string upper = k.home;
  // The cast matters for letters beyond ASCII: a negative char passed to toupper is undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string path;
    // A refusal covers the folder itself and names below it, including new-file, which does not
    // exist. .kelvo-not and .kelvoish share only their first letters with a protected folder, and
    // work\.kelvo does not lie directly under the home, so these are allowed.
    bool refused;
  } cases[] = {
      {k.home + "\\.kelvo\\credentials", true},
      {k.home + "\\.KELVO\\Credentials", true},
      {upper + "\\.Ssh\\ID_ED25519", true},
      {k.home + "/.kelvo/credentials", true},
      {k.home + "\\work\\..\\.ssh\\id_ed25519", true},
      {k.home + "\\.\\.kelvo", true},
      {k.home + "\\.kelvo\\", true},
      {k.home + "\\.ssh\\new-file", true},
      {k.home + "\\.kelvo-not\\x", false},
      {k.home + "\\.kelvoish", false},
      {k.home + "\\work\\data.txt", false},
      {k.home + "\\work\\.kelvo\\x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto abs = absolutePath(c.path);
    ASSERT_TRUE(abs);
    // The check receives the path after absolutePath has resolved it, so work\..\.ssh arrives as
    // .ssh under the home.
    auto st = refuseProtected(k.r, *abs);
    EXPECT_EQ(!st, c.refused) << *abs;
    if (!st) {
      EXPECT_NE(st.error().what().find("which holds this machine's credentials and keys"), std::string::npos);
    }
  }
}

// Folders not made yet are protected by name, however it is spelled: the
// one a write would make is the same folder.
TEST(LocalFilesWindows, FoldersNotMadeYetUnderEverySpelling) {
  TempDir d;
  Registry r;
  r.Home = *absolutePath(d / "bare");
  // Creates the home with a work folder but neither .ssh nor .kelvo, so there is no folder on disk
  // to compare with.
  d.write("bare/work/f", "x");
  for (std::string rel : {"\\.SSH\\authorized_keys", "\\.Kelvo\\config", "/.ssh/x"}) {
    EXPECT_FALSE(refuseProtected(r, *absolutePath(r.Home + rel))) << rel;
  }
  EXPECT_TRUE(refuseProtected(r, *absolutePath(r.Home + "\\work\\.SSH")));
}

TEST(LocalFilesWindows, AHardLinkIsKnownWhereverItLies) {
  KeyedHome k;
  const std::string link = k.dir / "elsewhere-credentials";
  // Both names lie in one temporary folder because a hard link cannot cross volumes. The link's
  // own path gives no hint of .kelvo, so the refusal has to come from the identity of the opened
  // file.
  ASSERT_TRUE(CreateHardLinkW(win32::widen(link).c_str(), win32::widen(k.home + "\\.kelvo\\credentials").c_str(), nullptr))
      << win32::systemMessage(GetLastError());
  const ProtectedFiles keys = ProtectedFiles::of(k.r);
  for (const auto& [path, refused] : {std::pair{link, true}, std::pair{k.home + "\\work\\data.txt", false}}) {
    SCOPED_TRACE(path);
    auto f = openRegular(path, path);
    ASSERT_TRUE(f) << f.error().what();
    EXPECT_EQ(f->size, static_cast<std::int64_t>(testsupport::slurp(path).size()));
    auto st = keys.refuse(path, f->fd);
    // The descriptor belongs to the caller and is closed before the assertion, which would
    // otherwise leave the function with it open.
    _close(f->fd);
    ASSERT_EQ(!st, refused);
    if (refused) {
      EXPECT_EQ(st.error().what(), path + " is the same file as " + k.home +
                                       "\\.kelvo\\credentials, which holds this machine's credentials and keys; the "
                                       "MCP tools do not read or write there");
    }
  }
}

// Without a home of the registry's or USERPROFILE, the profile folder the
// system knows is protected.
TEST(LocalFilesWindows, TheProfileFolderWhenTheEnvironmentNamesNone) {
  // The variable is shared by the whole process, so both lists are collected and a saved value is
  // put back before the results are checked.
  const std::optional<std::string> saved = getEnv("USERPROFILE");
  const std::string profile = win32::profileFolder();
  ASSERT_NE(profile, "");
  Registry r;
  unsetEnv("USERPROFILE");
  const std::vector<std::string> unset = protectedDirs(r);
  setEnv("USERPROFILE", "C:\\users\\elsewhere");
  const std::vector<std::string> named = protectedDirs(r);
  if (saved) setEnv("USERPROFILE", *saved);
  EXPECT_NE(std::find(unset.begin(), unset.end(), profile + "\\.kelvo"), unset.end());
  EXPECT_NE(std::find(unset.begin(), unset.end(), profile + "\\.ssh"), unset.end());
  // An exact comparison: once the variable names a folder, the system's profile folder is no
  // longer in the list.
  EXPECT_EQ(named, (std::vector<std::string>{"C:\\users\\elsewhere\\.kelvo", "C:\\users\\elsewhere\\.ssh"}));
}

TEST(LocalFilesWindows, FullPathsAndTheirParts) {
  const struct {
    std::string in, abs, dir, name;
  } cases[] = {
      {"C:/a/b/../c", "C:\\a\\c", "C:\\a", "c"},
      {"C:\\a\\c\\", "C:\\a\\c", "C:\\a", "c"},
      {"C:\\x", "C:\\x", "C:\\", "x"},
      {"C:\\", "C:\\", "C:\\", ""},
      {"\\\\server\\share\\d\\f.txt", "\\\\server\\share\\d\\f.txt", "\\\\server\\share\\d", "f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto abs = absolutePath(c.in);
    ASSERT_TRUE(abs);
    EXPECT_EQ(*abs, c.abs);
    EXPECT_EQ(splitPath(*abs), (std::pair<std::string, std::string>{c.dir, c.name}));
  }
  const std::string cwd = utf8Of(fs::current_path());
  EXPECT_EQ(*absolutePath("rel\\f"), cwd + "\\rel\\f");
  EXPECT_EQ(*absolutePath(""), cwd);
}

TEST(LocalFilesWindows, OnlyFilesOnADiskAreRead) {
  TempDir d;
  // The explicit length of 5 is needed because the text holds a zero byte, at which a plain C
  // string would end.
  const std::string file = d.write("f.bin", std::string("a\0b\r\n", 5));
  auto f = openRegular(file, "f.bin");
  ASSERT_TRUE(f);
  char buf[16];
  // In text mode the C runtime would turn \r\n into \n and return 4 bytes.
  EXPECT_EQ(_read(f->fd, buf, sizeof buf), 5) << "read as the bytes they are";
  _close(f->fd);
  EXPECT_TRUE(isDirectory(d.path()));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_TRUE(nameTaken(file));
  EXPECT_FALSE(nameTaken(d / "absent"));
  // A folder and the NUL device can both be named like files, but neither is a file on a disk. The
  // message uses the second argument, x, and not the real path.
  for (const std::string& not_ : {d.path(), std::string("NUL")}) {
    auto g = openRegular(not_, "x");
    ASSERT_FALSE(g) << not_;
    EXPECT_EQ(g.error().what(), "x is not a regular file");
  }
  auto missing = openRegular(d / "absent", "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open absent: no such file or directory");
}

}  // namespace
}  // namespace kelvo::mcp
