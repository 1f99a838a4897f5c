// The Kubernetes plugin's configuration, GPU declarations, catalogue,
// prices, Info and the helpers that read the cluster's answers.
#include <gtest/gtest.h>

#include "internal/providers/kubernetes/plugin.h"

namespace kelvo::providers::kubernetes {
namespace {

// Runs the plugin's pure helpers on values built in memory, without a cluster.
class Plugin : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, the shared provider tables first and then this plugin's
  // own init.
  static void SetUpTestSuite() {
    ASSERT_TRUE(providers::init());
    ASSERT_TRUE(init());
  }
  static Config config() {
    // Two GPU types with two counts each give four shapes. The pairs are vCPUs and GiB of memory
    // per GPU, so eight H100 come to 96 vCPUs and 640 GiB.
    Config c;
    c.Regions = {"us", "de"};
    c.Counts = {1, 8};
    c.DiskGB = 200;
    c.GPUs = {{"H100", {12, 80}}, {"A100", {8, 60}}};
    return c;
  }
};

TEST_F(Plugin, ConfigChecksStopAtTheFirstFault) {
  EXPECT_TRUE(config().Validate());
  // Each call starts from a fresh valid configuration, so a change cannot carry over into the next
  // check.
  auto check = [](auto change) {
    Config c = config();
    change(c);
    auto st = c.Validate();
    return st ? std::string() : st.error().what();
  };
  EXPECT_EQ(check([](Config& c) { c.DiskGB = 0; }), "regions, counts, diskGB and gpus are required");
  EXPECT_EQ(check([](Config& c) { c.Regions = {"usa"}; }), "region \"usa\": want a two-letter country key such as us");
  EXPECT_EQ(check([](Config& c) { c.Counts = {1, 9}; }), "count 9: want 1 to 8 GPUs");
  // Having memory but no vCPUs is enough to be refused; the two valid types beside it do not help.
  EXPECT_EQ(check([](Config& c) { c.GPUs["B200"] = {0, 180}; }), "gpu \"B200\": want vcpuPerGPU and memoryGiBPerGPU");
  // Both the region and the count are wrong, and the region is reported, which fixes the order of
  // the checks.
  EXPECT_EQ(check([](Config& c) {
              c.Regions = {"USA"};
              c.Counts = {0};
            }),
            "region \"USA\": want a two-letter country key such as us");
}

TEST_F(Plugin, GPUDeclarations) {
  // The second entry shows what may vary: the node selector can be absent, and the price may carry
  // a dollar sign.
  auto gpus = DecodeGPUs(R"([{"type":"H100","hourlyUSD":"2.5","nodeSelector":{"gpu":"h100"}},{"type":"L4","hourlyUSD":"$0.80"}])");
  ASSERT_TRUE(gpus) << gpus.error().what();
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ(gpus->at(0).NodeSelector.at("gpu"), "h100");
  EXPECT_TRUE(DecodeGPUs("")->empty());
  EXPECT_EQ(DecodeGPUs("{}").error().what(), "gpus is not a JSON array of GPU types");
  // Zero, text and a negative number all end in the same message, so a GPU type cannot be declared
  // free of charge.
  for (const char* price : {"0", "abc", "-1"}) {
    auto bad = DecodeGPUs(std::string(R"([{"type":"H100","hourlyUSD":")") + price + "\"}]");
    ASSERT_FALSE(bad) << price;
    EXPECT_EQ(bad.error().what(), "GPU type \"H100\": hourlyUSD is not a positive amount");
  }
}

TEST_F(Plugin, CatalogRatesAndInfo) {
  Catalog c = catalogOf(config());
  std::vector<std::string> skus;
  for (const auto& t : c.Types) skus.push_back(t.SKU);
  // Sorted by type and then by count, although the configuration names H100 before A100. The index
  // 3 used below therefore means h100-x8.
  EXPECT_EQ(skus, (std::vector<std::string>{"a100-x1", "a100-x8", "h100-x1", "h100-x8"}));
  EXPECT_EQ(c.Types[3].VCPU, 96);
  EXPECT_EQ(c.Types[3].MemoryGiB, 640);
  EXPECT_EQ(c.Types[3].QuotaFamily, "H100");
  EXPECT_EQ(c.Types[3].Regions, (std::vector<std::string>{"us", "de"}));

  auto s = shape(config(), "h100-x8");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, "H100");
  EXPECT_EQ(s->count, 8);
  // The type is known, but 2 is not among the configured counts 1 and 8, so the SKU has no shape.
  EXPECT_FALSE(shape(config(), "h100-x2"));

  // Amounts are held in millionths of a dollar: 2.5 times 8 is 20 dollars, or 20000000.
  EXPECT_EQ(rate(GPU{"H100", "2.5", {}}, 8)->v, 20000000);
  // In millionths this price is 9223372036854000000, which still fits a signed 64-bit integer;
  // multiplying it by 8 does not.
  auto over = rate(GPU{"H100", "9223372036854", {}}, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "the rate of 8 H100 GPUs: money: overflow");
  EXPECT_TRUE(over.error().is(money::ErrOverflow()));

