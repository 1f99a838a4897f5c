/*
 * Pins how a failed HTTP answer becomes an Error, how that Error prints, and how a transport layer
 * records such answers. statusFromBody turns a status and a body into an Error carrying an
 * apiError, and renderError prints it, with the sink deciding whether control characters are made
 * visible. The capture tests put statusCapture around a fake round tripper, send a request, and
 * check both the response the caller gets and what reached the sink. A separate table covers how a
 * typed resource argument splits into group, version and resource.
 */
#include "internal/cli/core/errors.h"

#include <gtest/gtest.h>

#include "internal/base/io.h"

namespace kelvo::cli::core {
namespace {

// One row of the rendering table. The name becomes the suffix of the generated test's name, so
// gtest requires it to be unique and made of letters, digits and underscores.
struct RenderCase {
  const char* name;
  int status;
  std::string body;
  std::string want;
};

class StatusRendering : public ::testing::TestWithParam<RenderCase> {};

// Runs both steps in one go, so each expected text covers the parsing of the body as well as the
// layout of the lines.
TEST_P(StatusRendering, FromBodyToLines) {
  const auto& c = GetParam();
  Error err = statusFromBody(c.status, c.body);
  EXPECT_EQ(renderError(err, printers::Sink::terminal), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StatusRendering,
    ::testing::Values(
        RenderCase{"notFound", 404,
                   R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"jobs.kelvo.dev \"x\" not found","reason":"NotFound","code":404})",
                   "Error from server (NotFound): jobs.kelvo.dev \"x\" not found\n"},
        RenderCase{"plainTextConflict", 409, "conflict\n", "Error from server (Conflict): conflict\n"},
        RenderCase{"emptyBadGateway", 502, "", "Error from server (InternalError): Bad Gateway\n"},
        RenderCase{"emptyPaymentRequired", 402, "", "Error from server (Unknown): Payment Required\n"},
        RenderCase{"unknownStatusEmptyBody", 499, "  \n", "Error from server (Unknown): \n"},
        RenderCase{"causesThenFixDocsRequestID", 422,
                   R"({"message":"Job is invalid","reason":"Invalid","code":422,
                       "details":{"causes":[{"field":"spec.gpus","message":"must be positive"},
                                            {"field":"spec.image","message":"required"}]},
                       "fix":"set spec.gpus","docs":"https://docs/x","requestId":"req-1"})",
                   "Error from server (Invalid): Job is invalid\n"
                   "  spec.gpus: must be positive\n"
                   "  spec.image: required\n"
                   "fix: set spec.gpus\n"
                   "docs: https://docs/x\n"
                   "request-id: req-1\n"},
        RenderCase{"emptyCauseField", 422,
                   R"({"message":"bad","reason":"Invalid","details":{"causes":[{"message":"m"}]}})",
                   "Error from server (Invalid): bad\n  : m\n"},
        RenderCase{"unauthorizedHint", 401, R"({"message":"invalid API key","code":401})",
                   "Error from server (Unauthorized): invalid API key\n"
                   "fix: run `kelvo login`, or set KELVO_API_KEY\n"},
        RenderCase{"unauthorizedOwnFix", 401,
                   R"({"message":"key revoked","code":401,"fix":"create a new key"})",
                   "Error from server (Unauthorized): key revoked\nfix: create a new key\n"},
        RenderCase{"serverReasonWins", 403, R"({"message":"over budget","reason":"BudgetExceeded"})",
                   "Error from server (BudgetExceeded): over budget\n"},
        RenderCase{"jsonWithoutMessageUsesBody", 500, R"({"reason":"X"})",
                   "Error from server (X): {\"reason\":\"X\"}\n"},
        RenderCase{"wrongTypedMessageUsesBody", 400, R"({"message":5})",
                   "Error from server (BadRequest): {\"message\":5}\n"},
        RenderCase{"otherServerError", 507, "", "Error from server (InternalError): Insufficient Storage\n"},
        // A hostile server: OSC 52 (clipboard), a screen clear, CR overprinting,
        // BEL and a C1 CSI in every field that reaches the terminal.
        RenderCase{"controlsMadeVisible", 400,
                   R"({"message":"x\u001b]52;c;aGk=\u0007\u001b[2Jy\rz\nline 2","reason":"Bad\u001b[31m",
                       "details":{"causes":[{"field":"f\u0007","message":"m\u009b1m"}]},
                       "fix":"\u001b]0;title\u0007","docs":"d\r","requestId":"r\u001b"})",
                   "Error from server (Bad^[[31m): x^[]52;c;aGk=^G^[[2Jy\\rz\nline 2\n"
                   "  f^G: m\\u009b1m\n"
                   "fix: ^[]0;title^G\n"
                   "docs: d\\r\n"
                   "request-id: r^[\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// To a file or a pipe the answer keeps the bytes the server sent.
TEST(RenderError, AFileOrAPipeGetsTheTextAsSent) {
  // The JSON escapes are decoded before rendering, so the expected text holds the real characters;
  // U+009B comes out as its two UTF-8 bytes, C2 9B.
  Error err = statusFromBody(400, R"({"message":"x\u001b[2Jy\rz","reason":"Bad\u0007","fix":"f\u009b"})");
  EXPECT_EQ(renderError(err, printers::Sink::file), "Error from server (Bad\a): x\x1b[2Jy\rz\nfix: f\xc2\x9b\n");
  // The sink rule also holds for an error that carries no server answer.
  EXPECT_EQ(renderError(newError("disk \x1b[2Jfull"), printers::Sink::file), "Error: disk \x1b[2Jfull\n");
}

// The message is trimmed but body() is not: "conflict\n" reads as "conflict" in what() and keeps
// its newline in body(). The body names no code, so the HTTP status fills it.
TEST(StatusFromBody, FillsCodeAndKeepsBody) {
  Error err = statusFromBody(409, "conflict\n");
  const apiError* e = err.as<apiError>();
  // ASSERT ends the test here, because the checks below dereference the pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(err.what(), "conflict");
  EXPECT_EQ(e->status().code, 409);
  EXPECT_EQ(e->status().reason, "Conflict");
  EXPECT_EQ(e->body(), "conflict\n");
}

// A code in the body takes precedence over the HTTP status passed in, which only fills a gap.
TEST(StatusFromBody, CodeFromBodyIsKept) {
  Error err = statusFromBody(400, R"({"message":"m","code":422})");
  EXPECT_EQ(err.as<apiError>()->status().code, 422);
  // The reason table follows the HTTP status, not the body's code.
  EXPECT_EQ(err.as<apiError>()->status().reason, "BadRequest");
}

// The message check is the telling one: if "Message" were not matched, the whole JSON body would
// become the text, as in the jsonWithoutMessageUsesBody row.
TEST(StatusFromBody, KeysMatchCaseInsensitively) {
  Error err = statusFromBody(404, R"({"Message":"gone","REASON":"NotFound"})");
  EXPECT_EQ(err.what(), "gone");
  EXPECT_EQ(err.as<apiError>()->status().reason, "NotFound");
}

// Both predicates find the apiError through wrapping and ignore the text, so a plain error that
// reads "not found" satisfies neither.
TEST(ErrorTests, NotFoundAndAPIError) {
  Error nf = statusFromBody(404, R"({"message":"m","reason":"NotFound","code":404})");
  EXPECT_TRUE(isNotFound(nf));
  EXPECT_TRUE(isAPIError(nf));
  Error wrapped = nf.wrap("get job");
  EXPECT_TRUE(isNotFound(wrapped));
  EXPECT_TRUE(isAPIError(wrapped));
  // A wrapped apiError still renders as the server's answer.
  EXPECT_EQ(renderError(wrapped, printers::Sink::terminal), "Error from server (NotFound): m\n");

  Error conflict = statusFromBody(409, "x");
  EXPECT_FALSE(isNotFound(conflict));
  Error plain = newError("not found");
  EXPECT_FALSE(isNotFound(plain));
  EXPECT_FALSE(isAPIError(plain));
}

// An error renders as the server's answer only when it carries one; a text
// that merely quotes a server message stays a plain error.
TEST(RenderError, OnlyACarriedAnswerRendersAsTheServers) {
  Error answer = statusFromBody(403, R"({"message":"quota exceeded","reason":"QuotaExceeded",)"
                                     R"("fix":"raise the quota","docs":"https://docs/q","requestId":"r-9"})");
  // The "watch job" prefix is absent because the lines are built from the carried status, not from
  // the wrapped error's text.
  EXPECT_EQ(renderError(answer.wrap("watch job"), printers::Sink::terminal),
            "Error from server (QuotaExceeded): quota exceeded\n"
            "fix: raise the quota\ndocs: https://docs/q\nrequest-id: r-9\n");
  EXPECT_EQ(renderError(newError("watch job: the server said: quota exceeded"), printers::Sink::terminal),
            "Error: watch job: the server said: quota exceeded\n");
  EXPECT_EQ(renderError(newError("disk full"), printers::Sink::terminal), "Error: disk full\n");
}

// The wanted triple is written as group, version, resource, which is not the order of the parts in
// the argument.
struct SchemaCase {
  const char* arg;
  GroupVersionResource want;
};

// The first label is the resource. The second counts as a version only when it looks like one,
// such as v1, v1beta1 or v2alpha1; otherwise everything after the first dot is the group, so
// "a.b.c.d" gives resource "a" and group "b.c.d". Letters are lowered throughout, and a trailing
// dot leaves the group empty.
TEST(SchemaResource, Table) {
  const SchemaCase cases[] = {
      {"Jobs", {"", "", "jobs"}},
      {"jobs.kelvo.dev", {"kelvo.dev", "", "jobs"}},
      {"jobs.v1.kelvo.dev", {"kelvo.dev", "v1", "jobs"}},
      {"TrainingJobs.v1beta1.Kelvo.Dev", {"kelvo.dev", "v1beta1", "trainingjobs"}},
      {"", {"", "", ""}},
      {"jobs.", {"", "", "jobs"}},
      {"deployments.v1.apps", {"apps", "v1", "deployments"}},
      {"jobs.v2alpha1.batch.example", {"batch.example", "v2alpha1", "jobs"}},
      {"a.b.c.d", {"b.c.d", "", "a"}},
  };
  for (const auto& c : cases) {
    auto got = schemaResource(c.arg);
    EXPECT_EQ(got.group, c.want.group) << c.arg;
    EXPECT_EQ(got.version, c.want.version) << c.arg;
    EXPECT_EQ(got.resource, c.want.resource) << c.arg;
  }
}

// A round tripper that answers every request with one canned response.
class Canned final : public transport::RoundTripper {
 public:
  // An empty content type or request ID leaves that header out altogether instead of sending it
  // blank, which is how a row tests a missing header.
  Canned(int status, std::string contentType, std::string body, std::string requestID = "")
      : status_(status), type_(std::move(contentType)), body_(std::move(body)), id_(std::move(requestID)) {}
  Result<transport::Response> roundTrip(transport::Request&) override {
    transport::Response r;
    r.status = status_;
    if (!type_.empty()) r.header.set("Content-Type", type_);
    if (!id_.empty()) r.header.set("X-Request-Id", id_);
    // Reading uses up a reader, so each call makes a new one and the same object can answer again.
    r.body = std::make_shared<StringReader>(body_);
    return r;
  }

 private:
  int status_;
  std::string type_, body_, id_;
};

// Fails before there is any response, to exercise the path where the layer has no status or body
// to look at.
class Refusing final : public transport::RoundTripper {
 public:
  Result<transport::Response> roundTrip(transport::Request&) override {
    return fail(newError("connection refused"));
  }
};

// Records what statusCapture hands over. The count tells a sink that was never called from one
// that was called and left last null.
struct Captured {
  std::shared_ptr<const apiStatus> last;
  int stores = 0;
  // The returned function holds this, so the object must stay in place and outlive every layer
  // given the sink; the tests declare it before the layer for that reason.
  StatusSink sink() {
    return [this](std::shared_ptr<const apiStatus> s) {
      last = std::move(s);
      ++stores;
    };
  }
};

// Consumes the body, so call it once per response. A failed read yields a marker text, which makes
// the comparison fail readably instead of dereferencing an empty result.
std::string bodyOf(transport::Response& r) {
  auto all = readAll(*r.body);
  return all ? *all : "<read error>";
}

// The charset parameter does not stop the answer from counting as JSON. The body has no requestId,
// so the X-Request-Id header supplies it.
TEST(StatusCapture, StoresJSONFailureWithHeaderRequestID) {
  Captured cap;
  std::string body = R"({"message":"no such job","reason":"NotFound","code":404})";
  auto layer = statusCapture(std::make_shared<Canned>(404, "application/json; charset=utf-8", body, "hdr-7"),
                      cap.sink());
  transport::Request req;
  auto resp = layer->roundTrip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(bodyOf(*resp), body);  // the caller still sees the answer
  ASSERT_NE(cap.last, nullptr);
  EXPECT_EQ(cap.last->message, "no such job");
  EXPECT_EQ(cap.last->requestId, "hdr-7");
}

TEST(StatusCapture, BodyRequestIDBeatsHeader) {
  Captured cap;
  auto layer = statusCapture(std::make_shared<Canned>(500, "application/json",
                                               R"({"message":"m","requestId":"body-1"})", "hdr-1"),
                      cap.sink());
  transport::Request req;
  ASSERT_TRUE(layer->roundTrip(req));
  ASSERT_NE(cap.last, nullptr);
  EXPECT_EQ(cap.last->requestId, "body-1");
}

// An answer is stored only if its status is at least 400 (399 is just outside), its content type
// is JSON, and its body parses and has a message. Each row breaks one of these, and the caller
// must still get the full body.
TEST(StatusCapture, IgnoresWhatIsNotAFailedJSONAnswer) {
  struct Case {
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {500, "text/html", R"({"message":"m"})"},
      {200, "application/json", R"({"message":"m"})"},
      {399, "application/json", R"({"message":"m"})"},
      {404, "application/json", R"({"reason":"NotFound"})"},  // no message
      {404, "application/json", "not json"},
      {404, "", R"({"message":"m"})"},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto layer = statusCapture(std::make_shared<Canned>(c.status, c.type, c.body), cap.sink());
    transport::Request req;
    auto resp = layer->roundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(bodyOf(*resp), c.body) << c.status << " " << c.type;
    EXPECT_EQ(cap.stores, 0) << c.status << " " << c.type;
  }
}

// The body is 2,097,166 bytes: 12 before the filler, 2,097,152 of filler and 2 after. The caller
// gets the first 1,048,576, a prefix without the closing quote and brace, so it is no longer valid
// JSON.
TEST(StatusCapture, LargeAnswerIsCutAndNotStored) {
  Captured cap;
  std::string big = R"({"message":")" + std::string(2 << 20, 'x') + R"("})";
  auto layer = statusCapture(std::make_shared<Canned>(500, "application/json", big), cap.sink());
  transport::Request req;
  auto resp = layer->roundTrip(req);
  ASSERT_TRUE(resp);
  std::string got = bodyOf(*resp);
  EXPECT_EQ(got.size(), 1u << 20);
  EXPECT_EQ(got, big.substr(0, 1 << 20));
  EXPECT_EQ(cap.stores, 0);
}

// The inner error must come back with its text unchanged and without a call to the sink.
TEST(StatusCapture, RoundTripFailurePassesThrough) {
  Captured cap;
  auto layer = statusCapture(std::make_shared<Refusing>(), cap.sink());
  transport::Request req;
  auto resp = layer->roundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), "connection refused");
  EXPECT_EQ(cap.stores, 0);
}

// Three layers share one sink, so last holds the most recent failure among them.
TEST(StatusCapture, LaterFailureReplacesEarlier) {
  Captured cap;
  auto first = statusCapture(std::make_shared<Canned>(409, "application/json", R"({"message":"one"})"), cap.sink());
  auto second = statusCapture(std::make_shared<Canned>(500, "application/json", R"({"message":"two"})"), cap.sink());
  auto ok = statusCapture(std::make_shared<Canned>(200, "application/json", R"({"message":"fine"})"), cap.sink());
  transport::Request req;
  ASSERT_TRUE(first->roundTrip(req));
  ASSERT_TRUE(second->roundTrip(req));
  ASSERT_TRUE(ok->roundTrip(req));  // success does not clear it
  ASSERT_NE(cap.last, nullptr);
  EXPECT_EQ(cap.last->message, "two");
}

}  // namespace
}  // namespace kelvo::cli::core
