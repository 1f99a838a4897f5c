// The cases of expectSameTree's tests: each changes the copy of a tree (or
// the original) and names the entry the comparison must report, if any.
#pragma once

#include <functional>
#include <span>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::testsupport {

struct SameTreeCase {
  const char* name;
  std::function<void(const TempDir&)> change;  // to the copy
  SameTree how;
  const char* failure;  // a part of the failure's text; nullptr: none
};

// Runs each case on two trees made alike by makeTree(t, "orig") and
// makeTree(t, "copy").
inline void expectEachCase(std::span<const SameTreeCase> cases,
                           const std::function<void(const TempDir&, const std::string&)>& makeTree) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeTree(t, "orig");
    makeTree(t, "copy");
    c.change(t);
    // What it reports, kept from this test's own result.
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter keep(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      expectSameTree(t / "orig", t / "copy", c.how);
    }
    std::string all;
    for (int i = 0; i < failures.size(); ++i) all += failures.GetTestPartResult(i).message() + std::string("\n");
    if (c.failure == nullptr) {
      EXPECT_EQ(all, "");
    } else {
      EXPECT_NE(all.find(c.failure), std::string::npos) << all;
    }
  }
}

}  // namespace kelvo::testsupport
