// Instances as pods in a fake cluster: creation with its Secret, adoption,
// waiting for placement and its clean-up, the mapping of refusals, listing,
// reading and deleting; kubectl reads the same cluster.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/codec/base64.h"
#include "internal/providers/kubernetes/plugin.h"
#include "tests/internal/providers/kubernetes/plugin_fixture.h"
#include "tests/support/support.h"

namespace kelvo::providers::kubernetes {
namespace {

using namespace testing;
using nlohmann::json;

// Both paths contain the namespace kelvo of the fake cluster. The tests use them to look up
// recorded requests and to place faults, so they must equal the request paths exactly.
const std::string kPods = "/api/v1/namespaces/kelvo/pods";
const std::string kSecrets = "/api/v1/namespaces/kelvo/secrets";

// Sends creation, listing and deletion through a real Provider to the fake cluster, then checks
// both the recorded requests and the objects left behind.
class Pods : public ClusterTest {
 protected:
  // Some tests call this again midway to get a fresh cluster. The key has to be rebuilt with it,
  // since URL, token and CA belong to the cluster, and a provider made earlier still points at the
  // one just replaced.
  void SetUp() override {
    ClusterTest::SetUp();
    key = keyFor(*cluster);
  }
  // Reads the key and the port at the time of the call, so changes to key, and any repeated SetUp,
  // must come first.
  std::unique_ptr<Provider> make() { return provider(key, loopbackOn(portOf(cluster->url()))); }

  static CreateRequest request(std::string label = "job-1", std::string sku = "h100-x8") {
    CreateRequest r;
    r.Label = std::move(label);
    // Copied here and moved into Type below; the other way round this field would receive an
    // emptied string.
    r.Offering.SKU = sku;
    r.Offering.Region = "us";
    r.Type.SKU = std::move(sku);
    // Larger than the 200 GB of the configuration, so the request's figure decides the pod's
    // ephemeral storage.
    r.Type.DiskGB = 500;
    r.Bootstrap.Kind = "Entrypoint";
    r.Bootstrap.Token = "boot-token";
    std::string script = "exec kelvod";
    r.Bootstrap.Script.assign(script.begin(), script.end());
    r.Image = ImagePull{"registry.example/team/trainer:1", "", ""};
    return r;
  }
  static const CreateError& createErrorOf(const Error& e) {
    const CreateError* c = e.as<CreateError>();
    EXPECT_NE(c, nullptr) << e.what();
    static const CreateError none;
    return c != nullptr ? *c : none;
  }
  // Has the very name that the plugin derives from label job-1 but not its labels, which makes it
  // somebody else's object.
  json foreign(const char* kind) {
    return {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", {{"name", "kelvo-job-1"}, {"labels", {{"app", "theirs"}}}}}};
  }

  // Tests may edit its values before calling make().
  AccountSecrets key;
};

TEST_F(Pods, CreateSendsTheSecretAndThePod) {
  auto p = make();
  CreateRequest req = request();
  // Registry credentials turn the Secret into a dockerconfigjson one and make the pod refer to it
  // as its pull secret.
  req.Image->Username = "robot";
  req.Image->Password = "s3cret";
  auto inst = p->Create(Context::background(), req);
  ASSERT_TRUE(inst) << inst.error().what();
  // The ID joins the account and the pod's name, and the Secret's reference is the same ID behind
  // "secret/". Get, Delete and DeleteDependent take these forms apart again.
  EXPECT_EQ(inst->Ref, (Ref{"kubernetes", "", "acct/kelvo-job-1", "us"}));
  EXPECT_EQ(inst->Label, "job-1");
  EXPECT_EQ(inst->State, "Pending");
  EXPECT_EQ(inst->Dependents, (std::vector<Ref>{{"kubernetes", "", "secret/acct/kelvo-job-1", "us"}}));
  EXPECT_NE(inst->CreatedAt, wire::Time());

  auto podPosts = cluster->requests("POST", kPods);
  ASSERT_EQ(podPosts.size(), 1u);
  EXPECT_EQ(podPosts[0].header("Content-Type"), "application/json");
  // The figures follow from h100-x8: 8 times 12 vCPUs is 96, 8 times 80 GiB is 640, and the shared
  // memory volume gets a quarter of that, 160 GiB. The bootstrap token appears only as a reference
  // to the Secret, so reading the pod does not reveal it.
  json want = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod",
    "metadata": {"name": "kelvo-job-1", "labels": {"kelvo-managed": "true", "kelvo-label": "job-1"}},
    "spec": {
      "restartPolicy": "Never", "automountServiceAccountToken": false, "enableServiceLinks": false,
      "terminationGracePeriodSeconds": 30,
      "containers": [{
        "name": "kelvo", "image": "registry.example/team/trainer:1",
        "command": ["/bin/sh", "-c", "exec kelvod"],
        "env": [{"name": "KELVO_BOOTSTRAP_TOKEN", "valueFrom": {"secretKeyRef": {"key": "token", "name": "kelvo-job-1"}}}],
        "resources": {"requests": {"cpu": "96", "memory": "640Gi", "ephemeral-storage": "500G"},
                      "limits": {"nvidia.com/gpu": "8"}},
        "securityContext": {"privileged": false},
        "volumeMounts": [{"name": "shm", "mountPath": "/dev/shm"}]}],
      "tolerations": [{"key": "nvidia.com/gpu", "operator": "Exists", "effect": "NoSchedule"}],
      "volumes": [{"name": "shm", "emptyDir": {"medium": "Memory", "sizeLimit": "160Gi"}}],
      "nodeSelector": {"gpu": "h100"},
      "imagePullSecrets": [{"name": "kelvo-job-1"}]}})");
  // Both sides are parsed, so key order is irrelevant, but an extra or missing field fails.
  EXPECT_EQ(json::parse(podPosts[0].body), want);

