/*
 * Checks the helpers that turn flags and API objects into what a command sends or prints: target
 * queries, the newest attempt of an owner, estimate and cost lines, user labels, and JSON or YAML
 * documents. The table tests feed literal JSON or text to one helper and compare the exact result,
 * naming the input on failure. The attempt tests go further down: they put a canned transport
 * under a dynamic client, so the URLs it asks for can be read back without a network. The output
 * tests write into memory, or into a writer that fails.
 */
#include "internal/cli/core/display.h"
#include "internal/json/nlohmann.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/cli/core/app.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/transport/transport.h"

namespace kelvo::cli::core {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Malformed text makes json::parse throw, so a typo in a case fails its test instead of passing as
// a null value.
json j(const char* text) { return json::parse(text); }

// Index -1 and an empty rank are the unset values and add no key, whereas index 0 and rank "0" are
// real choices and are sent.
TEST(DisplayTargetTest, Query) {
  struct Case {
    target t;
    kube::QueryValues in, want;
  };
  const Case cases[] = {
      {{0, ""}, {}, {{"index", "0"}}},
      {{-1, ""}, {}, {}},
      {{-1, ""}, {{"follow", "true"}}, {{"follow", "true"}}},
      {{3, "2"}, {}, {{"index", "3"}, {"rank", "2"}}},
      {{-1, "0"}, {}, {{"rank", "0"}}},
      // Setting replaces what the values held for the key.
      {{5, ""}, {{"index", "1"}, {"follow", "true"}, {"index", "2"}}, {{"follow", "true"}, {"index", "5"}}},
  };
  // In the last case both old index values, 1 and 2, give way to a single 5, while the unrelated
  // follow value survives.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.query(c.in), c.want) << c.t.index << " " << c.t.rank;
  }
  target none;
  EXPECT_EQ(none.index, -1);
  EXPECT_TRUE(none.query().empty());
}

TEST(DisplayTargetTest, RegisterFlags) {
  command::Command cmd("logs");
  target t;
  // The flags are bound to the fields of t, so t has to outlive the parsing done with cmd.
  t.registerFlags(cmd);
  command::Flag* index = cmd.flags().lookup("index");
  command::Flag* rank = cmd.flags().lookup("rank");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(rank, nullptr);
  EXPECT_EQ(index->kind, command::FlagKind::Int);
  EXPECT_EQ(index->defValue, "-1");
  EXPECT_EQ(index->usage, "Job index (Indexed Jobs)");
  EXPECT_EQ(index->shorthand, "");
  EXPECT_EQ(rank->kind, command::FlagKind::String);
  EXPECT_EQ(rank->defValue, "");
  EXPECT_EQ(rank->usage, "Gang member rank (default 0)");
  EXPECT_EQ(rank->shorthand, "");
  // Both flags must land in the command's own set, with nothing added to the persistent one.
  EXPECT_TRUE(cmd.persistentFlags().empty());

  // Covers both spellings, value as the next word and value after the equals sign. Parsing alone
  // must fill t, and the explicit 0 must differ from the default -1 so that it reaches the query.
  ASSERT_TRUE(cmd.parseFlags({"--index", "0", "--rank=3"}).has_value());
  EXPECT_EQ(t.index, 0);
  EXPECT_EQ(t.rank, "3");
  EXPECT_EQ(t.query(), (kube::QueryValues{{"index", "0"}, {"rank", "3"}}));
}

// Kinds match by exact case, so "job" is refused though "Job" is accepted. The selector's key, by
// contrast, uses the kind in lower case, with the owner's name as its value.
TEST(DisplayAttemptsTest, KindsAndSelector) {
  for (const char* k : {"Job", "Sandbox", "Workspace", "Agent", "Image", "Volume"}) EXPECT_TRUE(hasAttempts(k)) << k;
  for (const char* k : {"job", "Pool", "Attempt", "Function", ""}) EXPECT_FALSE(hasAttempts(k)) << k;
  EXPECT_EQ(attemptSelector("Job", "train-1"), "kelvo.dev/job=train-1");
  EXPECT_EQ(attemptSelector("Workspace", "ws"), "kelvo.dev/workspace=ws");
}

