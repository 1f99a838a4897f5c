/*
 * Checks the discovery client and its disk cache against an in-process fake API. The tests build
 * clients over a temporary directory, ask for groups or resources, then compare the result with
 * the requests the fake recorded and the files left on disk. Clients built on the same directory
 * share nothing but those files and the fake, which is how a later command is played. Clearing the
 * fake's record between two clients shows what the second one had to fetch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/kube/discovery.h"
#include "tests/internal/kube/fakeapi.h"
#include "tests/support/support.h"

namespace kelvo::kube {
namespace {

namespace fs = std::filesystem;
using testing::FakeAPI;

using testsupport::TempDir;

// The fake takes the place of the network transport, so the host is never contacted. It still
// matters as text, since discovery() derives the cache directory from the same URL.
RESTConfig configFor(std::shared_ptr<FakeAPI> api) {
  RESTConfig c;
  c.host = "https://api.example:8443";
  c.bearerToken = "k-1";
  c.userAgent = "kelvo/test";
  c.baseTransport = std::move(api);
  return c;
}

// Builds a new client at each call. Two calls with the same kelvoDir and api therefore give two
// clients that meet in the cache directories alone.
std::shared_ptr<DiscoveryClient> discovery(std::shared_ptr<FakeAPI> api, const std::string& kelvoDir) {
  auto d = newCachedDiscovery(configFor(api), discoveryCacheDir(kelvoDir, "https://api.example:8443"),
                              httpCacheDir(kelvoDir));
  EXPECT_TRUE(d) << (d ? "" : d.error().what());
  return *d;
}

// Moves modification times back instead of waiting, because the cache judges the age of a document
// by its file. The shift is relative to the present time of the file, so a file just written and
// aged by 11 minutes is past a limit of ten.
void ageFiles(const std::string& dir, std::chrono::minutes by) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - by);
  }
}

TEST(Discovery, ServerDirNames) {
  struct Case {
    std::string server, want;
  };
  // The scheme goes, and colons and slashes become underscores, so that the server fits in one
  // directory name: [::1]:8080 gives [__1]_8080. A doubled scheme is removed whole. A bare ..
  // would name the parent directory, so it gets an underscore in front.
  for (const auto& c : std::vector<Case>{{"https://H:8443", "H_8443"},
                                         {"http://H/api", "H_api"},
                                         {"https://http://x", "x"},
                                         {"https://api.kelvo.dev", "api.kelvo.dev"},
                                         {"http://[::1]:8080", "[__1]_8080"},
                                         {"https://..", "_.."}}) {
    EXPECT_EQ(serverDirName(c.server), c.want) << c.server;
  }
  // Joined with the system's separator.
  const std::string s(1, static_cast<char>(fs::path::preferred_separator));
  const std::string discovery = "/home/u/.kelvo" + s + "cache" + s + "discovery" + s;
  EXPECT_EQ(discoveryCacheDir("/home/u/.kelvo", "https://H:8443"), discovery + "H_8443");
  EXPECT_EQ(discoveryCacheDir("/home/u/.kelvo", "http://H/api"), discovery + "H_api");
  EXPECT_EQ(httpCacheDir("/home/u/.kelvo"), "/home/u/.kelvo" + s + "cache" + s + "http");
}

TEST(Discovery, GroupsAndPreferredResources) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  testing::serveDiscovery(*api);
  auto d = discovery(api, home.path());
  auto groups = d->serverGroups(Context::background());
  ASSERT_TRUE(groups) << groups.error().what();
  ASSERT_EQ(groups->size(), 2u);  // /api answered 404: no core group
  EXPECT_EQ((*groups)[0].name, "kelvo.dev");
  EXPECT_EQ((*groups)[0].preferredVersion, "v1");
  EXPECT_EQ((*groups)[0].versions, (std::vector<std::string>{"v1", "v1beta1"}));

  auto pref = d->serverPreferredResources(Context::background());
  ASSERT_TRUE(pref) << pref.error().what();
  // Duplicates are judged within a group, so jobs of other.io stays beside jobs of kelvo.dev. The
  // eight entries are four from v1, two that v1beta1 alone has, and two of other.io.
  std::vector<std::string> got;
  for (const auto& r : *pref) got.push_back(r.group + "/" + r.version + "/" + r.resource.name);
  // jobs once (from the preferred v1), the v1beta1-only kinds kept, no
  // subresources.
  EXPECT_EQ(got, (std::vector<std::string>{"kelvo.dev/v1/jobs", "kelvo.dev/v1/sandboxes", "kelvo.dev/v1/pools",
                                           "kelvo.dev/v1/apikeys", "kelvo.dev/v1beta1/trainingjobs",
                                           "kelvo.dev/v1beta1/trainingruntimes", "other.io/v1/jobs",
                                           "other.io/v1/gadgets"}));
  const auto& jobs = (*pref)[0].resource;
  EXPECT_EQ(jobs.kind, "Job");
  EXPECT_TRUE(jobs.namespaced);
  EXPECT_EQ(jobs.shortNames, std::vector<std::string>{"kj"});
  EXPECT_EQ(jobs.categories, std::vector<std::string>{"work"});
  // The token and agent of the configuration reach the server.
  auto reqs = api->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header.get("Authorization"), "Bearer k-1");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), "kelvo/test");
}

TEST(Discovery, DiskCacheFreshForTenMinutesThenRevalidated) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  testing::serveDiscovery(*api);
  {
    // The block ends the first client before the next one is made, so nothing held in memory can
    // answer for the disk.
    auto d = discovery(api, home.path());
    ASSERT_TRUE(d->serverPreferredResources(Context::background()));
  }
  int first = static_cast<int>(api->requests().size());
  EXPECT_EQ(first, 5);  // /api, /apis and three group versions
  std::string dir = discoveryCacheDir(home.path(), "https://api.example:8443");
  EXPECT_TRUE(fs::exists(dir + "/servergroups.json"));
  EXPECT_TRUE(fs::exists(dir + "/kelvo.dev/v1beta1/serverresources.json"));
  EXPECT_TRUE(fs::is_directory(httpCacheDir(home.path())));

  // A new client (a later command, another process) within the time to
  // live reads the disk only.
  {
    auto d = discovery(api, home.path());
    auto pref = d->serverPreferredResources(Context::background());
    ASSERT_TRUE(pref);
    EXPECT_EQ(pref->size(), 8u);
    EXPECT_EQ(d->fetches(), 0);
  }
  EXPECT_EQ(static_cast<int>(api->requests().size()), first);

  // Past the time to live the documents are revalidated by their ETags.
  ageFiles(dir, std::chrono::minutes(11));
  api->clear();
  {
    auto d = discovery(api, home.path());
    auto pref = d->serverPreferredResources(Context::background());
    ASSERT_TRUE(pref) << pref.error().what();
    EXPECT_EQ(pref->size(), 8u);
  }
  auto reqs = api->requests();
  // Revalidation still asks the server once per document, so the count is five again and not zero.
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    // The 404 of /api left no document, so there is no ETag to send for it.
    if (r.url.ends_with("/api")) continue;
    EXPECT_FALSE(r.header.get("If-None-Match").empty()) << r.url;
  }
  // The revalidated files count as fresh again.
  api->clear();
  // Another new client, so the empty record below can only come from renewed file times.
  EXPECT_TRUE(discovery(api, home.path())->serverGroups(Context::background()));
  EXPECT_TRUE(api->requests().empty());
}

TEST(Discovery, InvalidateForcesAFetch) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  testing::serveDiscovery(*api);
  auto d = discovery(api, home.path());
  ASSERT_TRUE(d->serverResources(Context::background()));
  // The repeat must be answered without a request, which the count of one shows.
  ASSERT_TRUE(d->serverResources(Context::background()));
  EXPECT_EQ(api->count("/apis"), 1);
  d->invalidate();
  ASSERT_TRUE(d->serverResources(Context::background()));
  // The files are seconds old here, yet both the group list and the resources of a version are
  // fetched again: invalidation overrides the time to live.
  EXPECT_EQ(api->count("/apis"), 2);
  EXPECT_EQ(api->count("/apis/kelvo.dev/v1"), 2);
}

TEST(Discovery, PartialFailureReturnsWhatArrived) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  testing::serveDiscovery(*api);
  // Takes the place of the good answer planted by serveDiscovery. The HTML body must not show up
  // in the message, which is worded from the status.
  api->fixed("GET", "/apis/other.io/v1", {503, "<html>down</html>", "text/html"});
  auto d = discovery(api, home.path());
  std::optional<Error> partial;
  auto pref = d->serverPreferredResources(Context::background(), &partial);
  // The call counts as a success although one group version failed; the failure is handed back
  // through the extra argument. Without the two resources of other.io, six of the eight remain.
  ASSERT_TRUE(pref);
  EXPECT_EQ(pref->size(), 6u);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->what(),
            "unable to retrieve the complete list of server APIs: other.io/v1: the server is currently unable to "
            "handle the request");
}

TEST(Discovery, GroupNamesNeverLeaveTheCacheDirectory) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  // Group and version names become path elements of the cache, as in
  // kelvo.dev/v1/serverresources.json, so one with .. could write elsewhere. The bad group is
  // dropped whole, while ok.io loses just its bad version and keeps v1.
  api->fixed("GET", "/apis",
             {200,
              R"({"groups":[{"name":"../../evil","versions":[{"version":"v1"}]},)"
              R"({"name":"ok.io","versions":[{"version":".."},{"version":"v1"}],"preferredVersion":{"version":"v1"}}]})"});
  api->fixed("GET", "/apis/ok.io/v1", {200, R"({"groupVersion":"ok.io/v1","resources":[]})"});
  auto d = discovery(api, home.path());
  auto groups = d->serverGroups(Context::background());
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].versions, std::vector<std::string>{"v1"});
  ASSERT_TRUE(d->serverResources(Context::background()));
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "cache" / "evil"));
  // A name handed in by the caller is held to the same rule as one sent by the server.
  EXPECT_FALSE(d->serverResourcesForGroupVersion(Context::background(), "../x/v1"));
}

TEST(Discovery, TheCoreGroupComesFirst) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  testing::serveDiscovery(*api);
  // Replaces the 404 that serveDiscovery gives for /api, so that a core group exists. Its name is
  // the empty string.
  api->fixed("GET", "/api", {200, R"({"kind":"APIVersions","versions":["v1"]})"});
  api->fixed("GET", "/api/v1",
             {200, R"({"groupVersion":"v1","resources":[{"name":"events","namespaced":true,"kind":"Event","verbs":["list"]}]})"});
  auto d = discovery(api, home.path());
  auto pref = d->serverPreferredResources(Context::background());
  ASSERT_TRUE(pref) << pref.error().what();
  ASSERT_FALSE(pref->empty());
  EXPECT_EQ((*pref)[0].group, "");
  EXPECT_EQ((*pref)[0].version, "v1");
  EXPECT_EQ((*pref)[0].resource.name, "events");
  // With an empty group name there is no group directory, and the version sits directly under the
  // server's directory.
  EXPECT_TRUE(fs::exists(discoveryCacheDir(home.path(), "https://api.example:8443") + "/v1/serverresources.json"));
  // The merged group list is what a later client reads from disk.
  api->clear();
  auto again = discovery(api, home.path())->serverGroups(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].name, "");
  // The core group and the two from /apis.
  EXPECT_EQ(again->size(), 3u);
  EXPECT_TRUE(api->requests().empty());
}

TEST(Discovery, UnwritableCacheFailsCreation) {
  TempDir home;
  auto api = std::make_shared<FakeAPI>();
  // A file where the cache directory should go.
  fs::create_directories(fs::path(home.path()) / "cache");
  { std::ofstream(fs::path(home.path()) / "cache" / "discovery") << "x"; }
  // The directories are made when the client is created, so the failure shows here and not at the
  // first fetch. The file named discovery blocks any server directory below it, whatever the host.
  auto d = newCachedDiscovery(configFor(api), discoveryCacheDir(home.path(), "https://h"), httpCacheDir(home.path()));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().what().find("mkdir"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::kube
