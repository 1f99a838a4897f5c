/*
 * Drives the emulator as a client would, over HTTP, and checks its store, journal and faults
 * through the Server object in the same process. The fixture starts a fresh server for each case,
 * so names, versions and scripted faults do not leak between cases; requests go through call(),
 * which signs them as key-alice unless told otherwise, and refusals are checked by expectStatus().
 * Cases that need other options start a server of their own. The last ones run the emulator binary
 * as a child process, read its URL from its first output line and point kubectl at it.
 */
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/files.h"
#include "tests/platform/inference.h"
#include "tests/platform/processes.h"
#include "tests/platform_tests/client_support.h"
#include "tests/support/support.h"

namespace kelvo::emulator {
namespace {

// The emulator binary beside this test executable in the build directory.
std::string emulatorBinary() {
  // An empty variable counts as unset. Without it the binary is looked for next to /proc/self/exe;
  // should the link be unreadable, the path shrinks to the bare name kelvo-emulator, which execv
  // takes relative to the working directory.
  if (const char* dir = std::getenv("KELVO_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/kelvo-emulator";
  }
  std::error_code ec;
  return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "kelvo-emulator").string();
}

using nlohmann::json;
using testing::Call;
using testing::Response;
using ::testing::HasSubstr;

const char* const kJobs = "/apis/kelvo.dev/v1/namespaces/research/jobs";

// Leaves metadata.namespace out: a create takes the namespace from the path, while server->put and
// a seed file place such a job in "default".
json job(const std::string& name, json spec = {{"image", "python:3.12"}},
         json labels = json::object()) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Job"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", spec}};
}

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.tokens = {{"key-alice", "usr_alice"}, {"key-bob", "usr_bob"}};
    auto s = Server::start(o);
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise use a
    // null server.
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {},
                const std::string& token = "key-alice") {
    // An empty token sends no Authorization header, which leaves room for a caller's own one in
    // headers.
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    // The default type is added for a body without one. The name is compared as written, so a
    // caller that overrides it has to spell it "Content-Type".
    if (!body.empty() && std::none_of(headers.begin(), headers.end(),
                                      [](auto& h) { return h.first == "Content-Type"; })) {
      headers.push_back({"Content-Type", "application/json"});
    }
    return testing::send(server->baseURL(), Call{method, target, body, headers});
  }

  Response create(const json& obj, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("POST", kJobs, obj.dump(), std::move(headers));
  }

  static json parsed(const Response& r) { return json::parse(r.body); }

  // Checks the platform's Status shape of a failed answer.
  static void expectStatus(const Response& r, int code, const std::string& reason) {
    // ASSERT returns from this helper alone, so the calling test goes on; stopping here keeps a
    // body that may be no JSON from being parsed.
    ASSERT_EQ(r.status, code) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    json s = parsed(r);
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["apiVersion"], "v1");
    EXPECT_EQ(s["status"], "Failure");
    EXPECT_EQ(s["code"], code);
    EXPECT_EQ(s["reason"], reason);
    EXPECT_FALSE(s["message"].get<std::string>().empty());
    EXPECT_EQ(s["requestId"], r.header("x-request-id"));
  }

  // query is appended to "?watch=1", so it starts with "&" or is empty. The reader's constructor
  // blocks until the answer's header has arrived.
  testing::WatchReader watch(const std::string& query) {
    return testing::WatchReader(server->baseURL(),
                                Call{"GET", std::string(kJobs) + "?watch=1" + query, "",
                                     {{"Authorization", "Bearer key-alice"}}});
  }

  std::unique_ptr<Server> server;
};

// --- discovery -------------------------------------------------------------

TEST_F(EmulatorTest, DiscoveryListsTheGroupWithBothVersions) {
  Response r = call("GET", "/apis");
  ASSERT_EQ(r.status, 200);
  json g = parsed(r)["groups"][0];
  EXPECT_EQ(g["name"], "kelvo.dev");
  EXPECT_EQ(g["preferredVersion"]["version"], "v1");
  EXPECT_EQ(g["versions"].size(), 2u);
  EXPECT_EQ(g["versions"][1]["groupVersion"], "kelvo.dev/v1beta1");

  json v1 = parsed(call("GET", "/apis/kelvo.dev/v1"));
  EXPECT_EQ(v1["kind"], "APIResourceList");
  EXPECT_EQ(v1["groupVersion"], "kelvo.dev/v1");
  std::map<std::string, json> byName;
  // Subresources are entries of their own with a slash in the name, such as jobs/log, so they
  // share this map with the resources.
  for (auto& res : v1["resources"]) byName[res["name"]] = res;
  ASSERT_TRUE(byName.count("jobs"));
  EXPECT_EQ(byName["jobs"]["kind"], "Job");
  EXPECT_EQ(byName["jobs"]["singularName"], "job");
  EXPECT_EQ(byName["jobs"]["namespaced"], true);
  EXPECT_EQ(byName["pools"]["namespaced"], false);
  // Reserved hosts are reserved for a project: their paths carry it.
  EXPECT_EQ(byName["reservedhosts"]["namespaced"], true);
  EXPECT_EQ(byName["budgets"]["categories"], json({"billing"}));
  EXPECT_TRUE(byName.count("jobs/log"));
  EXPECT_TRUE(byName.count("jobs/previews"));
  EXPECT_TRUE(byName.count("serviceaccounts/tokens"));
  EXPECT_EQ(byName["nodes"]["verbs"], json({"get", "list", "watch"}));
  // The 33 kinds of the group are all served.
  int kinds = 0;
  for (const char* k : {"Agent", "AgentRun", "AgentGroup", "App", "Attempt", "Budget", "CloudAccount",
                        "Connection", "CreditGrant", "EnrollmentToken", "Environment", "Function",
                        "FunctionCall", "Image", "InferenceEndpoint", "Job", "MarketplaceContract",
                        "MarketplaceEntry", "Model", "Node", "Offering", "Pipeline", "Pool",
                        "PoolAction", "ReservedHost", "Sandbox", "Secret", "ServiceAccount", "Sweep",
                        "TopUp", "Volume", "WebhookEndpoint", "Workspace"}) {
    for (auto& res : v1["resources"]) {
      // Entries with a slash are passed over, so a subresource that reports a kind is not counted
      // next to its parent; with that each kind counts once and the sum is 33.
      if (res["kind"] == k && res["name"].get<std::string>().find('/') == std::string::npos) kinds++;
    }
  }
  EXPECT_EQ(kinds, 33);

  json beta = parsed(call("GET", "/apis/kelvo.dev/v1beta1"));
  std::vector<std::string> betaKinds;
  for (auto& res : beta["resources"]) betaKinds.push_back(res["kind"]);
  EXPECT_THAT(betaKinds, ::testing::UnorderedElementsAre("TrainingRuntime", "TrainingJob"));
}