  auto secret = cluster->secret("kelvo-job-1");
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");
  EXPECT_EQ((*secret)["data"]["token"], codec::base64("boot-token"));
  // The registry is the part of the image name before the first slash, and auth is the base64 of
  // user and password joined by a colon.
  EXPECT_EQ(json::parse(*codec::unbase64((*secret)["data"][".dockerconfigjson"].get<std::string>())),
            json::parse(R"({"auths":{"registry.example":{"username":"robot","password":"s3cret","auth":")" +
                        codec::base64("robot:s3cret") + "\"}}}"));
  // The pod owns its Secret.
  EXPECT_EQ((*secret)["metadata"]["ownerReferences"][0]["uid"], cluster->pod("kelvo-job-1").value()["metadata"]["uid"]);

  // Without registry credentials: an Opaque Secret and no pull secret; the
  // disk of the configuration when it is the larger.
  CreateRequest plain = request("job-2", "h100-x1");
  plain.Type.DiskGB = 0;
  ASSERT_TRUE(p->Create(Context::background(), plain));
  // Index 1, because the journal still holds the first pod's POST.
  json pod2 = json::parse(cluster->requests("POST", kPods).at(1).body);
  EXPECT_FALSE(pod2["spec"].contains("imagePullSecrets"));
  EXPECT_EQ(pod2["spec"]["containers"][0]["resources"]["requests"],
            json({{"cpu", "12"}, {"memory", "80Gi"}, {"ephemeral-storage", "200G"}}));
  // A quarter of the single GPU's 80 GiB.
  EXPECT_EQ(pod2["spec"]["volumes"][0]["emptyDir"]["sizeLimit"], "20Gi");
  EXPECT_EQ(cluster->secret("kelvo-job-2").value()["type"], "Opaque");
}

TEST_F(Pods, CreateChecksTheRequestFirst) {
  auto p = make();
  // Each row spoils one part of a valid request. The type a100-x1 and the region de both exist in
  // the plugin's configuration, but this account's key declares only H100 and region us, and the
  // key decides.
  struct Case {
    const char* name;
    std::function<void(CreateRequest&)> change;
    std::string want;
  } cases[] = {
      {"unknown shape", [](CreateRequest& r) { r.Type.SKU = "h100-x2"; }, "create Rejected: shape h100-x2 is not declared in this cluster"},
      {"type the customer did not declare", [](CreateRequest& r) { r.Type.SKU = "a100-x1"; },
       "create Rejected: shape a100-x1 is not declared in this cluster"},
      {"another region", [](CreateRequest& r) { r.Offering.Region = "de"; }, "create Rejected: the cluster is not in de"},
      {"no image", [](CreateRequest& r) { r.Image.reset(); }, "create Rejected: a pod needs the work's image"},
  };
  for (const auto& c : cases) {
    CreateRequest r = request();
    c.change(r);
    EXPECT_EQ(failure(p->Create(Context::background(), r)), c.want) << c.name;
  }
  // The refusals come before any request, so nothing needs cleaning up on the cluster.
  EXPECT_TRUE(cluster->server().journal().empty());
}

