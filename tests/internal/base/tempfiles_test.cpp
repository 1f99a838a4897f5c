#include "internal/base/tempfiles.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(TempFiles, TableOfPaths) {
  EXPECT_EQ(registerTempFile(std::string(8192, 'x')), -1);
  int a = registerTempFile("/tmp/a"), b = registerTempFile("/tmp/b");
  EXPECT_GE(a, 0);
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  unregisterTempFile(a);
  // A freed slot is used again; -1 is ignored.
  EXPECT_EQ(registerTempFile("/tmp/c"), a);
  unregisterTempFile(-1);
  unregisterTempFile(a);
  unregisterTempFile(b);
}

}  // namespace
}  // namespace kelvo
