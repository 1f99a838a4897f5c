/*
 * Checks Root against what is particular to Windows: backslashes, drives, streams, device names,
 * the read-only attribute and reparse points. The fixture opens a Root beside a directory named
 * outside, and operations() lists the handle's calls in one form, so that a test can try a whole
 * set of bad names on all of them. Results are checked on disk through tmp and namesIn, not
 * through the handle. Links are made inside the tests that need them, by makeJunction or
 * ListedLink, since not every system can make them; such a test skips itself where none can be
 * made.
 */
#include "internal/rootdir/rootdir.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::rootdir {
namespace {

using kelvo::testing::TempDir;
namespace fs = std::filesystem;

// The names directly beneath dir, links not followed.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(nativePath(dir))) names.push_back(utf8Of(e.path().filename()));
  // Directory iteration has no fixed order, and callers compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

Status statusOf(const Status& s) { return s; }
// Drops the value and keeps the error, so that calls with different result types fit the one
// signature used by operations().
template <class T>
Status statusOf(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Every operation of the handle on one name.
std::vector<std::pair<std::string, std::function<Status(const std::string&)>>> operations(const Root& root) {
  // The lambdas refer to the caller's Root, so the list must not outlive it. mkdirAll adds a
  // component to put the name under test on the way, and "rename to" starts from sub/file, which
  // exists, so that only the target can be at fault.
  return {
      {"openRead", [&](const std::string& n) { return statusOf(root.openRead(n)); }},
      {"create", [&](const std::string& n) { return statusOf(root.create(n, 0644)); }},
      {"createExclusive", [&](const std::string& n) { return statusOf(root.createExclusive(n, 0644)); }},
      {"mkdir", [&](const std::string& n) { return root.mkdir(n, 0755); }},
      {"mkdirAll", [&](const std::string& n) { return root.mkdirAll(n + "/deeper", 0755); }},
      {"remove", [&](const std::string& n) { return root.remove(n); }},
      {"removeAll", [&](const std::string& n) { return root.removeAll(n); }},
      {"symlink", [&](const std::string& n) { return root.symlink("x", n); }},
      {"readlink", [&](const std::string& n) { return statusOf(root.readlink(n)); }},
      {"lstat", [&](const std::string& n) { return statusOf(root.lstat(n)); }},
      {"stat", [&](const std::string& n) { return statusOf(root.stat(n)); }},
      {"chmod", [&](const std::string& n) { return root.chmod(n, 0600); }},
      {"chtimes", [&](const std::string& n) { return root.chtimes(n, TimePoint{}, TimePoint{}); }},
      {"readDir", [&](const std::string& n) { return statusOf(root.readDir(n)); }},
      {"openRoot", [&](const std::string& n) { return statusOf(root.openRoot(n)); }},
      {"rename from", [&](const std::string& n) { return root.rename(n, "taken"); }},
      {"rename to", [&](const std::string& n) { return root.rename("sub/file", n); }},
  };
}

class RootdirWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("outside/secret", "s");
    tmp.write("root/sub/file", "inside");
    auto r = Root::open(tmp / "root");
    ASSERT_TRUE(r) << r.error().what();
    // Held by pointer because the fixture is constructed before there is an opened Root to put in
    // it.
    root = std::make_unique<Root>(std::move(*r));
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(namesIn(tmp / "outside"), std::vector<std::string>{"secret"});
    EXPECT_EQ(tmp.read("outside/secret"), "s");
  }

  // Declared before root, so destroyed after it: an open handle on a directory can keep Windows
  // from removing it.
  TempDir tmp;
  std::unique_ptr<Root> root;
};

