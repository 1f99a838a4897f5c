/*
 * Resolves resource names, kinds and categories through a RESTMapper that reads discovery from a
 * FakeAPI by way of a disk cache in a temporary directory. Besides the mappings, the tests count
 * requests to the fake, because the loading rules matter as much: the first lookup loads, a miss
 * reloads once, and later misses cost nothing. The fixture builds the chain from fake to discovery
 * client to mapper, and tests that change what the fake serves do so after it is built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/kube/restmapper.h"
#include "tests/internal/kube/fakeapi.h"
#include "tests/support/support.h"

namespace kelvo::kube {
namespace {

using testing::FakeAPI;

struct Fixture {
  Fixture() {
    api = std::make_shared<FakeAPI>();
    testing::serveDiscovery(*api);
    RESTConfig c;
    c.host = "http://api.example";
    c.baseTransport = api;
    // Both caches live under home, so another client made with the same host and home reads what
    // this one wrote.
    disc = *newCachedDiscovery(c, discoveryCacheDir(home, c.host), httpCacheDir(home));
    mapper = std::make_shared<RESTMapper>(disc);
  }
  // dir has to stay above home: members are initialised in declaration order and home takes its
  // path from dir. Both are ready before the constructor body uses home.
  testsupport::TempDir dir{"kelvo-map"};
  std::string home = dir.path();
  std::shared_ptr<FakeAPI> api;
  std::shared_ptr<DiscoveryClient> disc;
  std::shared_ptr<RESTMapper> mapper;
};

TEST(RESTMapper, ResolvesNamesKindsAndShortNames) {
  Fixture f;
  struct Case {
    std::string arg, group, version, resource, kind;
    bool namespaced;
  };
  std::vector<Case> cases = {
      {"jobs", "kelvo.dev", "v1", "jobs", "Job", true},
      {"JOBS", "kelvo.dev", "v1", "jobs", "Job", true},
      {"job", "kelvo.dev", "v1", "jobs", "Job", true},
      {"Job", "kelvo.dev", "v1", "jobs", "Job", true},
      {"kj", "kelvo.dev", "v1", "jobs", "Job", true},
      {"jobs.kelvo.dev", "kelvo.dev", "v1", "jobs", "Job", true},
      {"jobs.v1.kelvo.dev", "kelvo.dev", "v1", "jobs", "Job", true},
      {"jobs.v1beta1.kelvo.dev", "kelvo.dev", "v1beta1", "jobs", "Job", true},
      {"jobs.other.io", "other.io", "v1", "jobs", "Job", true},
      // Singular falls back to the lower-cased kind.
      {"pool", "kelvo.dev", "v1", "pools", "Pool", false},
      {"po", "kelvo.dev", "v1", "pools", "Pool", false},
      {"trainingjobs", "kelvo.dev", "v1beta1", "trainingjobs", "TrainingJob", true},
      {"TrainingJob", "kelvo.dev", "v1beta1", "trainingjobs", "TrainingJob", true},
      {"tj", "kelvo.dev", "v1beta1", "trainingjobs", "TrainingJob", true},
      // "sandbox" is the singular of sandboxes and a short name of apikeys:
      // the exact name wins.
      {"sandbox", "kelvo.dev", "v1", "sandboxes", "Sandbox", true},
      {"sbx", "kelvo.dev", "v1", "sandboxes", "Sandbox", true},
      // A short name with a group prefix.
      {"kj.other", "other.io", "v1", "gadgets", "Gadget", true},
  };
  // One mapper serves the whole table, so the cases also show that lookups do not disturb each
  // other. Where several versions have a resource, the bare name gives the preferred one: "jobs"
  // maps to v1, and v1beta1 has to be named.
  for (const auto& c : cases) {
    auto m = f.mapper->resourceFor(Context::background(), c.arg);
    ASSERT_TRUE(m) << c.arg << ": " << m.error().what();
    EXPECT_EQ(m->group, c.group) << c.arg;
    EXPECT_EQ(m->version, c.version) << c.arg;
    EXPECT_EQ(m->resource, c.resource) << c.arg;
    EXPECT_EQ(m->kind, c.kind) << c.arg;
    EXPECT_EQ(m->namespaced, c.namespaced) << c.arg;
  }
  // Everything above came from one load.
  EXPECT_EQ(f.api->count("/apis"), 1);
}

TEST(RESTMapper, UnknownNameFailsAfterExactlyOneReload) {
  Fixture f;
  auto m = f.mapper->resourceFor(Context::background(), "nosuchthings");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().what(), "the server doesn't have a resource type \"nosuchthings\"");
  EXPECT_NE(m.error().as<NoMatch>(), nullptr);
  // One request is the first load and the second is the reload after the miss. The group's own
  // document is fetched again too, so the reload does not stop at the list of groups.
  EXPECT_EQ(f.api->count("/apis"), 2);
  EXPECT_EQ(f.api->count("/apis/kelvo.dev/v1"), 2);
  // The reload is spent: later misses ask the server nothing.
  EXPECT_FALSE(f.mapper->resourceFor(Context::background(), "other"));
  EXPECT_EQ(f.api->count("/apis"), 2);
  // Named as typed without version and group, as kubectl names them.
  const std::pair<const char*, const char*> misses[] = {
      {"jobs.v9.kelvo.dev", "jobs"}, {"Foos.Kelvo.Dev", "Foos"}, {"FOOS", "FOOS"}, {"foos.kelvo.dev", "foos"}};
  for (const auto& [arg, shown] : misses) {
    auto v = f.mapper->resourceFor(Context::background(), arg);
    ASSERT_FALSE(v) << arg;
    // Lookup ignores case but the message keeps it: "Foos.Kelvo.Dev" is reported as "Foos", not
    // "foos".
    EXPECT_EQ(v.error().what(), fmt::format("the server doesn't have a resource type \"{}\"", shown)) << arg;
    EXPECT_NE(v.error().as<NoMatch>(), nullptr) << arg;
  }
}

TEST(RESTMapper, AResourceAddedLaterResolvesThroughTheReload) {
  Fixture f;
  // Makes the mapper load while widgets do not exist yet, so that "wd" below first misses and has
  // to go through the reload.
  ASSERT_TRUE(f.mapper->resourceFor(Context::background(), "jobs"));
  testing::serveDiscovery(*f.api, /*withWidgets=*/true);
  auto m = f.mapper->resourceFor(Context::background(), "wd");
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->resource, "widgets");
  // A fresh mapper over a fresh client reads the rewritten disk cache.
  RESTConfig c;
  // Host and home must equal the fixture's, since the discovery cache directory is derived from
  // both.
  c.host = "http://api.example";
  c.baseTransport = f.api;
  auto disc = *newCachedDiscovery(c, discoveryCacheDir(f.home, c.host), httpCacheDir(f.home));
  // Cleared right before the lookup, so that any request found afterwards must come from the fresh
  // mapper.
  f.api->clear();
  ASSERT_TRUE(RESTMapper(disc).resourceFor(Context::background(), "widget"));
  EXPECT_TRUE(f.api->requests().empty());
}

