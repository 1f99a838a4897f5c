/*
 * Checks the text that describe, printEvents, phaseLine and the value helpers produce, the direct
 * tests by comparing whole pages exactly. Those tests hand JSON straight to the functions; the
 * later ones store objects in an emulated server and run the command line, so that lookup, the
 * newest Attempt and the events listing take part too. The output writer of an EmulatedApp keeps
 * growing, so a test that needs a fresh page clears it first. Column widths follow the longest
 * cell of a block, so one longer label or value in the input shifts its neighbours in the expected
 * page.
 */
#include "internal/cli/describe.h"
#include "internal/json/nlohmann.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/platform/events.h"
#include "tests/platform/jobs.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;

// A Job with every section filled in.
json fullJob() {
  // Some values have an unusual type or form, and the page in the next test depends on them: a
  // null label, a time with an offset, an escape byte in the message, a passRate that is no
  // number, the bare 7 among the outputs and the bare "x" among the conditions. The end-to-end
  // test starts from this object too, but replaces its whole status.
  return json::parse(R"({
    "apiVersion": "kelvo.dev/v1", "kind": "Job",
    "metadata": {"name": "finetune", "namespace": "default", "uid": "u-1",
                 "creationTimestamp": "2025-03-01T10:30:00+01:00",
                 "labels": {"team": "nlp", "a": null}},
    "spec": {"image": "python:3.12", "source": {"blob": "sha256:b"},
             "resources": {"gpu": "H100:8", "nodes": 2, "memoryGiB": 1.5, "big": 1e6}},
    "status": {
      "phase": "Failed", "reason": "OOMKilled", "message": "out of memory\u001b[2J", "fix": "ask for more memory",
      "attempts": {"current": 2, "max": 5},
      "image": {"reference": "reg/img:1", "digest": "sha256:d"},
      "placement": {"offering": "h100-8", "interruptible": false, "rateUSDPerHour": "2.50", "profile": null,
                    "explain": {"profile": "fast", "scores": {"fit": 0.9, "health": 1},
                                "fallbacks": ["a100-8", "l4"],
                                "rejected": [{"offeringClass": "b200", "reason": "quota"}, {"reason": "region"}]}},
      "checkpoint": {"step": 1200, "at": "2025-03-01T10:00:00Z"},
      "cost": {"totalUSD": "12.50", "rateUSDPerHour": "2.50", "bySegment": {}},
      "progress": {"stage": "eval"},
      "summary": {"baseline": {"tasks": 10, "passed": 9, "passRate": 0.9, "errors": 1},
                  "evaluation": {"tasks": 10, "passed": 10, "passRate": "x", "errors": 0},
                  "comparison": {"changePP": 10, "reason": "better"}},
      "outputs": [{"name": "model.safetensors", "sizeBytes": 1024}, {"name": "log"}, 7],
      "machinesMayBeRunning": [{"location": "us-east-1", "name": "i-1"}],
      "conditions": [{"type": "Ready", "status": "False", "reason": "Crashed", "message": "exit 137"},
                     {"type": "Scheduled", "status": "True"}, "x"]
    }})");
}

