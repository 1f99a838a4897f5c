/*
 * Exercises the test support's portable helpers by the effect a caller sees: scratch directories,
 * time limits stretched by a factor, polling for a state, and the skip or failure raised when a
 * peer is missing. The cases that depend on the environment are tables. Each row sets its variable
 * through a ScopedEnv, calls the helper and compares, and the old value is back before the next
 * row starts.
 */
#include "tests/support/support.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/native.h"

namespace kelvo::testsupport {
namespace {

TEST(TempDir, StaysOutOfTheTMPDIRATestSets) {
  std::optional<std::string> old = getEnv("TMPDIR");
  setEnv("TMPDIR", "/nonexistent/kelvo-tmp");
  {
    TempDir d;
    EXPECT_TRUE(std::filesystem::is_directory(nativePath(d.path()))) << d.path();
  }
  // Put back by hand, with unset kept apart from empty: a variable that was absent is removed
  // again.
  if (old) {
    setEnv("TMPDIR", *old);
  } else {
    unsetEnv("TMPDIR");
  }
}

// Sets an environment variable (or removes it, for nullopt) until the
// object goes.
class ScopedEnv {
 public:
  // old_ is read in the initializer list, before the body overwrites the variable. Only the
  // pointer to the name is kept, so the name must outlive the object, as a literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(getEnv(name)) {
    if (value) {
      setEnv(name, *value);
    } else {
      unsetEnv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setEnv(name_, *old_);
    } else {
      unsetEnv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TimeFactor, ScalesLimitsByTheBuildsFactor) {
  struct Case {
    std::optional<std::string> factor;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, std::chrono::milliseconds(2000)}, {"1", std::chrono::milliseconds(2000)},
      {"3", std::chrono::milliseconds(6000)},           {"2.5", std::chrono::milliseconds(5000)},
      {"0.5", std::chrono::milliseconds(2000)},         {"junk", std::chrono::milliseconds(2000)},
  };
  // The factor only stretches: 2.5 turns 2 s into 5000 ms, while 0.5, junk and an unset variable
  // leave 2000 ms.
  for (const auto& c : cases) {
    ScopedEnv env("KELVO_TIME_FACTOR", c.factor);
    EXPECT_EQ(scaled(std::chrono::seconds(2)), c.want) << c.factor.value_or("(unset)");
  }
}

// The state is set by another thread only after a few looks, so the first
// look cannot be the one that sees it.
TEST(WaitUntil, TrueOnceTheStateHoldsFalseWhenTheLimitPassesFirst) {
  std::atomic<int> looks{0};
  std::atomic<bool> ready{false};
  std::thread t([&] {
    while (looks.load() < 3) std::this_thread::yield();
    ready = true;
  });
  EXPECT_TRUE(waitUntil([&] {
    ++looks;
    return ready.load();
  }));
  t.join();
  EXPECT_GE(looks.load(), 3);
  int never = 0;
  // The count never drops below zero, so only the limit can end this wait; more than one look
  // shows that it polled.
  EXPECT_FALSE(waitUntil([&] { return ++never < 0; }, std::chrono::milliseconds(20)));
  EXPECT_GT(never, 1);
}

// In a function of its own, so that an early return out of the macro ends this call and not the
// loop over the cases.
void needsAbsentPeer() { KELVO_PEER_MISSING("frob " << 2 << " is not installed"); }

TEST(Peers, AMissingPeerSkipsUnlessPeersAreRequired) {
  using Type = ::testing::TestPartResult::Type;
  struct Case {
    std::optional<std::string> required;
    Type want;
  } cases[] = {
      {std::nullopt, Type::kSkip},
      {"", Type::kSkip},
      {"0", Type::kSkip},
      {"1", Type::kFatalFailure},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KELVO_REQUIRE_PEERS", c.required);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needsAbsentPeer();
    }
    // The interceptor is gone by here, so these checks report to the real test and not into
    // results.
    ASSERT_EQ(results.size(), 1) << c.required.value_or("(unset)");
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want) << c.required.value_or("(unset)");
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("frob 2 is not installed"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::testsupport
