#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <future>
#include <set>
#include <thread>

#include "internal/base/clock.h"
#include "internal/json/nlohmann.h"
#include "internal/mcp/server.h"
#include "tests/internal/mcp/fake_api.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

using nlohmann::json;
using testing::FakeAPI;
using testing::reply;

// The server's output, line by line.
class Lines final : public Writer {
 public:
  Status write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    for (auto nl = text_.find('\n'); nl != std::string::npos; nl = text_.find('\n')) {
      lines_.push_back(text_.substr(0, nl));
      text_.erase(0, nl + 1);
    }
    cv_.notify_all();
    return {};
  }
  // The next line, or "" after 10 s without one.
  std::string next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !lines_.empty(); })) return "";
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }
  std::size_t pending() {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  std::string rest() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::deque<std::string> lines_;
};

// A server on a pipe it reads from, serving on its own thread: over a
// registry discovered beforehand, or one whose catalogue it discovers
// while it serves.
struct SessionOptions {
  bool discovering = false;
  std::function<void(FakeAPI&)> setup;  // of the fake, before serving starts
  std::shared_ptr<API> through;         // the registry's API instead of the fake
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};
struct Session {
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeClock> clock;
  Registry reg;
  std::shared_ptr<Lines> out = std::make_shared<Lines>();
  int in[2] = {-1, -1};
  Context ctx = Context::background();
  CancelFunc cancel;
  std::future<Status> done;

  explicit Session(SessionOptions o = {}) : clock(o.clock) {
    api->byPath["/apis/kelvo.dev/v1"] = reply(200, testing::kDiscovery);
    if (o.setup) o.setup(*api);
    std::shared_ptr<API> through = o.through ? o.through : api;
    auto r = o.discovering ? NewRegistry(through, Catalog(), clock, true)
                           : NewRegistry(through, std::move(*Discover({}, *through)), clock, true);
    reg = std::move(*r);
    EXPECT_TRUE(testsupport::makePipe(in));
    auto [c, cf] = withCancel(Context::background());
    ctx = c;
    cancel = cf;
    auto reader = std::make_shared<FdReader>(in[0]);
    done = std::async(std::launch::async, [this, reader, discovering = o.discovering] {
      return discovering ? ServeDiscovering(ctx, reg, reader, out) : ServeIO(ctx, reg, reader, out);
    });
  }
  ~Session() {
    closeInput();
    if (done.valid()) done.wait();
    if (in[0] >= 0) ::close(in[0]);
  }
  void send(std::string_view line) { ASSERT_EQ(::write(in[1], line.data(), line.size()), (ssize_t)line.size()); }
  json request(std::string_view line) {
    send(std::string(line) + "\n");
    return json::parse(out->next());
  }
  void closeInput() {
    if (in[1] >= 0) ::close(in[1]);
    in[1] = -1;
  }
};

TEST(Server, InitializeNegotiatesTheVersion) {
  Session s;
  struct Case {
    std::string asked, want;
  };
  for (const Case& c : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"},
                        Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"1999-01-01", "2025-11-25"}}) {
    json r = s.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + c.asked +
                       R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r["result"]["protocolVersion"], c.want);
    EXPECT_EQ(r["id"], 1);
  }
  json r = s.request(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})");
  EXPECT_EQ(r["result"]["serverInfo"], json({{"name", "kelvo"}, {"title", "Kelvo"}, {"version", "v1"}}));
  EXPECT_EQ(r["result"]["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(r["result"]["instructions"], std::string(kInstructions));
  EXPECT_TRUE(std::string(kInstructions).starts_with("Kelvo runs Jobs, Sandboxes, Functions, Agents and TrainingJobs"));
  EXPECT_EQ(r["id"], "a");
}

TEST(Server, ProtocolErrorsAndTheSessionGoesOn) {
  Session s;
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n");
  struct Case {
    std::string line;
    std::string want;  // the whole answer
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x\u003c","method":"nope/nope"})",
       R"({"jsonrpc":"2.0","id":"x\u003c","error":{"code":-32601,"message":"Method not found"}})"},
      {"{not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":7})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"unknown tool \"nope\""}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":9,"result":{}})"},
  };
  for (const auto& c : cases) {
    s.send(c.line + "\n");
    EXPECT_EQ(s.out->next(), c.want) << c.line;
  }
  // A reply to nothing we asked is ignored, the notification above was
  // never answered.
  s.send(R"({"jsonrpc":"2.0","id":99,"result":{}})"
         "\n");
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":10,"method":"ping"})")["id"], 10);
  EXPECT_EQ(s.out->pending(), 0u);
}

