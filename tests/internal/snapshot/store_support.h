// What the store's suites share: a grant to a test bucket and the bytes of
// a read.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/snapshot/store.h"

namespace kelvo::testing {

// A grant to bucket and prefix with the stand-in credentials the test
// stores take.
inline snapshot::Grant grantOf(std::string bucket, std::string prefix) {
  snapshot::Grant g;
  g.Bucket = std::move(bucket);
  g.Prefix = std::move(prefix);
  g.Region = "us-east-1";
  g.Credentials = {"AK", "SK", ""};
  return g;
}

// The whole body of a read, or "" with a failed expectation when the read
// failed.
inline std::string bodyOf(Result<snapshot::Body> b) {
  EXPECT_TRUE(b) << (b ? "" : b.error().what());
  if (!b) return "";
  return *readAll(**b);
}

}  // namespace kelvo::testing
