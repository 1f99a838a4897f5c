// The provider-plugin contract: its JSON forms, creation errors, executors,
// budgets, the exact dollar parser and the start-up tables.
#include <gtest/gtest.h>

#include "internal/providers/providers.h"

namespace kelvo::providers {
namespace {

class Contract : public ::testing::Test {
 protected:
  // init() runs once for the suite, before its first test. A test added here with plain TEST
  // instead of TEST_F would drop out of the fixture and lose that call when run on its own.
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

TEST_F(Contract, ParseUSDIsExact) {
  // Results are whole millionths of a dollar, with halves rounded up: 1.2345675 is 1234567.5
  // millionths and gives 1234568, 0.0000005 is half a millionth and gives 1, while 0.00000049
  // falls to 0. The largest accepted amount is 9223372036854775807.4 millionths, which rounds down
  // to the int64 maximum.
  const std::pair<const char*, std::int64_t> good[] = {
      {"$1.2345675", 1234568}, {"0.0000005", 1},          {"0.00000049", 0},
      {" $ 0.1 ", 100000},     {"1/3", 333333},           {"2/3", 666667},
      {"1e2", 100000000},      {"-0", 0},                 {"9223372036854.7758074", 9223372036854775807},
      {"+2.5", 2500000},       {".5", 500000},            {"5.", 5000000},
      {"1e-7", 0},             {"5e-7", 1},               {"0/7", 0},
      {"1e-999999999999999", 0},
  };
  for (auto [in, want] : good) {
    auto r = ParseUSD(in);
    ASSERT_TRUE(r) << in << ": " << r.error().what();
    EXPECT_EQ(*r, want) << in;
  }
  // Messages quote the input without its dollar sign and with inner quotes escaped.
  // 9223372036854.7758075 ends in exactly half a millionth, so it rounds up to one past the int64
  // maximum and is refused. A huge positive exponent is out of range, whereas a huge negative one
  // simply gives 0 in the table above.
  const std::pair<const char*, const char*> bad[] = {
      {"$", "parse usd \"\": not a decimal"},
      {"", "parse usd \"\": not a decimal"},
      {"$-5", "parse usd \"-5\": negative"},
      {"-1/3", "parse usd \"-1/3\": negative"},
      {"9223372036854.7758075", "parse usd \"9223372036854.7758075\": out of range"},
      {"1e999999999999999999", "parse usd \"1e999999999999999999\": out of range"},
      {"1/0", "parse usd \"1/0\": not a decimal"},
      {"1.2.3", "parse usd \"1.2.3\": not a decimal"},
      {"1e", "parse usd \"1e\": not a decimal"},
      {"ten", "parse usd \"ten\": not a decimal"},
      {"\"x", "parse usd \"\\\"x\": not a decimal"},
  };
  for (auto [in, want] : bad) {
    auto r = ParseUSD(in);
    // This must stop the test: the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().what(), want);
  }
}

TEST_F(Contract, CreateErrorsAndSentinels) {
  EXPECT_EQ(Rejected(newError("x")).what(), "create Rejected: x");
  // A quota error carries two things beyond its kind: a reason, shown in parentheses in the
  // message, and the quota details, which the message leaves out and callers read from the typed
  // error.
  Error quota = QuotaExceeded("us-east-1", "p5", true, newError("y"));
  EXPECT_EQ(quota.what(), "create CapacityUnavailable (CloudQuota): y");
  const CreateError* ce = quota.as<CreateError>();
  ASSERT_NE(ce, nullptr);
  ASSERT_TRUE(ce->Quota);
  EXPECT_EQ(ce->Quota->Family, "p5");
  EXPECT_TRUE(ce->Quota->GPUOnly);
  // Without a cause the message ends after the kind, with no trailing colon.
  CreateError bare;
  bare.Kind = "Misconfigured";
  EXPECT_EQ(createError(bare).what(), "create Misconfigured");

  // A wrapped sentinel stays reachable through the creation error.
  Error refused = Misconfigured(ErrKeyRefused().wrap("verify"));
  EXPECT_EQ(refused.what(), "create Misconfigured: verify: the cloud refused the account's key");
  EXPECT_TRUE(refused.is(ErrKeyRefused()));
  EXPECT_FALSE(refused.is(ErrNotFound()));
  // The typed lookup must also see through an outer wrap, so callers can add context without
  // hiding the creation error.
  EXPECT_TRUE(refused.wrap("create").as<CreateError>() != nullptr);

  // The response body stays out of the message and is reached only through the typed error's Body.
  Error http = httpError("POST", "/api/v1/namespaces/x/pods", 403, "forbidden body");
  EXPECT_EQ(http.what(), "POST /api/v1/namespaces/x/pods: status 403");
  EXPECT_EQ(http.as<HTTPError>()->Body, "forbidden body");
}

TEST_F(Contract, ExecutorsAndBudget) {
  // The same Info is changed step by step, so each expectation depends on the assignments above
  // it. The executors follow from Runtime and Bootstrap together: HostVM gives none until a
  // bootstrap is set, and the last case still holds CloudInit, so its empty result comes from the
  // unknown runtime.
  Info info;
  info.Runtime = "HostVM";
  EXPECT_TRUE(info.Executors().empty());
  info.Bootstrap = {"Entrypoint"};
  EXPECT_EQ(info.Executors(), (std::vector<std::string>{"runc", "runsc"}));
  info.Runtime = "ProviderContainer";
  EXPECT_EQ(info.Executors(), (std::vector<std::string>{"inplace"}));
  info.Bootstrap = {"CloudInit"};
  info.Runtime = "NativeImage";
  EXPECT_EQ(info.Executors(), (std::vector<std::string>{"inplace"}));
  info.Runtime = "Other";
  EXPECT_TRUE(info.Executors().empty());

  InstanceType gpu;
  gpu.GPUCount = 8;
  // No StartupBudget is set yet, so the default of five minutes applies even with eight GPUs. Once
  // the callback is set its answer replaces the default: 8 GPUs give 8 minutes.
  EXPECT_EQ(info.Budget(gpu), std::chrono::minutes(5));
  info.StartupBudget = [](const InstanceType& t) { return std::chrono::minutes(t.GPUCount); };
  EXPECT_EQ(info.Budget(gpu), std::chrono::minutes(8));

  AccountSecrets secrets{"acct", {{"token", "t"}}};
  EXPECT_EQ(secrets.Opt("token"), "t");
  // A missing secret reads as an empty string, so callers cannot tell it from one stored empty.
  EXPECT_EQ(secrets.Opt("ca"), "");
}

TEST_F(Contract, JSONFormsKeepSecretsOut) {
  CreateRequest req;
  req.AllocationID = *refdata::parseUUID("0b7a1f5e-3c52-4c1e-9a55-6f1d2c3b4a59");
  req.Label = "kl-job";
  req.Offering = {"", "gpu-h100", "eu", "OnDemand", "", 0};
  req.Type.SKU = "gpu-h100";
  // The bootstrap, SSH key and image password are filled in so that a leak would show. Comparing
  // the whole string below, not searching it for the secrets, also catches a newly written field.
  req.Bootstrap = {"Entrypoint", {'s', 'h'}, "BOOTSTRAP-SECRET"};
  req.SSHPublicKey = {'k', 'e', 'y'};
  req.Image = ImagePull{"registry/x:1", "user", "IMAGE-PASSWORD"};
  std::string json = records::toJSON(req);
  EXPECT_EQ(json,
            "{\"allocationID\":\"0b7a1f5e-3c52-4c1e-9a55-6f1d2c3b4a59\",\"label\":\"kl-job\",\"offering\":{\"sku\":"
            "\"gpu-h100\",\"region\":\"eu\",\"capacityType\":\"OnDemand\"},\"type\":{\"sku\":\"gpu-h100\",\"gpuCount\":0,"
            "\"vcpu\":0,\"memoryGiB\":0,\"diskGB\":0,\"regions\":null}}");

  Instance in;
  in.Ref = {"kubernetes", "acct", "pod-1", ""};
  in.State = "Running";
  in.HostKey = {1, 2, 3};
  // The second argument is nanoseconds: 250000000 is a quarter second, written as .25 with
  // trailing zeros dropped.
  in.StartedAt = wire::Time::Unix(1767225600, 250000000);
  in.MappedTCP = {{22, "203.0.113.7:30022"}};
  EXPECT_EQ(records::toJSON(in),
            "{\"ref\":{\"provider\":\"kubernetes\",\"account\":\"acct\",\"id\":\"pod-1\"},\"label\":\"\",\"state\":"
            "\"Running\",\"hostKey\":\"AQID\",\"startedAt\":\"2026-01-01T00:00:00.25Z\",\"mappedTCP\":[{\"privatePort\":"
            "22,\"endpoint\":\"203.0.113.7:30022\"}]}");
  Instance back;
  ASSERT_TRUE(records::fromJSON(records::toJSON(in), back));
  EXPECT_EQ(back.Ref, in.Ref);
  EXPECT_EQ(back.HostKey, in.HostKey);
  EXPECT_EQ(back.StartedAt, in.StartedAt);

  Info info;
  info.ID = "kubernetes";
  // Durations are written as nanosecond counts, so 2 seconds becomes 2000000000.
  info.ListLag = std::chrono::seconds(2);
  info.RateLimits["create"] = Gate{"Interval", std::chrono::seconds(1), 0};
  std::string infoJSON = records::toJSON(info);
  EXPECT_NE(infoJSON.find("\"listLag\":2000000000"), std::string::npos) << infoJSON;
  EXPECT_NE(infoJSON.find("\"rateLimits\":{\"create\":{\"kind\":\"Interval\",\"interval\":1000000000}}"),
            std::string::npos)
      << infoJSON;
  // An empty map here is written as {}, not null.
  EXPECT_NE(infoJSON.find("\"timeouts\":{}"), std::string::npos) << infoJSON;
}

TEST_F(Contract, StartUpTables) {
  EXPECT_EQ(archAliases().at("arm64"), "aarch64|arm64");
  EXPECT_EQ(machinePrefixes().at("prod"), "kp-");
  // A digest is 64 lowercase hex digits; the same length in capitals is refused.
  EXPECT_TRUE(isDigest(std::string(64, 'a')));
  EXPECT_FALSE(isDigest(std::string(64, 'A')));
  EXPECT_EQ(findURL("see https://kelvo.dev/x?y=1 \"now\""), "https://kelvo.dev/x?y=1");
  EXPECT_EQ(findURL("no link"), "");
  EXPECT_TRUE(inSharedAddressSpace("100.64.0.1"));
  EXPECT_TRUE(inSharedAddressSpace("100.127.255.255"));
  EXPECT_FALSE(inSharedAddressSpace("100.128.0.0"));
  EXPECT_FALSE(inSharedAddressSpace("10.0.0.1"));
}

}  // namespace
}  // namespace kelvo::providers
