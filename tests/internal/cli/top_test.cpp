/*
 * Checks the top command from the samples it queries to the table it prints. Most tests run it in
 * process against an emulated server that holds workloads and metric samples, and read the queries
 * back from that server's journal. Others call the selector, the cell formatting and the printing
 * directly. The last test starts a real Prometheus that scrapes the emulator, then queries it
 * through the same functions, so that quoting and decoding are checked against the actual server;
 * it needs the prometheus program to be installed.
 */
#include "internal/cli/top.h"
#include "internal/json/nlohmann.h"

#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/metrics.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::newGetter, core::session;

using nlohmann::json;
using testing::EmulatedApp;

// Without a cost the status has no cost field at all, and both money columns show "-".
json workload(const std::string& kind, const std::string& name, const std::string& phase, json cost = nullptr) {
  json j = {{"apiVersion", "kelvo.dev/v1"},
            {"kind", kind},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"status", {{"phase", phase}}}};
  if (!cost.is_null()) j["status"]["cost"] = cost;
  return j;
}

// Sets one sample for each of the four usage columns. A test that wants a column to stay empty has
// to call m.set itself, since a 0 given here is a sample and not a gap.
void setSamples(emulator::MetricsBook& m, const std::string& kind, const std::string& name, double gpu, double mem,
                double cpu, double ram) {
  m.set("default", "kelvo_container_gpu_utilization_percent", {{"kind", kind}, {"name", name}, {"gpu", "0"}}, gpu);
  m.set("default", "kelvo_container_gpu_memory_bytes", {{"kind", kind}, {"name", name}}, mem);
  m.set("default", "kelvo_container_cpu_millis", {{"kind", kind}, {"name", name}}, cpu);
  m.set("default", "kelvo_container_memory_bytes", {{"kind", kind}, {"name", name}}, ram);
}

// The journal also holds the requests for the objects, so only paths that begin with the metrics
// prefix are kept.
std::vector<emulator::Request> queries(const emulator::Server& s) {
  std::vector<emulator::Request> out;
  for (auto& r : s.journal()) {
    if (r.path.rfind("/metrics/v1/", 0) == 0) out.push_back(r);
  }
  return out;
}