TEST_F(Pods, RepeatedCreateAdoptsAndForeignObjectsStayUntouched) {
  auto p = make();
  ASSERT_TRUE(p->Create(Context::background(), request()));
  CreateRequest again = request();
  // A different token makes visible whether the repeated call updates the existing Secret or
  // leaves the old one.
  again.Bootstrap.Token = "second-token";
  auto second = p->Create(Context::background(), again);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->Ref.ID, "acct/kelvo-job-1");
  EXPECT_EQ(cluster->podCount(), 1u);
  // The pod is adopted as it is, while the token in its Secret is replaced by the newer one.
  EXPECT_EQ(cluster->secret("kelvo-job-1").value()["data"]["token"], codec::base64("second-token"));
  auto patches = cluster->requests("PATCH", kSecrets + "/kelvo-job-1");
  ASSERT_EQ(patches.size(), 2u);  // the first one's owner reference, then the data replaced
  EXPECT_EQ(patches[1].header("Content-Type"), "application/json-patch+json");
  EXPECT_EQ(json::parse(patches[1].body)[2]["op"], "replace");

  // Someone else's Secret or pod of that name.
  SetUp();
  // Placed before Create, which then finds the name taken and has to stop without changing the
  // labels or posting a pod.
  cluster->putSecret(foreign("Secret"));
  auto r = make()->Create(Context::background(), request());
  EXPECT_EQ(failure(r), "create Rejected: a Secret named kelvo-job-1 exists without the Kelvo labels");
  EXPECT_EQ(cluster->secret("kelvo-job-1").value()["metadata"]["labels"], json({{"app", "theirs"}}));
  EXPECT_TRUE(cluster->requests("POST", kPods).empty());

  SetUp();
  // Here the Secret's name is free and the conflict arises at the pod, which must keep its own
  // labels too.
  cluster->putPod(foreign("Pod"));
  r = make()->Create(Context::background(), request());
  EXPECT_EQ(failure(r), "create Rejected: a pod named kelvo-job-1 exists without the Kelvo labels");
  EXPECT_EQ(createErrorOf(r.error()).Kind, "Rejected");
  EXPECT_EQ(cluster->pod("kelvo-job-1").value()["metadata"]["labels"], json({{"app", "theirs"}}));
}

