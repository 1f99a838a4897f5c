#include "internal/cli/inference.h"
#include "internal/json/nlohmann.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/cli/core/errors.h"
#include "internal/transport/transport.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/inference.h"

namespace kelvo::cli {
namespace {

using core::apiError, core::renderError;

using nlohmann::json;
using testing::EmulatedApp;

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InferenceTest : public ::testing::Test {
 protected:
  void reset() {
    t.server->clearJournal();
    t.out->clear();
    t.err->clear();
  }
  int chat(std::vector<std::string> args, const std::string& stdinText = "") {
    t.a.Streams.In = std::make_shared<StringReader>(stdinText);
    args.insert(args.begin(), {"inference", "chat"});
    return t.run(args);
  }
  std::vector<emulator::Request> requests(const std::string& path) const {
    std::vector<emulator::Request> out;
    for (auto& r : t.server->journal()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  EmulatedApp t;
  emulator::Inference& plane = emulator::inference(*t.server);
};

TEST(InferenceOrigin, DerivedFromTheAPIURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://api.kelvo.dev:8443/base/path?q=1#f", "https://inference.kelvo.dev:8443"},
      {"https://kelvo.example.com/api", "https://kelvo.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://api.x.y", "https://inference.x.y"},
      {"https://API.x.y", "https://API.x.y"},
      {"https://user:secret@api.x.y/", "https://inference.x.y"},
      {"https://apis.x.y", "https://apis.x.y"},
      {"kelvo.dev", "kelvo.dev"},
      {"https://", "https://"},
      {"https://api.x\n", "https://api.x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferenceOrigin(c.in), c.want) << c.in;
}

TEST(InferenceTokens, WholeKibiCountsTakeK) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "-"}, {-1024, "-"}, {1, "1"}, {1024, "1K"}, {8192, "8K"}, {8193, "8193"}, {131072, "128K"},
               {200000, "200000"}};
  for (const auto& c : cases) EXPECT_EQ(tokens(c.n), c.want) << c.n;
}

TEST(InferenceErrors, FixByCodeAndFallback) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string want;
  } cases[] = {
      {R"({"error":{"message":"slow down","code":"TooManyRequests"}})",
       {{"Retry-After", "20"}, {"Kelvo-Request-Id", "ireq_1"}},
       429,
       "Error from server (TooManyRequests): slow down\nfix: retry after 20s\nrequest-id: ireq_1\n"},
      {R"({"error":{"message":"slow down","code":"TooManyRequests"}})", {}, 429,
       "Error from server (TooManyRequests): slow down\n"},
      // A date is not a number of seconds.
      {R"({"error":{"message":"slow down","code":"TooManyRequests"}})",
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       429,
       "Error from server (TooManyRequests): slow down\nfix: retry after Wed, 21 Oct 2026 07:28:00 GMT\n"},
      {R"({"error":{"message":"no model serves","code":"Unavailable"}})", {}, 503,
       "Error from server (Unavailable): no model serves\n"
       "fix: retry shortly; `kelvo inference models` lists the models that serve now\n"},
      {R"({"error":{"message":"over budget","code":"BudgetExceeded"}})", {}, 402,
       "Error from server (BudgetExceeded): over budget\n"
       "fix: raise the endpoint's spec.maxCostUSD or the Budget that blocks it\n"},
      {R"({"error":{"message":"no credit","code":"InsufficientCredits"}})", {}, 402,
       "Error from server (InsufficientCredits): no credit\n"
       "fix: add credit with `kelvo billing top-up`, or lower --max-tokens\n"},
      {R"({"error":{"message":"odd","code":"Teapot"}})", {}, 418, "Error from server (Teapot): odd\n"},
      // Not the error form, or no message: the generic rule of the API.
      {"upstream timed out\n", {}, 504, "Error from server (Timeout): upstream timed out\n"},
      {R"({"error":{"code":"Unavailable"}})", {}, 404,
       "Error from server (NotFound): {\"error\":{\"code\":\"Unavailable\"}}\n"},
      {R"({"kind":"Status","message":"gone","reason":"Gone","code":410})", {}, 410, "Error from server (Gone): gone\n"},
  };
  for (const auto& c : cases) {
    transport::Header h;
    for (const auto& [k, v] : c.headers) h.set(k, v);
    Error err = inferenceError(c.status, c.body, h);
    EXPECT_EQ(renderError(err, printers::Sink::terminal), c.want) << c.body;
    const apiError* e = err.as<apiError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status().code, c.status);
    EXPECT_EQ(e->body(), c.body);
  }
}