TEST_F(EmulatorTest, DiscoveryAnswersNotModifiedForItsETag) {
  Response first = call("GET", "/apis/kelvo.dev/v1");
  std::string etag = first.header("etag");
  ASSERT_FALSE(etag.empty());
  // The tag is sent back unchanged; a match saves the body, hence the empty answer.
  Response again = call("GET", "/apis/kelvo.dev/v1", "", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  // A resource added later changes the document and so its tag.
  ResourceInfo extra;
  extra.group = "kelvo.dev";
  extra.version = "v1";
  extra.kind = "Widget";
  extra.resource = "widgets";
  extra.singular = "widget";
  extra.verbs = {"get", "list"};
  // Added while the server runs, so the document cannot be fixed at start-up: the old tag no
  // longer matches and the full document comes back.
  server->addResource(extra);
  Response changed = call("GET", "/apis/kelvo.dev/v1", "", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_THAT(changed.body, HasSubstr("\"widgets\""));
  EXPECT_NE(changed.header("etag"), etag);
}

TEST_F(EmulatorTest, VersionAndLegacyCoreGroup) {
  json v = parsed(call("GET", "/version"));
  EXPECT_EQ(v["major"], "1");
  EXPECT_EQ(v["minor"], "32");
  EXPECT_EQ(v["gitVersion"], "v1.32.4");
  expectStatus(call("GET", "/api"), 404, "NotFound");
  expectStatus(call("GET", "/apis/kelvo.dev/v2"), 404, "NotFound");
}

// --- bearer check and journal ------------------------------------------------

TEST_F(EmulatorTest, BearerCheck) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<Case> cases{
      {"no header", {}, 401},
      {"unknown key", {{"Authorization", "Bearer key-mallory"}}, 401},
      {"other scheme", {{"Authorization", "Basic a2V5LWFsaWNl"}}, 401},
      {"accepted key", {{"Authorization", "Bearer key-bob"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty token keeps call() from adding its own key, so the case's headers are the ones
    // judged.
    Response r = call("GET", kJobs, "", c.headers, "");
    if (c.status == 401) {
      expectStatus(r, 401, "Unauthorized");
      EXPECT_THAT(parsed(r)["fix"].get<std::string>(), HasSubstr("kelvo login"));
    } else {
      EXPECT_EQ(r.status, 200);
    }
  }
}

TEST_F(EmulatorTest, JournalKeepsRequestsWithoutTheKey) {
  create(job("a"), {{"Idempotency-Key", "kelvo-jobs-1"}, {"User-Agent", "kelvo/1.0"}});
  call("GET", std::string(kJobs) + "?labelSelector=team%3Dnlp&limit=2", "", {}, "key-bob");
  auto j = server->journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].method, "POST");
  EXPECT_EQ(j[0].path, kJobs);
  // Names are looked up without regard to case: this one was sent as Idempotency-Key.
  EXPECT_EQ(j[0].header("idempotency-key"), "kelvo-jobs-1");
  EXPECT_EQ(j[0].header("User-Agent"), "kelvo/1.0");
  EXPECT_EQ(json::parse(j[0].body)["metadata"]["name"], "a");
  EXPECT_EQ(j[0].principal, "usr_alice");
  EXPECT_EQ(j[0].header("Authorization"), "Bearer <redacted>");
  // The query is kept as sent, while queryValue decodes it: %3D becomes "=".
  EXPECT_EQ(j[1].query, "labelSelector=team%3Dnlp&limit=2");
  EXPECT_EQ(j[1].queryValue("labelSelector"), "team=nlp");
  EXPECT_EQ(j[1].principal, "usr_bob");
  for (const auto& r : j) {
    // Both configured keys begin with "key-", so the prefix finds either one in whatever header it
    // might turn up; the values sent here, such as kelvo-jobs-1, do not contain it.
    for (const auto& [k, v] : r.headers) EXPECT_THAT(v, ::testing::Not(HasSubstr("key-")));
  }
  server->clearJournal();
  EXPECT_TRUE(server->journal().empty());
}

// --- create, get, delete -----------------------------------------------------

// The body limit is a setting: a body at the limit is answered, one byte
// more is answered 413 with a Status; bodies over the default limit are
// journaled without their bytes.
TEST(EmulatorBodyLimit, AdmitsUpToTheSettingAndJournalsLargeBodiesWithoutBytes) {
  struct Case {
    std::uint64_t limit;
    std::size_t admitted;
    bool journaledWithBytes;
  };
  // The second limit lies 2 MiB above the default and its body 1 MiB above it: large enough to
  // lose its bytes in the journal, still small enough to be admitted. In the first case the body
  // is exactly the limit of 1024.
  for (const Case& c : {Case{1024, 1024, true}, Case{kDefaultMaxBody + (2 << 20), kDefaultMaxBody + (1 << 20), false}}) {
    Options o;
    o.maxBody = c.limit;
    auto s = Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    Call put{"PUT", std::string(kJobs) + "/big", std::string(c.admitted, 'x'), {{"Content-Type", "application/json"}}};
    Response r = testing::send((*s)->baseURL(), put);
    // The body is no JSON, so it is not a success that counts here but that the server answers
    // instead of closing the connection.
    EXPECT_FALSE(r.noAnswer) << "limit " << c.limit;
    auto j = (*s)->journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method, "PUT");
    EXPECT_EQ(j[0].path, std::string(kJobs) + "/big");
    EXPECT_EQ(j[0].body.size(), c.journaledWithBytes ? c.admitted : 0u);
    put.body.assign(c.limit + 1, 'x');
    Response over = testing::send((*s)->baseURL(), put);
    EXPECT_EQ(over.status, 413) << "limit " << c.limit;
    EXPECT_EQ(json::parse(over.body, nullptr, false).value("reason", ""), "RequestEntityTooLarge") << over.body;
  }
}

TEST_F(EmulatorTest, CreateGetDelete) {
  Response r = create(job("train-1"));
  ASSERT_EQ(r.status, 201) << r.body;
  json created = parsed(r);
  EXPECT_EQ(created["metadata"]["namespace"], "research");
  EXPECT_FALSE(created["metadata"]["resourceVersion"].get<std::string>().empty());
  EXPECT_FALSE(created["metadata"]["uid"].get<std::string>().empty());
  EXPECT_THAT(created["metadata"]["creationTimestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // Set by the server from the principal of the key; job() sent no labels.
  EXPECT_EQ(created["metadata"]["labels"]["kelvo.dev/created-by"], "usr_alice");

  Response got = call("GET", std::string(kJobs) + "/train-1");
  ASSERT_EQ(got.status, 200);
  // Equality of the whole object shows that reading changes nothing, not even resourceVersion.
  EXPECT_EQ(parsed(got), created);
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "train-1"));

  Response del = call("DELETE", std::string(kJobs) + "/train-1");
  EXPECT_EQ(del.status, 200);
  Response gone = call("GET", std::string(kJobs) + "/train-1");
  expectStatus(gone, 404, "NotFound");
  json s = parsed(gone);
  EXPECT_EQ(s["message"], "jobs \"train-1\" not found");
  EXPECT_EQ(s["details"]["name"], "train-1");
  EXPECT_EQ(s["details"]["group"], "kelvo.dev");
  EXPECT_EQ(s["details"]["kind"], "jobs");
  expectStatus(call("DELETE", std::string(kJobs) + "/train-1"), 404, "NotFound");
}

TEST_F(EmulatorTest, CreateRefusals) {
  json noName = job("");
  // An empty name would still be a name field, so it is removed; with no generateName either,
  // nothing is left to name the object.
  noName["metadata"].erase("name");
  Response r = create(noName);
  expectStatus(r, 422, "Invalid");
  EXPECT_EQ(parsed(r)["details"]["causes"][0]["field"], "metadata.name");

  json otherNs = job("x");
  otherNs["metadata"]["namespace"] = "elsewhere";
  expectStatus(create(otherNs), 400, "BadRequest");

  json wrongKind = job("x");
  wrongKind["kind"] = "Sweep";
  expectStatus(create(wrongKind), 400, "BadRequest");

  expectStatus(call("POST", kJobs, "not json"), 400, "BadRequest");
  // Nodes exist but their verbs are get, list and watch, so the refusal is 405 rather than 404.
  expectStatus(call("POST", "/apis/kelvo.dev/v1/nodes", job("n").dump()), 405, "MethodNotAllowed");
  // None of the refusals above may leave an object behind, in whatever namespace.
  EXPECT_TRUE(server->list("kelvo.dev/v1", "Job").empty());
}

TEST_F(EmulatorTest, CreateOfAnExistingName) {
  json first = parsed(create(job("same")));
  // The same spec again returns the stored object.
  Response again = create(job("same"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again), first);
  // Another spec is refused and names the fields that differ.
  Response other = create(job("same", {{"image", "other"}, {"gpus", 2}}));
  expectStatus(other, 409, "AlreadyExists");
  json s = parsed(other);
  // The stored spec has image alone. The new one changes image and adds gpus, so both paths are
  // named, in alphabetical order.
  EXPECT_EQ(s["details"]["diff"], "spec.gpus, spec.image");
  EXPECT_THAT(s["message"].get<std::string>(), HasSubstr("already exists with a different spec"));
  EXPECT_FALSE(s["fix"].get<std::string>().empty());
}

TEST_F(EmulatorTest, GenerateName) {
  json obj = job("");
  obj["metadata"].erase("name");
  obj["metadata"]["generateName"] = "run-";
  std::string a = parsed(create(obj))["metadata"]["name"];
  // The body is identical, but without a fixed name and without an idempotency key it is a second
  // object.
  std::string b = parsed(create(obj))["metadata"]["name"];
  EXPECT_THAT(a, ::testing::StartsWith("run-"));
  EXPECT_NE(a, b);
  EXPECT_EQ(server->list("kelvo.dev/v1", "Job").size(), 2u);
}

TEST_F(EmulatorTest, RepeatedIdempotencyKeyReplaysTheFirstAnswer) {
  json obj = job("");
  obj["metadata"].erase("name");
  obj["metadata"]["generateName"] = "run-";
  // generateName makes a replay visible: a second real create would have got another name, and the
  // bodies would differ.
  Response first = create(obj, {{"Idempotency-Key", "run-abc"}});
  ASSERT_EQ(first.status, 201);
  Response repeat = create(obj, {{"Idempotency-Key", "run-abc"}});
  EXPECT_EQ(repeat.status, 201);
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(server->list("kelvo.dev/v1", "Job").size(), 1u);

  obj["spec"]["image"] = "changed";
  // The key is bound to the body it was first used with. Returning the first answer here would
  // hide that the changed job was not created.
  Response reused = create(obj, {{"Idempotency-Key", "run-abc"}});
  expectStatus(reused, 409, "IdempotencyKeyReused");
  EXPECT_THAT(parsed(reused)["message"].get<std::string>(), HasSubstr("run-abc"));
  // Without a key the same body creates again.
  EXPECT_EQ(create(obj).status, 201);
  // One from the first create and one from the create without a key; the replay and the refusal
  // added none.
  EXPECT_EQ(server->list("kelvo.dev/v1", "Job").size(), 2u);
}

TEST_F(EmulatorTest, DryRunStoresNothing) {
  Response r = call("POST", std::string(kJobs) + "?dryRun=All", job("dry").dump());
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(parsed(r)["metadata"]["name"], "dry");
  // The answer looks like a real create, down to the 201, so the store has to be asked.
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "dry"));
  expectStatus(call("POST", std::string(kJobs) + "?dryRun=Some", job("dry").dump()), 400, "BadRequest");

  create(job("kept"));
  EXPECT_EQ(call("DELETE", std::string(kJobs) + "/kept?dryRun=All").status, 200);
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "kept"));
  Response p = call("PATCH", std::string(kJobs) + "/kept?dryRun=All", R"({"spec":{"image":"new"}})",
                    {{"Content-Type", "application/merge-patch+json"}});
  EXPECT_EQ(parsed(p)["spec"]["image"], "new");
  // The answer shows the patched object, the store still the original image.
  EXPECT_EQ((*server->get("kelvo.dev/v1", "Job", "research", "kept"))["spec"]["image"], "python:3.12");
}