// Turns an absent result into a plain text so that tables can expect it like a name. A present
// value must hold metadata.name, because operator[] on a const json is undefined for a missing
// key.
std::string nameOf(const std::optional<json>& v) {
  if (!v) return "<none>";
  return (*v)["metadata"]["name"].get<std::string>();
}

TEST(DisplayAttemptsTest, NewestOf) {
  struct Case {
    const char* list;
    const char* want;
  };
  const Case cases[] = {
      {R"({"items":[]})", "<none>"},
      {R"({})", "<none>"},
      {R"({"items":[{"metadata":{"name":"a","creationTimestamp":"2026-01-01T00:00:00Z"}},
                    {"metadata":{"name":"b","creationTimestamp":"2026-01-01T00:00:05Z"}},
                    {"metadata":{"name":"c","creationTimestamp":"2026-01-01T00:00:03Z"}}]})",
       "b"},
      // Equal times keep the earlier item in list order.
      {R"({"items":[{"metadata":{"name":"a","creationTimestamp":"2026-01-01T00:00:05Z"}},
                    {"metadata":{"name":"b","creationTimestamp":"2026-01-01T00:00:05Z"}}]})",
       "a"},
      // Offsets are compared as instants, not as texts.
      {R"({"items":[{"metadata":{"name":"a","creationTimestamp":"2026-01-01T01:00:00+02:00"}},
                    {"metadata":{"name":"b","creationTimestamp":"2026-01-01T00:00:00Z"}}]})",
       "b"},
      // An item without a time never displaces one, but is chosen when first
      // and nothing later has a time.
      {R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})", "a"},
      {R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b","creationTimestamp":"2026-01-01T00:00:00Z"}},
                    {"metadata":{"name":"c","creationTimestamp":"bad"}}]})",
       "b"},
  };
  // In the offset case, 01:00 at +02:00 is 23:00 UTC of the day before, an hour older than b,
  // although its text sorts later. In the last case b displaces the undated a, and the unparsable
  // time of c counts as none.
  for (const auto& c : cases) EXPECT_EQ(nameOf(newestOf(j(c.list))), c.want) << c.list;
}

// Answers every request with one JSON body and keeps the requests' URLs.
class ListServer final : public transport::RoundTripper {
 public:
  explicit ListServer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  Result<transport::Response> roundTrip(transport::Request& req) override {
    urls.push_back(req.url);
    transport::Response resp;
    resp.status = status_;
    resp.header.set("Content-Type", "application/json");
    // Each response gets its own reader over the stored body, so a second request would again read
    // from the start.
    resp.body = std::make_shared<StringReader>(body_);
    resp.url = req.url;
    return resp;
  }
  std::vector<std::string> urls;

 private:
  int status_;
  std::string body_;
};

// Runs newestAttempt with its two dependencies passed as callbacks, one for the resource mapping
// and one for the client. The counter and the server's URL list show afterwards how far the call
// got before it returned.
struct AttemptsFixture {
  explicit AttemptsFixture(int status, std::string body) : server(std::make_shared<ListServer>(status, std::move(body))) {}

  std::optional<json> run(const json& obj, bool mappingFails = false) {
    return newestAttempt(
        Context::background(), obj,
        [&]() -> Result<kube::RESTMapping> {
          // Counted before the failure branch, so a failed lookup counts as well.
          ++mapped;
          if (mappingFails) return fail(newError("the server doesn't have a resource type \"attempts\""));
          // These values shape the URL expected below: group and version give /apis/kelvo.dev/v1,
          // and the resource name gives the last path segment.
          return kube::RESTMapping{"kelvo.dev", "v1", "attempts", "Attempt", true};
        },
        [&]() -> Result<kube::DynamicClient> {
          kube::RESTConfig cfg;
          cfg.host = "http://platform.test";
          // The canned server takes the place of the network, so the host name only has to show up
          // in the recorded URLs. The fixture keeps its own reference to read them after the
          // client is gone.
          cfg.baseTransport = server;
          return kube::DynamicClient(cfg);
        });
  }