TEST(Server, ListsToolsByNameAndCallsThem) {
  Session s;
  json list = s.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["annotations"], json::parse(R"({"idempotentHint":true,"readOnlyHint":true})"));
    EXPECT_FALSE(t.contains("title"));
    EXPECT_FALSE(t.contains("outputSchema"));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"api_resources", "describe", "events", "explain", "get", "logs", "team",
                                             "wait", "whoami"}));

  s.api->answer = [](const Request& r) -> Result<Response> {
    if (r.Path == "/auth/whoami") return reply(200, R"({"user":"u-1","note":"a<b"})");
    return reply(404, R"({"reason":"NotFound","message":"jobs \"a\" not found","fix":"kelvo get jobs"})");
  };
  // No arguments at all: an empty object.
  json ok = s.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami"}})");
  EXPECT_EQ(ok["result"], json::parse(R"({"content":[{"type":"text","text":"{\"user\":\"u-1\",\"note\":\"a\\u003cb\"}"}]})"));
  json failed = s.request(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get","arguments":{"kind":"Job","name":"a","project":"p"}}})");
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "404 NotFound: jobs \"a\" not found (fix: kelvo get jobs)");
  json bad = s.request(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get","arguments":{"kind":"Job","limit":"5"}}})");
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_TRUE(bad["result"]["content"][0]["text"].get<std::string>().starts_with("mcp: invalid arguments\n"));
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":5,"method":"ping"})")["result"], json::object());
}

// Calls run at once; a cancelled one stops and gets no answer; the end of
// input ends the calls still running, answering each, and the serve.
TEST(Server, ConcurrentCallsCancellationAndEndOfInput) {
  Session s;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  s.api->answerInContext = [&](const CallContext& c, const Request& r) -> Result<Response> {
    if (r.Path == "/auth/whoami") return reply(200, "{}");
    c.ctx.wait();  // a slow read, until its call ends
    std::lock_guard lk(mu);
    ++ended;
    cv.notify_all();
    return fail(*c.ctx.cause());
  };
  auto waitEnded = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended >= n; });
  };
  const std::string slow = R"(,"method":"tools/call","params":{"name":"get","arguments":{"kind":"Job","project":"p"}}})";
  s.send(R"({"jsonrpc":"2.0","id":"slow-1")" + slow + "\n");
  s.send(R"({"jsonrpc":"2.0","id":"slow-2")" + slow + "\n");
  json fast = s.request(R"({"jsonrpc":"2.0","id":"fast","method":"tools/call","params":{"name":"whoami"}})");
  EXPECT_EQ(fast["id"], "fast");  // answered while both slow calls run

  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-1","reason":"x"}})"
         "\n");
  ASSERT_TRUE(waitEnded(1));
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");
  EXPECT_EQ(s.out->pending(), 0u);  // nothing for the cancelled call

  s.closeInput();
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
  EXPECT_TRUE(waitEnded(2));
  EXPECT_EQ(s.out->next(), R"({"jsonrpc":"2.0","id":"slow-2","error":{"code":-32000,"message":"the server is )"
                           R"(shutting down: the call was cancelled"}})");
  EXPECT_EQ(s.out->pending(), 0u);
  EXPECT_EQ(s.out->rest(), "");
}

// Reads that wait until their call ends, counted as they begin.
struct HeldReads {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;

