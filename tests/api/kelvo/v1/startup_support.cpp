// The API model's tables are built by the program's start-up; these tests
// build them the same way, once, before any test runs.
#include <gtest/gtest.h>

#include "api/kelvo/v1/register.h"
#include "internal/platform/ids/ids.h"

namespace {

class StartUp : public ::testing::Environment {
 public:
  void SetUp() override {
    auto st = kelvo::api::v1::init();
    ASSERT_TRUE(st) << st.error().what();
    auto ids = kelvo::ids::init();
    ASSERT_TRUE(ids) << ids.error().what();
  }
};

[[maybe_unused]] ::testing::Environment* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