  providers::Info info = infoOf(config());
  EXPECT_EQ(info.Executors(), (std::vector<std::string>{"inplace"}));
  EXPECT_EQ(info.Budget(c.Types[0]), std::chrono::minutes(35));
  // Compares the serialized text as a whole, so a renamed, reordered or added field fails here.
  EXPECT_EQ(records::toJSON(info),
            R"({"id":"kubernetes","runtime":"ProviderContainer","bootstrap":["Entrypoint"],"idempotentCreate":true,)"
            R"("listLag":10000000000,"billingIncrement":1000000000,"caps":{"gang":{"privateNetwork":false,"tun":false,)"
            R"("publicIPv4":false,"udpEgress":false},"interruptible":false,"preemptionNotice":false,"selectableRegion":true,)"
            R"("customImage":true,"maxGPUs":8,"gpuCounts":[1,8]},"rateLimits":{"create":{"kind":"Interval","interval":1000000000}},)"
            R"("timeouts":{"create":1380000000000,"read":10000000000,"catalog":30000000000},"labelMaxLen":57,)"
            R"("labelCharset":"a-z0-9-","lifecycle":"Active"})");
}

TEST_F(Plugin, ReadingTheClustersAnswers) {
  // The prefix is cut only when something follows the namespace; the namespace itself and
  // cluster-wide paths come back unchanged.
  EXPECT_EQ(op("/api/v1/namespaces/ns/pods/x"), "pods/x");
  EXPECT_EQ(op("/api/v1/namespaces/ns"), "/api/v1/namespaces/ns");
  EXPECT_EQ(op("/api/v1/nodes"), "/api/v1/nodes");
  EXPECT_EQ(selector({{"b", "2"}, {"a", "1"}}), "a=1,b=2");
  EXPECT_EQ(selector({}), "");
  // Control characters go, the printable rest of the escape sequence stays.
  EXPECT_EQ(sanitize("Forbidden\x1b[31m\n\x7f ok"), "Forbidden[31m ok");
  std::string longText = std::string(199, 'a') + "\xc3\xa9" + "tail";
  // The two-byte character fills bytes 200 and 201, and the text ends before it, so shortening
  // leaves no broken UTF-8 behind.
  EXPECT_EQ(sanitize(longText), std::string(199, 'a'));

  const std::string sa = "system:serviceaccount:kelvo:kelvo";
  // The reason is Forbidden for each status, so the verdict can depend only on the status, kind
  // and message passed in.
  auto refusedBy = [&](int status, std::string kind, std::string message) {
    Error e = apiError("GET", "pods", status, "Forbidden", std::move(kind), std::move(message));
    return refused(*e.as<APIError>(), sa);
  };
  EXPECT_TRUE(refusedBy(401, "", ""));
  // A 403 counts against the key only when its message names this very account. Quota refusals
  // share the status and must not be taken for a bad key.
  EXPECT_TRUE(refusedBy(403, "", "pods is forbidden: User \"" + sa + "\" cannot list resource \"pods\""));
  EXPECT_FALSE(refusedBy(403, "", "pods is forbidden: User \"system:serviceaccount:x:y\" cannot list"));
  EXPECT_FALSE(refusedBy(403, "", "exceeded quota: gpu"));
  // A missing namespace means the key's target is gone, while a missing pod is an ordinary answer.
  EXPECT_TRUE(refusedBy(404, "namespaces", "namespaces \"kelvo\" not found"));
  EXPECT_FALSE(refusedBy(404, "pods", "pods \"x\" not found"));

  Error refusal = mapAPIError(apiError("POST", "pods", 401, "Unauthorized", "", ""), sa);
  EXPECT_EQ(refusal.what(), "the cloud refused the account's key: Unauthorized: POST pods: status 401");
  EXPECT_TRUE(refusal.is(ErrKeyRefused()));
  // The HTTP error stays reachable beneath the mapped one, so callers can still read the status.
  ASSERT_NE(refusal.as<HTTPError>(), nullptr);
  EXPECT_EQ(refusal.as<HTTPError>()->Status, 401);
  Error other = mapAPIError(apiError("GET", "pods/x", 500, "", "", ""), sa);
  EXPECT_EQ(other.what(), ": GET pods/x: status 500");
  EXPECT_FALSE(other.is(ErrKeyRefused()));
  EXPECT_EQ(apiError("GET", "pods/x", 500, "", "", "").what(), "GET pods/x: status 500 ");
  Error plain = newError("boom");
  // An error that did not come from the API passes through and still matches itself.
  EXPECT_TRUE(mapAPIError(plain, sa).is(plain));

  Error grant = grantError("no node with GPUs matches the node selector declared for H100");
  EXPECT_TRUE(grant.is(ErrGrantIncomplete()));
  EXPECT_EQ(grant.what(), "no node with GPUs matches the node selector declared for H100");
  EXPECT_TRUE(notSent(errUnreachable().wrap("GET pods")));
  // Without an answer the request may have been carried out, so it cannot count as unsent; an
  // unreachable server rules that out.
  EXPECT_FALSE(notSent(errNoAnswer().wrap("GET pods")));
  EXPECT_EQ(requiredPermissions().size(), 7u);
  EXPECT_EQ(forbiddenProbes().at(1).description, "in kube-system");
}

}  // namespace
}  // namespace kelvo::providers::kubernetes
