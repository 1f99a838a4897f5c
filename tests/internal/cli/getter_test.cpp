// The core's getter against the platform emulator: its transport layers,
// discovery and its cache, the run context and the lookups of the commands.
#include "internal/cli/core/getter.h"
#include "internal/json/nlohmann.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli::core {
namespace {

using testing::EmulatedApp;

const nlohmann::json kJobA = {{"apiVersion", "kelvo.dev/v1"},
                              {"kind", "Job"},
                              {"metadata", {{"name", "a"}, {"namespace", "default"}}}};

std::vector<emulator::Request> discoveryRequests(const emulator::Server& s) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal())
    if (r.path == "/api" || r.path.rfind("/apis", 0) == 0) {
      if (r.path.find("/namespaces/") == std::string::npos) out.push_back(r);
    }
  return out;
}

// The hook sits inside the bearer layer and outside the status capture: it
// sees the credentials the client adds, and the capture has already run
// when the answer reaches it.
class probe final : public transport::RoundTripper {
 public:
  probe(transport::RoundTripperPtr next, App& a) : next_(std::move(next)), a_(a) {}
  Result<transport::Response> roundTrip(transport::Request& req) override {
    auths.push_back(req.header.get("Authorization"));
    agents.push_back(req.header.get("User-Agent"));
    auto r = next_->roundTrip(req);
    capturedBeforeHook.push_back(a_.lastFailure() != nullptr);
    return r;
  }
  std::vector<std::string> auths, agents;
  std::vector<bool> capturedBeforeHook;

 private:
  transport::RoundTripperPtr next_;
  App& a_;
};

TEST(Getter, ChainOrderAgainstTheEmulator) {
  EmulatedApp e;
  std::shared_ptr<probe> p;
  e.a.Transport = [&](transport::RoundTripperPtr next) {
    p = std::make_shared<probe>(std::move(next), e.a);
    return p;
  };
  e.server->addFault(emulator::Fault::respond(
      "GET", "/apis/kelvo.dev/v1/namespaces/default/jobs/missing", 404,
      emulator::statusBody(404, "NotFound", "jobs.kelvo.dev \"missing\" not found", {"check the name", "", "req-9", {}})));
  auto g = newGetter(e.a, e.sess());
  auto jobs = g->resourceFor("jobs");
  ASSERT_TRUE(jobs) << jobs.error().what();
  auto d = g->dynamic();
  ASSERT_TRUE(d);
  auto got = d->resource(*jobs, "default").get(Context::background(), "missing");
  ASSERT_FALSE(got);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->auths.size(), 1u);
  EXPECT_EQ(p->auths[0], "Bearer k-alice");
  EXPECT_EQ(p->agents[0], "kelvo/0.1.38");
  EXPECT_TRUE(p->capturedBeforeHook[0]);

  // Journal: every request carried the key and the user agent.
  for (const auto& r : e.server->journal()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer <redacted>") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "kelvo/0.1.38") << r.path;
    EXPECT_EQ(r.principal, "alice") << r.path;
  }

  // The library's status error renders with the captured platform keys.
  EXPECT_TRUE(isAPIError(got.error()));
  EXPECT_TRUE(isNotFound(got.error()));
  printError(e.a, got.error());
  EXPECT_EQ(e.err->str(),
            "Error from server (NotFound): jobs.kelvo.dev \"missing\" not found\n"
            "fix: check the name\n"
            "request-id: req-9\n");
}

TEST(Getter, RunContextCancellationFailsRequests) {
  EmulatedApp e;
  auto [parent, cancel] = withCancel(Context::background());
  auto [ctx, stop] = e.a.interruptible(parent);
  auto g = newGetter(e.a, e.sess());
  auto jobs = g->resourceFor("jobs");
  ASSERT_TRUE(jobs) << jobs.error().what();
  auto d = g->dynamic();

  // A request in flight when the run ends fails with it.
  e.server->addFault(emulator::Fault::hold("GET", "/apis/kelvo.dev/v1/namespaces/default/jobs"));
  Result<nlohmann::json> held = fail(newError("not run"));
  std::thread t([&] { held = d->resource(*jobs, "default").list(Context::background()); });
  ASSERT_TRUE(e.server->waitForHeld(1, std::chrono::seconds(10)));
  cancel();
  t.join();
  EXPECT_FALSE(held);
  // And so does every later one, before it reaches the server.
  std::size_t before = e.server->journal().size();
  auto later = d->resource(*jobs, "default").list(Context::background());
  EXPECT_FALSE(later);
  nlohmann::json out;
  EXPECT_FALSE(g->rawJSON(Context::background(), "GET", "/apis/kelvo.dev/v1/namespaces/default/jobs", {}, {},
                          nullptr, &out));
  EXPECT_EQ(e.server->journal().size(), before);
  stop();
}

