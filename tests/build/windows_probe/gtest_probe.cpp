// googletest and gmock from the prefix, run by ctest through the toolchain's
// emulator (wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

struct Store {
  virtual ~Store() = default;
  virtual std::string get(const std::string& key) = 0;
};

struct MockStore : Store {
  MOCK_METHOD(std::string, get, (const std::string& key), (override));
};

TEST(Prefix, GtestAndGmockRunUnderWine) {
  MockStore store;
  EXPECT_CALL(store, get("context")).WillOnce(testing::Return("dev"));
  EXPECT_EQ(store.get("context"), "dev");
}