// Each name has to be refused for its form alone, with the same error whether or not anything
// exists there. "C:secret" has no separator and yet is relative to a drive's current directory,
// and "file::$DATA" is another spelling of the file's own content.
TEST_F(RootdirWindows, TheSystemsNamesNeverLeaveTheRoot) {
  // "..", the system's separator, drives, UNC names and streams.
  const std::string names[] = {"..\\outside\\secret", "sub\\..\\..\\outside\\secret", "sub/..\\../outside/secret",
                               "\\outside\\secret", tmp / "outside/secret", "C:secret", "C:\\Windows",
                               "\\\\?\\C:\\Windows", "//server/share/x", "sub/file:stream", "file::$DATA"};
  for (const auto& [op, run] : operations(*root)) {
    for (const auto& n : names) {
      auto r = run(n);
      // ASSERT, because an operation that got through may have changed the tree that the remaining
      // pairs rely on.
      ASSERT_FALSE(r) << op << " " << n;
      EXPECT_TRUE(r.error().is(errPathEscapes())) << op << " " << n << ": " << r.error().what();
    }
  }
  expectOutsideUntouched();
  // An operation that took a bad name for a plain one would leave an entry here, such as "taken"
  // from a rename.
  EXPECT_EQ(namesIn(tmp / "root"), std::vector<std::string>{"sub"});
  EXPECT_EQ(namesIn(tmp / "root/sub"), std::vector<std::string>{"file"});
  // Inside the root the system's separator is a separator like "/".
  auto f = root->openRead("sub\\file");
  ASSERT_TRUE(f) << f.error().what();
  char buf[16];
  // The file holds the 6 bytes "inside", fewer than the buffer has room for.
  EXPECT_EQ(*f->read(buf, sizeof buf), 6u);
}

// Windows gives these names to devices in any directory, whatever the case or extension. So each
// is tried alone, beneath a real directory and as a directory itself: 8 names in 3 places with 17
// operations.
TEST_F(RootdirWindows, DeviceNamesAreRefusedAndNothingIsMade) {
  for (const char* device : {"CON", "nul", "NUL.txt", "aux.tar.gz", "Com1", "LPT9.log", "prn ", "CONOUT$"}) {
    for (const std::string& n : {std::string(device), "sub/" + std::string(device), std::string(device) + "/x"}) {
      for (const auto& [op, run] : operations(*root)) {
        auto r = run(n);
        ASSERT_FALSE(r) << op << " " << n;
        EXPECT_TRUE(r.error().is(errPathEscapes())) << op << " " << n << ": " << r.error().what();
      }
    }
  }
  auto e = root->create("sub/CON", 0644);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what(), "open sub/CON: path escapes from parent");
  // Has to come before the loop below, which adds files to the root.
  EXPECT_EQ(namesIn(tmp / "root"), std::vector<std::string>{"sub"});
  EXPECT_EQ(namesIn(tmp / "root/sub"), std::vector<std::string>{"file"});
  // Names that only look like devices are files like any other.
  for (const char* plain : {"CONSOLE", "COM10", "nul_", "xAUX"}) {
    auto f = root->create(plain, 0644);
    ASSERT_TRUE(f) << plain << ": " << f.error().what();
  }
}