  std::shared_ptr<ListServer> server;
  int mapped = 0;
};

// The last two items share the newest time, so picking train-1-b also shows that a tie goes to the
// item listed first.
const char* kAttempts = R"({"kind":"AttemptList","apiVersion":"kelvo.dev/v1","metadata":{},"items":[
    {"metadata":{"name":"train-1-a","creationTimestamp":"2026-01-01T00:00:00Z"},"status":{"exitCode":1}},
    {"metadata":{"name":"train-1-b","creationTimestamp":"2026-01-01T00:10:00Z"},"status":{"exitCode":137}},
    {"metadata":{"name":"train-1-c","creationTimestamp":"2026-01-01T00:10:00Z"},"status":{"exitCode":0}}]})";

TEST(DisplayAttemptsTest, NewestAttemptListsByOwnerLabel) {
  AttemptsFixture f(200, kAttempts);
  auto got = f.run(j(R"({"kind":"Job","metadata":{"name":"train-1","namespace":"research"}})"));
  EXPECT_EQ(nameOf(got), "train-1-b");
  // Fatal on a mismatch, because the next line indexes the list. It also requires that one request
  // is enough for the whole lookup.
  ASSERT_EQ(f.server->urls.size(), 1u);
  const std::string& url = f.server->urls[0];
  // A reverse search limited to position 0 is a prefix test. The rest of the query stays open, so
  // further parameters or another order would still pass.
  EXPECT_EQ(url.rfind("http://platform.test/apis/kelvo.dev/v1/namespaces/research/attempts?", 0), 0u) << url;
  // The selector holds a slash and an equals sign, so it is looked up in its query-escaped form.
  EXPECT_NE(url.find("labelSelector=" + gotext::queryEscape("kelvo.dev/job=train-1")), std::string::npos) << url;
}

// Walks through the ways to end up without an attempt. Each gives an empty optional, so a caller
// cannot tell a failed lookup from an owner that has no attempts.
TEST(DisplayAttemptsTest, NewestAttemptGivesNothing) {
  {
    AttemptsFixture f(200, kAttempts);
    EXPECT_FALSE(f.run(j(R"({"kind":"Pool","metadata":{"name":"p"}})")).has_value());
    // A kind without attempts must be turned away before either callback costs anything.
    EXPECT_EQ(f.mapped, 0);
    EXPECT_TRUE(f.server->urls.empty());
  }
  {
    AttemptsFixture f(200, kAttempts);
    EXPECT_FALSE(f.run(j(R"({"kind":"Job","metadata":{"name":"x","namespace":"p"}})"), true).has_value());
    // Without a mapping there is no resource to list, so no request may go out.
    EXPECT_TRUE(f.server->urls.empty());
  }
  {
    AttemptsFixture f(200, R"({"kind":"AttemptList","items":[]})");
    EXPECT_FALSE(f.run(j(R"({"kind":"Sandbox","metadata":{"name":"x","namespace":"p"}})")).has_value());
    EXPECT_EQ(f.server->urls.size(), 1u);
  }
  {
    // A refused list is swallowed like an empty one: the 403 does not reach the caller as an
    // error.
    AttemptsFixture f(403, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"forbidden","code":403})");
    EXPECT_FALSE(f.run(j(R"({"kind":"Volume","metadata":{"name":"x","namespace":"p"}})")).has_value());
  }
}