TEST_F(InferenceTest, ModelsTableAndRawOutputs) {
  reset();
  ASSERT_EQ(t.run({"inference", "models"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "MODEL               NAME          CONTEXT   MAX OUTPUT   PREVIEW\n"
            "kelvo/tirro         Tirro         128K      8K           false\n"
            "kelvo/gpt-oss-20b   GPT-OSS 20B   128K      32K          false\n"
            "kelvo/qwen3-coder   Qwen3 Coder   200000    64K          true\n");
  auto gets = requests("/v1/models");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Accept"), "application/json");
  EXPECT_EQ(gets[0].header("Kelvo-Project"), "default");
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer <redacted>");
  EXPECT_TRUE(gets[0].header("User-Agent").starts_with("kelvo/")) << gets[0].header("User-Agent");

  plane.setModels(R"({"data":[{"id":"m<1>","display_name":"M","context_window":0,"max_output_tokens":1.0e3,"preview":true}],"a":1})");
  reset();
  ASSERT_EQ(t.run({"inference", "models", "-o", "json"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "{\n    \"a\": 1,\n    \"data\": [\n        {\n            \"context_window\": 0,\n"
            "            \"display_name\": \"M\",\n            \"id\": \"m\\u003c1\\u003e\",\n"
            "            \"max_output_tokens\": 1000,\n            \"preview\": true\n        }\n    ]\n}\n");
  reset();
  ASSERT_EQ(t.run({"inference", "models", "-o", "yaml"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "a: 1\ndata:\n- context_window: 0\n  display_name: M\n  id: m<1>\n  max_output_tokens: 1000\n  preview: true\n");
  reset();
  EXPECT_EQ(t.run({"inference", "models", "-o", "xml"}), 2);
  EXPECT_EQ(t.err->str(), "Error: --output: \"xml\" is not json or yaml\n");

  plane.setModels(R"({"data":[]})");
  reset();
  EXPECT_EQ(t.run({"inference", "models"}), 1);
  EXPECT_EQ(t.err->str(), "No model can serve requests right now.\n");
  EXPECT_EQ(t.out->str(), "");

  reset();
  EXPECT_EQ(t.run({"inference", "models", "extra"}), 2);
  EXPECT_TRUE(mentions(t.err->str(), "unexpected arguments: extra")) << t.err->str();
}

TEST_F(InferenceTest, ChatSendsThePromptAndReportsTheCharge) {
  reset();
  ASSERT_EQ(chat({"What is the capital of France?"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "Paris is the capital of France.\n");
  EXPECT_EQ(t.err->str(),
            "request ireq_emu00000001 \u00b7 kelvo/gpt-oss-20b \u00b7 6 input + 6 output tokens \u00b7 $0.000018\n");
  auto posts = requests("/v1/chat/completions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"model":"kelvo/tirro","max_tokens":512,"messages":[{"role":"user","content":"What is the capital of France?"}]})");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].header("Idempotency-Key"), "");
  EXPECT_EQ(requests("/v1/requests/ireq_emu00000001").size(), 1u);

  // "-" reads standard input, sent as read; the system message comes first;
  // the endpoint wins over --model.
  ASSERT_TRUE(t.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "InferenceEndpoint"},
                             {"metadata", {{"name", "support-bot"}, {"namespace", "default"}}},
                             {"spec", {{"model", "kelvo/qwen3-coder"}}}}));
  emulator::ChatScript s;
  s.content = "  \n\tAnswer with blanks around \n\n";
  s.cachedTokens = 2;
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"-", "--endpoint", "support-bot", "--model", "kelvo/gpt-oss-20b", "--system", "Be brief <ok>",
                  "--max-tokens", "64"},
                 "Where is\nmy order?\n"),
            0)
      << t.err->str();
  EXPECT_EQ(t.out->str(), "Answer with blanks around\n");
  EXPECT_TRUE(mentions(t.err->str(), " \u00b7 kelvo/qwen3-coder \u00b7 7 input + 4 output tokens (2 cached) \u00b7 $")) << t.err->str();
  posts = requests("/v1/chat/completions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"model":"endpoint/support-bot","max_tokens":64,"messages":[{"role":"system","content":"Be brief \u003cok\u003e"},)"
            R"({"role":"user","content":"Where is\nmy order?\n"}]})");

  // The routed model of the answer's header names the model that answered,
  // whatever the receipt says.
  s = {};
  s.routedModel = "kelvo/fallback-7b";
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"hi"}), 0) << t.err->str();
  EXPECT_TRUE(mentions(t.err->str(), " \u00b7 kelvo/fallback-7b \u00b7 ")) << t.err->str();
  s.routedModel = "";
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"hi", "--model", "kelvo/qwen3-coder"}), 0) << t.err->str();
  EXPECT_TRUE(mentions(t.err->str(), " \u00b7 kelvo/qwen3-coder \u00b7 ")) << t.err->str();
}

