// The configuration, cluster keys and options the plugin's tests build
// against a fake cluster on loopback.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/codec/base64.h"
#include "internal/providers/kubernetes/plugin.h"
#include "internal/providers/providers.h"
#include "tests/internal/providers/kubernetes/fakecluster.h"

namespace kelvo::providers::kubernetes::testing {

inline ConfigValue configValue() {
  ConfigValue c;
  c.Value.Regions = {"us", "de"};
  c.Value.Counts = {1, 8};
  c.Value.DiskGB = 200;
  c.Value.GPUs = {{"H100", {12, 80}}, {"A100", {8, 60}}};
  return c;
}

inline int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The key of account "acct" for the cluster: region us, H100 declared at
// $2.50 with the node selector gpu=h100, the cluster's CA.
inline AccountSecrets keyFor(const fakecluster::Cluster& c) {
  AccountSecrets s;
  s.Account = "acct";
  s.Values = {{"server", c.url() + "/"},
              {"token", c.token()},
              {"namespace", c.ns()},
              {"region", "us"},
              {"gpus", R"([{"type":"H100","hourlyUSD":"2.5","nodeSelector":{"gpu":"h100"}}])"},
              {"certificateAuthority", codec::base64(c.caPEM())}};
  return s;
}

// Loopback admitted on the given port; polls every millisecond.
inline Options loopbackOn(int port) {
  Options o;
  o.Poll = std::chrono::milliseconds(1);
  o.Allow = {*netaddr::parsePrefix("127.0.0.0/8")};
  o.Ports = {port};
  return o;
}

inline std::unique_ptr<Provider> provider(const AccountSecrets& key, const Options& o, PluginDeps deps = {}) {
  auto p = New(configValue(), key, deps, o);
  if (!p) {
    ADD_FAILURE() << p.error().what();
    return nullptr;
  }
  return std::move(*p);
}

// A fresh fake cluster for every test, the plugin's tables built once.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(providers::init());
    ASSERT_TRUE(init());
  }
  void SetUp() override {
    auto c = fakecluster::Cluster::start();
    ASSERT_TRUE(c) << c.error().what();
    cluster = std::move(*c);
  }
  std::unique_ptr<fakecluster::Cluster> cluster;
};

// The text of a failed result, or "" for success.
template <class R>
std::string failure(const R& r) {
  return r ? std::string() : r.error().what();
}

}  // namespace kelvo::providers::kubernetes::testing
