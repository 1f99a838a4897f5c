/*
 * Runs `kelvo get` against an emulated server and compares what it prints, its exit code and the
 * requests the server recorded. One group of tests covers listings: tables, machine formats, and
 * errors that come before or after the request. Another checks how flags turn into field and label
 * selectors, and the GetWatch tests cover -w. Where a watch is open on the live emulator, the
 * command runs on a second thread; the test waits for the watch, changes objects, ends the watch
 * and joins before it reads the exit code. Journals and buffers gather over a test, so they are
 * cleared wherever a later count or comparison depends on them.
 */
#include "internal/cli/get.h"
#include "internal/json/nlohmann.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/platform/offerings.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::watchOpened;

json listedJob(const std::string& name, const std::string& phase = "", json labels = json::object()) {
  json j = {{"apiVersion", "kelvo.dev/v1"},
            {"kind", "Job"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"spec", {{"image", "python:3.12"}}}};
  if (!labels.empty()) j["metadata"]["labels"] = labels;
  if (!phase.empty()) j["status"]["phase"] = phase;
  return j;
}

// Matches by prefix and returns copies in the journal's order. Narrowing to one path keeps the
// requests that resolve the kind out of the counts.
std::vector<emulator::Request> requestsUnder(const emulator::Server& s, const std::string& prefix) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal())
    if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// Being a prefix, it also matches requests for single Jobs, and watches, which use the same path
// with a query.
const std::string kListedJobs = "/apis/kelvo.dev/v1/namespaces/default/jobs";

// Polls (in real time, bounded) until cond holds.
TEST(Get, EmptyListingNotesOnStderrUnlessHeadersAreOff) {
  EmulatedApp e;
  EXPECT_EQ(e.run({"get", "jobs"}), 0);
  EXPECT_EQ(e.out->str(), "");
  // The note goes to stderr, so a program that reads stdout sees an empty result.
  EXPECT_EQ(e.err->str(), "No resources found.\n");
  e.err->clear();
  EXPECT_EQ(e.run({"get", "jobs", "--no-headers"}), 0);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "");
}

TEST(Get, TableModeAsksForTablesAndOtherFormatsDoNot) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a")));
  ASSERT_EQ(e.run({"get", "jobs"}), 0);
  auto lists = requestsUnder(*e.server, kListedJobs);
  ASSERT_EQ(lists.size(), 1u);
  // The Table form comes first and plain JSON second, so a server that has no tables can still
  // answer.
  EXPECT_EQ(lists[0].header("Accept"), "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
  // Twelve characters are the header line with its line feed (11) and the "a" of the first row.
  // The age after it is left open.
  EXPECT_EQ(e.out->str().substr(0, 12), "NAME   AGE\na");
  // Without this the first run's listing would be counted with the second's.
  e.server->clearJournal();
  ASSERT_EQ(e.run({"get", "jobs", "-o", "name"}), 0);
  lists = requestsUnder(*e.server, kListedJobs);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].header("Accept").find("as=Table"), std::string::npos);
}

// A server Table of one row, the columns named as given.
json tableOf(const std::vector<std::string>& columns, const std::vector<std::string>& cells) {
  // The first cell also becomes the name of the row's object, so cells must not be empty.
  json defs = json::array();
  // Priority 0 marks a column that belongs in the normal table and not just in the wide one.
  for (const auto& c : columns) defs.push_back({{"name", c}, {"type", "string"}, {"format", ""}, {"priority", 0}});
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", "1"}}},
          {"columnDefinitions", defs},
          {"rows", {{{"cells", cells}, {"object", {{"metadata", {{"name", cells[0]}, {"namespace", "default"}}}}}}}}};
}