TEST_F(InferenceTest, ChatPromptAndFlagChecksComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  } cases[] = {
      {{}, "", "give a prompt as the argument or on standard input\n"},
      {{"-"}, " \n\t\xe3\x80\x80\n", "give a prompt as the argument or on standard input\n"},
      {{}, std::string((1u << 20) + 1, 'a'), "the prompt on standard input is longer than 1048576 bytes\n"},
      {{"hi", "--max-tokens", "0"}, "", "--max-tokens: must be at least 1\n"},
      {{"hi", "-o", "table"}, "", "--output: \"table\" is not json or yaml\n"},
      {{"hi", "--base-url", "ftp://inference.x"}, "", "--base-url: \"ftp://inference.x\" is not an http(s) origin\n"},
      {{"a", "b"}, "", "accepts at most 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    reset();
    EXPECT_EQ(chat(c.args, c.in), 2) << c.err;
    EXPECT_TRUE(mentions(t.err->str(), c.err)) << t.err->str();
    EXPECT_TRUE(requests("/v1/chat/completions").empty()) << c.err;
  }
  // Exactly 1 MiB is a prompt, and an empty argument is one too.
  reset();
  EXPECT_EQ(chat({}, std::string(1u << 20, 'a')), 0) << t.err->str();
  reset();
  EXPECT_EQ(chat({""}), 0) << t.err->str();
  ASSERT_EQ(requests("/v1/chat/completions").size(), 1u);
  EXPECT_TRUE(mentions(requests("/v1/chat/completions")[0].body, R"("content":"")"));

  t.a.Env.APIKey.clear();
  reset();
  EXPECT_EQ(chat({"hi"}), 1);
  EXPECT_TRUE(mentions(t.err->str(), "not logged in")) << t.err->str();
}