// Works through one tree from creation to removal. The steps build on each other: later ones rely
// on the content, times and read-only state left by earlier ones.
TEST_F(RootdirWindows, FilesAndDirectories) {
  ASSERT_TRUE(root->mkdirAll("a\\b/c", 0755));
  // Finds the directories just made through "a\\b/c", which shows that both separators lead to the
  // same place.
  ASSERT_TRUE(root->mkdirAll("a/b/c", 0755));  // existing is fine
  auto notDir = root->mkdirAll("sub/file/x", 0755);
  ASSERT_FALSE(notDir);
  // sub/file is a regular file, so nothing can be made beneath it. Callers see POSIX error numbers
  // on Windows too.
  EXPECT_EQ(errnoOf(notDir.error()), ENOTDIR) << notDir.error().what();

  auto f = root->createExclusive("a/b/c/f", 0644);
  ASSERT_TRUE(f) << f.error().what();
  ASSERT_TRUE(f->write("hello"));
  ASSERT_TRUE(f->close());
  auto again = root->createExclusive("a/b/c/f", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(errnoOf(again.error()), EEXIST);
  // The refused createExclusive must have left the content alone.
  EXPECT_EQ(tmp.read("root/a/b/c/f"), "hello");
  auto missing = root->openRead("a/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().what();
  EXPECT_EQ(missing.error().what(), "open a/nope: no such file or directory");

  // Truncation and appending.
  auto t = root->create("a/b/c/f", 0644);
  ASSERT_TRUE(t);
  // Shorter than the old "hello" on purpose: without truncation the file would now hold "hillo".
  ASSERT_TRUE(t->write("hi"));
  ASSERT_TRUE(t->close());
  // Without O_APPEND the 6 bytes would be written from the start and cover "hi".
  auto app = root->openFile("a/b/c/f", O_WRONLY | O_APPEND);
  ASSERT_TRUE(app) << app.error().what();
  ASSERT_TRUE(app->write(" there"));
  ASSERT_TRUE(app->close());
  EXPECT_EQ(tmp.read("root/a/b/c/f"), "hi there");

  // Windows keeps times to 100 ns, and permission bits as the read-only
  // attribute.
  TimePoint when(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456700));
  ASSERT_TRUE(root->chtimes("a/b/c/f", when, when));
  ASSERT_TRUE(root->chmod("a/b/c/f", 0444));
  auto info = root->lstat("a/b/c/f");
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_TRUE(info->isRegular());
  EXPECT_EQ(info->name, "f");
  // Eight bytes for "hi there".
  EXPECT_EQ(info->size, 8);
  // Exact only because the nanoseconds, 123456700, are a multiple of 100; a time ending in 789
  // could not be kept.
  EXPECT_EQ(info->mtime, when);
  EXPECT_EQ(info->perm(), 0444u);
  auto opened = root->openRead("a/b/c/f");
  ASSERT_TRUE(opened);
  // Sets the time through a handle opened for reading, on a file that is read-only by now.
  ASSERT_TRUE(opened->setModified(when + std::chrono::seconds(1)));
  EXPECT_EQ(opened->stat()->mtime, when + std::chrono::seconds(1));
  ASSERT_TRUE(opened->close());
  auto made = root->create("ro", 0400);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->write("x"));  // as open(2): the new file is writable through its descriptor
  ASSERT_TRUE(made->close());
  // Created with 0400 but reported as 0444: the read-only attribute says only that nobody may
  // write, so the read bits come back set for all.
  EXPECT_EQ(root->lstat("ro")->perm(), 0444u);
  EXPECT_TRUE(root->lstat("a")->isDir());
  EXPECT_EQ(root->stat("a/b/c/f")->perm(), 0444u);

  // Renames replace what is at the target.
  tmp.write("root/new", "renamed");
  // The target is still read-only from the chmod above, which must not stop the rename. The
  // handles on it were closed earlier, as an open one can block replacing a file.
  auto rn = root->rename("new", "a\\b\\c\\f");
  ASSERT_TRUE(rn) << rn.error().what();
  EXPECT_EQ(tmp.read("root/a/b/c/f"), "renamed");
  EXPECT_FALSE(tmp.exists("root/new"));

  auto entries = root->readDir("a/b");
  ASSERT_TRUE(entries) << entries.error().what();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "c");
  EXPECT_TRUE((*entries)[0].isDir());
  std::vector<std::string> seen;
  ASSERT_TRUE(root->walk("a", [&](const std::string& p, const FileInfo&) -> Result<WalkAction> {
    seen.push_back(p);
    return WalkAction::Continue;
  }));
  // Paths are joined with "/" even here, and a directory comes before its content.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/f"}));

  {
    // The block ends the life of inner before a is removed below, as an open directory handle can
    // get in the way of that.
    auto inner = root->openRoot("a\\b");
    ASSERT_TRUE(inner) << inner.error().what();
    EXPECT_TRUE(inner->lstat("c/f"));
    // "../b" would lead back to a/b itself, well inside the outer root, but inner is bounded by
    // its own directory.
    EXPECT_FALSE(inner->lstat("../b"));
  }

  EXPECT_FALSE(root->remove("a"));  // not empty
  // The root itself can be removed neither by remove nor by removeAll.
  EXPECT_FALSE(root->remove("."));
  EXPECT_FALSE(root->removeAll("."));
  ASSERT_TRUE(root->removeAll("ro"));  // read-only goes too
  // Puts a read-only directory in the way, which removeAll has to get past.
  ASSERT_TRUE(root->chmod("a/b/c", 0555));
  auto gone = root->removeAll("a");
  ASSERT_TRUE(gone) << gone.error().what();
  EXPECT_FALSE(tmp.exists("root/a"));
  EXPECT_TRUE(root->removeAll("a"));  // missing is no error
  EXPECT_EQ(namesIn(tmp / "root"), std::vector<std::string>{"sub"});
  expectOutsideUntouched();
}