// A dry run's ETag names what it evaluated; a create that names another
// evaluation in If-Match is refused, one that names this one goes through.
TEST_F(EmulatorTest, DryRunTagBindsAConfirmedCreate) {
  const std::string dry = std::string(kJobs) + "?dryRun=All";
  Response first = call("POST", dry, job("bound").dump());
  ASSERT_EQ(first.status, 201);
  const std::string tag = first.header("etag");
  ASSERT_FALSE(tag.empty());
  // The tag comes from what was evaluated and not from the moment, so the same body gives it
  // again.
  EXPECT_EQ(call("POST", dry, job("bound").dump()).header("etag"), tag);
  EXPECT_NE(call("POST", dry, job("bound", {{"image", "other"}}).dump()).header("etag"), tag);

  // The tag belongs to the spec with the default image, and this create sends another, so the
  // precondition fails before anything is stored.
  expectStatus(create(job("bound", {{"image", "other"}}), {{"If-Match", tag}}), 412, "PreconditionFailed");
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "bound"));
  EXPECT_EQ(create(job("bound"), {{"If-Match", tag}}).status, 201);
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "bound"));
}

TEST_F(EmulatorTest, ClusterScopedKinds) {
  json pool = {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Pool"}, {"metadata", {{"name", "p1"}}},
               {"spec", json::object()}};
  Response r = call("POST", "/apis/kelvo.dev/v1/pools", pool.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_FALSE(parsed(r)["metadata"].contains("namespace"));
  EXPECT_EQ(call("GET", "/apis/kelvo.dev/v1/pools/p1").status, 200);
  // A cluster-scoped kind is not reachable through a project's path, even though p1 exists.
  expectStatus(call("GET", "/apis/kelvo.dev/v1/namespaces/research/pools/p1"), 404, "NotFound");
  // A namespaced kind listed without a namespace spans every project.
  ASSERT_TRUE(server->put(job("a")));  // lands in "default"
  create(job("b"));
  json all = parsed(call("GET", "/apis/kelvo.dev/v1/jobs"));
  EXPECT_EQ(all["items"].size(), 2u);
  expectStatus(call("POST", "/apis/kelvo.dev/v1/jobs", job("c").dump()), 404, "NotFound");
}

// --- list --------------------------------------------------------------------

TEST_F(EmulatorTest, ListSelectors) {
  // Here a has both labels, b has a team but no tier, and c has neither, so that the negative
  // selectors below have an object without the label to decide on.
  create(job("a", {{"image", "x"}}, {{"team", "nlp"}, {"tier", "gold"}}));
  create(job("b", {{"image", "y"}}, {{"team", "vision"}}));
  create(job("c", {{"image", "x"}}, json::object()));
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // The queries are percent-encoded: %3D is "=", %20 a space, %2F a slash. Negative forms also
  // select objects that lack the label: team!=nlp and team notin (nlp) give b and c. The
  // created-by row selects all three because the server sets that label itself.
  std::vector<Case> cases{
      {"", {"a", "b", "c"}},
      {"labelSelector=team%3Dnlp", {"a"}},
      {"labelSelector=team%3D%3Dnlp", {"a"}},
      {"labelSelector=team!%3Dnlp", {"b", "c"}},
      {"labelSelector=team%20in%20(nlp,vision)", {"a", "b"}},
      {"labelSelector=team%20notin%20(nlp)", {"b", "c"}},
      {"labelSelector=tier", {"a"}},
      {"labelSelector=!tier", {"b", "c"}},
      {"labelSelector=team%3Dnlp,tier%3Dgold", {"a"}},
      {"labelSelector=kelvo.dev%2Fcreated-by%3Dusr_alice", {"a", "b", "c"}},
      {"fieldSelector=metadata.name%3Db", {"b"}},
      {"fieldSelector=metadata.name!%3Db", {"a", "c"}},
      {"fieldSelector=spec.image%3Dx", {"a", "c"}},
      {"fieldSelector=metadata.namespace%3Dresearch,metadata.name%3Dc", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = call("GET", std::string(kJobs) + "?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json list = parsed(r);
    EXPECT_EQ(list["kind"], "JobList");
    std::vector<std::string> names;
    for (auto& item : list["items"]) names.push_back(item["metadata"]["name"]);
    // Compared in order, so a listing has to come sorted by name.
    EXPECT_EQ(names, c.names);
  }
  expectStatus(call("GET", std::string(kJobs) + "?labelSelector=team%20in%20nlp"), 400, "BadRequest");
  expectStatus(call("GET", std::string(kJobs) + "?fieldSelector=nonsense"), 400, "BadRequest");
}

TEST_F(EmulatorTest, ListPagesWithLimitAndContinue) {
  // Created out of order, so the expected a to e shows the server's sorting.
  for (const char* n : {"e", "a", "d", "b", "c"}) create(job(n));
  std::vector<std::string> names;
  std::string cont;
  int pages = 0;
  do {
    std::string q = std::string(kJobs) + "?limit=2" + (cont.empty() ? "" : "&continue=" + cont);
    json list = parsed(call("GET", q));
    for (auto& item : list["items"]) names.push_back(item["metadata"]["name"]);
    cont = list["metadata"].value("continue", "");
    // Ten pages are the bound that ends the loop should the server keep handing out tokens.
    pages++;
  } while (!cont.empty() && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Five objects at two a page: 2, 2 and 1. The last page carries no token.
  EXPECT_EQ(pages, 3);
  expectStatus(call("GET", std::string(kJobs) + "?continue=zz"), 400, "BadRequest");
}

TEST_F(EmulatorTest, ServerSideTable) {
  create(job("t1"));
  const std::string accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  json t = parsed(call("GET", kJobs, "", {{"Accept", accept}}));
  EXPECT_EQ(t["kind"], "Table");
  EXPECT_EQ(t["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(t["columnDefinitions"][0]["name"], "Name");
  EXPECT_EQ(t["columnDefinitions"][1]["name"], "Age");
  ASSERT_EQ(t["rows"].size(), 1u);
  EXPECT_EQ(t["rows"][0]["cells"][0], "t1");
  // Seconds alone match, which holds for an object made a moment ago.
  EXPECT_THAT(t["rows"][0]["cells"][1].get<std::string>(), ::testing::MatchesRegex("[0-9]+s"));
  EXPECT_EQ(t["rows"][0]["object"]["metadata"]["name"], "t1");
  json one = parsed(call("GET", std::string(kJobs) + "/t1", "", {{"Accept", accept}}));
  EXPECT_EQ(one["kind"], "Table");
  EXPECT_EQ(one["rows"].size(), 1u);
}

// --- patch and update ----------------------------------------------------------

TEST_F(EmulatorTest, PatchKinds) {
  json created = parsed(create(job("p", {{"image", "a"}, {"gpus", 1}})));
  // Taken before the first patch, so it is stale once a patch has succeeded; the conflict case
  // below relies on that.
  std::string rv0 = created["metadata"]["resourceVersion"];
  struct Case {
    std::string name;
    std::string contentType;
    std::string patch;
    int status;
    std::string reason;
    json spec;  // expected spec after a success
  };
  // The cases share one object and run in order, each from the spec the last success left: {image
  // a, gpus 1} becomes {image b}, since null removes a field in a merge patch, then gpus 4 is
  // added. Reordering them changes the expected specs.
  std::vector<Case> cases{
      {"merge", "application/merge-patch+json", R"({"spec":{"image":"b","gpus":null}})", 200, "",
       {{"image", "b"}}},
      {"json patch", "application/json-patch+json", R"([{"op":"add","path":"/spec/gpus","value":4}])", 200,
       "", {{"image", "b"}, {"gpus", 4}}},
      {"json patch test fails", "application/json-patch+json",
       R"([{"op":"test","path":"/spec/image","value":"zzz"}])", 422, "Invalid", {}},
      {"stale resourceVersion", "application/merge-patch+json",
       R"({"metadata":{"resourceVersion":")" + rv0 + R"("},"spec":{"image":"c"}})", 409, "Conflict", {}},
      {"unknown patch type", "application/apply-patch+yaml", "{}", 415, "UnsupportedMediaType", {}},
      {"merge patch not an object", "application/merge-patch+json", "[1]", 400, "BadRequest", {}},
      {"rename", "application/merge-patch+json", R"({"metadata":{"name":"q"}})", 400, "BadRequest", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = call("PATCH", std::string(kJobs) + "/p", c.patch, {{"Content-Type", c.contentType}});
    if (c.status != 200) {
      expectStatus(r, c.status, c.reason);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    json obj = parsed(r);
    EXPECT_EQ(obj["spec"], c.spec);
    // A success moves the version on but keeps the uid: it is still the same object.
    EXPECT_NE(obj["metadata"]["resourceVersion"], rv0);
    EXPECT_EQ(obj["metadata"]["uid"], created["metadata"]["uid"]);
  }
  // A patch with the current resourceVersion goes through.
  std::string rv = (*server->get("kelvo.dev/v1", "Job", "research", "p"))["metadata"]["resourceVersion"];
  Response ok = call("PATCH", std::string(kJobs) + "/p",
                     R"({"metadata":{"resourceVersion":")" + rv + R"("},"spec":{"image":"d"}})",
                     {{"Content-Type", "application/merge-patch+json"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  expectStatus(call("PATCH", std::string(kJobs) + "/missing", "{}",
                    {{"Content-Type", "application/merge-patch+json"}}),
               404, "NotFound");
}

TEST_F(EmulatorTest, UpdateAndDeletePreconditions) {
  json obj = parsed(create(job("u")));
  std::string rv = obj["metadata"]["resourceVersion"];
  obj["spec"]["image"] = "new";
  // obj still has the resourceVersion of the create, which is current at this point; the update
  // makes it stale for the rest of the test.
  Response put = call("PUT", std::string(kJobs) + "/u", obj.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  // The create counts as generation 1 and the changed spec as 2.
  EXPECT_EQ(parsed(put)["metadata"]["generation"], 2);
  // The same body again carries a resourceVersion that is now stale.
  expectStatus(call("PUT", std::string(kJobs) + "/u", obj.dump()), 409, "Conflict");
  // rv is the version before the update, so the delete is meant for an object that has since
  // changed.
  json pre = {{"preconditions", {{"resourceVersion", rv}}}};
  expectStatus(call("DELETE", std::string(kJobs) + "/u", pre.dump()), 409, "Conflict");
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "u"));
}

TEST_F(EmulatorTest, WritesRecordTheirFieldManager) {
  json created = parsed(call("POST", std::string(kJobs) + "?fieldManager=kelvo", job("m").dump()));
  ASSERT_EQ(created["metadata"]["managedFields"].size(), 1u);
  EXPECT_EQ(created["metadata"]["managedFields"][0]["manager"], "kelvo");
  EXPECT_EQ(created["metadata"]["managedFields"][0]["operation"], "Update");
  EXPECT_EQ(created["metadata"]["managedFields"][0]["apiVersion"], "kelvo.dev/v1");
  // Without the query the User-Agent's first word names the manager; a
  // repeated manager keeps its one entry, and a patch cannot rewrite them.
  auto patch = [&](const std::string& query, const std::string& body, const std::string& agent) {
    return call("PATCH", std::string(kJobs) + "/m" + query, body,
                {{"Content-Type", "application/merge-patch+json"}, {"User-Agent", agent}});
  };
  // The manager becomes "kubectl": the version after the slash and the rest of the agent are left
  // out.
  patch("", R"({"spec":{"a":1}})", "kubectl/v1.32.4 (linux/amd64)");
  // In a merge patch null would remove managedFields; the list must survive it. kelvo is known
  // already, so two managers remain.
  json after = parsed(patch("?fieldManager=kelvo", R"({"spec":{"a":2},"metadata":{"managedFields":null}})", "x"));
  ASSERT_EQ(after["metadata"]["managedFields"].size(), 2u);
  EXPECT_EQ(after["metadata"]["managedFields"][1]["manager"], "kubectl");
  // A write that changes nothing records nobody.
  json same = parsed(patch("?fieldManager=other", R"({"spec":{"a":2}})", "x"));
  EXPECT_EQ(same["metadata"]["managedFields"].size(), 2u);
  // Kubernetes limits the name to 128 characters; this is one more.
  expectStatus(call("POST", std::string(kJobs) + "?fieldManager=" + std::string(129, 'm'), job("n").dump()), 400,
               "BadRequest");
}

TEST_F(EmulatorTest, FinalizersHoldADeletionUntilTheLastIsRemoved) {
  json obj = job("held");
  obj["metadata"]["finalizers"] = {"kelvo.dev/cleanup", "kelvo.dev/billing"};
  create(obj);
  // Starting from the listing's version, taken after the create, leaves the ADDED event out of
  // what the test counts below.
  auto w = watch("&fieldSelector=metadata.name%3Dheld&resourceVersion=" +
                 parsed(call("GET", kJobs))["metadata"]["resourceVersion"].get<std::string>());
  Response del = call("DELETE", std::string(kJobs) + "/held");
  // 202 and not 200: the deletion is accepted but waits for the finalizers.
  ASSERT_EQ(del.status, 202) << del.body;
  EXPECT_FALSE(parsed(del)["metadata"]["deletionTimestamp"].get<std::string>().empty());
  // A second delete changes nothing; the object stays while finalizers remain.
  EXPECT_EQ(call("DELETE", std::string(kJobs) + "/held").status, 202);
  auto drop = [&](const std::string& finalizers) {
    // A merge patch replaces an array as a whole, so the argument is the list that remains, and
    // null removes the field.
    return call("PATCH", std::string(kJobs) + "/held", R"({"metadata":{"finalizers":)" + finalizers + "}}",
                {{"Content-Type", "application/merge-patch+json"}});
  };
  EXPECT_EQ(drop(R"(["kelvo.dev/billing"])").status, 200);
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "held"));
  EXPECT_EQ(drop("null").status, 200);
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "held"));
  std::vector<std::string> types;
  // The first delete sets deletionTimestamp, the first drop shortens the list, and the second drop
  // removes the object. The repeated delete wrote nothing and so has no event; if it had one, the
  // third type would be MODIFIED.
  for (int i = 0; i < 3; ++i) {
    auto ev = w.next();
    ASSERT_TRUE(ev);
    types.push_back(json::parse(*ev)["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"MODIFIED", "MODIFIED", "DELETED"}));
}

TEST_F(EmulatorTest, PropagationPolicies) {
  auto owned = [&](const std::string& name, const std::string& ownerUID) {
    json o = job(name);
    // The outer braces make an array, the next ones the single reference in it. The uid ties the
    // dependent to one particular owner, not to the name.
    o["metadata"]["ownerReferences"] = {{{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"name", "owner"},
                                         {"uid", ownerUID}}};
    return create(o);
  };
  for (const std::string policy : {"Background", "Foreground", "Orphan"}) {
    SCOPED_TRACE(policy);
    // The owner is made anew in each round under the same name, so the uid has to be read again.
    std::string uid = parsed(create(job("owner")))["metadata"]["uid"];
    owned("dependent", uid);
    json opts = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}, {"propagationPolicy", policy}};
    ASSERT_EQ(call("DELETE", std::string(kJobs) + "/owner", opts.dump()).status, 200);
    EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "owner"));
    // Checked straight after the delete's answer, so the cascade has to be finished by then, for
    // Background as well.
    auto dependent = server->get("kelvo.dev/v1", "Job", "research", "dependent");
    if (policy == "Orphan") {
      ASSERT_TRUE(dependent);
      // Orphaning drops the reference, and with it the whole field, as it was the last one.
      EXPECT_FALSE((*dependent)["metadata"].contains("ownerReferences"));
      server->remove("kelvo.dev/v1", "Job", "research", "dependent");
    } else {
      EXPECT_FALSE(dependent);
    }
  }
  create(job("x"));
  Response bad = call("DELETE", std::string(kJobs) + "/x", R"({"propagationPolicy":"Sometimes"})");
  // The refused delete must leave x in place; the dry run after it finds it.
  expectStatus(bad, 422, "Invalid");
  EXPECT_THAT(parsed(bad)["message"].get<std::string>(), HasSubstr("Unsupported value: \"Sometimes\""));
  // Dry run in the options body, as client libraries send it.
  EXPECT_EQ(call("DELETE", std::string(kJobs) + "/x", R"({"dryRun":["All"]})").status, 200);
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "x"));
  EXPECT_EQ(call("DELETE", std::string(kJobs) + "/x?propagationPolicy=Orphan").status, 200);
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "x"));
}

// --- watch ---------------------------------------------------------------------

TEST_F(EmulatorTest, WatchFromAListing) {
  create(job("old"));
  std::string rv = parsed(call("GET", kJobs))["metadata"]["resourceVersion"];
  // The version is that of a listing that already has old, so old must not show up as ADDED.
  auto w = watch("&resourceVersion=" + rv + "&allowWatchBookmarks=true");
  ASSERT_EQ(w.status(), 200);
  // The watch does not hold up the requests that feed it.
  create(job("w1"));
  call("PATCH", std::string(kJobs) + "/w1", R"({"spec":{"image":"b"}})",
       {{"Content-Type", "application/merge-patch+json"}});
  call("DELETE", std::string(kJobs) + "/w1");
  server->sendBookmarks();
  server->sendWatchError(500, "InternalError", "watch broke");
  std::vector<std::string> types;
  std::vector<std::string> versions;
  for (int i = 0; i < 5; i++) {
    auto line = w.next();
    ASSERT_TRUE(line) << "after " << i << " events";
    json ev = json::parse(*line);
    types.push_back(ev["type"]);
    // The object of an ERROR is a Status, which has no resourceVersion.
    if (ev["type"] != "ERROR") versions.push_back(ev["object"]["metadata"]["resourceVersion"]);
    if (i == 0) {
      EXPECT_EQ(ev["object"]["metadata"]["name"], "w1");
    }
    if (ev["type"] == "BOOKMARK") {
      EXPECT_EQ(ev["object"]["kind"], "Job");
    }
    if (ev["type"] == "ERROR") {
      EXPECT_EQ(ev["object"]["message"], "watch broke");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR"}));
  // Versions are strings but are compared as numbers, as "10" would sort before "9" otherwise.
  // Equal neighbours pass, so the bookmark may repeat the version of the delete.
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end(),
                             [](auto& a, auto& b) { return std::stoull(a) < std::stoull(b); }));
  server->closeWatches();
  EXPECT_FALSE(w.next());
}

TEST_F(EmulatorTest, AWatchErrorReachesAWatchWhoseRequestIsOnItsWay) {
  // The request is in the journal, held up on its way to the store, when
  // the test sends the error: the watch still gets it once it opens.
  server->addFault(Fault::delayBy("GET", kJobs, std::chrono::milliseconds(300)));
  // A second thread is needed because the reader's constructor below blocks until the answer's
  // header arrives, and the error has to be sent during that wait. waitForRequests returns once
  // the request has reached the journal, while the delay of 300 ms still holds it up.
  std::thread sender([&] {
    if (server->waitForRequests(1, std::chrono::seconds(30))) server->sendWatchError(500, "InternalError", "late");
  });
  auto w = watch("");
  // Joined before the first ASSERT, since a return with the thread still joinable would end the
  // process.
  sender.join();
  ASSERT_EQ(w.status(), 200);
  auto line = w.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["type"], "ERROR");
  EXPECT_EQ(json::parse(*line)["object"]["message"], "late");
}