TEST_F(InferenceTest, ChatAnswersStreamedCutOrWithoutReceipt) {
  emulator::ChatScript s;
  s.content = std::string(3000, 'w');
  s.pieces = 7;
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"long", "--idempotency-key", "k-1"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), std::string(3000, 'w') + "\n");
  EXPECT_EQ(requests("/v1/chat/completions")[0].header("Idempotency-Key"), "k-1");

  s.pieces = 3;
  s.cutAfter = 40;
  plane.script(s);
  reset();
  EXPECT_EQ(chat({"again"}), 1);
  EXPECT_EQ(t.out->str(), "");
  EXPECT_TRUE(t.err->str().starts_with("Error: ")) << t.err->str();

  // The same key and prompt: the first answer again, charged once.
  reset();
  ASSERT_EQ(chat({"long", "--idempotency-key", "k-1"}), 0) << t.err->str();
  EXPECT_TRUE(t.err->str().starts_with("request ireq_emu00000001 \u00b7 ")) << t.err->str();
  reset();
  EXPECT_EQ(chat({"other", "--idempotency-key", "k-1"}), 1);
  EXPECT_TRUE(mentions(t.err->str(), "Error from server (IdempotencyConflict)")) << t.err->str();

  s = {};
  s.noReceipt = true;
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"hi"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "Paris is the capital of France.\n");
  EXPECT_TRUE(t.err->str().starts_with("request ireq_emu00000003 (receipt unavailable: request ireq_emu00000003 has no receipt")) << t.err->str();
  s.noRequestId = true;
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"hi"}), 0) << t.err->str();
  EXPECT_EQ(t.err->str(), "request  (receipt unavailable: the response named no request)\n");

  s = {};
  s.state = "Running";
  s.noUsage = true;
  plane.script(s);
  reset();
  ASSERT_EQ(chat({"hi", "-o", "json"}), 0) << t.err->str();
  EXPECT_TRUE(t.out->str().starts_with("{\n    \"choices\": [\n")) << t.out->str();
  EXPECT_TRUE(t.err->str().ends_with(" \u00b7 no usage (Running) \u00b7 $\n")) << t.err->str();

  s = {};
  s.body = R"({"choices":[], "id":"x"})";
  plane.script(s);
  reset();
  EXPECT_EQ(chat({"hi"}), 1);
  EXPECT_EQ(t.err->str(), "Error: the completion has no choices: {\"choices\":[], \"id\":\"x\"}\n");
}

TEST_F(InferenceTest, ChatErrorsOfTheDataPlane) {
  ASSERT_TRUE(t.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "InferenceEndpoint"},
                             {"metadata", {{"name", "cheap"}, {"namespace", "default"}}},
                             {"spec", {{"model", "kelvo/gpt-oss-20b"}, {"maxCostUSD", "0.0001"}}}}));
  reset();
  EXPECT_EQ(chat({"hi", "--endpoint", "cheap"}), 1);
  EXPECT_EQ(t.err->str(),
            "Error from server (BudgetExceeded): the request's hold of $0.001025 is above the endpoint's "
            "spec.maxCostUSD of $0.0001\nfix: raise the endpoint's spec.maxCostUSD or the Budget that blocks it\n");
  reset();
  EXPECT_EQ(chat({"hi", "--endpoint", "nope"}), 1);
  EXPECT_TRUE(mentions(t.err->str(), "Error from server (NotFound): InferenceEndpoint \"nope\" not found")) << t.err->str();

  auto busy = emulator::Fault::respond("POST", "/v1/chat/completions", 429,
                                       R"({"error":{"message":"rate limited","code":"TooManyRequests"}})");
  busy.headers = {{"Retry-After", "20"}, {"Kelvo-Request-Id", "ireq_busy"}};
  t.server->addFault(busy);
  reset();
  EXPECT_EQ(chat({"hi"}), 1);
  EXPECT_EQ(t.err->str(),
            "Error from server (TooManyRequests): rate limited\nfix: retry after 20s\nrequest-id: ireq_busy\n");
  EXPECT_EQ(t.out->str(), "");

  // A redirect the client does not follow is no answer to show.
  auto moved = emulator::Fault::respond("POST", "/v1/chat/completions", 307, "");
  moved.headers = {{"Location", "https://elsewhere.example/v1/chat/completions"}};
  t.server->addFault(moved);
  reset();
  EXPECT_EQ(chat({"hi"}), 1);
  EXPECT_TRUE(mentions(t.err->str(), "status code 307")) << t.err->str();
}

