/*
 * Drives the dynamic client against an emulator that SetUp starts anew for each test, once over
 * plain HTTP and once over TLS. The tests send requests through the configuration made there, then
 * read the server's journal to see what really went over the wire. The long test is one chain in
 * which later steps rely on the object made by earlier ones, so its order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/json/nlohmann.h"
#include "internal/kube/dynamic.h"
#include "internal/kube/rawjson.h"
#include "internal/kube/restmapper.h"
#include "tests/platform/emulator.h"

namespace kelvo::kube {
namespace {

// Written out by hand, so a test that uses it needs no discovery first.
const RESTMapping kJobs{"kelvo.dev", "v1", "jobs", "Job", true};

// The whole client stack over real HTTP(S) against the platform emulator:
// discovery, the mapper, the verbs, a watch and the idempotency key.
class AgainstTheEmulator : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tls = GetParam();
    o.tokens = {{"k-alice", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    // mkdtemp writes the final name over the X's in place, so it needs a writable string and not a
    // literal.
    std::string t = (std::filesystem::temp_directory_path() / "kelvo-emu-XXXXXX").string();
    home = ::mkdtemp(t.data());
    cfg.host = server->baseURL();
    cfg.bearerToken = "k-alice";
    cfg.userAgent = "kelvo/0.1.38";
    cfg.tls.caFile = server->caFile();
  }
  // The error code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::unique_ptr<emulator::Server> server;
  std::string home;
  RESTConfig cfg;
};

TEST_P(AgainstTheEmulator, DiscoverMapAndUseJobs) {
  auto disc = newCachedDiscovery(cfg, discoveryCacheDir(home, cfg.host), httpCacheDir(home));
  ASSERT_TRUE(disc) << disc.error().what();
  RESTMapper mapper(*disc);
  // A short name must lead to the full resource, here from kj to jobs.
  auto jobs = mapper.resourceFor(Context::background(), "kj");
  ASSERT_TRUE(jobs) << jobs.error().what();
  EXPECT_EQ(jobs->resource, "jobs");
  EXPECT_TRUE(jobs->namespaced);
  auto tj = mapper.resourceFor(Context::background(), "trainingjobs");
  ASSERT_TRUE(tj) << tj.error().what();
  EXPECT_EQ(tj->version, "v1beta1");

  DynamicClient client(cfg);
  // The key comes back beside the resource client, so that the test can look for it in the
  // journal. The same rc is used for both keyed creates below, which is what makes the second a
  // repeat.
  auto [rc, key] = keyedResource(client, *jobs, "research", "create");
  nlohmann::json job = {{"apiVersion", "kelvo.dev/v1"},
                        {"kind", "Job"},
                        {"metadata", {{"name", "train"}, {"namespace", "research"}}},
                        {"spec", {{"command", {"python", "train.py"}}}}};
  auto created = rc.create(Context::background(), job, {"kelvo", false});
  ASSERT_TRUE(created) << created.error().what();
  EXPECT_EQ((*created)["metadata"]["name"], "train");
  bool sawKey = false;
  for (const auto& r : server->journal()) {
    // A later POST overwrites the flag, so the last one decides; at this point a single create has
    // been sent.
    if (r.method == "POST") sawKey = r.header("Idempotency-Key") == key;
  }
  EXPECT_TRUE(sawKey);

  // The same key is a repeat the server recognises; another object of the
  // name is refused.
  auto again = rc.create(Context::background(), job, {"kelvo", false});
  ASSERT_TRUE(again) << again.error().what();
  // An equal uid shows that the repeat gave back the first object and did not make a second.
  EXPECT_EQ((*again)["metadata"]["uid"], (*created)["metadata"]["uid"]);
  nlohmann::json other = job;
  other["spec"]["command"] = {"python", "other.py"};
  // This goes through a plain resource client without the key, so the server sees a new create for
  // a name in use and answers 409.
  auto unkeyed = client.resource(*jobs, "research").create(Context::background(), other);
  ASSERT_FALSE(unkeyed);
  ASSERT_NE(unkeyed.error().as<apiError>(), nullptr);
  EXPECT_EQ(unkeyed.error().as<apiError>()->status().code, 409);

  auto got = rc.get(Context::background(), "train");
  ASSERT_TRUE(got) << got.error().what();
  // The watch starts from the version read before the patch. The patch is then the first change
  // after it, and the next event must be MODIFIED and not a replay of the creation.
  std::string rv = (*got)["metadata"]["resourceVersion"];

  ListOptions lo;
  lo.fieldSelector = "metadata.name=train";
  lo.resourceVersion = rv;
  auto w = rc.watch(Context::background(), lo);
  ASSERT_TRUE(w) << w.error().what();
  auto patched = rc.patch(Context::background(), "train", PatchType::Merge, R"({"metadata":{"labels":{"a":"b"}}})",
                          {"kelvo"});
  ASSERT_TRUE(patched) << patched.error().what();
  auto ev = (*w)->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "MODIFIED");
  EXPECT_EQ((*ev->object)["metadata"]["labels"]["a"], "b");
  (*w)->stop();
  // After stop, next must return empty and not wait for more events.
  EXPECT_FALSE((*w)->next());

  ASSERT_TRUE(rc.remove(Context::background(), "train"));
  auto gone = rc.get(Context::background(), "train");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));

  // An escaped name reaches the server as one segment.
  auto odd = rc.get(Context::background(), "a/b");
  ASSERT_FALSE(odd);
  EXPECT_TRUE(isNotFound(odd.error()));
}

TEST_P(AgainstTheEmulator, AnUnknownTokenIsAnAPIError) {
  // SetUp registers k-alice alone, so this token is unknown to the server.
  cfg.bearerToken = "k-nobody";
  DynamicClient client(cfg);
  const RESTMapping pools{"kelvo.dev", "v1", "pools", "Pool", false};
  auto r = client.resource(pools).list(Context::background());
  ASSERT_FALSE(r);
  auto* st = r.error().as<apiError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->status().code, 401);
}

// A request that may not be repeated is never sent twice, even when the
// connection it would reuse turns out to be dropped.
TEST_P(AgainstTheEmulator, UnkeyedWritesAreNotResentAfterADrop) {
  DynamicClient client(cfg);
  auto jobs = client.resource(kJobs, "research");
  // The job does not exist, and the failure is expected; the call is made for its connection.
  ASSERT_FALSE(jobs.get(Context::background(), "warm-up"));  // leaves a connection to reuse
  server->addFault(emulator::Fault::drop("PATCH", "/apis/kelvo.dev/v1/namespaces/research/jobs/a"));
  // Clears the warm-up request, so that the journal holds just what the patch causes.
  server->clearJournal();
  auto patched = jobs.patch(Context::background(), "a", PatchType::Merge, R"({"metadata":{"labels":{"a":"b"}}})",
                            {"kelvo"});
  ASSERT_FALSE(patched);
  int patches = 0;
  // A dropped request is still in the journal, so a silent resend would make this two.
  for (const auto& r : server->journal()) patches += r.method == "PATCH";
  EXPECT_EQ(patches, 1);
}

// The parameter is the TLS switch read in SetUp, and the generator turns it into a readable test
// name.
INSTANTIATE_TEST_SUITE_P(Schemes, AgainstTheEmulator, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("https") : std::string("http"); });

}  // namespace
}  // namespace kelvo::kube