// A column is as wide as its longest cell plus three, and at least six. In a shared block the 17
// characters of "long-sandbox-name" give 20 for both rows. Alone, "NAME" gives 7, and "a" without
// a header gives the minimum of 6. The blank line between blocks goes away together with the
// headers.
TEST(Get, KindsWithEqualColumnsAreOneBlockOthersEachHaveAHeader) {
  struct Case {
    std::vector<std::string> sandboxColumns;
    bool noHeaders;
    std::string out;
  } cases[] = {
      {{"Name", "Age"}, false, "NAME                AGE\na                   5m\nlong-sandbox-name   2d\n"},
      {{"Name", "Age"}, true, "a                   5m\nlong-sandbox-name   2d\n"},
      {{"Name", "Phase"}, false, "NAME   AGE\na      5m\n\nNAME                PHASE\nlong-sandbox-name   2d\n"},
      {{"Name", "Phase"}, true, "a     5m\nlong-sandbox-name   2d\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    e.server->route("GET", kListedJobs, [](const emulator::Request&) {
      return std::optional(emulator::replyJSON(200, tableOf({"Name", "Age"}, {"a", "5m"})));
    });
    // Capturing c by reference is fine here, since the app and its routes end with this round of
    // the loop.
    e.server->route("GET", "/apis/kelvo.dev/v1/namespaces/default/sandboxes", [&](const emulator::Request&) {
      return std::optional(emulator::replyJSON(200, tableOf(c.sandboxColumns, {"long-sandbox-name", "2d"})));
    });
    // One argument names both kinds, separated by a comma.
    std::vector<std::string> args{"get", "jobs,sandboxes"};
    if (c.noHeaders) args.push_back("--no-headers");
    ASSERT_EQ(e.run(args), 0) << e.err->str();
    EXPECT_EQ(e.out->str(), c.out) << c.sandboxColumns[1] << " " << c.noHeaders;
  }
}

TEST(Get, NamedObjectsOfOneKindAreOneTable) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a")));
  ASSERT_TRUE(e.server->put(listedJob("a-much-longer-name")));
  ASSERT_EQ(e.run({"get", "job/a", "job/a-much-longer-name"}), 0) << e.err->str();
  std::string out = e.out->str();
  // One header, no blank line, and the short name padded to the long one.
  EXPECT_EQ(out.find("NAME"), 0u) << out;
  EXPECT_EQ(out.find("NAME", 1), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;
  // The name of 18 characters plus three makes the column 21 wide, so "NAME" is followed by 17
  // spaces.
  EXPECT_EQ(out.rfind("NAME                 AGE\na                    ", 0), 0u) << out;
  e.out->clear();
  ASSERT_EQ(e.run({"get", "jobs", "a", "a-much-longer-name"}), 0) << e.err->str();
  // The same table, but for the ages, which the second between the runs may
  // have moved on.
  auto ageless = [](const std::string& table) {
    std::string rows;
    for (std::size_t at = 0; at < table.size();) {
      // find gives npos for a last line without a line feed; min turns that into the end of the
      // text, so the loop still ends.
      std::size_t nl = std::min(table.find('\n', at), table.size());
      std::string line = table.substr(at, nl - at);
      // Cuts the digits and unit letters at the end of a line, so "a   5m" keeps its blanks and
      // the padding is still compared. The header survives whole, because "E" is not in the set.
      rows += line.substr(0, line.find_last_not_of("0123456789smhdy") + 1) + "\n";
      at = nl + 1;
    }
    return rows;
  };
  EXPECT_EQ(ageless(e.out->str()), ageless(out));
}