TEST_F(InferenceTest, ReceiptLabelsAndRawForms) {
  reset();
  ASSERT_EQ(chat({"What is the capital?", "--idempotency-key", "r"}), 0) << t.err->str();
  reset();
  ASSERT_EQ(t.run({"inference", "receipt", "ireq_emu00000001"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "Request:    ireq_emu00000001\n"
            "State:      Settled\n"
            "Model:      kelvo/tirro\n"
            "Routed to:  kelvo/gpt-oss-20b\n"
            "Project:    default\n"
            "Usage:      4 input + 6 output tokens\n"
            "Held:       $0.001028\n"
            "Charged:    $0.000016\n"
            "Pricebook:  pb-emulator-1\n"
            "Created:    2026-01-01T00:00:00Z\n"
            "Finished:   2026-01-01T00:00:02Z\n");
  reset();
  ASSERT_EQ(t.run({"inference", "receipt", "ireq_emu00000001", "-o", "yaml"}), 0) << t.err->str();
  EXPECT_TRUE(t.out->str().starts_with("amountUSD: \"0.000016\"\ncreatedAt: \"2026-01-01T00:00:00Z\"\n")) << t.out->str();

  plane.setReceipt("ireq_released", R"({"id":"ireq_released","model":"kelvo/tirro","state":"Released"})");
  reset();
  ASSERT_EQ(t.run({"inference", "receipt", "ireq_released"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "Request:  ireq_released\n"
            "State:    Released\n"
            "Model:    kelvo/tirro\n"
            "Usage:    no usage (Released)\n"
            "Charged:  $\n");

  // The id is one path segment, whatever it holds.
  reset();
  EXPECT_EQ(t.run({"inference", "receipt", "../models"}), 1);
  ASSERT_EQ(requests("/v1/requests/../models").size(), 1u);
  EXPECT_TRUE(mentions(t.err->str(), "Error from server (NotFound): request ../models has no receipt")) << t.err->str();
  reset();
  EXPECT_EQ(t.run({"inference", "receipt"}), 2);
  EXPECT_TRUE(mentions(t.err->str(), "accepts 1 arg(s), received 0")) << t.err->str();
}

TEST_F(InferenceTest, RawFormsKeepEveryDigitOfIntegersBeyond64Bits) {
  const std::string big = "123456789012345678901234567890";
  plane.setModels(R"({"data":[{"context_window":)" + big + R"(,"id":"kelvo/tirro"}]})");
  plane.setReceipt("ireq_big", R"({"id":"ireq_big","usage":{"input_tokens":)" + big + "}}");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a part of standard output
  } cases[] = {
      {{"inference", "models", "-o", "json"}, "\"context_window\": " + big + ",\n"},
      {{"inference", "models", "-o", "yaml"}, "- context_window: " + big + "\n"},
      {{"inference", "receipt", "ireq_big", "-o", "json"}, "\"input_tokens\": " + big + "\n"},
      {{"inference", "chat", "hi", "-o", "json"}, "\"total_tokens\": " + big + "\n"},
      {{"inference", "chat", "hi", "-o", "yaml"}, "  total_tokens: " + big + "\n"},
  };
  for (const auto& c : cases) {
    emulator::ChatScript s;
    s.body = R"({"choices":[{"message":{"content":"x"}}],"usage":{"total_tokens":)" + big + "}}";
    plane.script(s);
    reset();
    ASSERT_EQ(t.run(c.args), 0) << t.err->str();
    EXPECT_TRUE(mentions(t.out->str(), c.want)) << c.args[1] << " " << c.args.back() << ":\n" << t.out->str();
  }
}

TEST_F(InferenceTest, BaseURLPicksTheOrigin) {
  reset();
  ASSERT_EQ(t.run({"inference", "--base-url", t.server->baseURL() + "/", "models"}), 0) << t.err->str();
  EXPECT_EQ(requests("/v1/models").size(), 1u);
  // The API URL's own host serves when it does not begin with "api.".
  t.a.Env.APIURL = t.server->baseURL() + "/some/path";
  reset();
  ASSERT_EQ(t.run({"inference", "models"}), 0) << t.err->str();
  EXPECT_EQ(requests("/v1/models").size(), 1u);
}

}  // namespace
}  // namespace kelvo::cli
