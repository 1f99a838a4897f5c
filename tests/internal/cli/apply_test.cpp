/*
 * Runs the apply command through EmulatedApp with real arguments, then compares the exit code and
 * the text streams with what happened on the emulated server. The server is seen in two ways: its
 * request journal, filtered down to requests that are not GETs, and the objects it stores. Several
 * tests run the command more than once on the same app, so each run starts from the objects the
 * previous one left. Output and journal also carry over between runs, which is why they are
 * cleared before a later run is compared as a whole.
 */
#include "internal/cli/apply.h"
#include "internal/json/nlohmann.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Faults and routes are matched against this collection path. Manifests that give no namespace are
// created here, because apply fills in default.
const std::string kAppliedJobs = "/apis/kelvo.dev/v1/namespaces/default/jobs";

// The parent directory is created first, so dir need not exist yet. An existing file is truncated,
// which lets a test change a manifest between two runs. The stream is a temporary that closes at
// the end of its statement, so the text is on disk before the path is returned.
std::string writeManifest(const std::string& dir, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
  std::ofstream(dir + "/" + name) << text;
  return dir + "/" + name;
}

// Both spec and labels are spliced in as raw YAML, so the caller supplies the indentation (two
// spaces for spec, four for labels) and the final newline. With empty labels the key is left out
// altogether, since a bare "labels:" would parse as null.
std::string jobYAML(const std::string& name, const std::string& spec, const std::string& labels = "") {
  std::string y = "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: " + name + "\n";
  if (!labels.empty()) y += "  labels:\n" + labels;
  return y + "spec:\n" + spec;
}

// Whatever is not a GET counts as a write. The requests are copied out, so the result stays usable
// after the journal is cleared.
std::vector<emulator::Request> writes(const emulator::Server& s) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal()) {
    if (r.method != "GET") out.push_back(r);
  }
  return out;
}

// A missing object comes back as null json, which callers test with is_null(). A found one is a
// copy: editing it changes nothing on the server until it is put back.
json stored(const EmulatedApp& e, const std::string& name) {
  auto o = e.server->get("kelvo.dev/v1", "Job", "default", name);
  return o ? *o : json();
}

// One manifest passes through the three outcomes in order, and each step depends on the one
// before: created when nothing is stored, unchanged for the same file, configured after gpus goes
// from 2 to 4.
TEST(Apply, CreatesThenLeavesAloneThenPatches) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "job.yaml", jobYAML("x", "  image: python:3.12\n  gpus: 2\n"));
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x created\n");
  auto posts = writes(*e.server);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].queryValue("fieldManager"), "kelvo");
  // MatchesRegex has to match the whole string, so the key is exactly the prefix plus 36 hex
  // digits and hyphens, the length of a UUID in text form.
  EXPECT_THAT(posts[0].header("Idempotency-Key"), MatchesRegex("kelvo-apply-[0-9a-f-]{36}"));
  // The annotation is the manifest as read, namespace filled in, keys sorted.
  EXPECT_EQ(stored(e, "x")["metadata"]["annotations"]["kelvo.dev/last-applied"],
            R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"x","namespace":"default"},)"
            R"("spec":{"gpus":2,"image":"python:3.12"}})");

  e.out->clear();
  // The POST of the first run would otherwise still be in the journal and the check for no writes
  // would fail.
  e.server->clearJournal();
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x unchanged\n");
  EXPECT_TRUE(writes(*e.server).empty());

  writeManifest(e.home, "job.yaml", jobYAML("x", "  image: python:3.12\n  gpus: 4\n"));
  e.out->clear();
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x configured\n");
  // The journal is not cleared before this third run. The unchanged run wrote nothing after the
  // last clear, so a single write here must be the patch.
  auto patches = writes(*e.server);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  EXPECT_EQ(patches[0].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(patches[0].queryValue("fieldManager"), "kelvo");
  // Only the create carries an Idempotency-Key; on the patch the header reads as empty.
  EXPECT_EQ(patches[0].header("Idempotency-Key"), "");
  // The patch holds differences only. Under spec, gpus is sent and the unchanged image is not,
  // while the annotation is sent as one whole string because it records the complete new manifest,
  // image included.
  EXPECT_EQ(patches[0].body,
            R"({"metadata":{"annotations":{"kelvo.dev/last-applied":"{\"apiVersion\":\"kelvo.dev/v1\",)"
            R"(\"kind\":\"Job\",\"metadata\":{\"name\":\"x\",\"namespace\":\"default\"},)"
            R"(\"spec\":{\"gpus\":4,\"image\":\"python:3.12\"}}"}},"spec":{"gpus":4}})");
}