TEST(Getter, DiscoveryMadeOnceAndCachedOnDisk) {
  EmulatedApp e;
  // The cache's age is the App clock's time since the files were written.
  e.clock->set(realClock()->now());
  auto g = newGetter(e.a, e.sess());
  auto d1 = g->ToDiscoveryClient();
  auto d2 = g->ToDiscoveryClient();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->get(), d2->get());
  auto m1 = g->ToRESTMapper();
  auto m2 = g->ToRESTMapper();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->get(), m2->get());
  ASSERT_TRUE(g->resourceFor("jobs"));
  std::size_t fetched = discoveryRequests(*e.server).size();
  EXPECT_GT(fetched, 0u);

  std::string port = e.server->baseURL().substr(e.server->baseURL().rfind(':') + 1);
  EXPECT_TRUE(std::filesystem::is_directory(e.home + "/.kelvo/cache/discovery/127.0.0.1_" + port));
  EXPECT_TRUE(std::filesystem::is_directory(e.home + "/.kelvo/cache/http"));

  // A new getter within 10 minutes reads the disk cache.
  e.clock->advance(std::chrono::minutes(9));
  auto g2 = newGetter(e.a, e.sess());
  ASSERT_TRUE(g2->resourceFor("kj"));
  EXPECT_EQ(discoveryRequests(*e.server).size(), fetched);

  // Past 10 minutes a new getter asks the server again, revalidating.
  e.clock->advance(std::chrono::minutes(2));
  auto g3 = newGetter(e.a, e.sess());
  ASSERT_TRUE(g3->resourceFor("kj"));
  auto after = discoveryRequests(*e.server);
  ASSERT_GT(after.size(), fetched);
  bool revalidated = false;
  for (std::size_t i = fetched; i < after.size(); ++i) revalidated |= !after[i].header("If-None-Match").empty();
  EXPECT_TRUE(revalidated);
}

TEST(Getter, ConcurrentFirstUseMakesOneDiscoveryClient) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  std::vector<std::shared_ptr<kube::RESTMapper>> seen(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      if (auto m = g->ToRESTMapper()) seen[i] = *m;
    });
  for (auto& t : ts) t.join();
  for (auto& m : seen) EXPECT_EQ(m.get(), seen[0].get());
  EXPECT_NE(seen[0], nullptr);
}

TEST(Getter, ResourceForNamesTheSameMapping) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  for (const char* arg : {"jobs", "JOBS", "job", "kj", "jobs.kelvo.dev", "jobs.v1.kelvo.dev"}) {
    auto m = g->resourceFor(arg);
    ASSERT_TRUE(m) << arg << ": " << m.error().what();
    EXPECT_EQ(m->group, "kelvo.dev") << arg;
    EXPECT_EQ(m->version, "v1") << arg;
    EXPECT_EQ(m->resource, "jobs") << arg;
    EXPECT_EQ(m->kind, "Job") << arg;
    EXPECT_TRUE(m->namespaced) << arg;
  }
  auto tj = g->resourceFor("tj");
  ASSERT_TRUE(tj) << tj.error().what();
  EXPECT_EQ(tj->version, "v1beta1");
  auto none = g->resourceFor("nosuchthings");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "the server doesn't have a resource type \"nosuchthings\"");
}

TEST(Getter, ObjectWantsExactlyOne) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(kJobA));
  nlohmann::json b = kJobA;
  b["metadata"]["name"] = "b";
  ASSERT_TRUE(e.server->put(b));
  auto g = newGetter(e.a, e.sess());

  auto one = g->object({"job/a"});
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->name, "a");
  EXPECT_EQ(one->namespace_, "default");
  ASSERT_TRUE(one->object);
  EXPECT_EQ(json::toValue(*one->object)["kind"], "Job");
  auto split = g->object({"job", "b"});
  ASSERT_TRUE(split) << split.error().what();
  EXPECT_EQ(split->name, "b");

  auto two = g->object({"job/a", "job/b"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().what(), "expected one KIND/NAME, got 2 objects");
  EXPECT_NE(two.error().as<usageError>(), nullptr);

  auto missing = g->object({"job/zzz"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST(Getter, SessionGetterNeedsAKey) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();
  auto g = sessionGetter(e.a);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().what(), "not logged in: run `kelvo login`, or set KELVO_API_KEY");
  e.a.Env.APIKey = "k-alice";
  auto ok = sessionGetter(e.a);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ((*ok)->s.Server, e.server->baseURL());
  EXPECT_EQ((*ok)->s.Project, "default");
  EXPECT_TRUE((*ok)->ToRawKubeConfigLoader().contextNames().empty());
}

TEST(Getter, AKeyWithALineBreakIsRefusedWithoutSendingOrShowingIt) {
  for (const std::string& key :
       std::vector<std::string>{"k-alice\r\nX-Injected: yes", "k-alice\nX-Injected: yes", std::string("k-al\0ice", 9)}) {
    EmulatedApp e;
    e.a.Env.APIKey = key;
    EXPECT_EQ(e.run({"get", "jobs"}), 1);
    std::string err = e.err->str();
    EXPECT_NE(err.find("net/http: invalid header field value for \"Authorization\""), std::string::npos) << err;
    EXPECT_EQ(err.find("k-al"), std::string::npos) << err;
    EXPECT_EQ(err.find("X-Injected"), std::string::npos) << err;
    EXPECT_TRUE(e.server->journal().empty());
  }
}

}  // namespace
}  // namespace kelvo::cli::core