// The line joins its pieces in a fixed order: topology, cost, startup, hold, blocking reasons,
// warnings. A piece whose data is missing or of the wrong JSON type drops out, and "no estimate"
// stands in when nothing is left.
TEST(DisplayEstimateTest, Lines) {
  struct Case {
    const char* estimate;
    const char* want;
  };
  const Case cases[] = {
      {"null", "no estimate"},
      {"{}", "no estimate"},
      {R"("text")", "no estimate"},
      {R"({"topology":{"nodes":1,"gpusPerNode":8}})", "1 node × 8 GPUs"},
      {R"({"topology":{"nodes":2,"gpusPerNode":8}})", "2 nodes × 8 GPUs"},
      {R"({"topology":{"nodes":1.0,"gpusPerNode":4.5}})", "1 node × 4.5 GPUs"},
      {R"({"topology":{"nodes":1e6,"gpusPerNode":8}})", "1000000 nodes × 8 GPUs"},
      {R"({"topology":{}})", "? nodes × ? GPUs"},
      {R"({"costUSD":{"p50":"1.20","p90":"1.20"}})", "est. $1.20"},
      {R"({"costUSD":{"p50":"1.20","p90":"3.40"}})", "est. $1.20–3.40"},
      {R"({"costUSD":{"p90":"3.40"}})", "no estimate"},
      {R"({"costUSD":{"p50":1.2}})", "no estimate"},
      {R"({"startup":{"cold":{"p50":"45s","p90":"2m"}}})", "starts in ~45s–2m0s (cold)"},
      {R"({"startup":{"cold":{"p50":"3m","p90":"7m30s"}}})", "starts in ~3–7 min (cold)"},
      {R"({"startup":{"cold":{"p50":"90s"}}})", "starts in ~90s (cold)"},
      {R"({"startup":{"cold":{"p90":"90s"}}})", "no estimate"},
      {R"({"gangHoldUSD":"5","holdUSD":"2"})", "gang hold $5"},
      {R"({"holdUSD":"2"})", "hold $2"},
      {R"({"blockingReasons":[{"message":"quota exceeded"},"skip",{"message":"no capacity"}]})",
       "blocked: quota exceeded · blocked: no capacity"},
      {R"({"warnings":[{"message":"spot capacity"},7]})", "spot capacity"},
      {R"({"blockingReasons":[{}],"warnings":[{}]})", "blocked · warning"},
      {R"({"topology":{"nodes":2,"gpusPerNode":8},"costUSD":{"p50":"10","p90":"14"},
           "startup":{"cold":{"p50":"45s","p90":"2m"}},"holdUSD":"1.50",
           "blockingReasons":[{"message":"quota"}],"warnings":[{"message":"slow region"}]})",
       "2 nodes × 8 GPUs · est. $10–14 · starts in ~45s–2m0s (cold) · hold $1.50 · blocked: quota · slow region"},
  };
  // Some choices the cases fix: 1.0 nodes still reads as the singular "1 node", equal p50 and p90
  // costs collapse into one amount, and a gang hold of 5 hides the plain hold of 2. A reason
  // without a message shows as "blocked", while array entries that are not objects are skipped.
  for (const auto& c : cases) EXPECT_EQ(estimateLine(j(c.estimate)), c.want) << c.estimate;
}

