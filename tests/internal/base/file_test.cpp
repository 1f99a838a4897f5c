#include "internal/base/file.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "tests/support/support.h"

namespace kelvo {
namespace KELVO_UNIT {

namespace fs = std::filesystem;

using testsupport::TempDir;
using kelvo::testsupport::slurp;

TEST(MakePrivateDirs, AFileInTheWayFails) {
  TempDir d;
  std::ofstream(d.path() + "/f") << "x";
  auto s = makePrivateDirs(d.path() + "/f/g");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "mkdir " + d.path() + "/f: not a directory");
}

TEST(ReadFileIfExists, MissingIsNoneAndOtherFailuresAreErrors) {
  TempDir d;
  auto none = readFileIfExists(d.path() + "/nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::ofstream(d.path() + "/f") << "text";
  EXPECT_EQ(readFileIfExists(d.path() + "/f")->value_or(""), "text");
  auto dir = readFileIfExists(d.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().what(), "read " + d.path() + ": is a directory");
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
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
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

  auto limited = lockFile(file, *realClock(), Context::background(), std::chrono::milliseconds(30));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().what(), "open " + file + ".lock: file exists (another kelvo or kubectl is changing " +
                                        file + "; remove the lock file if none is)");

  // Cancelled while it waits to try again.
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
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
