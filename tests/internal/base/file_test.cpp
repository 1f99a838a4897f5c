/*
 * Runs the file helpers on real files, each test in its own temporary directory, and compares
 * error messages in full. The locking tests combine lockFile, readFileIfExists and
 * writePrivateFile into one read, change and write, with the lock held from before the read until
 * after the write. A lock lasts as long as the object that lockFile returned, and waiting for one
 * ends at a time limit or with the context.
 */
#include "internal/base/file.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/native.h"
#include "tests/support/support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;
using kelvo::testsupport::slurp;

TEST(MakePrivateDirs, AFileInTheWayFails) {
  TempDir d;
  std::ofstream(d.path() + "/f") << "x";
  auto s = makePrivateDirs(d.path() + "/f/g");
  ASSERT_FALSE(s);
  // The message names f, the part of the path that is in the way, not the g that was asked for.
  EXPECT_EQ(s.error().what(), "mkdir " + d.path() + "/f: not a directory");
}

TEST(ReadFileIfExists, MissingIsNoneAndOtherFailuresAreErrors) {
  TempDir d;
  // The outer result tells whether the read went well, the inner optional whether there was a
  // file.
  auto none = readFileIfExists(d.path() + "/nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(d.path() + "/f") << "text";
  EXPECT_EQ(readFileIfExists(d.path() + "/f")->value_or(""), "text");
  auto dir = readFileIfExists(d.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().what(), "read " + d.path() + ": is a directory");
}

// Each file is new, named by the pattern, and holds bytes as written (no
// line ends turned into others on Windows).
TEST(CreateTempFile, NewFilesOpenForReadingAndWriting) {
  TempDir d;
  const std::string prefix = d.path() + "/kelvo-x-";
  auto a = createTempFile(prefix, ".tar.gz");
  auto b = createTempFile(prefix, ".tar.gz");
  ASSERT_TRUE(a) << a.error().what();
  ASSERT_TRUE(b) << b.error().what();
  EXPECT_NE(a->path, b->path);
  for (const TempFile* f : {&*a, &*b}) {
    ASSERT_TRUE(f->path.starts_with(prefix) && f->path.ends_with(".tar.gz")) << f->path;
    // The 7 is the length of ".tar.gz"; what remains between prefix and suffix is the random part.
    std::string middle = f->path.substr(prefix.size(), f->path.size() - prefix.size() - 7);
    EXPECT_EQ(middle.size(), 6u) << f->path;
    EXPECT_TRUE(std::all_of(middle.begin(), middle.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        << f->path;
  }
  // Turning each "\n" into "\r\n" would make these five bytes seven.
  ASSERT_EQ(::write(a->fd, "a\nb\r\n", 5), 5);
  ASSERT_EQ(::lseek(a->fd, 0, SEEK_SET), 0);
  char buf[16];
  ASSERT_EQ(::read(a->fd, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "a\nb\r\n");
  ::close(a->fd);
  ::close(b->fd);
  // Reading back could undo a change made while writing, so the size on disk is checked as well.
  EXPECT_EQ(fs::file_size(nativePath(a->path)), 5u);

  auto missing = createTempFile(d.path() + "/gone/kelvo-x-", ".tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "createtemp " + d.path() + "/gone/kelvo-x-*.tmp: no such file or directory");
}

// Writers that change one file in turn through its lock never lose an
// update; the lock file is gone afterwards. (The process-level test runs
// fifty kelvo processes against the contexts file.)
TEST(LockFile, ParallelReadModifyWritesKeepEveryChange) {
  TempDir d;
  const std::string file = d.path() + "/counter";
  std::ofstream(file) << "0";
  constexpr int kWriters = 16, kRounds = 20;
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the checks below see all 16 * 20 = 320 changes.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          // Taken anew in each round and released at the end of the loop body, after the write.
          // Reading before the lock was held could let two writers store the same number.
          auto lock = lockFile(file, *realClock(), Context::background());
          if (!lock) {
            ++failures;
            return;
          }
          int n = std::stoi(readFileIfExists(file)->value_or("0"));
          if (!writePrivateFile(file, std::to_string(n + 1))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(slurp(file), std::to_string(kWriters * kRounds));
  EXPECT_FALSE(fs::exists(file + ".lock"));
}

TEST(LockFile, AHeldLockEndsWithTheContextOrTheLimit) {
  TempDir d;
  const std::string file = d.path() + "/config";
  auto held = lockFile(file, *realClock(), Context::background());
  ASSERT_TRUE(held);

  // The first lock is still held, so this attempt can only run into its 30 milliseconds.
  auto limited = lockFile(file, *realClock(), Context::background(), std::chrono::milliseconds(30));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().what(), "open " + file + ".lock: file exists (another kelvo or kubectl is changing " +
                                        file + "; remove the lock file if none is)");

  // Cancelled while it waits to try again.
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only once lockFile has a timer pending, which means that it is waiting to try again.
    // The fake clock is not advanced, so only the cancelling can end that wait.
    EXPECT_TRUE(clock.waitForPending(1, testsupport::scaled(std::chrono::seconds(30))));
    cancel();
  });
  auto cancelled = lockFile(file, clock, ctx);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(canceledError()));
}

}  // namespace
}  // namespace kelvo