TEST(Get, ServerTextReachesTheTerminalWithControlsVisibleAndAPipeAsSent) {
  EmulatedApp e;
  json hostile = listedJob("a", "", {{"team", "x"}});
  // The value holds escape sequences, a carriage return, DEL and a line feed, so that one cell
  // shows both what is made visible and where a cell is cut.
  hostile["spec"]["image"] = "img\x1b]52;c;aGk=\x07\x1b[2J\r\x7f\nsecond line";
  ASSERT_TRUE(e.server->put(hostile));
  e.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(e.run({"get", "jobs", "-o", "custom-columns=IMAGE:.spec.image"}), 0) << e.err->str();
  // On a terminal the cell stops at the carriage return, and "..." marks the cut, so DEL and the
  // second line never show. A pipe is cut later, at the line feed, and keeps the carriage return
  // and DEL.
  EXPECT_EQ(e.out->str(), "IMAGE\nimg^[]52;c;aGk=^G^[[2J...\n");
  // A pipe gets the cell as sent up to its first line feed.
  e.a.IsTerminal = [](int) { return false; };
  e.out->clear();
  ASSERT_EQ(e.run({"get", "jobs", "-o", "custom-columns=IMAGE:.spec.image"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "IMAGE\nimg\x1b]52;c;aGk=\x07\x1b[2J\r\x7f...\n");
  // Machine formats keep every byte.
  e.out->clear();
  ASSERT_EQ(e.run({"get", "jobs", "-o", "jsonpath={.spec.image}"}), 0);
  EXPECT_EQ(e.out->str(), hostile["spec"]["image"].get<std::string>());
  e.out->clear();
  ASSERT_EQ(e.run({"get", "jobs", "-o", "go-template={{.spec.image}}"}), 0);
  EXPECT_EQ(e.out->str(), hostile["spec"]["image"].get<std::string>());
  e.out->clear();
  ASSERT_EQ(e.run({"get", "jobs", "-o", "json"}), 0);
  // The parsed value is compared, since JSON writes control characters as escapes and the raw text
  // would differ.
  EXPECT_EQ(json::parse(e.out->str())["spec"]["image"], hostile["spec"]["image"]);
}

TEST(Get, OneMissingObjectFailsTheWholeRunBeforePrinting) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a")));
  EXPECT_EQ(e.run({"get", "job/a", "job/b"}), 1);
  // Job a exists, but its row must be held back until every named object has been fetched.
  EXPECT_EQ(e.out->str(), "");
  EXPECT_NE(e.err->str().find("\"b\" not found"), std::string::npos) << e.err->str();
}

TEST(Get, JSONIsTheObjectForOneAndAListOtherwise) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"get", "jobs", "-o", "json"}), 0);
  // An empty listing is still a complete List with an empty items array, so a reader of the JSON
  // does not meet empty output.
  EXPECT_EQ(e.out->str(), "{\n    \"apiVersion\": \"v1\",\n    \"items\": [],\n    \"kind\": \"List\"\n}\n");
  e.out->clear();
  ASSERT_TRUE(e.server->put(listedJob("a")));
  ASSERT_EQ(e.run({"get", "jobs", "-o", "json"}), 0);
  // One match is printed as the bare object, even though the command named a whole kind. The shape
  // depends on the number of results.
  EXPECT_EQ(json::parse(e.out->str())["kind"], "Job");
  e.out->clear();
  ASSERT_TRUE(e.server->put(listedJob("b")));
  ASSERT_EQ(e.run({"get", "jobs", "-o", "json"}), 0);
  json list = json::parse(e.out->str());
  EXPECT_EQ(list["kind"], "List");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["metadata"]["name"], "b");
}

TEST(Get, PerObjectFormatsAndListFormats) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a", "Running")));
  ASSERT_TRUE(e.server->put(listedJob("b")));
  // name and jsonpath run once for each object and add no separator, hence "ab". The template sees
  // the whole List, so its length is 2. A column path may begin with "$" or without it. The second
  // flag also labels a failure, so each entry needs at least two.
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{"-o", "name"}, "job.kelvo.dev/a\njob.kelvo.dev/b\n"},
      {{"-o", "jsonpath={.metadata.name}"}, "ab"},
      {{"-o", "template={{len .items}}"}, "2"},
      {{"-o", "custom-columns=NAME:.metadata.name,PHASE:.status.phase"},
       "NAME   PHASE\na      Running\nb      <none>\n"},
      {{"-o", "custom-columns=NAME:.metadata.name,PHASE:$.status.phase", "--no-headers"}, "a     Running\nb     <none>\n"},
  };
  for (const auto& c : cases) {
    e.out->clear();
    std::vector<std::string> args{"get", "jobs"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(e.run(args), 0) << c.flags[1] << ": " << e.err->str();
    EXPECT_EQ(e.out->str(), c.out) << c.flags[1];
  }
}