TEST(Describe, PrintsEverySectionOfAFullObject) {
  EmulatedApp e;
  // The page is taken as for a terminal; the escape byte of the message then shows as the two
  // characters ^[ and does not reach the output raw.
  e.a.IsTerminal = [](int) { return true; };
  describe(e.a, fullJob(), json());
  // Values are normalised on the way: 10:30 at +01:00 becomes 09:30Z, 1e6 becomes 1e+06, and
  // labels and resources come out sorted by key. A null label leaves "a=", while a null placement
  // field prints <nil>. The profile row appears twice because placement and its explain each carry
  // one. List entries that are no objects still take a row, with blank cells padded to the column
  // widths. The passRate "x" drops the percentage but keeps the counts.
  EXPECT_EQ(e.out->str(),
            "Name:       finetune\n"
            "Project:    default\n"
            "Kind:       Job\n"
            "UID:        u-1\n"
            "Labels:     a= team=nlp\n"
            "Created:    2025-03-01T09:30:00Z\n"
            "Phase:      Failed (OOMKilled)\n"
            "Message:    out of memory^[[2J\n"
            "Fix:        ask for more memory\n"
            "Attempt:    2 of 5\n"
            "Image:      reg/img:1 @ sha256:d\n"
            "Source:     sha256:b\n"
            "Resources:  big=1e+06 gpu=H100:8 memoryGiB=1.5 nodes=2\n"
            "Placement:\n"
            "  offering:       h100-8\n"
            "  interruptible:  false\n"
            "  rateUSDPerHour: 2.50\n"
            "  profile:        <nil>\n"
            "  profile:        fast\n"
            "  scores:         fit 0.9 \u00b7 health 1\n"
            "  fallbacks:      a100-8, l4\n"
            "  rejected:\n"
            "    b200  quota\n"
            "    <nil> region\n"
            "Checkpoint:\n"
            "  at=2025-03-01T10:00:00Z step=1200\n"
            "Cost:\n"
            "  so far:   $12.50\n"
            "  rate/h:   $2.50\n"
            "  segments: \n"
            "Stage:  eval\n"
            "Summary:\n"
            "  baseline:    10 tasks \u00b7 9 passed (90.0%) \u00b7 1 errors\n"
            "  evaluation:  10 tasks \u00b7 10 passed \u00b7 0 errors\n"
            "  comparison:  10 pp \u00b7 better\n"
            "Outputs:\n"
            "  model.safetensors  1024 bytes\n"
            "  log                \n"
            "                     \n"
            "Machines that may still run (delete them in your cloud's console):\n"
            "  us-east-1/i-1\n"
            "Conditions:\n"
            "  TYPE       STATUS  REASON   MESSAGE\n"
            "  Ready      False   Crashed  exit 137\n"
            "  Scheduled  True             \n"
            "                              \n");
}

// The edge cases of the head block and of the sections that depend on
// which fields are there, each a page of its own.
TEST(Describe, EdgeCasesOfTheHeadAndTheSections) {
  // Each case compares the complete page, so a line that should be left out is checked as strictly
  // as one that should be there.
  struct Case {
    std::string name;
    // A field of the wrong type counts as absent for its line: kind 7, message 5 and a label with
    // the number 1 print nothing. A missing or unreadable creationTimestamp still prints Created,
    // with the zero time.
    std::string object;
    std::string attempt;  // empty: none
    // The head column is as wide as its longest label plus two spaces. Created: gives 8 + 2 = 10,
    // and the Estimate: row of the preview case widens it to 9 + 2 = 11, which moves the values of
    // Name, Kind and Created by one. Missing parts of a joined value leave their separators, as in
    // "2 of " or " @ sha256:d".
    std::string page;
  } cases[] = {
      {"zero time, no max, reason alone, digest alone",
       R"({"kind": "Job", "metadata": {"name": "x"},
           "status": {"reason": "OOMKilled", "attempts": {"current": 2}, "image": {"digest": "sha256:d"}}})",
       "",
       "Name:     x\nKind:     Job\nCreated:  0001-01-01T00:00:00Z\nPhase:     (OOMKilled)\nAttempt:  2 of \n"
       "Image:     @ sha256:d\n"},
      {"labels with a number give no line; an empty checkpoint; text fields of other types",
       R"({"kind": 7, "metadata": {"name": "x", "labels": {"a": 1}, "creationTimestamp": "not a time"},
           "status": {"phase": "Running", "message": 5, "checkpoint": {}}})",
       "",
       "Name:     x\nCreated:  0001-01-01T00:00:00Z\nPhase:    Running\nCheckpoint:\n  \n"},
      {"the newest Attempt lends its placement",
       R"({"kind": "Job", "metadata": {"name": "x"}, "status": {"placement": {"offering": "own"}}})",
       R"({"metadata": {"name": "a1"}, "status": {"placement": {"offering": "h100", "hedged": true}}})",
       "Name:     x\nKind:     Job\nCreated:  0001-01-01T00:00:00Z\n"
       "Placement: (attempt a1)\n  offering: h100\n  hedged:   true\n"},
      {"an Attempt without a placement leaves the object's own",
       R"({"kind": "Job", "metadata": {"name": "x"}, "status": {"placement": {"offering": "own"}}})",
       R"({"metadata": {"name": "a1"}, "status": {}})",
       "Name:     x\nKind:     Job\nCreated:  0001-01-01T00:00:00Z\nPlacement:\n  offering: own\n"},
      {"the preview of the estimate, an explain without scores' members",
       R"({"kind": "Job", "metadata": {"name": "x"},
           "status": {"estimate": {"placementPreview": {"candidates": 3, "explain": {"scores": {}}}}}})",
       "",
       "Name:      x\nKind:      Job\nCreated:   0001-01-01T00:00:00Z\nEstimate:  no estimate\n"
       "Placement: (preview)\n  candidates: 3\n  scores:     \n"},
      {"a comparison without a change, a pass rate in a text",
       R"({"metadata": {"name": "x"},
           "status": {"summary": {"evaluation": {"passRate": "0.25"}, "comparison": {"reason": "same"}}}})",
       "",
       "Name:     x\nCreated:  0001-01-01T00:00:00Z\nSummary:\n"
       "  evaluation:   tasks \u00b7  passed (25.0%) \u00b7  errors\n  comparison:  same\n"},
      {"empty lists print nothing",
       R"({"metadata": {"name": "x"}, "status": {"outputs": [], "conditions": [], "machinesMayBeRunning": []}})",
       "",
       "Name:     x\nCreated:  0001-01-01T00:00:00Z\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    // A null json stands for "no Attempt". The empty text must not go to json::parse, which throws
    // on empty input.
    describe(e.a, json::parse(c.object), c.attempt.empty() ? json() : json::parse(c.attempt));
    EXPECT_EQ(e.out->str(), c.page) << c.name;
  }
}