TEST_F(Pods, AwaitCountsPollsWhileTheClusterMakesRoom) {
  // This stage and the next agree in phase, condition and reason. Only the scheduler's message
  // tells a cluster that is full for now from one whose nodes can never match.
  const fakecluster::Stage noRoom{"Pending", "False", "Unschedulable", "0/3 nodes are available: 3 Insufficient nvidia.com/gpu."};
  const fakecluster::Stage never{"Pending", "False", "Unschedulable", "0/3 nodes are available: 3 node(s) didn't match Pod's node affinity/selector."};
  const std::string room = "create CapacityUnavailable: no node has room for the pod";
  const std::string selector = "create Rejected: no node may take the pod; check the node selector declared for its GPU type";
  // The field gets counts the reads of the pod. One minute allows 61, a first look and sixty more,
  // although Poll is a millisecond here, so the limit is a count of looks and not elapsed time. A
  // wait of 0 still looks once. In the third row the pod is placed at the third look, which ends
  // the wait.
  struct Case {
    const char* name;
    std::string wait;
    std::vector<fakecluster::Stage> script;
    std::size_t gets;
    std::string want;
  } cases[] = {
      {"a minute of polls", "1", {noRoom}, 61, room},
      {"no wait", "0", {noRoom}, 1, room},
      {"room made in time", "1", {noRoom, noRoom, {"Pending", "True", "", ""}}, 3, ""},
      {"no node may ever take it", "1", {never}, 1, selector},
      {"running already", "1", {{"Running", "", "", ""}}, 1, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    // Must follow SetUp, which builds the key anew and would discard the setting.
    key.Values["scaleUpWaitMinutes"] = c.wait;
    // The stages are tied to the pod's name and set before the pod exists. The last stage repeats,
    // which is how a single entry can serve all 61 looks.
    cluster->script("kelvo-job-1", c.script);
    auto r = make()->Create(Context::background(), request());
    EXPECT_EQ(failure(r), c.want) << c.name;
    EXPECT_EQ(cluster->requests("GET", kPods + "/kelvo-job-1").size(), c.gets) << c.name;
    // A row that expects an error also expects the pod and its Secret to be deleted, once each.
    bool cleaned = !c.want.empty();
    EXPECT_EQ(cluster->requests("DELETE", kPods + "/kelvo-job-1").size(), cleaned ? 1u : 0u) << c.name;
    EXPECT_EQ(cluster->requests("DELETE", kSecrets + "/kelvo-job-1").size(), cleaned ? 1u : 0u) << c.name;
    if (cleaned) {
      EXPECT_FALSE(cluster->pod("kelvo-job-1")) << c.name;
      EXPECT_FALSE(cluster->secret("kelvo-job-1")) << c.name;
      // After a complete clean-up there is nothing left for the caller to look after.
      EXPECT_TRUE(createErrorOf(r.error()).Discovered.empty()) << c.name;
    }
  }
}

TEST_F(Pods, AFailedCleanUpLeavesTheSecretNamed) {
  // An untolerated taint is another message that rules the nodes out for good, so the plugin gives
  // up and starts to clean up.
  cluster->script("kelvo-job-1", {{"Pending", "False", "Unschedulable", "node(s) had untolerated taint"}});
  cluster->server().addFault(emulator::Fault::respond("DELETE", kPods + "/kelvo-job-1", 500,
                                                      R"({"kind":"Status","reason":"InternalError","code":500})"));
  auto r = make()->Create(Context::background(), request());
  ASSERT_FALSE(r);
  // Refers into r, which has to stay unchanged while e is in use.
  const CreateError& e = createErrorOf(r.error());
  // The pod may still be there after the failed deletion, so the plain Rejected that caused the
  // clean-up becomes Uncertain. The text below keeps both errors.
  EXPECT_EQ(e.Kind, "Uncertain");
  EXPECT_EQ(e.Discovered, (std::vector<Ref>{{"kubernetes", "", "secret/acct/kelvo-job-1", "us"}}));
  EXPECT_EQ(r.error().what(),
            "create Uncertain: create Rejected: no node may take the pod; check the node selector declared for its GPU type\n"
            "InternalError: DELETE pods/kelvo-job-1: status 500");
  // The Secret is not touched once deleting the pod has failed, since the remaining pod still
  // refers to it. It is named in Discovered instead.
  EXPECT_TRUE(cluster->requests("DELETE", kSecrets + "/kelvo-job-1").empty());
}

TEST_F(Pods, AWaitEndedByTheCallerIsUncertain) {
  // Pending without any condition: the scheduler has not decided yet, so the plugin has a reason
  // to keep waiting.
  cluster->script("kelvo-job-1", {{"Pending", "", "", ""}});
  auto clock = std::make_shared<FakeClock>();
  Options slow = loopbackOn(portOf(cluster->url()));
  // Measured on the fake clock, which nobody advances, so the wait can end only by cancellation.
  slow.Poll = std::chrono::hours(1);
  slow.PollClock = clock;
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels once the pod has been looked at and the plugin waits for its
  // next look.
  std::jthread stopper([&, cancel = cancel] {
    // An expectation and not an assertion: after a timeout the thread must still reach cancel(),
    // or Create below would not return.
    EXPECT_TRUE(clock->waitForPending(1, testsupport::scaled(std::chrono::seconds(30))));
    cancel();
  });
  auto r = provider(key, slow)->Create(ctx, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(createErrorOf(r.error()).Kind, "Uncertain");
  EXPECT_EQ(createErrorOf(r.error()).Discovered.size(), 1u);
  EXPECT_EQ(r.error().what(), "create Uncertain: the pod is not scheduled yet: context canceled");
  // An ended wait does not clean up. The pod stays, and the error names one object for the caller
  // to follow up.
  EXPECT_TRUE(cluster->pod("kelvo-job-1"));
}

TEST_F(Pods, RefusalsBecomeCreationKinds) {
  // Builds the Status object with which a Kubernetes API server reports failures.
  auto statusBody = [](int code, const std::string& reason, const std::string& message) {
    return json({{"kind", "Status"}, {"status", "Failure"}, {"reason", reason}, {"message", message}, {"code", code}}).dump();
  };
  const Ref secretRef{"kubernetes", "", "secret/acct/kelvo-job-1", "us"};
  struct Case {
    const char* name;
    emulator::Fault fault;
    std::string kind;
    // Whether the error names the Secret as possibly left behind.
    bool discovered;
    // Whether the cluster really still holds the Secret. The two differ when the Secret's own POST
    // fails: it may have been stored, so it is named, though the fake has none. When a pod's POST
    // is dropped or answered with 500 the pod may exist, so the Secret is kept and named. A clear
    // refusal of the pod removes it.
    bool secretLeft;
  } cases[] = {
      {"quota", emulator::Fault::respond("POST", kPods, 403, statusBody(403, "Forbidden", "pods \"kelvo-job-1\" is forbidden: exceeded quota: gpus, requested: nvidia.com/gpu=8")),
       "CapacityUnavailable", false, false},
      {"PodSecurity", emulator::Fault::respond("POST", kPods, 403, statusBody(403, "Forbidden", "pods \"kelvo-job-1\" is forbidden: violates PodSecurity \"restricted:latest\"")),
       "Misconfigured", false, false},
      {"pod refused for now", emulator::Fault::respond("POST", kPods, 429, statusBody(429, "TooManyRequests", "slow down")),
       "Rejected", false, false},
      {"pod answer never came", emulator::Fault::drop("POST", kPods), "Uncertain", true, true},
      {"pod creation failed on the server", emulator::Fault::respond("POST", kPods, 500, statusBody(500, "InternalError", "etcd")),
       "Uncertain", true, true},
      {"secret creation failed on the server", emulator::Fault::respond("POST", kSecrets, 500, statusBody(500, "InternalError", "etcd")),
       "Rejected", true, false},
      {"secret answer never came", emulator::Fault::drop("POST", kSecrets), "Rejected", true, false},
      {"secret refused", emulator::Fault::respond("POST", kSecrets, 422, statusBody(422, "Invalid", "bad")), "Rejected", false, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Added to the new cluster's server before Create sends anything; each row starts without the
    // faults of the row before.
    cluster->server().addFault(c.fault);
    auto r = make()->Create(Context::background(), request());
    ASSERT_FALSE(r) << c.name;
    const CreateError& e = createErrorOf(r.error());
    EXPECT_EQ(e.Kind, c.kind) << c.name << ": " << r.error().what();
    EXPECT_EQ(e.Discovered, c.discovered ? std::vector<Ref>{secretRef} : std::vector<Ref>{}) << c.name;
    EXPECT_EQ(cluster->secret("kelvo-job-1").has_value(), c.secretLeft) << c.name;
    EXPECT_FALSE(cluster->pod("kelvo-job-1")) << c.name;
    // Quota and PodSecurity both arrive as 403 Forbidden, so the message alone separates them. The
    // quota case also has to say which region and GPU family ran out.
    if (e.Kind == "CapacityUnavailable") {
      EXPECT_EQ(e.Reason, "CloudQuota");
      ASSERT_TRUE(e.Quota);
      EXPECT_EQ(e.Quota->Region, "us");
      EXPECT_EQ(e.Quota->Family, "H100");
      EXPECT_FALSE(e.Quota->GPUOnly);
      EXPECT_EQ(r.error().what(), "create CapacityUnavailable (CloudQuota): Forbidden: POST pods: status 403");
      // The mapped error still carries the HTTP error it came from.
      EXPECT_NE(r.error().as<HTTPError>(), nullptr);
    }
  }
}

TEST_F(Pods, ListPagesAndFilters) {
  // Even numbers become train and odd ones eval, 60 of each, enough pods to need a second page.
  for (int i = 0; i < 120; ++i) {
    std::string label = (i % 2 == 0 ? "train-" : "eval-") + std::to_string(i);
    cluster->putPod({{"apiVersion", "v1"},
                     {"kind", "Pod"},
                     {"metadata", {{"name", "kelvo-" + label}, {"labels", {{"kelvo-managed", "true"}, {"kelvo-label", label}}}}},
                     {"status", {{"phase", "Running"}}}});
  }
  // Not Kelvo's by name or label, though selected.
  cluster->putPod({{"metadata", {{"name", "stray"}, {"labels", {{"kelvo-managed", "true"}, {"kelvo-label", "x"}}}}}});
  auto p = make();
  auto all = p->List(Context::background(), "");
  ASSERT_TRUE(all) << all.error().what();
  EXPECT_EQ(all->size(), 120u);
  EXPECT_EQ(cluster->requests("GET", kPods).size(), 2u);
  // The second request has to carry the continue value from the first answer, or it would read the
  // first page again.
  EXPECT_FALSE(cluster->requests("GET", kPods).at(1).queryValue("continue").empty());
  auto train = p->List(Context::background(), "train-");
  ASSERT_TRUE(train);
  EXPECT_EQ(train->size(), 60u);
  for (const auto& i : *train) ASSERT_EQ(i.Label.rfind("train-", 0), 0u) << i.Label;
  EXPECT_EQ(train->front().State, "Running");

  // A listing that never ends.
  auto endless = emulator::Fault::respond("GET", kPods, 200, R"({"kind":"PodList","metadata":{"continue":"more"},"items":[]})");
  // A negative count keeps the fault in force for each request, where a single reply would let the
  // listing end.
  endless.count = -1;
  cluster->server().addFault(endless);
  // Clears the earlier listings from the journal, so the count below covers this call alone.
  cluster->server().clearJournal();
  auto r = p->List(Context::background(), "");
  EXPECT_EQ(failure(r), "list pods: the namespace lists more Kelvo pods than Kelvo runs in one account");
  // The pages are empty, so the bound is on the number of pages read. Without it this answer would
  // keep List going forever.
  EXPECT_EQ(cluster->requests("GET", kPods).size(), 10u);
}

TEST_F(Pods, GetAndDeleteByReference) {
  auto p = make();
  // A cast to a reference throws if the provider does not implement DependentManager, so deps can
  // be used without a null check.
  auto& deps = dynamic_cast<DependentManager&>(*p);
  const Context ctx = Context::background();
  ASSERT_TRUE(p->Create(ctx, request("x")));

  // In turn: an extra path segment, another account, a name without the kelvo- prefix, and no name
  // at all. Checking these first keeps a crafted or foreign ID from addressing some other object
  // in the namespace.
  for (const char* id : {"acct/kelvo-x/y", "other/kelvo-x", "acct/x", "acct/"}) {
    EXPECT_EQ(failure(p->Get(ctx, Ref{"kubernetes", "", id, ""})), std::string("get ") + id + ": not a pod of this account");
    EXPECT_EQ(failure(p->Delete(ctx, Ref{"kubernetes", "", id, ""})), std::string("delete ") + id + ": not a pod of this account");
  }
  auto got = p->Get(ctx, Ref{"kubernetes", "", "acct/kelvo-x", ""});
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->State, "Running");  // the fake's second look

  auto missing = p->Get(ctx, Ref{"kubernetes", "", "acct/kelvo-gone", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound()));
  EXPECT_EQ(missing.error().what(), "get acct/kelvo-gone: not found (authoritative)");
  // The name has the right prefix but the labels are missing, so the ID passes and the pod itself
  // is refused.
  cluster->putPod({{"metadata", {{"name", "kelvo-bare"}}}});
  EXPECT_EQ(failure(p->Get(ctx, Ref{"kubernetes", "", "acct/kelvo-bare", ""})),
            "get acct/kelvo-bare: the pod does not carry the Kelvo labels");

  // The "secret/" prefix separates dependents from instances, so the pod's own ID is not accepted
  // as a dependent.
  EXPECT_TRUE(deps.IsDependent(Ref{"kubernetes", "", "secret/acct/kelvo-x", ""}));
  EXPECT_FALSE(deps.IsDependent(Ref{"kubernetes", "", "acct/kelvo-x", ""}));
  EXPECT_EQ(failure(deps.DeleteDependent(ctx, Ref{"kubernetes", "", "acct/kelvo-x", ""})), "unknown dependent \"acct/kelvo-x\"");
  EXPECT_EQ(failure(deps.DeleteDependent(ctx, Ref{"kubernetes", "", "secret/acct/kelvo-x/y", ""})),
            "unknown dependent \"secret/acct/kelvo-x/y\"");
  // The second round finds the Secret gone and must still succeed, which lets a caller repeat a
  // deletion whose outcome it does not know.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(deps.DeleteDependent(ctx, Ref{"kubernetes", "", "secret/acct/kelvo-x", ""})) << i;
  EXPECT_FALSE(cluster->secret("kelvo-x"));
  // Deleting a pod is repeatable in the same way.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(p->Delete(ctx, Ref{"kubernetes", "", "acct/kelvo-x", ""})) << i;
  EXPECT_FALSE(cluster->pod("kelvo-x"));

  // A pod being deleted is stopping whatever its phase.
  json stopping = {{"metadata", {{"name", "kelvo-s"}, {"deletionTimestamp", "2026-01-01T00:00:00Z"},
                                  {"labels", {{"kelvo-managed", "true"}, {"kelvo-label", "s"}}}}}};
  cluster->putPod(stopping);
  // Phase and condition say the pod is running, yet the deletion timestamp takes precedence and
  // Get reports Stopping.
  cluster->script("kelvo-s", {{"Running", "True", "", ""}});
  EXPECT_EQ(p->Get(ctx, Ref{"kubernetes", "", "acct/kelvo-s", ""})->State, "Stopping");
}

TEST_F(Pods, KubectlReadsWhatThePluginMade) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("kubectl missing");
  auto p = make();
  ASSERT_TRUE(p->Create(Context::background(), request("job-1")));
  ASSERT_TRUE(p->Create(Context::background(), request("job-2", "h100-x1")));
  // The node is there for the last query, which reads its allocatable GPUs.
  cluster->addNode("gpu-node", {{"gpu", "h100"}}, "8");
  auto listed = p->List(Context::background(), "");
  ASSERT_TRUE(listed);

  auto dir = std::filesystem::temp_directory_path() / ("kubectl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // HOME points into the temporary directory, so a kubeconfig in the user's home directory has no
  // influence. Server, CA and token are all given on the command line.
  auto kubectl = [&](const std::string& what) {
    std::string cmd = "HOME=" + dir.string() + " kubectl --server " + cluster->url() + " --certificate-authority " +
                      cluster->caFile() + " --token " + cluster->token() + " --cache-dir " + (dir / "cache").string() +
                      " -n kelvo get " + what + " -o json 2>&1";
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(f), 0) << out;
    // Unreadable output becomes a discarded value instead of an exception.
    return json::parse(out, nullptr, false);
  };
  json pods = kubectl("pods");
  ASSERT_TRUE(pods.is_object()) << pods;
  // Equal sizes have to be established first, because the loop uses one index for both lists and
  // relies on the same order.
  ASSERT_EQ(pods["items"].size(), listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const json& item = pods["items"][i];
    EXPECT_EQ("acct/" + item["metadata"]["name"].get<std::string>(), listed->at(i).Ref.ID);
    EXPECT_EQ(item["metadata"]["labels"]["kelvo-label"], listed->at(i).Label);
    EXPECT_EQ(item["spec"]["containers"][0]["env"][0]["valueFrom"]["secretKeyRef"]["name"], item["metadata"]["name"]);
  }
  json secrets = kubectl("secrets");
  ASSERT_EQ(secrets["items"].size(), 2u);
  // The first Secret and the first pod must belong together for this to hold, which works as both
  // lists start with job-1.
  EXPECT_EQ(secrets["items"][0]["metadata"]["ownerReferences"][0]["uid"], pods["items"][0]["metadata"]["uid"]);
  json nodes = kubectl("nodes");
  EXPECT_EQ(nodes["items"][0]["status"]["allocatable"]["nvidia.com/gpu"], "8");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::providers::kubernetes