// The Jobs are put in the order b, a, c to show the sorting. Of the cells of a, 49.5 prints as
// 50%, 17179869184 bytes divided by 2^30 as 16.0Gi, and 1999.9 is cut to 1999m. A rate given as
// "2.50" and one given as "$2.50" must print alike.
TEST(Top, JoinsSamplesAndCostsSortedByNameAndSkipsFinishedWork) {
  EmulatedApp e;
  auto& m = emulator::metrics(*e.server);
  ASSERT_TRUE(e.server->put(workload("Job", "b", "Running", {{"rateUSDPerHour", "2.50"}, {"totalUSD", "$1.25"}})));
  ASSERT_TRUE(e.server->put(workload("Job", "a", "Running", {{"rateUSDPerHour", "$2.50"}})));
  ASSERT_TRUE(e.server->put(workload("Job", "c", "Succeeded")));
  ASSERT_TRUE(e.server->put(workload("Sandbox", "a", "Running")));
  setSamples(m, "Job", "a", 49.5, 17179869184, 1999.9, 1610612736);
  // Two GPUs of b average to 49.4.
  m.set("default", "kelvo_container_gpu_utilization_percent", {{"kind", "Job"}, {"name", "b"}, {"gpu", "0"}}, 49.0);
  m.set("default", "kelvo_container_gpu_utilization_percent", {{"kind", "Job"}, {"name", "b"}, {"gpu", "1"}}, 49.8);
  // A Sandbox with the same name as a Job: if the queries did not select by kind, its samples
  // would be mixed into row a.
  setSamples(m, "Sandbox", "a", 1, 1, 1, 1);

  ASSERT_EQ(e.run({"top", "jobs"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "NAME   GPU   GPU MEM   CPU     MEMORY   $/H     SPEND\n"
            "a      50%   16.0Gi    1999m   1.5Gi    $2.50   -\n"
            "b      49%   -         -       -        $2.50   $1.25\n");
  auto sent = queries(*e.server);
  // One query per usage column covers all the rows, so the number of requests does not grow with
  // the number of Jobs. They are sent in column order.
  ASSERT_EQ(sent.size(), 4u);
  const char* metricsOf[] = {"avg by (name) (kelvo_container_gpu_utilization_percent{kind=\"Job\"})",
                             "sum by (name) (kelvo_container_gpu_memory_bytes{kind=\"Job\"})",
                             "sum by (name) (kelvo_container_cpu_millis{kind=\"Job\"})",
                             "sum by (name) (kelvo_container_memory_bytes{kind=\"Job\"})"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].path, "/metrics/v1/namespaces/default/api/v1/query");
    EXPECT_EQ(sent[i].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer <redacted>");
    EXPECT_EQ(emulator::formValue(sent[i].body, "query"), metricsOf[i]);
    EXPECT_EQ(emulator::formValue(sent[i].body, "timeout"), "10s");
    // Query and timeout travel in the form body, so the URL must carry nothing.
    EXPECT_EQ(sent[i].query, "");
  }

  // A finished object named on its own is shown, with "-" for its usage.
  e.out->clear();
  e.server->clearJournal();
  // Naming c lifts the rule that hides finished work, and the selector gains a name label. The
  // queries are still sent, although no sample exists for it.
  ASSERT_EQ(e.run({"top", "job", "c", "--no-headers"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "c     -     -     -     -     -     -\n");
  ASSERT_EQ(queries(*e.server).size(), 4u);
  EXPECT_EQ(emulator::formValue(queries(*e.server)[0].body, "query"),
            "avg by (name) (kelvo_container_gpu_utilization_percent{kind=\"Job\",name=\"c\"})");
}

// An empty result is a success: the notice goes to standard error, so a script reading standard
// output gets nothing. With no object to show, no metrics query is sent either.
TEST(Top, NothingFoundGoesToStandardErrorAlsoWithoutHeaders) {
  EmulatedApp e;
  // The first element spells out its type because the loop deduces the element type from it; a
  // bare brace list gives none.
  for (std::vector<std::string> args : {std::vector<std::string>{"top", "jobs"}, {"top", "jobs", "--no-headers"}}) {
    e.out->clear();
    e.err->clear();
    ASSERT_EQ(e.run(args), 0);
    EXPECT_EQ(e.out->str(), "");
    EXPECT_EQ(e.err->str(), "No resources found.\n");
  }
  EXPECT_TRUE(queries(*e.server).empty());
}

// A server or proxy may refuse a POST yet allow the same query as a GET. The fault refuses only
// the first POST, which makes five requests: the refused one, its GET and the three remaining
// queries.
TEST(Top, RetriesOnceAsAGetWhenThePostIsRefused) {
  for (int status : {403, 405, 501}) {
    EmulatedApp e;
    auto& m = emulator::metrics(*e.server);
    ASSERT_TRUE(e.server->put(workload("Job", "a", "Running")));
    setSamples(m, "Job", "a", 10, 0, 0, 0);
    e.server->addFault(emulator::Fault::respond("POST", "/metrics/v1/", status, "{}", "application/json"));
    ASSERT_EQ(e.run({"top", "jobs"}), 0) << e.err->str();
    auto sent = queries(*e.server);
    ASSERT_EQ(sent.size(), 5u) << status;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].queryValue("query"), emulator::formValue(sent[0].body, "query"));
    EXPECT_EQ(sent[1].queryValue("timeout"), "10s");
    // The fallback is decided for each query anew: the second column starts with a POST again.
    EXPECT_EQ(sent[2].method, "POST");
    EXPECT_NE(e.out->str().find("a      10%"), std::string::npos) << e.out->str();
  }
}

// An error body in the API's own format passes on its type and message, as with 400; for 404 and
// 500 the text comes from the status alone. A success body under status 503 contradicts itself and
// is refused, and a sample value that is not a number fails as well.
TEST(Top, QueryFailuresEndTheCommandBeforeAnyRow) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {400, R"({"status":"error","errorType":"bad_data","error":"parse error"})",
       "Error: metrics: bad_data: parse error\n"},
      {404, "not here", "Error: metrics: client_error: client error: 404\n"},
      {500, "", "Error: metrics: server_error: server error: 500\n"},
      {200, "{not json", "Error: metrics: bad_response: "},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"name":"a"},"value":[1,"x"]}]}})",
       "Error: metrics: strconv.ParseFloat: parsing \"x\": invalid syntax\n"},
      {503, R"({"status":"success","data":{}})", "Error: metrics: bad_response: inconsistent body for response code\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    ASSERT_TRUE(e.server->put(workload("Job", "a", "Running")));
    emulator::installMetrics(*e.server);
    // The second query fails: nothing of the table is printed.
    e.server->addFault(emulator::Fault::respond("", "/metrics/v1/", 200,
                                                R"({"status":"success","data":{"resultType":"vector","result":[]}})",
                                                "application/json"));
    // Faults are used up in the order they were added: the first query gets an empty but valid
    // answer, the second this one. Output must stay empty, so rows may be printed only after all
    // the queries have succeeded.
    e.server->addFault(emulator::Fault::respond("", "/metrics/v1/", c.status, c.body, "application/json"));
    EXPECT_EQ(e.run({"top", "jobs"}), 1) << c.body;
    EXPECT_EQ(e.out->str(), "") << c.body;
    // Only the beginning is compared, because for the body that is not JSON the expected text
    // stops before the parser's own words.
    EXPECT_EQ(e.err->str().substr(0, c.err.size()), c.err) << e.err->str();
  }
}