// Calls printEvents directly, so the rows keep the order of the array given here; nothing sorts
// them by time.
TEST(Describe, EventsTableWithAgesOnTheAppClock) {
  EmulatedApp e;  // the clock stands at 2026-01-01T00:00:00Z
  e.a.IsTerminal = [](int) { return true; };
  // An empty list still prints a line. That differs from a server without the events resource,
  // where describe leaves the section out, as the end-to-end test checks.
  printEvents(e.a, json::array());
  EXPECT_EQ(e.out->str(), "Events: <none>\n");
  e.out->clear();
  printEvents(e.a, json::parse(R"([
    {"type": "Normal", "reason": "Scheduled", "lastTime": "2025-12-31T23:58:25Z", "message": "placed on h100-8"},
    {"type": "Warning", "reason": "Ahead", "lastTime": "2026-01-01T00:00:30Z", "message": "clock\rskew"},
    {"type": "Normal", "reason": "Close", "lastTime": "2026-01-01T00:00:00.5Z"},
    {"reason": 5, "lastTime": "yesterday", "message": "no type"},
    {"type": "Normal", "reason": "Old", "lastTime": "2025-12-28T20:00:00Z", "message": "m"}
  ])"));
  // Ages are the clock minus lastTime: 23:58:25 gives 95s, and 28 December 20:00 gives 3d4h. A
  // time 30 seconds ahead is <invalid>, but half a second ahead still counts as 0s. A lastTime
  // that is no time leaves the cell blank, as does the numeric reason. A carriage return cuts the
  // message just as a newline does.
  EXPECT_EQ(e.out->str(),
            "Events:\n"
            "  TYPE     REASON     AGE        MESSAGE\n"
            "  Normal   Scheduled  95s        placed on h100-8\n"
            "  Warning  Ahead      <invalid>  clock...\n"
            "  Normal   Close      0s         \n"
            "                                 no type\n"
            "  Normal   Old        3d4h       m\n");
}