// A junction at link to the folder target, as mklink /J makes it; false
// where the system makes none (wine has no reparse points).
bool makeJunction(const std::string& link, const std::string& target) {
  // A junction is an existing empty directory that has reparse data set on it, so the directory
  // comes first.
  const std::wstring w = win32::widen(link);
  if (!CreateDirectoryW(w.c_str(), nullptr)) return false;
  // Backup semantics are needed to open a directory at all, and the reparse flag opens the
  // directory itself instead of what it may lead to.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + nativePath(target).lexically_normal().make_preferred().wstring();
  std::wstring print = substitute.substr(4);
  // 16 bytes of header fields, then both names, each with a terminating null. For C:\t the names
  // have 8 and 4 characters, which gives 16 + (8 + 4 + 2) * 2 = 44 bytes.
  std::vector<unsigned char> buf(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  auto u16 = [&](std::size_t at, std::size_t v) {
    auto x = static_cast<USHORT>(v);
    std::memcpy(buf.data() + at, &x, sizeof x);
  };
  ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, sizeof tag);
  // The data length leaves out the first 8 bytes (tag, length, reserved), so 36 of the 44. The
  // four fields after it are offset and length of each name, in bytes, with the nulls not counted:
  // 0, 16, 18 and 8 for C:\t.
  u16(4, buf.size() - 8);
  u16(8, 0);
  u16(10, substitute.size() * 2);
  u16(12, (substitute.size() + 1) * 2);
  u16(14, print.size() * 2);
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * 2);
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got,
                            nullptr);
  // Closed before the removal below: the handle was opened without sharing, so the directory could
  // not be deleted while it is open.
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(w.c_str());
  return ok;
}

TEST_F(RootdirWindows, ReparsePointsAreNeverPassedThrough) {
  if (!makeJunction(tmp / "root/junc", tmp / "outside")) {
    GTEST_SKIP() << "this system makes no junctions (wine has no reparse points)";
  }
  // Leads back to the root itself, so the names through it stay inside and must be refused all the
  // same.
  ASSERT_TRUE(makeJunction(tmp / "root/sub/up", tmp / "root"));
  for (const char* n : {"junc/secret", "junc\\secret", "sub/up/sub/file", "junc/new"}) {
    for (const auto& [op, run] : operations(*root)) {
      auto r = run(n);
      ASSERT_FALSE(r) << op << " " << n;
      // ELOOP and not the escape error: the names are well formed, and it is the link met on the
      // way that stops them.
      EXPECT_EQ(errnoOf(r.error()), ELOOP) << op << " " << n << ": " << r.error().what();
    }
  }
  // A final reparse point is acted on itself.
  EXPECT_FALSE(root->openRead("junc"));
  EXPECT_FALSE(root->openRoot("junc"));
  auto ch = root->chmod("junc", 0500);
  ASSERT_FALSE(ch);
  // A junction counts as a link, and changing the mode of a link is reported as unsupported.
  EXPECT_EQ(errnoOf(ch.error()), EOPNOTSUPP);
  EXPECT_TRUE(root->lstat("junc")->isSymlink());
  auto out = root->stat("junc");
  ASSERT_FALSE(out);
  // stat alone tries to follow the final link, and so reports that its target escapes.
  EXPECT_TRUE(out.error().is(errPathEscapes())) << out.error().what();
  auto entries = root->readDir(".");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "junc");
  EXPECT_TRUE((*entries)[0].isSymlink());
  std::vector<std::string> seen;
  ASSERT_TRUE(root->walk(".", [&](const std::string& p, const FileInfo&) -> Result<WalkAction> {
    seen.push_back(p);
    return WalkAction::Continue;
  }));
  // Both junctions are listed but not entered; going into sub/up would lead round through the root
  // again.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "junc", "sub", "sub/file", "sub/up"}));
  // If removeAll went through sub/up it would empty the root, junc included, and the remove after
  // it would fail.
  ASSERT_TRUE(root->removeAll("sub"));
  ASSERT_TRUE(root->remove("junc"));
  EXPECT_EQ(namesIn(tmp / "root"), std::vector<std::string>{});
  expectOutsideUntouched();
}