// A malformed format is a usage error with code 2, yet it is found only when the printer is built,
// after the request has been made.
TEST(Get, PrinterUsageErrorsComeAfterTheListing) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a")));
  struct Case {
    std::string format;
    std::string err;
  } cases[] = {
      {"custom-columns=NAME", "Error: custom-columns: \"NAME\" is not HEADER:.json.path\n"},
      {"bogus", "Error: unsupported output \"bogus\": use wide, json, yaml, name, jsonpath=..., go-template=... or "
                "custom-columns=...\n"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that the count of one listing below belongs to this run.
    e.server->clearJournal();
    e.err->clear();
    EXPECT_EQ(e.run({"get", "jobs", "-o", c.format}), 2);
    EXPECT_EQ(e.out->str(), "");
    EXPECT_EQ(e.err->str(), c.err);
    EXPECT_EQ(requestsUnder(*e.server, kListedJobs).size(), 1u) << "the listing comes first";
  }
}

TEST(Get, UsageErrorsNeedNoServer) {
  EmulatedApp e;
  // The last case names the right kind but also an object: the filters apply to a listing of
  // offerings and not to a named one.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get"}, "Error: specify a KIND to get, for example `kelvo get jobs`; `kelvo api-resources` lists them\n"},
      {{"get", "jobs", "--gpu", "H100"},
       "Error: --gpu, --count, --region and --interruptible filter offerings: use `kelvo get gpus`\n"},
      {{"get", "gpus", "foo", "--gpu", "H100"},
       "Error: --gpu, --count, --region and --interruptible filter offerings: use `kelvo get gpus`\n"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 2);
    EXPECT_EQ(e.err->str(), c.err);
  }
  // The journal is never cleared in this test, so this covers all the cases together.
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(Get, OfferingFiltersBecomeTheFieldSelector) {
  EmulatedApp e;
  // A filter counts once its flag is given, whatever the value: "--count 0" and
  // "--interruptible=false" still become terms. The user's own --field-selector comes first, and
  // the filters follow after a comma.
  struct Case {
    std::vector<std::string> args;
    std::string fieldSelector;
  } cases[] = {
      {{"get", "offerings", "--gpu", "H100", "--count", "8"}, "spec.accelerator.family=H100,spec.count=8"},
      {{"get", "offering", "--interruptible=false"}, "spec.interruptible=false"},
      {{"get", "offerings", "--region", "us", "--field-selector", "metadata.name=x"},
       "metadata.name=x,spec.regionClass=us"},
      {{"get", "offerings", "--count", "0"}, "spec.count=0"},
  };
  for (const auto& c : cases) {
    e.server->clearJournal();
    // The exit code is not checked, because the query that was sent is the subject.
    e.run(c.args);
    auto lists = requestsUnder(*e.server, "/apis/kelvo.dev/v1/offerings");
    ASSERT_EQ(lists.size(), 1u) << c.args[1];
    EXPECT_EQ(lists[0].queryValue("fieldSelector"), c.fieldSelector);
  }
  // The word before "/" is compared in lower case: the filter accepts it,
  // and only the mapping of the unknown kind fails.
  e.err->clear();
  e.run({"get", "GPUs/abc", "--region", "eu"});
  EXPECT_EQ(e.err->str().find("filter offerings"), std::string::npos) << e.err->str();
}

TEST(Get, MineAddsTheSignedInPersonToTheSelector) {
  EmulatedApp e;
  // The canned reply makes the credential a person's, so that there is a user to select by.
  auto whoami = emulator::Fault::respond("GET", "/auth/whoami", 200,
                                         R"({"kind":"User","user":"usr_alice","projects":null,"scopes":null})");
  e.server->addFault(whoami);
  EXPECT_EQ(e.run({"get", "-l", "team=nlp", "--mine", "jobs"}), 0) << e.err->str();
  auto lists = requestsUnder(*e.server, kListedJobs);
  ASSERT_EQ(lists.size(), 1u);
  // The user's selector is kept and the creator added to it. A comma in a label selector means
  // "and", so both must match.
  EXPECT_EQ(lists[0].queryValue("labelSelector"), "team=nlp,kelvo.dev/created-by=usr_alice");

  e.server->clearJournal();
  e.err->clear();
  e.server->addFault(emulator::Fault::respond("GET", "/auth/whoami", 200,
                                              R"({"kind":"ServiceAccount","serviceAccount":"ci"})"));
  EXPECT_EQ(e.run({"get", "jobs", "--mine"}), 2);
  EXPECT_EQ(e.err->str(), "Error: --mine selects what a person created; this credential belongs to a ServiceAccount\n");
  // The kind of credential is checked before the listing, so a refused --mine shows no objects at
  // all.
  EXPECT_TRUE(requestsUnder(*e.server, kListedJobs).empty());
}