  explicit HeldReads(FakeAPI& api) {
    api.answerInContext = [this](const CallContext& c, const Request&) -> Result<Response> {
      {
        std::lock_guard lk(mu);
        ++started;
        cv.notify_all();
      }
      c.ctx.wait();
      return fail(*c.ctx.cause());
    };
  }
  bool waitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return started >= n; });
  }
  int count() {
    std::lock_guard lk(mu);
    return started;
  }
};

std::string heldCall(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"get","arguments":{"kind":"Job","project":"p"}}})"
         "\n";
}

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many calls at once run on a bounded set of threads, the rest waiting in
// turn; at the end of input every one the client still waits for is
// answered.
TEST(Server, CallsBeyondTheBoundWaitTheirTurn) {
  Session s;
  HeldReads reads(*s.api);
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p0","method":"ping"})")["id"], "p0");
  const std::size_t before = threads();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) s.send(heldCall(std::to_string(i)));
  // Every call line has been read once the ping behind them is answered.
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})")["id"], "p1");
  ASSERT_TRUE(reads.waitStarted(static_cast<int>(kMaxRunningCalls)));
  EXPECT_LE(threads(), before + kMaxRunningCalls);
  EXPECT_EQ(reads.count(), static_cast<int>(kMaxRunningCalls));

  // A call given up frees its thread for the next in line.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})"
         "\n");
  ASSERT_TRUE(reads.waitStarted(static_cast<int>(kMaxRunningCalls) + 1));
  // So is one given up before it began: it never runs.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":199}})"
         "\n");

  s.closeInput();
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
  std::set<int> answered;
  for (std::string line = s.out->next(); !line.empty(); line = s.out->pending() > 0 ? s.out->next() : "") {
    json a = json::parse(line);
    EXPECT_EQ(a["error"]["code"], -32000) << line;
    answered.insert(a["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls - 2));
  EXPECT_FALSE(answered.contains(0));
  EXPECT_FALSE(answered.contains(199));
  // Those still waiting were answered without being started.
  EXPECT_EQ(reads.count(), static_cast<int>(kMaxRunningCalls) + 1);
}

// An id that a call in progress holds is refused, and that call keeps its
// own cancellation; once answered, the id is free again.
TEST(Server, AnIdInUseIsRefused) {
  Session s;
  HeldReads reads(*s.api);
  s.send(heldCall(R"("dup")"));
  ASSERT_TRUE(reads.waitStarted(1));
  const std::string refused =
      R"({"jsonrpc":"2.0","id":"dup","error":{"code":-32600,"message":"Invalid Request: id \"dup\" is in use by a )"
      R"(call in progress"}})";
  s.send(heldCall(R"("dup")"));
  EXPECT_EQ(s.out->next(), refused);
  s.send(R"({"jsonrpc":"2.0","id":"dup","method":"ping"})"
         "\n");
  EXPECT_EQ(s.out->next(), refused);
  EXPECT_EQ(reads.count(), 1);

  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"dup"}})"
         "\n");
  // The call given up is never answered, and its id serves again at once.
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"dup","method":"ping"})")["result"], json::object());
  EXPECT_EQ(s.out->pending(), 0u);
}

TEST(Server, TheEndOfTheRunContextEndsTheServe) {
  Session s;
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["id"], 1);
  s.cancel();
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = s.done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(canceledError()));
}


// A discovery that answers only once the test lets it, or fails when its
// call ends first. Other reads: whoami answers, the rest are not found.
struct HeldDiscovery {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> answer;
  bool givenUp = false;  // its call ended before it answered