// A server text of many lines shows its first in every cell of an aligned
// block, so that the rows after it stay aligned; a pipe gets the same cut.
TEST(Describe, CellsAreCutAtTheFirstLineBreak) {
  EmulatedApp e;
  // The Attempt passed as the last argument has a line break in its own name, which ends up in the
  // Placement heading and so needs the cut as well.
  describe(e.a, json::parse(R"({
    "kind": "Job", "metadata": {"name": "x", "labels": {"l": "v\nw"}},
    "status": {
      "phase": "Failed", "reason": "Crash\nLoop", "message": "exit 1\nTraceback (most recent call last):",
      "fix": "retry",
      "progress": {"stage": "eval\nuation"},
      "summary": {"comparison": {"changePP": 1, "reason": "better\nworse"}},
      "outputs": [{"name": "model\nbin", "sizeBytes": 1}, {"name": "log", "sizeBytes": 22}],
      "conditions": [{"type": "Ready", "status": "False", "reason": "Crashed", "message": "exit 1\nTraceback"},
                     {"type": "Scheduled", "status": "True", "reason": "Placed", "message": "ok"}]
    }})"),
           json::parse(R"({"metadata": {"name": "a\n1"}, "status": {"placement": {
             "offering": "h100\n8", "regionClass": "us",
             "explain": {"fallbacks": ["a\nb"], "rejected": [{"offeringClass": "b200\nx", "reason": "quota"}]}}}})"));
  // Writes to the same output without a clear in between, so the expected text below is the
  // describe page followed by the events table. Neither event has a lastTime, which leaves AGE
  // blank.
  printEvents(e.a, json::parse(R"([
    {"type": "Warning", "reason": "BackOff\nagain", "message": "pull failed:\nunauthorized"},
    {"type": "Normal", "reason": "Pulled", "message": "ok"}
  ])"));
  // Where the cut happens shows in the brackets. The phase line is cut after it is put together,
  // so "Failed (Crash\nLoop)" ends as "Failed (Crash..." without its closing bracket, while the
  // Attempt's name is cut before it goes into the heading and "(attempt a...)" keeps its own. The
  // three dots count towards the column width: "BackOff..." has 10 characters and makes the REASON
  // column 12 wide with its gap.
  EXPECT_EQ(e.out->str(),
            "Name:     x\n"
            "Kind:     Job\n"
            "Labels:   l=v...\n"
            "Created:  0001-01-01T00:00:00Z\n"
            "Phase:    Failed (Crash...\n"
            "Message:  exit 1...\n"
            "Fix:      retry\n"
            "Placement: (attempt a...)\n"
            "  offering:    h100...\n"
            "  regionClass: us\n"
            "  fallbacks:   a...\n"
            "  rejected:\n"
            "    b200... quota\n"
            "Stage:  eval...\n"
            "Summary:\n"
            "  comparison:  1 pp \u00b7 better...\n"
            "Outputs:\n"
            "  model...  1 bytes\n"
            "  log       22 bytes\n"
            "Conditions:\n"
            "  TYPE       STATUS  REASON   MESSAGE\n"
            "  Ready      False   Crashed  exit 1...\n"
            "  Scheduled  True    Placed   ok\n"
            "Events:\n"
            "  TYPE     REASON      AGE  MESSAGE\n"
            "  Warning  BackOff...       pull failed:...\n"
            "  Normal   Pulled           ok\n");
}

TEST(Describe, PhaseLineAndTheValueTexts) {
  EXPECT_EQ(phaseLine(json::parse(R"({"tasks": 10, "passed": 9, "passRate": 0.9, "errors": 1})")),
            "10 tasks \u00b7 9 passed (90.0%) \u00b7 1 errors");
  // Missing counts leave empty places between fixed words, and a null rate drops the bracketed
  // percentage instead of printing zero.
  EXPECT_EQ(phaseLine(json::parse(R"({"passRate": null})")), " tasks \u00b7  passed \u00b7  errors");
  // Nested objects print as map[...] with sorted keys and lists as [...] with spaces and no
  // quotes. The result has to be the same from run to run, which the sorted keys ensure.
  EXPECT_EQ(kvs(stringify(json::parse(R"({"b": [1, "x"], "a": {"z": null, "y": 2.5e-05}, "c": true})"))),
            "a=map[y:2.5e-05 z:<nil>] b=[1 x] c=true");
  EXPECT_EQ(kvs({}), "");
  // The number comes back as text with a found flag. All seven digits must survive; the default
  // six-digit precision of a C++ stream would lose the .5.
  EXPECT_EQ(nestedNumber(json::parse(R"({"a": {"b": 123456.5}})"), {"a", "b"}), std::make_pair(std::string("123456.5"), true));
  // The path goes on below a plain number here. That has to end in "not found" and an empty text,
  // not in an exception from the JSON library.
  EXPECT_EQ(nestedNumber(json::parse(R"({"a": 1})"), {"a", "b"}), std::make_pair(std::string(), false));
}