TEST(GetWatch, PrintsTheListingThenEachChangeOnceWithoutHeaders) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a", "Running")));
  int code = -1;
  // The thread writes code, so it may be read only after the join.
  std::thread t([&] { code = e.run({"get", "jobs", "-w", "-o", "custom-columns=N:.metadata.name,P:.status.phase"}); });
  // Changing the Job before the watch is open could put the change into the listing itself, and
  // there would be no event to print.
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  ASSERT_TRUE(e.server->put(listedJob("a", "Succeeded")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("Succeeded") != std::string::npos; }));
  // Ends the stream from the server's side, which the command treats as a normal end with code 0.
  e.server->closeWatches();
  t.join();
  EXPECT_EQ(code, 0);
  // Watching from the listing's version: a is not replayed as ADDED.
  // The header once; the columns keep the widths they had.
  EXPECT_EQ(e.out->str(), "N     P\na     Running\na     Succeeded\n");
  for (auto& r : e.server->journal()) {
    // An empty version would ask the server for the current objects again, and the first row would
    // appear twice.
    if (r.queryValue("watch") == "true") {
      EXPECT_FALSE(r.queryValue("resourceVersion").empty());
    }
  }
}

TEST(GetWatch, TableModeRowsWithoutHeaderAndCarriedColumns) {
  EmulatedApp e;
  // The version "5" is what the watch must send back, as checked at the end.
  const char* listing = R"({"kind":"Table","apiVersion":"meta.k8s.io/v1","metadata":{"resourceVersion":"5"},
    "columnDefinitions":[{"name":"Name","type":"string","format":"name","priority":0},
                         {"name":"Phase","type":"string","format":"","priority":0}],
    "rows":[{"cells":["a","Running"],"object":{"metadata":{"name":"a"}}}]})";
  // A server leaves the column definitions out of later watch Tables.
  std::string events =
      json{{"type", "MODIFIED"},
           {"object", json::parse(R"({"kind":"Table","apiVersion":"meta.k8s.io/v1","metadata":{},
              "rows":[{"cells":["a","Succeeded"],"object":{"metadata":{"name":"a"}}}]})")}}
          .dump() +
      "\n" + json{{"type", "ADDED"}, {"object", listedJob("plain")}}.dump() + "\n";
  // The replies are used in the order they were added: the first answers the listing and the
  // second the watch on the same path.
  e.server->addFault(emulator::Fault::respond("GET", kListedJobs, 200, listing));
  e.server->addFault(emulator::Fault::respond("GET", kListedJobs, 200, events));
  EXPECT_EQ(e.run({"get", "jobs", "-w"}), 0) << e.err->str();
  // Each event is laid out on its own, so its row has its own widths.
  EXPECT_EQ(e.out->str(), "NAME   PHASE\na      Running\na     Succeeded\njob/plain\n");
  auto reqs = requestsUnder(*e.server, kListedJobs);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].queryValue("resourceVersion"), "5");
  EXPECT_NE(reqs[1].header("Accept").find("as=Table"), std::string::npos);
}