// Removal is worked out from the previously applied manifest, not from the live object. A field
// that was in the old manifest and is gone from the new one is sent as null, which a JSON merge
// patch defines as deletion; a field found only on the live object is left alone.
TEST(Apply, RemovedFieldsBecomeNullAndOthersFieldsStay) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "job.yaml", jobYAML("x", "  image: a\n  gpus: 2\n", "    team: nlp\n    tier: a\n"));
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  // Meanwhile the server and another client add fields of their own.
  json live = stored(e, "x");
  // None of these three fields was ever in a manifest, so the next apply has no ground to remove
  // them.
  live["spec"]["queue"] = "default";
  live["metadata"]["labels"]["owner"] = "bob";
  live["status"] = {{"phase", "Running"}};
  ASSERT_TRUE(e.server->put(live));

  writeManifest(e.home, "job.yaml", jobYAML("x", "  image: a\n", "    tier: a\n"));
  e.server->clearJournal();
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  auto w = writes(*e.server);
  ASSERT_EQ(w.size(), 1u);
  json patch = json::parse(w[0].body);
  // Comparing the whole spec part shows two absences as well: the unchanged image is not resent,
  // and queue is not mentioned. The labels check below does the same for tier and owner.
  EXPECT_EQ(patch["spec"], json({{"gpus", nullptr}}));
  EXPECT_EQ(patch["metadata"]["labels"], json({{"team", nullptr}}));
  json after = stored(e, "x");
  EXPECT_EQ(after["spec"], json({{"image", "a"}, {"queue", "default"}}));
  EXPECT_EQ(after["metadata"]["labels"]["owner"], "bob");
  EXPECT_EQ(after["status"]["phase"], "Running");
}