TEST_F(EmulatorTest, WatchWithoutVersionStartsWithTheCurrentObjects) {
  create(job("a", {{"image", "x"}}, {{"team", "nlp"}}));
  create(job("b", {{"image", "x"}}, {{"team", "cv"}}));
  auto w = watch("&labelSelector=team%3Dnlp");
  auto first = w.next();
  ASSERT_TRUE(first);
  // Without a resourceVersion the stored objects come first as ADDED events; b is left out by the
  // selector.
  EXPECT_EQ(json::parse(*first)["type"], "ADDED");
  EXPECT_EQ(json::parse(*first)["object"]["metadata"]["name"], "a");
  // Comes before d: if the selector were ignored, c would be the next event.
  create(job("c", {{"image", "x"}}, {{"team", "cv"}}));  // not selected
  create(job("d", {{"image", "x"}}, {{"team", "nlp"}}));
  auto next = w.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(json::parse(*next)["object"]["metadata"]["name"], "d");
}

TEST_F(EmulatorTest, WatchFromAForgottenVersionIsExpired) {
  create(job("a"));
  create(job("b"));
  server->compactHistory();
  // compactHistory drops the recorded changes, so those since version 1 cannot be replayed. The
  // refusal comes as an event in the stream, with the code 410 in its object, after which the
  // stream ends.
  auto w = watch("&resourceVersion=1");
  auto line = w.next();
  ASSERT_TRUE(line);
  json ev = json::parse(*line);
  EXPECT_EQ(ev["type"], "ERROR");
  EXPECT_EQ(ev["object"]["code"], 410);
  EXPECT_EQ(ev["object"]["reason"], "Expired");
  EXPECT_FALSE(w.next());
}

