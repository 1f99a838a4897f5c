/*
 * Checks when an operation with an unknown outcome is reported on ErrOut with its Idempotency-Key,
 * and how a slash path is cut to its last segment.
 */
#include "internal/cli/core/rawjson.h"

#include <memory>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/errors.h"

namespace kelvo::cli::core {
namespace {

TEST(ReportUncertain, OnlyForErrorsWithoutAnAnswer) {
  App a;
  auto err = std::make_shared<StringWriter>();
  a.Streams.ErrOut = err;
  reportUncertain(a, Status{}, "creating job/a", "k1");
  // A 409 is still an answer from the server, so it stays as quiet as success.
  reportUncertain(a, statusFromBody(409, "{}"), "creating job/a", "k2");
  EXPECT_EQ(err->str(), "");
  reportUncertain(a, newError("connection reset"), "creating job/a", "k3");
  EXPECT_EQ(err->str(), "The outcome of creating job/a is unknown; its Idempotency-Key is k3.\n");
}

TEST(PostSite, SlashPathRules) {
  // Trailing slashes go before the last segment is taken, so "/auth/keys/" gives "keys".
  const std::pair<std::string, std::string> cases[] = {
      {"/apis/kelvo.dev/v1/namespaces/p/jobs", "jobs"}, {"/auth/keys/", "keys"}, {"", "."}, {"///", "/"}, {"x", "x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(postSite(in), want) << in;
}

}  // namespace
}  // namespace kelvo::cli::core
