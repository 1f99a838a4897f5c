/*
 * Checks how a session becomes client settings and how an object's API path is put together,
 * without sending a request.
 */
#include "internal/cli/core/getter.h"

#include <memory>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/cli/core/app.h"

namespace kelvo::cli::core {
namespace {

TEST(RestConfig, CarriesTheSessionSettings) {
  App a;
  a.Clock = std::make_shared<FakeClock>();
  session s;
  s.Server = "https://api.example.test";
  s.Token = "k-alice";
  s.Project = "default";
  auto cfg = restConfig(a, s);
  EXPECT_EQ(cfg.host, "https://api.example.test");
  EXPECT_EQ(cfg.bearerToken, "k-alice");
  EXPECT_EQ(cfg.userAgent, "kelvo/0.1.38");
  EXPECT_FLOAT_EQ(cfg.qps, 50.0f);
  EXPECT_EQ(cfg.burst, 100);
  // Compares the pointers: the client must share the App's clock, so that a fake one governs it
  // too.
  EXPECT_EQ(cfg.clock, a.Clock);
  EXPECT_TRUE(static_cast<bool>(cfg.wrapTransport));
}

// The mapping's last flag decides whether the namespace appears. An empty name is skipped without
// a double slash, and a slash inside a name becomes %2F, keeping it one segment.
TEST(Getter, ObjectPathEscapesWhatItPlaces) {
  const kube::RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  const kube::RESTMapping pools{"kelvo.dev", "v1", "pools", "Pool", false};
  EXPECT_EQ(objectPath(jobs, "research", "train", {"log"}), "/apis/kelvo.dev/v1/namespaces/research/jobs/train/log");
  EXPECT_EQ(objectPath(pools, "research", "p"), "/apis/kelvo.dev/v1/pools/p");
  EXPECT_EQ(objectPath(jobs, "research", "", {"x"}), "/apis/kelvo.dev/v1/namespaces/research/jobs/x");
  EXPECT_EQ(objectPath(jobs, "research", "a/../b?c"), "/apis/kelvo.dev/v1/namespaces/research/jobs/a%2F..%2Fb%3Fc");
}

}  // namespace
}  // namespace kelvo::cli::core