TEST_F(EmulatorTest, WatchEndsAfterItsTimeout) {
  auto w = watch("&timeoutSeconds=1");
  ASSERT_EQ(w.status(), 200);
  // Blocks until the server ends the stream after about a second; no event is due, as the store is
  // empty.
  EXPECT_FALSE(w.next());
}

// --- faults ----------------------------------------------------------------------

TEST_F(EmulatorTest, ScriptedAnswersThenNormalService) {
  StatusExtras ex;
  ex.fix = "try later";
  ex.docs = "https://docs.example/errors";
  ex.requestId = "req_fixed";
  ex.causes = {{"spec.gpus", "FieldValueInvalid", "too many"}, {"spec.image", "FieldValueRequired", "needed"}};
  Fault f = Fault::respond("GET", kJobs, 503, statusBody(503, "Unavailable", "down", ex));
  // Two answers are scripted, so the third GET in this test is served normally.
  f.count = 2;
  f.headers = {{"X-Request-Id", "req_fixed"}};
  server->addFault(f);
  // The path is a prefix: "/apis/" catches the create under kJobs. Its method keeps it away from
  // the GETs, and it is used up by one request, as the second create shows.
  server->addFault(Fault::respond("POST", "/apis/", 409, "conflict\n", "text/plain"));
  for (int i = 0; i < 2; i++) {
    Response r = call("GET", kJobs);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("x-request-id"), "req_fixed");
    json s = parsed(r);
    EXPECT_EQ(s["fix"], "try later");
    EXPECT_EQ(s["docs"], "https://docs.example/errors");
    EXPECT_EQ(s["details"]["causes"].size(), 2u);
    EXPECT_EQ(s["details"]["causes"][1]["field"], "spec.image");
  }
  EXPECT_EQ(call("GET", kJobs).status, 200);
  Response plain = create(job("x"));
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.header("content-type"), "text/plain");
  EXPECT_EQ(plain.body, "conflict\n");
  EXPECT_EQ(create(job("x")).status, 201);
  // Scripted answers come before the bearer check.
  server->addFault(Fault::respond("", "/auth/whoami", 402, "", "application/json"));
  // The fault above names no method and so matches GET as well. Without a token a request that
  // reached the bearer check would get 401.
  Response empty = call("GET", "/auth/whoami", "", {}, "");
  EXPECT_EQ(empty.status, 402);
  EXPECT_TRUE(empty.body.empty());
}