TEST(Top, CellsAndSelectors) {
  EXPECT_EQ(gibString(17179869184), "16.0Gi");
  // 1610612736 divided by 1073741824 is 1.5; one decimal is always printed, also for the whole
  // 16.0 above.
  EXPECT_EQ(gibString(1610612736), "1.5Gi");
  EXPECT_EQ(topSelector("Sandbox", {"dev"}), "kind=\"Sandbox\",name=\"dev\"");
  EXPECT_EQ(topSelector("Job", {}), "kind=\"Job\"");
  // Quote, backslash and newline are escaped, so that a name cannot end the quoted label value
  // early.
  EXPECT_EQ(topSelector("Job", {"a\"b\\c\n"}), "kind=\"Job\",name=\"a\\\"b\\\\c\\n\"");

  // NaN and infinite samples print as themselves, never through an
  // integer conversion.
  EmulatedApp e;
  std::vector<json> objects = {workload("Job", "a", "Running"), workload("Job", "b", "Running")};
  topSampleMap samples;
  samples["a"] = {{"GPU", std::nan("")}, {"CPU", INFINITY}, {"GPU MEM", -INFINITY}};
  // A sample of 0 prints as 0.0Gi, while a missing one prints as "-". The -0.5 is cut toward zero
  // and must not leave a minus sign, hence 0m.
  samples["b"] = {{"GPU", 49.4}, {"CPU", -0.5}, {"MEMORY", 0}};
  ASSERT_TRUE(printTop(e.a, objects, samples, false, false));
  EXPECT_EQ(e.out->str(),
            "a     NaN%   -InfGi   +Infm   -       -     -\n"
            "b     49%    -        0m      0.0Gi   -     -\n");
}