// The host's name of a file under wine (whose files are the host's), or
// nothing elsewhere.
std::string hostName(const std::string& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  // Only wine's kernel32 exports this function, so a null pointer means that the program runs on
  // Windows itself.
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return {};
  char* name = unixName(win32::widen(path).c_str());
  std::string out = name != nullptr ? name : "";
  // The name was allocated on the process heap by the call, so it is copied first and then given
  // back there.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Starts a program of wine's host, which wine does not wait for: the
// caller waits for what it does.
bool startOnHost(const wchar_t* program, std::wstring command) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, hence the parameter taken by value and the
  // mutable data().
  if (!CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return true;
}

// Whether the listing of link's directory holds link (wine's listings
// catch up with the host's changes later).
bool listed(const std::string& link) {
  // Reads the parent's listing and does not open the link, so it also works for a link that would
  // be opened through.
  auto names = namesIn(utf8Of(nativePath(link).parent_path()));
  return std::find(names.begin(), names.end(), utf8Of(nativePath(link).filename())) != names.end();
}

// A link at link to the folder target that directory listings show, gone
// with the object: a junction where the system makes them, else under wine
// a symbolic link of the host (made with its ln), which wine lists as a
// reparse point but opens through. made is false when neither can be made.
struct ListedLink {
  ListedLink(const std::string& link, const std::string& target) : path(link) {
    if (makeJunction(link, target)) {
      made = true;
      return;
    }
    // host is set only on this path, and the destructor uses that to tell a host link from a
    // junction.
    host = hostName(link);
    std::string from = hostName(target);
    // Each step runs only if the one before succeeded, so ln is not started without both names. It
    // runs on its own, so the link counts as made once the listing shows it.
    made = !host.empty() && !from.empty() &&
           startOnHost(L"Z:\\usr\\bin\\ln", L"ln -s \"" + win32::widen(from) + L"\" \"" + win32::widen(host) + L"\"") &&
           testsupport::waitUntil([&] { return listed(link); });
  }
  // Removed here, as the scratch directory's removal would go through it.
  ~ListedLink() {
    if (!made) return;
    if (host.empty()) {
      // On a junction this removes the junction and leaves its target alone.
      RemoveDirectoryW(win32::widen(path).c_str());
    } else if (startOnHost(L"Z:\\usr\\bin\\rm", L"rm -f \"" + win32::widen(host) + L"\"")) {
      // Waits for rm to take effect, so that the link is gone before the fixture removes the
      // scratch directory.
      testsupport::waitUntil([&] { return !listed(path); });
    }
  }
  std::string path, host;
  bool made = false;
};

TEST_F(RootdirWindows, ListedLinksAreNeverEntered) {
  ASSERT_TRUE(root->mkdir("d", 0755));
  // Placed inside d, so that removing d at the end meets the link as an entry. Being local, it is
  // destroyed before the fixture's tmp.
  ListedLink link(tmp / "root/d/dlink", tmp / "outside");
  if (!link.made) {
    GTEST_SKIP() << "this system makes neither junctions nor links of its host";
  }
  auto entries = root->readDir("d");
  ASSERT_TRUE(entries) << entries.error().what();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "dlink");
  EXPECT_TRUE((*entries)[0].isSymlink());
  std::vector<std::string> seen;
  ASSERT_TRUE(root->walk(".", [&](const std::string& p, const FileInfo& fi) -> Result<WalkAction> {
    seen.push_back(p);
    // Holds in both directions: d/dlink must be reported as a link, and no other entry may be.
    EXPECT_EQ(fi.isSymlink(), p == "d/dlink") << p;
    return WalkAction::Continue;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{".", "d", "d/dlink", "sub", "sub/file"}));
  // Whatever removing the link gives, nothing it points at goes.
  (void)root->removeAll("d");
  expectOutsideUntouched();
}

}  // namespace
}  // namespace kelvo::rootdir