TEST_F(EmulatorTest, OversizedBodies) {
  // Both sizes are under the 64 MiB that the test client accepts, so the body can be measured
  // whole.
  server->addFault(Fault::oversized("GET", "/big.txt", 200, 5 * 1024 * 1024, "text/plain"));
  server->addFault(Fault::oversized("GET", "/big.json", 500, 2 * 1024 * 1024, "application/json"));
  Response text = call("GET", "/big.txt");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body.size(), 5u * 1024 * 1024);
  Response js = call("GET", "/big.json");
  EXPECT_EQ(js.status, 500);
  EXPECT_EQ(js.body.size(), 2u * 1024 * 1024);
  EXPECT_EQ(parsed(js)["kind"], "Status");
}

TEST_F(EmulatorTest, DroppedAnswer) {
  server->addFault(Fault::drop("POST", kJobs));
  Response r = create(job("lost"));
  EXPECT_TRUE(r.noAnswer);
  // The request arrived and was recorded, and yet it was not carried out: the connection is
  // dropped before the store is asked.
  EXPECT_EQ(server->journal().size(), 1u);
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "lost"));
}

TEST_F(EmulatorTest, DelayedAnswerIsServed) {
  server->addFault(Fault::delayBy("GET", kJobs, std::chrono::milliseconds(50)));
  EXPECT_EQ(call("GET", kJobs).status, 200);
}

TEST_F(EmulatorTest, HeldRequestsWaitForRelease) {
  server->addFault(Fault::hold("POST", kJobs));
  // call() would wait for the answer and so block before releaseHeld; this connection sends and
  // returns.
  testing::RawConnection held(server->baseURL(),
                              Call{"POST", kJobs, job("h").dump(),
                                   {{"Authorization", "Bearer key-alice"}, {"Content-Type", "application/json"}}});
  // The request travels on its own, so the test waits until the server has it before it checks the
  // rest.
  ASSERT_TRUE(server->waitForHeld(1, std::chrono::seconds(20)));
  // Other requests are served while one is held.
  EXPECT_EQ(call("GET", kJobs).status, 200);
  // A held request has not reached the store; it is carried out after the release.
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "h"));
  server->releaseHeld();
  Response r = held.read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(server->heldCount(), 0u);
}

TEST_F(EmulatorTest, HeldRequestSeesTheClientLeave) {
  server->addFault(Fault::hold("GET", "/apis/kelvo.dev/v1/namespaces/research/jobs/slow"));
  testing::RawConnection held(server->baseURL(),
                              Call{"GET", std::string(kJobs) + "/slow", "", {{"Authorization", "Bearer key-alice"}}});
  ASSERT_TRUE(server->waitForHeld(1, std::chrono::seconds(20)));
  held.close();
  // The server notices the close in its own time, so the count is polled, for up to 2000 times 10
  // ms, which is 20 s.
  for (int i = 0; i < 2000 && server->heldDisconnects() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->heldDisconnects(), 1u);
  // A request whose client left is no longer held, without a release.
  EXPECT_EQ(server->heldCount(), 0u);
}