// Whole minutes are used only when both ends reach one minute, and they are cut, not rounded:
// 7m30s gives 7 and 3m59s gives 3. The test comes before rounding, so 59.6s keeps the longer form
// although it then prints as 1m0s. If either end cannot be parsed, both texts are shown as given.
TEST(DisplayEstimateTest, DurationBand) {
  struct Case {
    const char *p50, *p90, *want;
  };
  const Case cases[] = {
      {"45s", "2m", "45s–2m0s"},
      {"3m", "7m30s", "3–7 min"},
      {"3m59s", "1h", "3–60 min"},
      {"1m", "59.6s", "1m0s–1m0s"},
      {"500ms", "1.5s", "0s–2s"},
      {"90s", "", "90s"},
      {"90s", "soon", "90s–soon"},
      {"later", "2m", "later–2m"},
      {"-5s", "2m", "0s–2m0s"},
      {"1m30s", "2h", "1–120 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationBand(c.p50, c.p90), c.want) << c.p50 << " " << c.p90;
}

TEST(DisplayEstimateTest, RoundDuration) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {999ms, "0s"},
      {-3s, "0s"},
      {1s, "1s"},
      {1499ms, "1s"},
      {1500ms, "2s"},
      {65s, "1m5s"},
      {2h, "2h0m0s"},
      {3h + 500ms, "3h0m1s"},
      {Duration::max(), "2562047h47m16s"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundDuration(c.d), c.want) << c.d.count();
}

// The second time is 02:00:00.5 at +02:00, which is half a second past midnight UTC, hence the
// 500ms difference. The refused texts show that the date, the T separator and a zone are all
// required.
TEST(DisplayTimeTest, ParseTime) {
  auto t = parseTime("2026-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(1767225600));
  auto off = parseTime("2026-01-01T02:00:00.5+02:00");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off - *t, 500ms);
  for (const char* bad : {"", "2026-01-01", "2026-01-01 00:00:00Z", "2026-01-01T00:00:00", "yesterday"}) {
    EXPECT_FALSE(parseTime(bad).has_value()) << bad;
  }
}

// The total must be a non-empty string; the number 12.5 counts as pending. Only a JSON true in
// final removes "so far", not the text "true". The parentheses vanish when no segment has anything
// to show.
TEST(DisplayCostTest, Lines) {
  struct Case {
    const char* cost;
    const char* want;
  };
  const Case cases[] = {
      {"null", "cost pending"},
      {R"({"totalUSD":""})", "cost pending"},
      {R"({"totalUSD":12.5})", "cost pending"},
      {R"({"totalUSD":"12.5"})", "$12.5 so far"},
      {R"({"totalUSD":"12.5","final":true})", "$12.5"},
      {R"({"totalUSD":"12.5","final":"true"})", "$12.5 so far"},
      {R"({"totalUSD":"0.00","final":true,
           "bySegment":{"bootUSD":"0.00","runningUSD":"0.00","restoreUSD":"0.00","teardownUSD":"0.00"}})",
       "$0.00"},
      {R"({"totalUSD":"3.10","final":true,"bySegment":{"bootUSD":"0.10","runningUSD":"3.00"}})",
       "$3.10 (boot $0.10 · running $3.00)"},
      {R"({"totalUSD":"-1","bySegment":"x"})", "-$1 so far"},
  };
  for (const auto& c : cases) EXPECT_EQ(costLine(j(c.cost)), c.want) << c.cost;
}

// Segments print in a fixed order whatever the input's order. An amount without a nonzero digit is
// dropped, even "-0.000" or a lone dot, and so is one that is not a string.
TEST(DisplayCostTest, SegmentLine) {
  struct Case {
    const char* segments;
    const char* want;
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"bootUSD":"0","runningUSD":"-0.000","restoreUSD":"+0.","teardownUSD":"."})", ""},
      {R"({"teardownUSD":"0.01","bootUSD":"1"})", "boot $1 · teardown $0.01"},
      {R"({"runningUSD":10})", ""},
      {R"({"runningUSD":"-2.5"})", "running -$2.5"},
      // A covered segment that costs nothing is named in the covered piece only.
      {R"({"bootUSD":"0.00","runningUSD":"4","coveredByKelvo":["Boot"]})", "running $4 · covered by Kelvo: boot"},
      {R"({"bootUSD":"0.20","coveredByKelvo":["Teardown","Boot",3,"Other"]})",
       "boot $0.20 · covered by Kelvo: boot, teardown"},
      {R"({"coveredByKelvo":"Boot"})", ""},
  };
  // The covered list follows the same fixed order: Teardown before Boot in the input still gives
  // "boot, teardown". The number 3 and the unknown name "Other" are left out.
  for (const auto& c : cases) EXPECT_EQ(segmentLine(j(c.segments)), c.want) << c.segments;
}