TEST(GetWatch, AnErrorEventFailsTheRun) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(listedJob("a")));
  int code = -1;
  std::thread t([&] { code = e.run({"get", "job/a", "-w", "-o", "name"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  e.server->sendWatchError(500, "InternalError", "boom\x1b[2J");
  t.join();
  EXPECT_EQ(code, 1);
  // The listing printed before the error stays on stdout; the failure shows in the code and on
  // stderr.
  EXPECT_EQ(e.out->str(), "job.kelvo.dev/a\n");
  EXPECT_EQ(e.err->str().rfind("Error: watch: map[", 0), 0u) << e.err->str();
  // Stderr is no terminal here, so the escape sequence arrives as it was sent.
  EXPECT_NE(e.err->str().find("message:boom\x1b[2J"), std::string::npos) << e.err->str();
  for (auto& r : e.server->journal()) {
    if (r.queryValue("watch") == "true") {
      // A watch on one named object is a watch on the collection, narrowed by its name. Without
      // the selector, changes to other Jobs would be printed too.
      EXPECT_EQ(r.queryValue("fieldSelector"), "metadata.name=a");
    }
  }
}

TEST(GetWatch, CtrlCEndsTheWatchWith130AndNoMessage) {
  EmulatedApp e;
  // Installed before the thread starts, because the command reads it there.
  e.a.Interrupts = std::make_shared<Channel<int>>(1);
  int code = -1;
  std::thread t([&] { code = e.run({"get", "jobs", "-w"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  // 2 is SIGINT, and 130 follows the shell's convention of 128 plus the signal number.
  e.a.Interrupts->send(2);
  t.join();
  EXPECT_EQ(code, 130);
  // The one line is the note about the empty listing; the interrupt adds nothing.
  EXPECT_EQ(e.err->str(), "No resources found.\n");
}

// The emulator's own watch with tables: every event is a one-row Table,
// the first with the column definitions, so -w prints rows like the
// listing's and never KIND/NAME lines.
TEST(GetWatch, TheServersTablesGiveRows) {
  EmulatedApp e([](emulator::Options&) {});
  ASSERT_TRUE(e.server->put(listedJob("a")));
  int code = -1;
  std::thread t([&] { code = e.run({"get", "jobs", "-w"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  // Moves the clock between the creation of the two Jobs, so that a shows 90s and longer-name 0s.
  e.clock->advance(std::chrono::seconds(90));
  ASSERT_TRUE(e.server->put(listedJob("longer-name")));
  ASSERT_TRUE(e.server->update("kelvo.dev/v1", "Job", "default", "a", [](json& o) { o["status"]["phase"] = "Running"; }));
  // a is changed last, so its new age shows that both events have been printed.
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("90s") != std::string::npos; }));
  e.server->closeWatches();
  t.join();
  EXPECT_EQ(code, 0) << e.err->str();
  // The widths differ from row to row because each event is its own table: 11 characters plus
  // three for "longer-name", and the minimum of 6 for "a".
  EXPECT_EQ(e.out->str(), "NAME   AGE\na      0s\nlonger-name   0s\na     90s\n");
}

// The help's examples resolve: gpus and ofr name the Offerings, whose
// filters the server applies, and sb names the Sandboxes.
TEST(Get, ShortNamesAndTheGPUCatalogue) {
  EmulatedApp e;
  emulator::installOfferings(*e.server);
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Without --interruptible both L4 offerings match, and the flag narrows them to the spot one. A
  // filter with no match, as for "eu", is still a success with nothing on stdout.
  const Case cases[] = {
      {{"get", "gpus", "-o", "name"},
       "offering.kelvo.dev/local-a100\noffering.kelvo.dev/local-cpu\noffering.kelvo.dev/local-h100\n"
       "offering.kelvo.dev/local-l4\noffering.kelvo.dev/local-l4-spot\n"},
      {{"get", "gpus", "--gpu", "L4", "-o", "name"}, "offering.kelvo.dev/local-l4\noffering.kelvo.dev/local-l4-spot\n"},
      {{"get", "gpus", "--gpu", "H100", "--count", "8", "--region", "us", "-o", "name"}, "offering.kelvo.dev/local-h100\n"},
      {{"get", "ofr", "--region", "eu", "-o", "name"}, ""},
      {{"get", "gpus", "--gpu", "L4", "--interruptible", "-o", "name"}, "offering.kelvo.dev/local-l4-spot\n"},
      {{"get", "sb/dev", "-o", "name"}, "sandbox.kelvo.dev/dev\n"},
  };
  for (const auto& c : cases) {
    // Both buffers are emptied, so the output compared and the errors shown belong to this case.
    e.out->clear();
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 0) << c.args[1] << e.err->str();
    EXPECT_EQ(e.out->str(), c.out) << c.args[1];
  }
}

}  // namespace
}  // namespace kelvo::cli