// A real Prometheus, serving its query API below the route prefix of the
// project and scraping an exposition of the containers' metrics from the
// emulator: the queries, their selector quoting and the decoding of its
// answers are checked against the server top is written for.
class RealPrometheus {
 public:
  // Writes the configuration, then starts the server, trying up to five ports. It does not throw
  // when no attempt succeeds, so the caller has to check started(). The token is what Prometheus
  // presents when it scrapes the target.
  explicit RealPrometheus(const std::string& scrapeTarget, const std::string& token, const std::string& prefix) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // data.
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-prom-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "data");
    std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                           << "scrape_configs:\n- job_name: kelvo\n"
                                           << "  metrics_path: /exposition\n"
                                           << "  authorization:\n    credentials: " << token << "\n"
                                           << "  static_configs:\n  - targets: ['" << scrapeTarget << "']\n";
    // A port free when chosen may be another process's by the time
    // Prometheus binds it: it then ends, and the next port is tried.
    for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
      port_ = testsupport::freeLoopbackPort();
      std::vector<std::string> args = {"prometheus",
                                       "--config.file=" + (dir_ / "prometheus.yml").string(),
                                       "--storage.tsdb.path=" + (dir_ / "data").string(),
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                       "--web.route-prefix=" + prefix,
                                       "--log.level=error"};
      // Made before the fork: the child may only make async-signal-safe calls.
      std::vector<char*> argv;
      // The pointers lead into the strings of args, so args must stay unchanged until the exec.
      // execvp finds the end of the list by the null pointer added next.
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      std::string log = (dir_ / "log").string();
      pid_ = ::fork();
      // In the child standard output is dropped and standard error goes to the log file. If the
      // exec fails, _exit ends the child without running the exit handlers it inherited from the
      // test process.
      if (pid_ == 0) {
        int out = ::open("/dev/null", O_WRONLY);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) ::dup2(out, 1);
        if (err >= 0) ::dup2(err, 2);
        ::execvp("prometheus", argv.data());
        ::_exit(127);
      }
      // stop() reaps the child and sets pid_ back to -1, which is what lets the loop go on to
      // another port. A failed fork leaves -1 as well and is simply tried again.
      if (pid_ > 0 && !testsupport::listensOn(pid_, port_)) stop();
    }
  }
  bool started() const { return pid_ > 0; }
  // The server is stopped before its directory is removed, as it would otherwise still be writing
  // there. The error_code overload keeps a failed removal from throwing out of the destructor.
  ~RealPrometheus() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static bool installed() { return std::system("command -v prometheus >/dev/null 2>&1") == 0; }

 private:
  // Waits for the process after the signal, so that no zombie remains and the port and data
  // directory are free again. Calling it twice is harmless because pid_ is reset.
  void stop() {
    // The guard is essential: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(Top, QueriesARealPrometheus) {
  if (!RealPrometheus::installed()) KELVO_PEER_MISSING("prometheus is not installed (scripts/setup installs it)");
  EmulatedApp e;
  // The samples are chosen for the aggregation: the two GPUs of a average to 49.5, and the memory
  // of its two containers adds up to 1610612736 bytes. The name b"q needs escaping, and Sandbox a
  // must stay out of the Job rows.
  e.server->route("GET", "/exposition", [](const emulator::Request&) -> std::optional<emulator::Reply> {
    emulator::Reply r;
    r.contentType = "text/plain; version=0.0.4";
    r.body =
        "kelvo_container_gpu_utilization_percent{kind=\"Job\",name=\"a\",gpu=\"0\"} 49\n"
        "kelvo_container_gpu_utilization_percent{kind=\"Job\",name=\"a\",gpu=\"1\"} 50\n"
        "kelvo_container_gpu_utilization_percent{kind=\"Job\",name=\"b\\\"q\",gpu=\"0\"} NaN\n"
        "kelvo_container_gpu_utilization_percent{kind=\"Sandbox\",name=\"a\",gpu=\"0\"} 7\n"
        "kelvo_container_gpu_memory_bytes{kind=\"Job\",name=\"a\"} 17179869184\n"
        "kelvo_container_cpu_millis{kind=\"Job\",name=\"a\"} 1999.9\n"
        "kelvo_container_cpu_millis{kind=\"Job\",name=\"b\\\"q\"} +Inf\n"
        "kelvo_container_memory_bytes{kind=\"Job\",name=\"a\",container=\"main\"} 1073741824\n"
        "kelvo_container_memory_bytes{kind=\"Job\",name=\"a\",container=\"side\"} 536870912\n";
    return r;
  });
  std::string target = e.server->baseURL().substr(std::string("http://").size());
  RealPrometheus prom(target, "k-alice", "/metrics/v1/namespaces/proj-a");
  ASSERT_TRUE(prom.started()) << "prometheus did not start";

  // The session is turned from the emulator to Prometheus. The project has to match the route
  // prefix given above, since the getter puts it into the path of each query.
  session s = e.sess();
  s.Server = prom.url();
  s.Project = "proj-a";
  auto g = newGetter(e.a, s);
  // Prometheus takes a moment to start and to scrape: ask until every
  // column has its samples (bounded, in real time).
  topSampleMap samples;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = topSamples(*g, Context::background(), "Job", {});
    // An early answer can be empty or partial, so the loop waits for the full set: four columns
    // for a, and for b"q the two it has samples for.
    if (got && got->size() == 2 && (*got)["a"].size() == 4 && (*got)["b\"q"].size() == 2) {
      samples = *got;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(samples.size(), 2u) << "prometheus never answered with the scraped samples";
  // Exact comparison is sound here: 49.5 and the byte counts have exact binary forms, and 1999.9
  // is the same double on both sides.
  EXPECT_EQ(samples["a"]["GPU"], 49.5);
  EXPECT_EQ(samples["a"]["GPU MEM"], 17179869184.0);
  EXPECT_EQ(samples["a"]["CPU"], 1999.9);
  EXPECT_EQ(samples["a"]["MEMORY"], 1610612736.0);
  // NaN equals nothing, not even itself, so isnan is used in place of a comparison.
  EXPECT_TRUE(std::isnan(samples["b\"q"]["GPU"]));
  EXPECT_TRUE(std::isinf(samples["b\"q"]["CPU"]));

  // A name with a quote is one label value to Prometheus, not broken PromQL.
  auto named = topSamples(*g, Context::background(), "Job", {"b\"q"});
  ASSERT_TRUE(named) << named.error().what();
  EXPECT_EQ(named->size(), 1u);
  EXPECT_TRUE(named->contains("b\"q"));

  std::vector<json> objects = {workload("Job", "a", "Running", {{"rateUSDPerHour", "2.50"}}), workload("Job", "b\"q", "Running")};
  // The samples from Prometheus go through the same printing as the emulator's; the last argument
  // turns the header line on, which the direct call in the test above leaves out.
  ASSERT_TRUE(printTop(e.a, objects, samples, false, true));
  EXPECT_EQ(e.out->str(),
            "NAME   GPU    GPU MEM   CPU     MEMORY   $/H     SPEND\n"
            "a      50%    16.0Gi    1999m   1.5Gi    $2.50   -\n"
            "b\"q    NaN%   -         +Infm   -        -       -\n");

  // Its own error answer for a query it cannot parse comes through as
  // the query client's message.
  s.Project = "proj-b";
  auto other = newGetter(e.a, s);
  auto missing = topSamples(*other, Context::background(), "Job", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::string(missing.error().what()).rfind("metrics: ", 0), 0u) << missing.error().what();
}
}  // namespace
}  // namespace kelvo::cli
