/*
 * Hands the steps to GoogleTest as a global environment, which it owns and sets up before the
 * first test; a failing step ends SetUp, so those after it don't run.
 */
#include "tests/support/startup.h"

#include <vector>

#include <gtest/gtest.h>

namespace kelvo::testsupport {

namespace {

class StartUp : public ::testing::Environment {
 public:
  explicit StartUp(std::initializer_list<StartStep> steps) : steps_(steps) {}

  void SetUp() override {
    for (StartStep step : steps_) {
      auto st = step();
      ASSERT_TRUE(st) << st.error().what();
    }
  }

 private:
  // A copy, since the initializer_list's array is gone when SetUp runs.
  std::vector<StartStep> steps_;
};

}  // namespace

bool atTestStart(std::initializer_list<StartStep> steps) {
  ::testing::AddGlobalTestEnvironment(new StartUp(steps));
  return true;
}

}  // namespace kelvo::testsupport