// The stored object has no last-applied annotation, so there is no earlier manifest to compare
// with and nothing counts as removed. The image changes from a to b, gpus is equal already, and
// other survives although the manifest lacks it.
TEST(Apply, AnObjectCreatedOtherwiseOnlyGainsAndChanges) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "x"}, {"namespace", "default"}}},
                             {"spec", {{"image", "a"}, {"gpus", 1}, {"other", true}}}}));
  std::string f = writeManifest(e.home, "job.yaml", jobYAML("x", "  image: b\n  gpus: 1\n"));
  ASSERT_EQ(e.run({"apply", "-f", f}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x configured\n");
  EXPECT_EQ(stored(e, "x")["spec"], json({{"image", "b"}, {"gpus", 1}, {"other", true}}));
}

TEST(Apply, ServerDryRunSendsDryRunAndChangesNothing) {
  EmulatedApp e;
  // The platform answers a dry run with its estimate.
  e.server->route("POST", kAppliedJobs, [](const emulator::Request& r) -> std::optional<emulator::Reply> {
    // Only a request marked as a dry run gets the estimate; the handler declines the rest.
    if (r.queryValue("dryRun") != "All") return std::nullopt;
    json obj = json::parse(r.body);
    // The two figures become the ends of the printed range: p50 1.20 and p90 1.80 give "est.
    // $1.20–1.80".
    obj["status"]["estimate"] = {{"costUSD", {{"p50", "1.20"}, {"p90", "1.80"}}}};
    emulator::Reply reply;
    reply.status = 201;
    reply.body = obj.dump();
    return reply;
  });
  std::string dir = e.home + "/m";
  writeManifest(dir, "a.yaml", jobYAML("a", "  image: x\n"));
  // A YAML and a JSON file side by side show that a directory is read for both formats. The
  // expected output lists them in file name order.
  writeManifest(dir, "b.json", R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"b"},"spec":{}})");
  // The bare flag means a server dry run, the same as --dry-run=server in the next run.
  ASSERT_EQ(e.run({"apply", "-f", dir, "--dry-run"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/a created (server dry run)\njob/b created (server dry run)\n");
  e.out->clear();
  ASSERT_EQ(e.run({"apply", "-f", dir, "--dry-run=server", "-o", "estimate"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/a: est. $1.20\u20131.80\njob/b: est. $1.20\u20131.80\n");
  for (const auto& w : writes(*e.server)) EXPECT_EQ(w.queryValue("dryRun"), "All") << w.method << " " << w.path;
  EXPECT_TRUE(e.server->list("kelvo.dev/v1", "Job").empty());
}

// Two objects from a client dry run are printed as one List, unlike the separate documents of a
// real apply. They already carry the annotation, so it is computed without the server.
TEST(Apply, ClientDryRunPrintsTheAnnotatedObjectsAndSendsNothing) {
  EmulatedApp e;
  std::string dir = e.home + "/m";
  writeManifest(dir, "a.yaml", jobYAML("a", "  image: x\n") + "---\n" + jobYAML("b", "  image: y\n"));
  ASSERT_EQ(e.run({"apply", "-f", dir, "--dry-run=client"}), 0) << e.err->str();
  EXPECT_THAT(e.out->str(), StartsWith("apiVersion: v1\nitems:\n- apiVersion: kelvo.dev/v1\n"));
  EXPECT_THAT(e.out->str(), HasSubstr("kelvo.dev/last-applied: '{\"apiVersion\""));
  EXPECT_THAT(e.out->str(), HasSubstr("kind: List\n"));
  e.out->clear();
  // With -o name the List is not shown as such: each object gets its own line of kind, group and
  // name.
  ASSERT_EQ(e.run({"apply", "-f", dir + "/a.yaml", "--dry-run=client", "-o", "name"}), 0);
  EXPECT_EQ(e.out->str(), "job.kelvo.dev/a\njob.kelvo.dev/b\n");
  EXPECT_TRUE(writes(*e.server).empty());
}

TEST(Apply, SeveralObjectsInYAMLAreSeparateDocuments) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "two.yaml", jobYAML("a", "  image: x\n") + "---\n" + jobYAML("b", "  image: y\n"));
  ASSERT_EQ(e.run({"apply", "-f", f, "-o", "yaml"}), 0) << e.err->str();
  std::string out = e.out->str();
  ASSERT_THAT(out, HasSubstr("\n---\napiVersion: kelvo.dev/v1\n"));
  // The search starts at the separator, so name b has to be in the second document. The assertion
  // above must come first, because substr throws when find returns npos.
  EXPECT_THAT(out.substr(out.find("\n---\n")), HasSubstr("name: b\n"));
}

// The format is only rejected once there is a result to print. By then a has been created, and the
// error stops the run before b.
TEST(Apply, AnUnsupportedOutputFailsAfterTheFirstObject) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "two.yaml", jobYAML("a", "  image: x\n") + "---\n" + jobYAML("b", "  image: y\n"));
  EXPECT_EQ(e.run({"apply", "-f", f, "-o", "table"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("unsupported output \"table\""));
  EXPECT_FALSE(stored(e, "a").is_null());
  EXPECT_TRUE(stored(e, "b").is_null());
}

TEST(Apply, ReadsStandardInput) {
  EmulatedApp e;
  e.a.Streams.In = std::make_shared<StringReader>(jobYAML("in", "  image: x\n"));
  ASSERT_EQ(e.run({"apply", "-f", "-"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/in created\n");
}

// When a create gets no reply, the object may or may not exist, so the user is given the key that
// was sent. A reply that refuses the request settles the question and prints only the error.
TEST(Apply, AnUnansweredCreateNamesItsKey) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "job.yaml", jobYAML("x", "  image: a\n"));
  auto drop = emulator::Fault::drop("POST", kAppliedJobs);
  drop.count = -1;
  e.server->addFault(drop);
  EXPECT_EQ(e.run({"apply", "-f", f}), 1);
  std::string key;
  // The loop keeps the key of the last POST, so the notice has to name that one even if several
  // attempts were journaled.
  for (auto& r : e.server->journal()) {
    if (r.method == "POST") key = r.header("Idempotency-Key");
  }
  ASSERT_FALSE(key.empty());
  EXPECT_THAT(e.err->str(), StartsWith("The outcome of creating job/x is unknown; its Idempotency-Key is " + key +
                                       ".\nError: "));
  // A refusal is an answer: no notice.
  e.err->clear();
  // The dropping fault is still active, but it matches only the default namespace. Using another
  // namespace lets the 403 through as a real answer.
  std::string bad = writeManifest(e.home, "bad.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: x\n  namespace: other\n");
  e.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/other/jobs", 403,
                                              emulator::statusBody(403, "Forbidden", "no")));
  EXPECT_EQ(e.run({"apply", "-f", bad}), 1);
  EXPECT_EQ(e.err->str().find("The outcome"), std::string::npos) << e.err->str();
  e.server->clearFaults();
}

// An object is pruned only if it matches the selector, carries a non-empty last-applied annotation
// and is no longer in the manifests. Each extra object below fails one of the first two
// conditions, and a fails the third.
TEST(Apply, Prune) {
  EmulatedApp e;
  std::string dir = e.home + "/m";
  writeManifest(dir, "a.yaml", jobYAML("a", "  image: x\n", "    app: trainer\n"));
  writeManifest(dir, "b.yaml", jobYAML("b", "  image: x\n", "    app: trainer\n"));
  ASSERT_EQ(e.run({"apply", "-f", dir}), 0) << e.err->str();
  // Not applied (no annotation), an empty annotation, another selector.
  json manual = {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"},
                 {"metadata", {{"name", "manual"}, {"namespace", "default"}, {"labels", {{"app", "trainer"}}}}}};
  ASSERT_TRUE(e.server->put(manual));
  // The same json is renamed and stored again, so earlier edits carry over: this one still has the
  // trainer label, and only its blank annotation protects it.
  manual["metadata"]["name"] = "empty";
  manual["metadata"]["annotations"] = {{"kelvo.dev/last-applied", ""}};
  ASSERT_TRUE(e.server->put(manual));
  manual["metadata"]["name"] = "other-app";
  manual["metadata"]["labels"] = {{"app", "other"}};
  manual["metadata"]["annotations"] = {{"kelvo.dev/last-applied", "{}"}};
  ASSERT_TRUE(e.server->put(manual));

  std::filesystem::remove(dir + "/b.yaml");
  // Both kinds of dry run announce the deletion and leave b stored, so the later runs still find
  // something to prune.
  for (const std::string mode : {"client", "server"}) {
    e.out->clear();
    ASSERT_EQ(e.run({"apply", "-f", dir, "--prune", "-l", "app=trainer", "--dry-run=" + mode}), 0) << e.err->str();
    EXPECT_THAT(e.out->str(), HasSubstr("job/b pruned (" + mode + " dry run)\n"));
    EXPECT_FALSE(stored(e, "b").is_null());
  }
  e.out->clear();
  ASSERT_EQ(e.run({"apply", "-f", dir, "--prune", "-l", "app=trainer"}), 0) << e.err->str();
  // The exact text also shows that the kept objects are not mentioned, and that pruning is
  // reported after the applied objects.
  EXPECT_EQ(e.out->str(), "job/a unchanged\njob/b pruned\n");
  EXPECT_TRUE(stored(e, "b").is_null());
  for (const char* kept : {"a", "manual", "empty", "other-app"}) EXPECT_FALSE(stored(e, kept).is_null()) << kept;
}

TEST(Apply, UsageErrors) {
  EmulatedApp e;
  std::string f = writeManifest(e.home, "job.yaml", jobYAML("x", "  image: a\n"));
  std::string unnamed = writeManifest(e.home, "gen.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  generateName: x-\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // Usage mistakes exit with 2 by default; of these cases only the doubled standard input
    // overrides it, with 1.
    int code = 2;
  } cases[] = {
      {{"apply"}, "-f is required"},
      {{"apply", "-f", f, "--dry-run=maybe"}, "--dry-run must be none, server or client, not \"maybe\""},
      {{"apply", "-f", f, "--prune"}, "--prune needs -l SELECTOR so it only deletes objects this manifest set owns"},
      {{"apply", "-f", f, "--dry-run=client", "-o", "estimate"},
       "-o estimate needs --dry-run=server; a client dry run never reaches the server"},
      {{"apply", "-f", unnamed}, "apply needs metadata.name on every object; use kelvo create for generateName"},
      {{"apply", "-f", "-", "-f", f}, "standard input cannot be used for multiple arguments", 1},
      // A value after a blank is not the bare flag's value.
      {{"apply", "-f", f, "--dry-run", "client"}, "unexpected arguments: client"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), c.code) << c.message;
    // Equality rather than a substring: the message is all that is printed, with no usage text
    // around it.
    EXPECT_EQ(e.err->str(), "Error: " + c.message + "\n");
  }
  // One check after the loop covers all the cases, since the journal is never cleared: no rejected
  // command line sent a write.
  EXPECT_TRUE(writes(*e.server).empty());
}

}  // namespace
}  // namespace kelvo::cli
