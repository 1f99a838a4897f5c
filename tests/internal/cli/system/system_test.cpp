// What the commands take from the system, as every system gives it: locks
// that a second holder cannot take, files created exclusively and private,
// temporary directories of the owner alone, local paths read and listed.
#include "internal/cli/system/system.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/native.h"
#include "tests/support/support.h"

namespace kelvo::cli::system {
namespace {

namespace fs = std::filesystem;
using testsupport::privacyFault;
using testsupport::TempDir;

// A lock is its holder's until it lets go, whatever the next one asks;
// another user's directory, a file or a missing one gives none.
TEST(LockIn, OneHolderAtATime) {
  TempDir d;
  fs::create_directories(nativePath(d / "staging"));
  // The directory has to exist beforehand; lockIn makes the lock file inside it, as the next check
  // shows.
  lockHandle first = lockIn(d / "staging", "lock", false, true);
  ASSERT_NE(first, kNoLock) << std::strerror(errno);
  EXPECT_TRUE(fs::is_regular_file(nativePath(d / "staging/lock")));
  // The second attempt comes from the same process, so a lock that belongs to a whole process, as
  // fcntl record locks do, would wrongly be granted here.
  EXPECT_EQ(lockIn(d / "staging", "lock", false, true), kNoLock);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(lockIn(d / "staging", "lock", false, false), kNoLock) << "ownOnly or not, a held lock stays held";
  unlock(first);
  lockHandle second = lockIn(d / "staging", "lock", true, true);
  EXPECT_NE(second, kNoLock) << "a lock let go is free for the next holder";
  unlock(second);

  d.write("file", "x");
  // Neither a plain file nor a missing path can hold a lock, and the attempt must not create the
  // missing directory on the way.
  for (const char* dir : {"file", "missing"}) EXPECT_EQ(lockIn(d / dir, "lock", false, true), kNoLock) << dir;
  EXPECT_FALSE(fs::exists(nativePath(d / "missing")));
}

TEST(CreateFile, ExclusiveUnlessTruncatingAndPrivateWhenNew) {
  TempDir d;
  const std::string key = d / "id_ed25519";
  // Without the third argument the creation is exclusive; passing true, as further down, opens an
  // existing file and empties it.
  int fd = createFile(key, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_TRUE(setMode(fd, 0600));
  ASSERT_EQ(::write(fd, "secret\n", 7), 7);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(testsupport::slurp(key), "secret\n");
  EXPECT_EQ(privacyFault(key), "");

  EXPECT_EQ(createFile(key, 0600), -1);
  // errno is read directly after the failing call, before another call can change it.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testsupport::slurp(key), "secret\n") << "an exclusive create never touches what is there";

  fd = createFile(key, 0600, true);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The new text is shorter than the old on purpose: if the file were not truncated, "secret\n"
  // would now read "newret\n".
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(testsupport::slurp(key), "new");
  // Nothing but the file: no temporary name of the creation stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(nativePath(d.path())), fs::directory_iterator()), 1);

  // A missing parent directory is an error; createFile does not make it.
  EXPECT_EQ(createFile(d / "missing/key", 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(MakeTempDir, NewPrivateAndNamedAfterTheTemplate) {
  TempDir d;
  std::set<std::string> made;
  for (int i = 0; i < 2; ++i) {
    // makeTempDir writes the final name over the template in this string, so each round starts
    // from a fresh copy. The length stays the same, since the six X are replaced one for one.
    std::string name = d / "kelvo-volume-XXXXXX";
    ASSERT_TRUE(makeTempDir(name)) << std::strerror(errno);
    EXPECT_TRUE(fs::is_directory(nativePath(name))) << name;
    EXPECT_EQ(name.size(), (d / "kelvo-volume-XXXXXX").size());
    EXPECT_TRUE(name.starts_with(d / "kelvo-volume-")) << name;
    EXPECT_EQ(name.find("XXXXXX"), std::string::npos) << name;
    EXPECT_EQ(privacyFault(name), "") << name;
    made.insert(name);
  }
  // Both rounds used the same template, so two entries in the set mean two different directories.
  EXPECT_EQ(made.size(), 2u);
  std::string missing = d / "missing/kelvo-edit-XXXXXX";
  EXPECT_FALSE(makeTempDir(missing));
  EXPECT_EQ(errno, ENOENT);
}

TEST(StatPath, KindsAndSizes) {
  TempDir d;
  d.write("data/train.csv", "a,b\n1,2\n");
  struct Case {
    const char* rel;
    bool dir, regular;
    // 8 is the length of "a,b\n1,2\n", two lines of four bytes. The 0 for the directory is never
    // compared, as the size of a directory depends on the file system.
    std::int64_t size;
  } cases[] = {
      {"data", true, false, 0},
      {"data/train.csv", false, true, 8},
  };
  for (const auto& c : cases) {
    // Neither path is a link, so following links or not must give the same answer.
    for (bool follow : {true, false}) {
      PathInfo info;
      ASSERT_TRUE(statPath(d / c.rel, follow, info)) << c.rel;
      EXPECT_EQ(info.dir, c.dir) << c.rel;
      EXPECT_EQ(info.regular, c.regular) << c.rel;
      if (c.regular) {
        EXPECT_EQ(info.size, c.size) << c.rel;
      }
      // The mode bits have to agree with the two flags, as callers may test either.
      EXPECT_EQ(S_ISDIR(info.mode), c.dir) << c.rel;
      EXPECT_EQ(S_ISREG(info.mode), c.regular) << c.rel;
    }
  }
  PathInfo info;
  EXPECT_FALSE(statPath(d / "missing", true, info));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenRead, ReadsAndFailsWithTheCause) {
  TempDir d;
  d.write("kubeconfig", "apiVersion: v1\n");
  int fd = openRead(d / "kubeconfig");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  char buf[64];
  // 15 bytes is all of "apiVersion: v1\n"; the buffer is larger, so a longer file would show.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 15);
  ::close(fd);
  EXPECT_EQ(openRead(d / "missing"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ListNames, EveryNameButTheDots) {
  TempDir d;
  d.write("kelvo-volume-abc123/lock", "");
  d.write("file", "");
  // Only the names directly inside are listed: kelvo-volume-abc123 appears, the lock within it
  // does not. The order is not promised, hence the sort.
  auto names = listNames(d.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "kelvo-volume-abc123"}));
  // A missing directory gives the same empty list as an empty one; the list alone cannot tell them
  // apart.
  EXPECT_TRUE(listNames(d / "missing").empty());
}

TEST(RemoveFile, RemovesAndIgnoresWhatIsMissing) {
  TempDir d;
  d.write("key.pub", "ssh-ed25519 AAAA");
  removeFile(d / "key.pub");
  // The second call finds nothing to remove and must pass quietly.
  removeFile(d / "key.pub");
  EXPECT_FALSE(fs::exists(nativePath(d / "key.pub")));
}

TEST(Program, ItsPathAndTheHostsName) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().what();
  // The path goes through slashPath so that one pattern fits either separator, and a search lets a
  // suffix such as .exe follow the name.
  EXPECT_NE(slashPath(*exe).find("/test_cli_system"), std::string::npos) << *exe;
  EXPECT_TRUE(fs::is_regular_file(nativePath(*exe))) << *exe;
  EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace kelvo::cli::system
