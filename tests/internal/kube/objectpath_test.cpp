/*
 * Checks the URL paths objectPath builds from a resource mapping, namespace, name and extra
 * segments, including the escaping that keeps odd input within one path segment.
 */
#include <gtest/gtest.h>

#include "internal/kube/objectpath.h"

namespace kelvo::kube {
namespace {

TEST(ObjectPath, Table) {
  // The last member marks namespaced kinds. With it false the namespace is ignored; an empty
  // group, as in core, selects /api/v1 instead of a path under /apis.
  const RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  const RESTMapping pools{"kelvo.dev", "v1", "pools", "Pool", false};
  const RESTMapping core{"", "v1", "events", "Event", true};
  struct Case {
    RESTMapping m;
    std::string ns, name;
    std::vector<std::string> segments;
    std::string want;
  };
  // Input is escaped piece by piece: a/b becomes a%2Fb and 100% becomes 100%25. A piece that is
  // just . or .. has its dots escaped too, since path normalisation could otherwise collapse it;
  // ../.. becomes ..%2F.. because escaping the slash already keeps it one segment.
  std::vector<Case> cases = {
      {jobs, "research", "train", {"log"}, "/apis/kelvo.dev/v1/namespaces/research/jobs/train/log"},
      {jobs, "research", "", {}, "/apis/kelvo.dev/v1/namespaces/research/jobs"},
      {jobs, "research", "", {"previews"}, "/apis/kelvo.dev/v1/namespaces/research/jobs/previews"},
      // Cluster scope ignores the namespace.
      {pools, "research", "gpu-a", {}, "/apis/kelvo.dev/v1/pools/gpu-a"},
      {pools, "", "", {}, "/apis/kelvo.dev/v1/pools"},
      {core, "p", "e1", {}, "/api/v1/namespaces/p/events/e1"},
      // Names and projects from users or servers cannot reshape the path.
      {jobs, "p", "a/b", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/a%2Fb"},
      {jobs, "p", "x?watch=1", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/x%3Fwatch=1"},
      {jobs, "p", "x#frag", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/x%23frag"},
      {jobs, "p", "100%", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/100%25"},
      {jobs, "p", "a b", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/a%20b"},
      {jobs, "../..", "x", {}, "/apis/kelvo.dev/v1/namespaces/..%2F../jobs/x"},
      {jobs, "p", "..", {"log"}, "/apis/kelvo.dev/v1/namespaces/p/jobs/%2E%2E/log"},
      {jobs, ".", ".", {}, "/apis/kelvo.dev/v1/namespaces/%2E/jobs/%2E"},
      {jobs, "p", "x", {"a/../b"}, "/apis/kelvo.dev/v1/namespaces/p/jobs/x/a%2F..%2Fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(objectPath(c.m, c.ns, c.name, c.segments), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::kube