TEST_F(EmulatorTest, PreviewsSubresource) {
  create(job("web"));
  Response r = call("POST", std::string(kJobs) + "/web/previews", R"({"port":8080})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(parsed(r)["url"].get<std::string>(), HasSubstr("8080"));
  expectStatus(call("POST", std::string(kJobs) + "/nope/previews", R"({"port":8080})"), 404, "NotFound");
  expectStatus(call("GET", std::string(kJobs) + "/web/bogus"), 404, "NotFound");
}

TEST_F(EmulatorTest, RoutesAddedByASubsystem) {
  // Set in the server's stream callback while the test polls it, hence atomic.
  std::atomic<bool> sawGone{false};
  // Matches by prefix. Returning nullopt passes the request on, a Reply answers it, and a Reply
  // with stream set writes its body piece by piece.
  server->route("GET", "/extra/", [&](const Request& req) -> std::optional<Reply> {
    if (req.path == "/extra/pass") return std::nullopt;
    Reply r;
    r.contentType = "text/plain";
    if (req.path == "/extra/plain") {
      r.body = "plain " + req.principal;
      return r;
    }
    // "/extra/" has 7 characters, so "/extra/wait" gives "wait".
    std::string mode = req.path.substr(7);
    // mode is copied because the stream runs after the handler has returned; sawGone lives in the
    // test body, which waits for the wait stream to set it.
    r.stream = [mode, &sawGone](StreamSink& sink) {
      sink.write("one\n");
      sink.write("two\n");
      if (mode == "abort") {
        // Ends the connection without the closing chunk. The client then fails to read a whole
        // body and reports noAnswer, although two lines were written.
        sink.abort();
        return;
      }
      if (mode == "wait") {
        while (!sink.gone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawGone = true;
        return;
      }
      sink.write("three\n");
    };
    return r;
  });
  Response plain = call("GET", "/extra/plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain usr_alice");
  // A handler that passes leaves the request to the store.
  expectStatus(call("GET", "/extra/pass"), 404, "NotFound");
  // Routes come after the bearer check.
  expectStatus(call("GET", "/extra/plain", "", {}, ""), 401, "Unauthorized");

  Response streamed = call("GET", "/extra/full");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("transfer-encoding"), "chunked");
  EXPECT_EQ(streamed.body, "one\ntwo\nthree\n");
  EXPECT_TRUE(call("GET", "/extra/abort").noAnswer);

  testing::WatchReader w(server->baseURL(), Call{"GET", "/extra/wait", "", {{"Authorization", "Bearer key-alice"}}});
  EXPECT_EQ(w.next(), "one");
  EXPECT_EQ(w.next(), "two");
  // Leaving here is what makes sink.gone() true in the wait stream; both lines have been read
  // before.
  w.close();
  for (int i = 0; i < 2000 && !sawGone; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sawGone);
}

// --- answers -------------------------------------------------------------------------

// A name in the path whose bytes are no UTF-8 comes back in the answer as
// the platform's Go encoder writes it, each such byte as U+FFFD, whichever
// module answers: never a failed answer or a closed connection.
TEST_F(EmulatorTest, BytesThatAreNoUTF8AnswerAsGoWritesThem) {
  inference(*server);
  processes(*server);
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string target;
    int status;
    std::string pointer;  // into the answer's JSON
    std::string want;
  } cases[] = {
      // The store's Status names the object in its message and its details.
      {std::string(kJobs) + "/a%80b", 404, "/message", "jobs \"a" + fffd + "b\" not found"},
      {std::string(kJobs) + "/a%80b", 404, "/details/name", "a" + fffd + "b"},
      // A sequence cut short is a U+FFFD a byte, as in Go.
      {std::string(kJobs) + "/a%E2%82b", 404, "/details/name", "a" + fffd + fffd + "b"},
      // The inference plane's own error body.
      {"/v1/requests/ireq_%80", 404, "/error/message", "request ireq_" + fffd + " has no receipt"},
      // The core group's pod, named as asked.
      {"/api/v1/namespaces/research/pods/p%FF", 200, "/metadata/name", "p" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response r = call("GET", c.target);
    EXPECT_FALSE(r.noAnswer);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Parsed without exceptions; a body that is no object is compared as an empty string, so the
    // mismatch is reported with the body instead of ending the loop.
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value(json::json_pointer(c.pointer), "") : "", c.want) << r.body;
  }
}

// The same of what the files and inference modules write from what a client
// sent: a path or a name in a message, a listing of names on disk, a receipt
// of the project named in a header. Never an answer of the handler's failure.
TEST_F(EmulatorTest, ModulesWriteWhatTheyEchoAsGoWould) {
  files(*server);
  inference(*server);
  // The files and outputs below belong to a job, which has to exist first.
  ASSERT_EQ(create(job("x")).status, 201);
  const std::string fffd = "\xef\xbf\xbd";
  const std::string filesOf = std::string(kJobs) + "/x/files?path=";
  // Leaves a file whose name holds the byte 0x80, for the listing of /d below.
  ASSERT_EQ(call("PUT", filesOf + "/d/a%80", "bytes").status, 200);
  const std::string chat = R"({"model":"kelvo/tirro","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  // The first inference request of this server gets the receipt ireq_emu00000001, which the last
  // case reads; the raw byte travels in the header value.
  ASSERT_EQ(call("POST", "/v1/chat/completions", chat, {{"Kelvo-Project", "p\x80"}}).status, 200);
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string pointer;  // into the answer's JSON (its first line for a listing)
    std::string want;
  } cases[] = {
      {"GET", filesOf + "rel%80", {}, 400, "/message", "bad path \"rel" + fffd + "\""},
      {"DELETE", filesOf + "rel%80", {}, 400, "/message", "bad path \"rel" + fffd + "\""},
      {"GET", std::string(kJobs) + "/x/outputs/o%80", {}, 404, "/message", "output \"o" + fffd + "\" not found"},
      {"GET", filesOf + "/d", {{"Accept", "application/json"}}, 200, "/name", "a" + fffd},
      {"GET", "/v1/requests/ireq_emu00000001", {}, 200, "/project", "p" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = call(c.method, c.target, "", c.headers);
    EXPECT_FALSE(r.noAnswer);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A listing has one JSON text a line. Without a newline find gives npos and substr takes the
    // whole body.
    json body = json::parse(r.body.substr(0, r.body.find('\n')), nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value(json::json_pointer(c.pointer), "") : "", c.want) << r.body;
  }
}

// --- start-up ------------------------------------------------------------------------

TEST(EmulatorStart, RefusesAddressesOffTheLoopback) {
  // A wildcard address, an address of another network, a text without a port, and a port above
  // 65535.
  for (const char* addr : {"0.0.0.0:0", "192.0.2.1:0", "nonsense", "127.0.0.1:99999"}) {
    Options o;
    o.listen = addr;
    auto s = Server::start(o);
    EXPECT_FALSE(s) << addr;
  }
}

TEST(EmulatorStart, SeedsFromADirectory) {
  // The process id keeps parallel runs of this test apart.
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-seed-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server reads it. The job names no namespace and is found in default.
  std::ofstream(dir / "a.json") << job("seeded").dump();
  // One file may hold a List, whose items are stored one by one.
  std::ofstream(dir / "b.json")
      << json{{"apiVersion", "kelvo.dev/v1beta1"},
              {"kind", "TrainingJobList"},
              {"items", {{{"apiVersion", "kelvo.dev/v1beta1"},
                          {"kind", "TrainingJob"},
                          {"metadata", {{"name", "tj"}, {"namespace", "ml"}}},
                          {"spec", json::object()}}}}}
             .dump();
  std::ofstream(dir / "c.yaml") << "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: from-yaml\n  namespace: research\n"
                                   "---\napiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: second\n  namespace: research\n";
  std::ofstream(dir / "ignored.txt") << "not a manifest";
  Options o;
  o.seed = dir.string();
  auto s = Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_TRUE((*s)->get("kelvo.dev/v1", "Job", "default", "seeded"));
  EXPECT_TRUE((*s)->get("kelvo.dev/v1", "Job", "research", "from-yaml"));
  EXPECT_TRUE((*s)->get("kelvo.dev/v1", "Job", "research", "second"));
  // Without tokens in the options no key is asked for, so the request carries none.
  Response r = testing::send((*s)->baseURL(), Call{"GET", "/apis/kelvo.dev/v1beta1/namespaces/ml/trainingjobs/tj"});
  EXPECT_EQ(r.status, 200);

  // One manifest of an unknown kind makes the whole start fail, though the other files are still
  // good.
  std::ofstream(dir / "c.json") << R"({"apiVersion":"kelvo.dev/v1","kind":"Nope","metadata":{"name":"x"}})";
  auto bad = Server::start(o);
  EXPECT_FALSE(bad);
  std::filesystem::remove_all(dir);
}

TEST(EmulatorStart, ServesHTTPSWithItsTestCA) {
  Options o;
  o.tls = true;
  o.tokens = {{"k", "usr_k"}};
  auto s = Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_THAT((*s)->baseURL(), ::testing::StartsWith("https://127.0.0.1:"));
  std::ifstream ca((*s)->caFile());
  std::string pem((std::istreambuf_iterator<char>(ca)), {});
  EXPECT_THAT(pem, HasSubstr("BEGIN CERTIFICATE"));
  // The client verifies the chain and the name 127.0.0.1 against the CA.
  Response r = testing::send((*s)->baseURL(), Call{"GET", "/version", "", {{"Authorization", "Bearer k"}}},
                             (*s)->caFile());
  EXPECT_EQ(r.status, 200);
  Response denied = testing::send((*s)->baseURL(), Call{"GET", "/apis/kelvo.dev/v1/pools"}, (*s)->caFile());
  EXPECT_EQ(denied.status, 401);
  // Every emulator makes a CA of its own: another one's CA does not vouch for it.
  auto other = Server::start(o);
  ASSERT_TRUE(other);
  // send throws out of the TLS handshake, before a request is written.
  EXPECT_ANY_THROW(testing::send((*s)->baseURL(), Call{"GET", "/version"}, (*other)->caFile()));
  // Copied now, because the file is looked for after the server has stopped.
  std::string caPath = (*s)->caFile();
  (*s)->stop();
  // The CA made in a directory of the emulator's own goes with it.
  EXPECT_FALSE(std::filesystem::exists(caPath));
}

