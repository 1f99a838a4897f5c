/*
 * Exercises the pool commands in two groups: those that steer a Pool or PoolAction by patching it,
 * and those that fetch a report and print it. Steering is checked by the path and body of the
 * single PATCH and by the object stored afterwards. Reports are planted in the emulated server
 * through its capacity helper, then read back as text or, with --json, as the server's own bytes.
 * The forecast and recommendation printers are also called directly with a string writer, which
 * pins down rounding, column widths and the handling of missing or malformed fields.
 */
#include "internal/cli/pool.h"
#include "internal/json/nlohmann.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/capacity.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;

// No namespace is set, which is why the lookups of these objects further down pass an empty one.
json poolObject(const std::string& kind, const std::string& name, json spec = json::object()) {
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", {{"name", name}}}, {"spec", std::move(spec)}};
}

// The journal's requests of one method.
TEST(PoolRefs, BareNamesGetTheirResource) {
  // A bare name gains the plural resource as its prefix. One that already holds a slash passes
  // through unchanged, so poolaction/a1 keeps its singular form.
  EXPECT_EQ(poolAction("a1"), "poolactions/a1");
  EXPECT_EQ(poolAction("poolaction/a1"), "poolaction/a1");
  EXPECT_EQ(poolRef("gpu"), "pools/gpu");
  EXPECT_EQ(poolRef("pools/gpu"), "pools/gpu");
}

TEST(PoolSteer, PatchesAndVerbs) {
  EmulatedApp t;
  ASSERT_TRUE(t.server->put(poolObject("PoolAction", "a1", {{"pool", "gpu"}, {"decision", "Pending"}})));
  ASSERT_TRUE(t.server->put(poolObject("Pool", "gpu")));
  // The rows share two stored objects and run in order: reject follows approve on a1, and resume
  // follows pause on gpu. The checks after the loop rely on this, expecting Rejected and an
  // unpaused pool. The revert row expects the emulated clock's time, not the real one.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    json body;
    std::string out;
  } cases[] = {
      {{"pool", "approve", "a1"}, "/apis/kelvo.dev/v1/poolactions/a1", {{"spec", {{"decision", "Approved"}}}},
       "poolaction/a1 approved\n"},
      {{"pool", "reject", "poolaction/a1"}, "/apis/kelvo.dev/v1/poolactions/a1", {{"spec", {{"decision", "Rejected"}}}},
       "poolaction/a1 rejected\n"},
      {{"pool", "revert", "a1"}, "/apis/kelvo.dev/v1/poolactions/a1",
       {{"metadata", {{"annotations", {{"kelvo.dev/revert-requested-at", "2026-01-01T00:00:00Z"}}}}}},
       "poolaction/a1 revert requested\n"},
      {{"pool", "pause", "gpu"}, "/apis/kelvo.dev/v1/pools/gpu", {{"spec", {{"act", {{"paused", true}}}}}},
       "pool/gpu act paused\n"},
      {{"pool", "resume", "pools/gpu"}, "/apis/kelvo.dev/v1/pools/gpu", {{"spec", {{"act", {{"paused", false}}}}}},
       "pool/gpu act resumed\n"},
  };
  // The clock's time is written in UTC whatever the local zone.
  ::setenv("TZ", "America/Los_Angeles", 1);
  for (const auto& c : cases) {
    t.server->clearJournal();
    t.out->clear();
    ASSERT_EQ(t.run(c.args), 0) << c.args[1] << ": " << t.err->str();
    // Clearing the journal at the top of each round makes this the count for one command, which
    // must send its whole change in a single patch.
    auto patches = requestsTo(*t.server, "PATCH");
    ASSERT_EQ(patches.size(), 1u) << c.args[1];
    EXPECT_EQ(patches[0].path, c.path);
    EXPECT_EQ(patches[0].header("Content-Type"), "application/merge-patch+json");
    EXPECT_EQ(json::parse(patches[0].body), c.body) << c.args[1];
    EXPECT_EQ(t.out->str(), c.out);
  }
  ::unsetenv("TZ");
  // The later revert touched only annotations, so the decision from the reject row must still be
  // there.
  auto action = t.server->get("kelvo.dev/v1", "PoolAction", "", "a1");
  EXPECT_EQ((*action)["spec"]["decision"], "Rejected");
  auto pool = t.server->get("kelvo.dev/v1", "Pool", "", "gpu");
  EXPECT_EQ((*pool)["spec"]["act"]["paused"], false);
}