  void install(FakeAPI& api) {
    api.answerInContext = [this](const CallContext& c, const Request& r) -> Result<Response> {
      if (r.Path == "/auth/whoami") return reply(200, R"({"user":"u-1"})");
      if (r.Path != "/apis/kelvo.dev/v1") return reply(404, R"({"reason":"NotFound","message":"not found"})");
      auto unregister = c.ctx.afterFunc([this] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return answer || c.ctx.done(); });
      lk.unlock();
      unregister();
      lk.lock();
      if (answer) return *answer;
      givenUp = true;
      return fail(*c.ctx.cause());
    };
  }
  void let(int status, std::string body) {
    std::lock_guard lk(mu);
    answer = reply(status, std::move(body));
    cv.notify_all();
  }
  bool wasGivenUp() {
    std::lock_guard lk(mu);
    return givenUp;
  }
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";

std::string listing(std::string_view id) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/list"})"
         "\n";
}
std::string callOf(std::string_view id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"("}})"
                             "\n";
}

// The next n answers by their ids' JSON text.
std::map<std::string, json> answers(Lines& out, std::size_t n) {
  std::map<std::string, json> by;
  for (std::size_t i = 0; i < n; ++i) {
    std::string line = out.next();
    if (line.empty()) break;
    json a = json::parse(line);
    by[a["id"].dump()] = a;
  }
  return by;
}

std::vector<std::string> toolNames(const json& listResult) {
  std::vector<std::string> names;
  for (const auto& t : listResult["tools"]) names.push_back(t["name"]);
  return names;
}

// The handshake does not wait for the catalogue; what needs it is answered
// once it is known, exactly as by a server that knew it from the start.
TEST(ServerDiscovering, AnswersTheHandshakeAtOnceAndTheRestOnceTheCatalogueIsKnown) {
  HeldDiscovery held;
  Session s({.discovering = true, .setup = [&](FakeAPI& a) { held.install(a); }});
  json init = s.request(kInitialize);
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "kelvo");
  EXPECT_EQ(init["result"]["capabilities"], json::parse(R"({"tools":{}})"));
  s.send(listing(R"("list")"));
  s.send(callOf(R"("who")", "whoami"));
  s.send(callOf(R"("nope")", "nope"));
  // The lines before it were read once the ping is answered: those wait.
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");
  EXPECT_EQ(s.out->pending(), 0u);
  // A waiting request holds its id.
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"list","method":"ping"})")["error"]["code"], -32600);

  held.let(200, testing::kDiscovery);
  auto got = answers(*s.out, 3);
  Session known;
  json want = known.request(listing("1"));
  EXPECT_EQ(got[R"("list")"]["result"], want["result"]);
  EXPECT_EQ(got[R"("who")"]["result"],
            json::parse(R"({"content":[{"type":"text","text":"{\"user\":\"u-1\"}"}]})"));
  EXPECT_EQ(got[R"("nope")"]["error"], json::parse(R"({"code":-32602,"message":"unknown tool \"nope\""})"));
  EXPECT_EQ(s.request(listing("2"))["result"], want["result"]);
  s.closeInput();
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
}

// tools/list waits for the catalogue only so long after the start; then it
// lists what needs no kind, until the catalogue is known.
TEST(ServerDiscovering, AListingWaitsForTheCatalogueOnlyUntilItsTimeIsUp) {
  HeldDiscovery held;
  Session s({.discovering = true, .setup = [&](FakeAPI& a) { held.install(a); }});
  s.send(listing("1"));
  s.send(callOf("2", "whoami"));
  ASSERT_TRUE(s.clock->waitForPending(1));
  s.clock->advance(kCatalogWait - std::chrono::seconds(1));
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");
  s.clock->advance(std::chrono::seconds(1));
  json early = json::parse(s.out->next());
  EXPECT_EQ(early["id"], 1);
  EXPECT_EQ(toolNames(early["result"]), (std::vector<std::string>{"api_resources", "events", "explain", "whoami"}));
  EXPECT_EQ(s.request(listing("3"))["result"], early["result"]);

  held.let(200, testing::kDiscovery);
  json who = json::parse(s.out->next());
  EXPECT_EQ(who["id"], 2);
  EXPECT_FALSE(who["result"].contains("isError")) << who;
  EXPECT_EQ(toolNames(s.request(listing("4"))["result"]),
            (std::vector<std::string>{"api_resources", "describe", "events", "explain", "get", "logs", "team", "wait",
                                      "whoami"}));
}