TEST(EmulatorStart, StopEndsOpenWatches) {
  auto s = Server::start(Options{});
  ASSERT_TRUE(s);
  testing::WatchReader w((*s)->baseURL(), Call{"GET", std::string(kJobs) + "?watch=true"});
  ASSERT_EQ(w.status(), 200);
  (*s)->stop();
  // Returns because stop() ends the stream; otherwise the reader would still be waiting for an
  // event.
  EXPECT_FALSE(w.next());
}

// --- the binary and kubectl ---------------------------------------------------------

// Runs the emulator binary and reads its first line.
struct Process {
  // -1 stands for no child: before the fork, and again once wait() has reaped it.
  pid_t pid = -1;
  std::string firstLine;
  int exitCode = -1;

  static Process start(const std::vector<std::string>& args) {
    Process p;
    int fds[2];
    if (pipe(fds) != 0) return p;
    // Made before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    std::string bin = emulatorBinary();
    argv.push_back(bin.data());
    // execv wants char* although it does not change the strings; the pointers stay valid because
    // args and bin outlive the call.
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = fork();
    if (p.pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(bin.c_str(), argv.data());
      // Reached when execv fails. _exit skips the exit handlers and buffers that the child
      // inherited from the test; 127 is the shell's code for a command not found.
      _exit(127);
    }
    // As long as the parent kept its write end open, fgets would see no end of file from a child
    // that exits without a line, and would block.
    close(fds[1]);
    FILE* f = fdopen(fds[0], "r");
    char buf[512];
    // Waits for the first line, which a server prints once it has its address, or for the end of
    // the output, which leaves firstLine empty.
    if (fgets(buf, sizeof buf, f) != nullptr) p.firstLine = buf;
    if (!p.firstLine.empty() && p.firstLine.back() == '\n') p.firstLine.pop_back();
    fclose(f);
    return p;
  }

  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    // The pid may be given to another process after waitpid, so it is forgotten here and
    // terminate() will not signal it.
    pid = -1;
    // A child ended by a signal gives -1, which sets it apart from its own exit codes 0 to 255.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void terminate() {
    // The check matters: kill(-1, SIGTERM) would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      exitCode = wait();
    }
  }
  // Ends the child also when a failed ASSERT leaves the test early.
  ~Process() { terminate(); }
};

std::pair<int, std::string> run(const std::string& command) {
  auto r = testsupport::runShell(command);
  return {r.status, std::move(r.out)};
}

TEST(EmulatorBinary, PrintsItsURLAndRefusesBadArguments) {
  // Port 0 lets the system choose a free port, so the URL has to come from the output.
  Process p = Process::start({"--listen", "127.0.0.1:0"});
  EXPECT_THAT(p.firstLine, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  Response r = testing::send(p.firstLine, Call{"GET", "/version"});
  EXPECT_EQ(r.status, 200);
  p.terminate();
  // The binary handles SIGTERM and exits by itself; a plain death by signal would give -1.
  EXPECT_EQ(p.exitCode, 0);

  Process open = Process::start({"--listen", "0.0.0.0:0"});
  // Refused before an address is printed, hence the empty line and the exit code 1; a bad option
  // gives 2.
  EXPECT_EQ(open.firstLine, "");
  EXPECT_EQ(open.wait(), 1);
  Process unknown = Process::start({"--bogus"});
  EXPECT_EQ(unknown.wait(), 2);
}

TEST(EmulatorBinary, KubectlListsKindsAndObjects) {
  if (run("command -v kubectl >/dev/null 2>&1").first != 0) KELVO_PEER_MISSING("kubectl is not installed");
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-kubectl-" + std::to_string(getpid()));
  // kubectl keeps its discovery cache under HOME, so it gets an empty one that no earlier run has
  // filled.
  std::filesystem::create_directories(dir / "home");
  std::ofstream(dir / "job.json")
      << json{{"apiVersion", "kelvo.dev/v1"},
              {"kind", "Job"},
              {"metadata", {{"name", "seeded-train"}, {"namespace", "research"}}},
              {"spec", {{"image", "python:3.12"}}}}
             .dump();
  std::string ca = (dir / "ca.pem").string();
  // The CA goes to a path the test names, so that kubectl can be given it.
  Process p = Process::start({"--tls", "--ca-file", ca, "--token", "peer-key", "--seed", (dir / "job.json").string()});
  ASSERT_THAT(p.firstLine, ::testing::StartsWith("https://127.0.0.1:"));
  std::string kubeconfig = (dir / "kubeconfig").string();
  // The context's namespace is the seeded job's, so the commands below need no -n. The server is
  // the URL just read from the binary.
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\n"
                            << "clusters:\n- name: emu\n  cluster:\n    server: " << p.firstLine << "\n"
                            << "users:\n- name: emu\n  user:\n    token: peer-key\n"
                            << "contexts:\n- name: emu\n  context:\n    cluster: emu\n    user: emu\n"
                            << "    namespace: research\n"
                            << "current-context: emu\n";
  // Go programs on Linux read their root certificates from SSL_CERT_FILE, which is how kubectl
  // comes to accept the emulator's CA; the kubeconfig names none. KUBECONFIG is emptied so that
  // the user's own setting has no part in it.
  std::string env = "env HOME=" + (dir / "home").string() + " SSL_CERT_FILE=" + ca + " KUBECONFIG= ";
  std::string kubectl = env + "timeout 120 kubectl --kubeconfig " + kubeconfig + " ";

  auto [rc1, resources] = run(kubectl + "api-resources 2>&1");
  EXPECT_EQ(rc1, 0) << resources;
  // The columns are name, short names, API version, namespaced and kind. pools has no short name,
  // so its version follows directly.
  EXPECT_THAT(resources, ::testing::ContainsRegex("jobs +kj +kelvo.dev/v1 +true +Job"));
  EXPECT_THAT(resources, ::testing::ContainsRegex("pools +kelvo.dev/v1 +false +Pool"));
  EXPECT_THAT(resources, ::testing::ContainsRegex("trainingjobs +tj +kelvo.dev/v1beta1 +true +TrainingJob"));

  // The group is spelled out because jobs alone may mean the batch group in Kubernetes. Standard
  // error is not merged in here, as the output has to parse as JSON.
  auto [rc2, out] = run(kubectl + "get jobs.kelvo.dev -o json");
  ASSERT_EQ(rc2, 0) << out;
  json list = json::parse(out);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "seeded-train");

  auto [rc3, table] = run(kubectl + "get jobs.kelvo.dev 2>&1");
  EXPECT_EQ(rc3, 0) << table;
  EXPECT_THAT(table, ::testing::ContainsRegex("NAME +AGE\nseeded-train +[0-9]+s"));

  // kubectl renders the emulator's error bodies as a server answer.
  auto [rc4, missing] = run(kubectl + "get jobs.kelvo.dev nope 2>&1");
  EXPECT_EQ(rc4, 1);
  EXPECT_THAT(missing, HasSubstr("Error from server (NotFound): jobs \"nope\" not found"));

  // A wrong key is refused.
  auto [rc5, denied] = run(kubectl + "--token wrong get jobs.kelvo.dev 2>&1");
  EXPECT_NE(rc5, 0);
  // The token on the command line takes precedence over the one in the kubeconfig. The wording of
  // the refusal is kubectl's own, so two forms are accepted.
  EXPECT_THAT(denied, ::testing::ContainsRegex("(Unauthorized|must be logged in)"));
  p.terminate();
  EXPECT_EQ(p.exitCode, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::emulator