TEST(Describe, RunsEndToEndWithTheNewestAttemptAndTheEvents) {
  EmulatedApp e;
  json job = fullJob();
  // Replaces the whole status, so the Job has no placement of its own and the one on the page can
  // come from an Attempt alone.
  job["status"] = {{"phase", "Running"}};
  ASSERT_TRUE(e.server->put(job));
  auto obj = e.server->get("kelvo.dev/v1", "Job", "default", "finetune");
  ASSERT_TRUE(obj);
  // The kelvo.dev/job label ties an Attempt to its Job; newestAttempt, tested in display_test.cpp,
  // selects by it. The two Attempts below differ in name, creation time and offering, so the page
  // tells which was chosen.
  auto attempt = [&](const std::string& name, const std::string& created, const std::string& offering) {
    return json{{"apiVersion", "kelvo.dev/v1"},
                {"kind", "Attempt"},
                {"metadata",
                 {{"name", name},
                  {"namespace", "default"},
                  {"creationTimestamp", created},
                  {"labels", {{"kelvo.dev/job", "finetune"}}}}},
                {"status", {{"placement", {{"offering", offering}}}}}};
  };
  ASSERT_TRUE(e.server->put(attempt("a1", "2025-03-01T10:00:00Z", "old")));
  ASSERT_TRUE(e.server->put(attempt("a2", "2025-03-01T11:00:00Z", "new")));
  // The ns argument goes into involvedObject, while the Event itself is stored in "default" every
  // time. The message repeats the name, so a row on the page shows which Event got through.
  auto event = [&](const std::string& name, const std::string& kind, const std::string& object,
                   const std::string& ns) {
    return json{{"apiVersion", "kelvo.dev/v1"},
                {"kind", "Event"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"involvedObject", {{"kind", kind}, {"name", object}, {"namespace", ns}}},
                {"type", "Normal"},
                {"reason", "Started"},
                {"lastTime", "2025-12-31T23:59:00Z"},
                {"message", name}};
  };
  // The next two Events each differ from this one in a single field of involvedObject, the kind or
  // the namespace, so a selector that forgot either would add a row to the page.
  ASSERT_TRUE(e.server->put(event("mine", "Job", "finetune", "default")));
  ASSERT_TRUE(e.server->put(event("other-kind", "Sandbox", "finetune", "default")));
  ASSERT_TRUE(e.server->put(event("other-project", "Job", "finetune", "team")));

  // Both spellings of the argument, with a slash and as two words, must lead to the same object.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"describe", "job/finetune"}, {"describe", "job", "finetune"}}) {
    e.out->clear();
    ASSERT_EQ(e.run(args), 0) << e.err->str();
    const std::string& page = e.out->str();
    EXPECT_NE(page.find("Placement: (attempt a2)\n  offering: new\n"), std::string::npos) << page;
    // Matching the end of the page checks two things at once: Events is the last section, and
    // "mine" is its one row. The age is 60s, from 23:59:00 to the clock's midnight.
    EXPECT_TRUE(page.ends_with("Events:\n  TYPE    REASON   AGE  MESSAGE\n  Normal  Started  60s  mine\n")) << page;
  }
  // The events listing goes across projects with the object's own
  // selector.
  bool listed = false;
  // The journal holds the requests of both runs above. The path has no namespaces part, so the
  // selector alone narrows the listing to this Job.
  for (const auto& r : e.server->journal()) {
    if (r.path == "/apis/kelvo.dev/v1/events") {
      // Without this flag the loop would pass even if no request had gone to that path.
      listed = true;
      EXPECT_EQ(r.queryValue("fieldSelector"),
                "involvedObject.kind=Job,involvedObject.name=finetune,involvedObject.namespace=default");
    }
  }
  EXPECT_TRUE(listed);

  // A server without the events resource: no Events section, still 0.
  e.server->removeResource("kelvo.dev", "events");
  e.out->clear();
  ASSERT_EQ(e.run({"describe", "job/finetune"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str().find("Events"), std::string::npos) << e.out->str();
}

TEST(Describe, LookupFailuresEndBeforeAnythingIsPrinted) {
  EmulatedApp e;
  // Both Jobs exist, so the case with two arguments fails for their number and not because an
  // object is missing.
  ASSERT_TRUE(e.server->put(json::parse(
      R"({"apiVersion": "kelvo.dev/v1", "kind": "Job", "metadata": {"name": "a", "namespace": "default"}})")));
  ASSERT_TRUE(e.server->put(json::parse(
      R"({"apiVersion": "kelvo.dev/v1", "kind": "Job", "metadata": {"name": "b", "namespace": "default"}})")));
  struct Case {
    std::vector<std::string> args;
    // The table tells two kinds of failure apart: 2 for a wrong number of arguments, 1 when the
    // arguments are accepted in number but lead to no object.
    int code;
  } cases[] = {
      {{"describe", "jobs"}, 1},  // the builder's error: a kind alone names no object
      {{"describe", "job/a", "job/b"}, 2},
      {{"describe", "job/nosuch"}, 1},
      {{"describe"}, 2},
  };
  for (const auto& c : cases) {
    e.out->clear();
    e.err->clear();
    EXPECT_EQ(e.run(c.args), c.code) << c.args.back() << ": " << e.err->str();
    // A failed run must leave standard output empty, so that a pipe never gets half a page; the
    // reason goes to the error stream.
    EXPECT_EQ(e.out->str(), "") << c.args.back();
    EXPECT_NE(e.err->str(), "");
  }
}

// A Job that the emulator ran: its placement, its Attempt and the Events of
// the phases it went through, as describe and events show them.
TEST(Describe, AJobTheEmulatorRan) {
  EmulatedApp e([](emulator::Options&) {});
  // Set up before the Job is created, because the page is expected to show an Event for each phase
  // from Provisioning on.
  emulator::installEvents(*e.server);
  auto& life = emulator::jobs(*e.server);
  std::string manifest = e.home + "/job.yaml";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before create reads it.
  std::ofstream(manifest) << "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: x\nspec:\n  image: python:3.12\n";
  ASSERT_EQ(e.run({"create", "-f", manifest}), 0) << e.err->str();
  // The Job runs on its own after create returns, so the test has to wait for its end; describing
  // it earlier could show a phase before Succeeded.
  ASSERT_TRUE(life.waitFinished(1, std::chrono::seconds(30)));
  e.server->settle();
  e.out->clear();
  ASSERT_EQ(e.run({"describe", "job/x"}), 0) << e.err->str();
  const std::string& page = e.out->str();
  // The four spaces hold as long as no head label is longer than Created:. A Resources row, for
  // example, would widen the column and break this match.
  EXPECT_NE(page.find("Phase:    Succeeded\n"), std::string::npos) << page;
  // The heading names no Attempt although x-1 exists, so this is the Job's own placement.
  EXPECT_NE(page.find("Placement:\n  offering:       emulator/L4\n  rateUSDPerHour: 0.80\n"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("Events:\n"
                             "  TYPE    REASON        AGE  MESSAGE\n"
                             "  Normal  Provisioning  0s   Job x is Provisioning\n"
                             "  Normal  Running       0s   Job x is Running\n"
                             "  Normal  Succeeded     0s   Job x is Succeeded\n"))
      << page;
  e.out->clear();
  ASSERT_EQ(e.run({"get", "attempts", "-l", "kelvo.dev/job=x", "-o", "name"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "attempt.kelvo.dev/x-1\n");
}

}  // namespace
}  // namespace kelvo::cli