TEST(RESTMapper, KindsAndCategories) {
  Fixture f;
  auto k = f.mapper->kindFor(Context::background(), "kelvo.dev", "v1beta1", "TrainingRuntime");
  ASSERT_TRUE(k) << k.error().what();
  EXPECT_EQ(k->resource, "trainingruntimes");
  EXPECT_FALSE(k->namespaced);
  // An empty version asks for the preferred one: Job exists in v1 and v1beta1, and v1 is returned.
  auto pref = f.mapper->kindFor(Context::background(), "kelvo.dev", "", "Job");
  ASSERT_TRUE(pref);
  EXPECT_EQ(pref->version, "v1");
  auto miss = f.mapper->kindFor(Context::background(), "kelvo.dev", "v1", "Nope");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().what(), "no matches for kind \"Nope\" in version \"kelvo.dev/v1\"");

  auto work = f.mapper->category(Context::background(), "work");
  ASSERT_TRUE(work);
  ASSERT_EQ(work->size(), 2u);
  EXPECT_EQ((*work)[0].resource, "jobs");
  EXPECT_EQ((*work)[1].resource, "sandboxes");
}

TEST(RESTMapper, DiscoveryErrorsAreReturned) {
  Fixture f;
  // Replaced after the fixture is built and still in time, because building the mapper loads
  // nothing; the first lookup does.
  f.api->fixed("GET", "/apis", {testing::Answer{.drop = true}});
  auto m = f.mapper->resourceFor(Context::background(), "jobs");
  ASSERT_FALSE(m);
  // The transport's error comes back as it is. It is not turned into the "doesn't have a resource
  // type" message, which would claim the server had been asked and had answered.
  EXPECT_EQ(m.error().what(), "Get \"http://api.example/apis\": EOF");
}

TEST(RESTMapper, SplitResourceArg) {
  struct Case {
    std::string arg, group, version, resource;
  };
  for (const auto& c : std::vector<Case>{{"Jobs", "", "", "jobs"},
                                         // The raw split; resourceFor also tries the dotted group.
                                         {"jobs.kelvo.dev", "dev", "kelvo", "jobs"},
                                         {"jobs.v1.kelvo.dev", "kelvo.dev", "v1", "jobs"},
                                         {"jobs.v1", "v1", "", "jobs"}}) {
    // With one dot the rest is the group; with two or more the second part is the version and the
    // remainder the group. So "jobs.v1" gives group "v1" and no version, while "jobs.v1.kelvo.dev"
    // gives version "v1" and group "kelvo.dev".
    auto a = splitResourceArg(c.arg);
    EXPECT_EQ(a.group, c.group) << c.arg;
    EXPECT_EQ(a.version, c.version) << c.arg;
    EXPECT_EQ(a.resource, c.resource) << c.arg;
  }
}

}  // namespace
}  // namespace kelvo::kube
