// The identifier tables (node ids, the DNS label pattern) are built by the program's start-up; these tests build
// them the same way, once, before any test runs.
#include <gtest/gtest.h>

#include "internal/platform/ids/ids.h"

namespace {

class StartUp : public ::testing::Environment {
 public:
  void SetUp() override {
    auto st = kelvo::ids::init();
    ASSERT_TRUE(st) << st.error().what();
  }
};

[[maybe_unused]] ::testing::Environment* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