// A failed discovery answers every request that waited for it with its
// message and ends the serve with it; what did not need it was answered.
TEST(ServerDiscovering, AFailedDiscoveryAnswersWhatWaitedAndEndsTheServe) {
  HeldDiscovery held;
  Session s({.discovering = true, .setup = [&](FakeAPI& a) { held.install(a); }});
  EXPECT_EQ(s.request(kInitialize)["id"], "init");
  s.send(listing("1"));
  s.send(callOf("2", "whoami"));
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");

  held.let(403, R"({"kind":"Status","reason":"Forbidden","message":"key revoked"})");
  auto got = answers(*s.out, 2);
  const std::string why = "discovery: 403 Forbidden: key revoked";
  EXPECT_EQ(got["1"]["error"], json({{"code", -32000}, {"message", why}}));
  EXPECT_EQ(got["2"]["result"], json({{"content", {{{"type", "text"}, {"text", why}}}}, {"isError", true}}));
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = s.done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), why);
  EXPECT_EQ(s.out->pending(), 0u);
}

// The end of input ends a discovery that never answers, and answers what
// waited for it.
TEST(ServerDiscovering, TheEndOfInputEndsADiscoveryThatNeverAnswers) {
  HeldDiscovery held;
  Session s({.discovering = true, .setup = [&](FakeAPI& a) { held.install(a); }});
  s.send(listing("1"));
  s.send(callOf("2", "whoami"));
  EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");
  s.closeInput();
  ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(s.done.get());
  auto got = answers(*s.out, 2);
  for (const char* id : {"1", "2"}) {
    EXPECT_EQ(got[id]["error"],
              json::parse(R"({"code":-32000,"message":"the server is shutting down: the call was cancelled"})"))
        << id;
  }
  EXPECT_TRUE(held.wasGivenUp());
}

// Against an API that takes the connection and never answers, or never
// takes it, a call that waits for the catalogue ends once the client of the
// REST calls has given up its attempts (330 s each, two retries, on the
// clock the test moves), with an error result, and so does the serve.
TEST(ServerDiscovering, ACallOnAnAPIThatNeverAnswersEndsWithinTheClientsTimeLimits) {
  using testsupport::SilentListener;
  for (auto mode : {SilentListener::Mode::Holds, SilentListener::Mode::NeverAccepts}) {
    SCOPED_TRACE(mode == SilentListener::Mode::Holds ? "holds" : "never accepts");
    SilentListener silent(mode);
    auto clock = std::make_shared<FakeClock>();
    auto http = std::make_shared<HTTPAPI>();
    http->BaseURL = silent.url();
    netx::Policy policy;
    policy.timeout = std::chrono::seconds(330);
    policy.retries = 2;
    policy.clock = clock;
    http->Client = netx::Outbound(nullptr, policy);
    Session s({.discovering = true, .through = http, .clock = clock});
    EXPECT_EQ(s.request(kInitialize)["id"], "init");
    s.send(callOf("1", "whoami"));
    EXPECT_EQ(s.request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})")["id"], "p");  // the call is read
    // Each attempt's limit, then each delay before a retry, as each starts.
    for (int i = 0; i < 60 && s.out->pending() == 0; ++i) {
      if (clock->waitForPending(1, std::chrono::milliseconds(500))) clock->advance(std::chrono::seconds(330));
    }
    json who = json::parse(s.out->next());
    EXPECT_EQ(who["id"], 1);
    EXPECT_EQ(who["result"]["isError"], true) << who;
    std::string text = who["result"]["content"][0]["text"];
    EXPECT_TRUE(text.starts_with("discovery: ")) << text;
    EXPECT_TRUE(text.ends_with("retries exceeded: 3 attempts, the last failed: timeout exceeded")) << text;
    ASSERT_EQ(s.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto st = s.done.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), text);
  }
}

}  // namespace
}  // namespace kelvo::mcp