// Works on the text alone: a minus moves before the dollar sign, a plus is dropped, and the digits
// stay untouched, so "12.500" keeps its zeros. Nothing checks for a number, as "abc" shows, and
// empty text becomes a dash.
TEST(DisplayCostTest, Usd) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"+3", "$3"}, {"-0.40", "-$0.40"}, {"", "-"}, {"12.500", "$12.500"}, {"-", "-$"}, {"abc", "$abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(usd(c.in), c.want) << c.in;
}

// Only the exact word "yaml" selects YAML; "YAML" and the empty format fall back to JSON. JSON
// escapes the angle brackets and the ampersand, while YAML writes them as they are.
TEST(DisplayEmitTest, Formats) {
  json v = j(R"({"b":[1,2.5],"a":"<a&b>"})");
  struct Case {
    const char *format, *want;
  };
  const Case cases[] = {
      {"json", "{\n    \"a\": \"\\u003ca\\u0026b\\u003e\",\n    \"b\": [\n        1,\n        2.5\n    ]\n}\n"},
      {"YAML", "{\n    \"a\": \"\\u003ca\\u0026b\\u003e\",\n    \"b\": [\n        1,\n        2.5\n    ]\n}\n"},
      {"", "{\n    \"a\": \"\\u003ca\\u0026b\\u003e\",\n    \"b\": [\n        1,\n        2.5\n    ]\n}\n"},
      {"yaml", "a: <a&b>\nb:\n- 1\n- 2.5\n"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    ASSERT_TRUE(emitTo(out, c.format, v).has_value()) << c.format;
    EXPECT_EQ(out.str(), c.want) << c.format;
  }
}

// A whole float prints without fraction or exponent, so 123456789.0 becomes 123456789. The string
// "123" is quoted, or it would read back as a number.
TEST(DisplayEmitTest, YAMLNumbersAsTheJSONWroteThem) {
  StringWriter out;
  ASSERT_TRUE(emitTo(out, "yaml", j(R"({"num":123456789.0,"f":0.25,"s":"123","t":true,"e":{}})")).has_value());
  EXPECT_EQ(out.str(), "e: {}\nf: 0.25\nnum: 123456789\ns: \"123\"\nt: true\n");
}

// JSON keeps the order in which the keys were inserted, while YAML sorts them. The value "no"
// needs its quotes because YAML 1.1 readers take the bare word as a boolean.
TEST(DisplayEmitTest, OrderedRecords) {
  nlohmann::ordered_json rec;
  rec["zeta"] = "no";
  rec["alpha"] = 1;
  StringWriter js, ys;
  ASSERT_TRUE(emitTo(js, "json", rec).has_value());
  EXPECT_EQ(js.str(), "{\n    \"zeta\": \"no\",\n    \"alpha\": 1\n}\n");
  ASSERT_TRUE(emitTo(ys, "yaml", rec).has_value());
  EXPECT_EQ(ys.str(), "alpha: 1\nzeta: \"no\"\n");
}

// Both documents go to the same stream, so the second must follow the first directly, with each
// ending in its own newline.
TEST(DisplayEmitTest, WritesToTheAppsOutput) {
  App a;
  auto out = std::make_shared<StringWriter>();
  a.Streams.Out = out;
  ASSERT_TRUE(emit(a, "json", j(R"({"a":1})")).has_value());
  ASSERT_TRUE(emit(a, "yaml", nlohmann::ordered_json{{"b", "x"}}).has_value());
  EXPECT_EQ(out->str(), "{\n    \"a\": 1\n}\nb: x\n");
}

class FailingWriter final : public Writer {
 public:
  Status write(std::string_view) override {
    ++calls;
    return fail(newError("write /dev/stdout: broken pipe"));
  }
  int calls = 0;
};

// The value takes several lines in either format, so a count of one shows that nothing more is
// written after the first failure. The writer's error text must come back unchanged.
TEST(DisplayEmitTest, WriteErrorIsReturnedAndWrittenOnce) {
  for (const char* format : {"json", "yaml"}) {
    FailingWriter w;
    auto st = emitTo(w, format, j(R"({"a":{"b":[1,2,3]}})"));
    ASSERT_FALSE(st.has_value()) << format;
    EXPECT_EQ(st.error().what(), "write /dev/stdout: broken pipe");
    EXPECT_EQ(w.calls, 1) << format;
  }
}

TEST(DisplayMembersTest, UserLabel) {
  // Only the prefix and the length are checked here; the forms below are then compared with this
  // result, so the encoding itself is not spelled out.
  const std::string typed = userLabel("0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b");
  EXPECT_EQ(typed.rfind("usr_", 0), 0u) << typed;
  EXPECT_EQ(typed.size(), 4u + 26u) << typed;
  for (const char* same : {"urn:uuid:0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b", "URN:UUID:0190A5B3-7C4E-7D2F-9A1B-2C3D4E5F6A7B",
                           "{0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b}", "0190a5b37c4e7d2f9a1b2c3d4e5f6a7b"}) {
    EXPECT_EQ(userLabel(same), typed) << same;
  }
  // Near misses that must come back unchanged: one digit short, an underscore for a hyphen, a
  // letter outside hex, round brackets, and a wrong URN prefix.
  for (const char* kept : {"ada@example.com", "", "0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7", "0190a5b3_7c4e-7d2f-9a1b-2c3d4e5f6a7b",
                           "0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7g", "(0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b)",
                           "urn:uuix:0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b"}) {
    EXPECT_EQ(userLabel(kept), kept);
  }
  // An already typed id stays as it is.
  EXPECT_EQ(userLabel(typed), typed);
}

// The first and third ids are one UUID in two spellings, so they share a label and the later email
// replaces the earlier. An id that is no UUID, such as usr_keep, is its own key.
TEST(DisplayMembersTest, MemberEmailsFrom) {
  auto got = memberEmailsFrom(j(R"({"items":[
      {"status":{"user":{"id":"0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b","email":"old@example.com"}}},
      {"status":{"user":{"id":"usr_keep","email":"keep@example.com"}}},
      {"status":{"user":{"id":"0190A5B37C4E7D2F9A1B2C3D4E5F6A7B","email":"ada@example.com"}}}]})"));
  const std::string ada = userLabel("0190a5b3-7c4e-7d2f-9a1b-2c3d4e5f6a7b");
  std::map<std::string, std::string> want{{ada, "ada@example.com"}, {"usr_keep", "keep@example.com"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(memberEmailsFrom(j("{}")).empty());
}

TEST(DisplayMembersTest, MemberEmailsReadsTheMembersCollection) {
  std::vector<std::string> paths;
  // The fetch is passed in as a callback that fills reply and returns a status, which lets the
  // test record the path and supply the members itself.
  auto got = memberEmails([&](std::string_view path, json& reply) -> Status {
    paths.emplace_back(path);
    reply = j(R"({"kind":"MemberList","items":[{"status":{"user":{"id":"usr_x","email":"x@example.com"}}}]})");
    return {};
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"usr_x", "x@example.com"}}));
  EXPECT_EQ(paths, std::vector<std::string>{"/apis/kelvo.dev/v1/members"});

  // A failed fetch must surface as the error itself, not as an empty map.
  auto failed = memberEmails([](std::string_view, json&) -> Status { return fail(newError("forbidden")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "forbidden");
}

}  // namespace
}  // namespace kelvo::cli::core
