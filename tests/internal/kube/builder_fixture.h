// What the builder's tests share: resolvers of a few kinds, a fetcher of
// objects held in memory, and a fixture with a folder of manifests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/kube/builder.h"

namespace kelvo::kube::builder_fixture {

using nlohmann::json;
namespace fs = std::filesystem;

// The last field says whether the kind lives in a namespace. Pools do not, which lets tests check
// that a namespace is left out for them.
inline RESTMapping jobs() { return {"kelvo.dev", "v1", "jobs", "Job", true}; }
inline RESTMapping pools() { return {"kelvo.dev", "v1", "pools", "Pool", false}; }
inline RESTMapping configmaps() { return {"", "v1", "configmaps", "ConfigMap", true}; }

// Resolves what a user types, so plural, singular and short names all lead to one mapping.
inline Result<RESTMapping> resourceFor(const std::string& r) {
  if (r == "jobs" || r == "job" || r == "kj") return jobs();
  if (r == "pools" || r == "pool") return pools();
  if (r == "configmaps" || r == "cm") return configmaps();
  return fail(errorf("the server doesn't have a resource type \"{}\"", r));
}

// Resolves what a manifest states, by exact match. With an empty group the message shows the bare
// version, such as "v9", without a slash.
inline Result<RESTMapping> kindFor(const std::string& group, const std::string& version, const std::string& kind) {
  for (const auto& m : {jobs(), pools(), configmaps()}) {
    if (m.group == group && m.version == version && m.kind == kind) return m;
  }
  return fail(errorf("no matches for kind \"{}\" in version \"{}\"", kind, group.empty() ? version : group + "/" + version));
}

// Objects by "resource/ns/name"; lists answer every object of the resource
// in the namespace, as a list without item kinds, like a server.
class FakeFetcher final : public ObjectFetcher {
 public:
  // The map is sorted, so lists answer in key order and tests can rely on a before b.
  std::map<std::string, json> objects;
  // Requests in the order made, including those that fail; tests also use it to prove that nothing
  // was fetched.
  std::vector<std::string> calls;

  Result<kelvo::json::Value> get(const Context&, const RESTMapping& m, const std::string& ns, const std::string& name) override {
    std::string key = m.resource + "/" + ns + "/" + name;
    calls.push_back("get " + key);
    auto it = objects.find(key);
    if (it == objects.end()) return fail(errorf("{}.{} \"{}\" not found", m.resource, m.group, name));
    return it->second;
  }
  Result<std::shared_ptr<kelvo::json::Document>> list(const Context&, const RESTMapping& m, const std::string& ns,
                                                      const std::string& labels, const std::string& fields) override {
    // Selectors are recorded but not applied, so a test checks them through this entry and not
    // through the items returned.
    calls.push_back("list " + m.resource + "/" + ns + " l=" + labels + " f=" + fields);
    json items = json::array();
    for (const auto& [k, v] : objects) {
      // The slash after the namespace keeps "proj" from matching a longer name that starts the
      // same. An empty namespace matches the resource in all of them.
      if (k.starts_with(m.resource + "/" + ns + "/") || (ns.empty() && k.starts_with(m.resource + "/"))) {
        // A copy, so that erasing the kind leaves the stored object whole for later calls.
        json item = v;
        item.erase("kind");
        item.erase("apiVersion");
        items.push_back(item);
      }
    }
    return kelvo::json::fromValue(json{{"apiVersion", m.group + "/" + m.version}, {"kind", m.kind + "List"}, {"items", items}});
  }
};

inline json job(const std::string& ns, const std::string& name) {
  json md = {{"name", name}};
  if (!ns.empty()) md["namespace"] = ns;
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", md}};
}

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  // Named after the running test, so tests do not share a folder; SetUp clears what an earlier run
  // left.
  std::string dir = ::testing::TempDir() + "builder_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fetcher->objects["jobs/proj/a"] = job("proj", "a");
    fetcher->objects["jobs/proj/b"] = job("proj", "b");
    fetcher->objects["jobs/other/c"] = job("other", "c");
  }
  Builder builder() {
    Builder b;
    b.resolvers(resourceFor, kindFor).fetcher(fetcher).defaultNamespace("proj").continueOnError().flatten();
    return b;
  }
  // Creates missing parent folders, so "d/sub/c.yml" works. The temporary stream closes at the end
  // of its statement, so the text is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
};

// Flattens results to "resource/namespace/name"; an object without a namespace shows as
// "pools//p1".
inline std::vector<std::string> names(const std::vector<Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.mapping->resource + "/" + i.namespace_ + "/" + i.name);
  return out;
}

}  // namespace kelvo::kube::builder_fixture