TEST(PoolSteer, ArgumentsAndMissingObjects) {
  EmulatedApp t;
  EXPECT_EQ(t.run({"pool", "approve"}), 2);
  EXPECT_NE(t.err->str().find("accepts 1 arg(s), received 0"), std::string::npos) << t.err->str();
  t.err->clear();
  EXPECT_EQ(t.run({"pool", "pause", "a", "b"}), 2);
  EXPECT_NE(t.err->str().find("accepts 1 arg(s), received 2"), std::string::npos) << t.err->str();
  t.err->clear();
  // A missing object exits with 1 where a wrong argument count exits with 2. The NotFound comes
  // from a lookup made before any patch, as the check for no PATCH requests shows.
  EXPECT_EQ(t.run({"pool", "approve", "missing"}), 1);
  EXPECT_NE(t.err->str().find("Error from server (NotFound)"), std::string::npos) << t.err->str();
  EXPECT_TRUE(requestsTo(*t.server, "PATCH").empty());
}

TEST(PoolReports, QueryAndJSONPassThrough) {
  EmulatedApp t;
  auto& cap = emulator::capacity(*t.server);
  ASSERT_TRUE(t.server->put(poolObject("Pool", "gpu")));
  // The unknown field and the double space before its value are deliberate: they would be lost if
  // --json parsed the report and wrote it out again.
  const std::string body = R"({"summary":{"window":"168h0m0s","gpuPercent":42},"ledger":{"busy":"10.5","kelvo":"2","idle":"3","offline":"0"},"extra":  1})";
  cap.setReport("pools", "gpu", "utilization", body);

  ASSERT_EQ(t.run({"pool", "utilization", "gpu"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "GPU utilization 42% over 168h0m0s\nDevice-hours: busy 10.5 (Kelvo 2), idle 3, offline 0\n");
  auto gets = requestsTo(*t.server, "GET");
  // The check for emptiness must stop the test here, since calling back on an empty vector is
  // undefined.
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets.back().path, "/apis/kelvo.dev/v1/pools/gpu/utilization");
  // Without --window no parameter is sent at all, which leaves the choice of window to the server.
  EXPECT_EQ(gets.back().query, "");

  t.server->clearJournal();
  t.out->clear();
  ASSERT_EQ(t.run({"pool", "utilization", "gpu", "--window", "7d", "--json"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), body + "\n");
  EXPECT_EQ(requestsTo(*t.server, "GET").back().query, "window=7d");

  // Out of the help's range: sent as typed, refused by the server.
  t.out->clear();
  EXPECT_EQ(t.run({"pool", "utilization", "gpu", "--window", "45d"}), 1);
  EXPECT_EQ(requestsTo(*t.server, "GET").back().query, "window=45d");
  EXPECT_NE(t.err->str().find("Error from server (BadRequest)"), std::string::npos) << t.err->str();

  // Reports always name a Pool: KIND/NAME is not taken.
  t.err->clear();
  EXPECT_NE(t.run({"pool", "utilization", "pools/gpu"}), 0);

  t.err->clear();
  // An array is valid JSON but not the object that the text layout reads, so the plain command
  // fails. With --json the content is not interpreted, and the same report prints as it is.
  cap.setReport("pools", "gpu", "forecast", "[1,2]");
  EXPECT_EQ(t.run({"pool", "forecast", "gpu"}), 1);
  EXPECT_NE(t.err->str().find("Error: "), std::string::npos) << t.err->str();
  t.out->clear();
  ASSERT_EQ(t.run({"pool", "forecast", "gpu", "--json"}), 0);
  EXPECT_EQ(t.out->str(), "[1,2]\n");
}

TEST(PoolReports, ForecastLayout) {
  StringWriter w;
  // Values that lie exactly halfway round to the even digit: 2.25 prints as 2.2, 1.25 as 1.2 and a
  // capacity of 2.5 as 2. By contrast 7.95 and 0.05 are stored slightly above the half and become
  // 8.0 and 0.1. Slot times lose their seconds and zone in the table, while the shortfall time is
  // printed as received.
  ASSERT_TRUE(printForecast(w, printers::Sink::terminal, R"({"horizon":"168h0m0s","peakDemandGPUs":{"p50":2.25,"p90":7.95},
    "shortfallTime":"2026-03-01T14:00:00Z","slots":[
      {"startTime":"2026-03-01T13:00:00Z","demandGPUs":{"p50":1.25,"p90":12},"freeGPUs":{"p50":0.05},"capacityGPUs":2.5},
      {"startTime":"2026-03-01T14:00:00Z","demandGPUs":{"p50":3,"p90":3.5},"freeGPUs":{"p50":-1},"capacityGPUs":16}]})"));
  EXPECT_EQ(w.str(),
            "Peak demand over 168h0m0s: p50 2.2, p90 8.0 GPUs\n"
            "Shortfall from 2026-03-01T14:00:00Z\n"
            "HOUR              DEMAND P50  DEMAND P90  FREE P50  CAPACITY\n"
            "2026-03-01 13:00  1.2         12.0        0.1       2\n"
            "2026-03-01 14:00  3.0         3.5         -1.0      16\n");
  StringWriter bare;
  // Without shortfallTime its line is dropped, and without slots the header still prints. Column
  // widths follow the content, so HOUR is narrower here than above.
  ASSERT_TRUE(printForecast(bare, printers::Sink::terminal, R"({"horizon":"24h0m0s","peakDemandGPUs":{"p50":0,"p90":0}})"));
  EXPECT_EQ(bare.str(), "Peak demand over 24h0m0s: p50 0.0, p90 0.0 GPUs\nHOUR  DEMAND P50  DEMAND P90  FREE P50  CAPACITY\n");
}

TEST(PoolReports, Recommendations) {
  StringWriter none;
  ASSERT_TRUE(printRecommendations(none, printers::Sink::terminal, R"({"items":[]})"));
  EXPECT_EQ(none.str(), "No recommendations.\n");
  StringWriter w;
  // The rationale must stay on one table row, so its newline becomes a space, and its control
  // characters show as ^[ and ^G. Absent savings print as a dash, while a negative amount keeps
  // its sign after the dollar: $-3.20.
  ASSERT_TRUE(printRecommendations(w, printers::Sink::terminal, R"({"items":[
    {"id":"rec_1","kind":"IdleReclaim","state":"Open","confidencePercent":87,"estimatedSavingsUSD":"120.50",
     "rationale":"two hosts idle\nsince Monday"},
    {"id":"rec_2","kind":"Burst","state":"Open","confidencePercent":5,"rationale":"no savings"},
    {"id":"rec_3","kind":"Drain","state":"Actioned","confidencePercent":100,"estimatedSavingsUSD":"-3.20",
     "rationale":"costs \u001b]52;c;x\u0007 more"}]})"));
  EXPECT_EQ(w.str(),
            "ID     KIND         STATE     CONFIDENCE  SAVINGS (30D)  RATIONALE\n"
            "rec_1  IdleReclaim  Open      87%         $120.50        two hosts idle since Monday\n"
            "rec_2  Burst        Open      5%          -              no savings\n"
            "rec_3  Drain        Actioned  100%        $-3.20         costs ^[]52;c;x^G more\n");
  // One writer serves both failures, because neither may write anything: a report of the wrong
  // shape has to be refused before the header goes out.
  StringWriter bad;
  EXPECT_FALSE(printRecommendations(bad, printers::Sink::terminal, R"([])"));
  EXPECT_FALSE(printRecommendations(bad, printers::Sink::terminal, R"({"items":[{"confidencePercent":"high"}]})"));
  EXPECT_EQ(bad.str(), "");
}

TEST(PoolReports, RecommendationsStateQuery) {
  EmulatedApp t;
  auto& cap = emulator::capacity(*t.server);
  ASSERT_TRUE(t.server->put(poolObject("Pool", "gpu")));
  cap.setReport("pools", "gpu", "recommendations",
                R"({"items":[{"id":"r1","kind":"Drain","state":"Open","confidencePercent":1,"rationale":"a"},
                             {"id":"r2","kind":"Drain","state":"Expired","confidencePercent":2,"rationale":"b"}]})");
  ASSERT_EQ(t.run({"pool", "recommendations", "gpu", "--state", "Expired"}), 0) << t.err->str();
  // The state travels as a query parameter exactly as typed, and of the two planted items only the
  // expired one may reach the table.
  EXPECT_EQ(requestsTo(*t.server, "GET").back().query, "state=Expired");
  EXPECT_EQ(t.out->str(),
            "ID  KIND   STATE    CONFIDENCE  SAVINGS (30D)  RATIONALE\n"
            "r2  Drain  Expired  2%          -              b\n");
}

}  // namespace
}  // namespace kelvo::cli
