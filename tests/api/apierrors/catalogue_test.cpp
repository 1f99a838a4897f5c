/*
 * Checks the rules an error definition must meet to enter a catalogue, then pins the contents of
 * the catalogue that start-up fills. The Register tests build a Catalogue of their own and feed it
 * variations of one valid definition, so they share nothing. The Catalogue72 tests read the
 * process-wide catalogue(), which init() fills once before the first of them and which must not be
 * filled again. They walk Defs() to compare order, areas, flags and template parameters, and use
 * Lookup() for single entries.
 */
#include "api/apierrors/apierrors.h"

#include <algorithm>
#include <set>
#include <utility>

#include <gtest/gtest.h>

namespace kelvo::apierrors {
namespace {

// A definition that passes each check, so a row's expected message can come only from that row's
// edit. The values are positional: code, status, message, fix, retryable, summary, area, details.
// A member inserted in the middle of Def would shift them here and in the Register call of the
// exit test.
Def valid() {
  return {"VolumeBusy", 409, "volume \"{name}\" is held by {holder}", "wait", true, "A summary.", "volumes",
          {{"holder", "holder"}}};
}

// The rows fix which fault is reported when several are present: the code is checked before the
// status and the status before the texts. Details is a map, so its keys are met in sorted order:
// of neededUSD, uid and zz_ the first passes and uid is named, never reaching zz_. A status needs
// a standard phrase as well as a value in range, hence 499 and 599 are refused while 402 and 429
// pass.
TEST(Register, ChecksInOrderOnAPrivateCatalogue) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Def&);
    const char* want;  // "" passes
  } cases[] = {
      {"lower-case start", [](Def& d) { d.Code = "aBc"; }, R"(apierrors: code "aBc" is not CamelCase)"},
      {"one character", [](Def& d) { d.Code = "A"; }, R"(apierrors: code "A" is not CamelCase)"},
      {"underscore", [](Def& d) { d.Code = "_X"; }, R"(apierrors: code "_X" is not CamelCase)"},
      {"inner underscore", [](Def& d) { d.Code = "Volume_Busy"; }, R"(apierrors: code "Volume_Busy" is not CamelCase)"},
      {"two letters", [](Def& d) { d.Code = "Ab"; }, ""},
      {"digits", [](Def& d) { d.Code = "SHA256Mismatch"; }, ""},
      {"399", [](Def& d) { d.HTTPStatus = 399; }, "apierrors: code VolumeBusy has invalid HTTP status 399"},
      {"499 has no phrase", [](Def& d) { d.HTTPStatus = 499; }, "apierrors: code VolumeBusy has invalid HTTP status 499"},
      {"600", [](Def& d) { d.HTTPStatus = 600; }, "apierrors: code VolumeBusy has invalid HTTP status 600"},
      {"402", [](Def& d) { d.HTTPStatus = 402; }, ""},
      {"429", [](Def& d) { d.HTTPStatus = 429; }, ""},
      {"599 has no phrase", [](Def& d) { d.HTTPStatus = 599; }, "apierrors: code VolumeBusy has invalid HTTP status 599"},
      {"no summary", [](Def& d) { d.Summary.clear(); }, "apierrors: code VolumeBusy needs a message, a summary and an area"},
      {"no message", [](Def& d) { d.Message.clear(); }, "apierrors: code VolumeBusy needs a message, a summary and an area"},
      {"no area", [](Def& d) { d.Area.clear(); }, "apierrors: code VolumeBusy needs a message, a summary and an area"},
      {"no fix", [](Def& d) { d.Fix.clear(); }, ""},
      {"no details", [](Def& d) { d.Details.clear(); }, ""},
      {"reserved kind", [](Def& d) { d.Details = {{"kind", "k"}}; }, R"(apierrors: code VolumeBusy has invalid detail key "kind")"},
      {"capital", [](Def& d) { d.Details = {{"Kind", "k"}}; }, R"(apierrors: code VolumeBusy has invalid detail key "Kind")"},
      {"reserved retryAfterSeconds", [](Def& d) { d.Details = {{"retryAfterSeconds", "s"}}; },
       R"(apierrors: code VolumeBusy has invalid detail key "retryAfterSeconds")"},
      {"underscore key", [](Def& d) { d.Details = {{"needed_usd", "need"}}; },
       R"(apierrors: code VolumeBusy has invalid detail key "needed_usd")"},
      {"first offending key", [](Def& d) { d.Details = {{"neededUSD", "need"}, {"uid", "u"}, {"zz_", "z"}}; },
       R"(apierrors: code VolumeBusy has invalid detail key "uid")"},
      {"neededUSD", [](Def& d) { d.Details = {{"neededUSD", "need"}}; }, ""},
      {"two faults report the first check", [](Def& d) { d.Code = "x"; d.HTTPStatus = 600; d.Summary.clear(); },
       R"(apierrors: code "x" is not CamelCase)"},
      {"status before texts", [](Def& d) { d.HTTPStatus = 200; d.Summary.clear(); },
       "apierrors: code VolumeBusy has invalid HTTP status 200"},
  };
  // Each row gets a new catalogue and a new definition. With a shared one, the second accepted row
  // that keeps the code VolumeBusy would fail as registered twice.
  for (const auto& c : cases) {
    Catalogue cat;
    Def d = valid();
    c.edit(d);
    auto r = cat.Register(d);
    // An empty want marks a row that must be accepted.
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().what();
      EXPECT_EQ(*r, d.Code) << c.name;
      // Lookup gives an optional, and an empty optional never equals a Def, so this checks both
      // that the entry is present and that it was stored unchanged.
      EXPECT_EQ(cat.Lookup(d.Code), d) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().what(), c.want) << c.name;
      // A refused definition must leave nothing behind in the catalogue.
      EXPECT_EQ(cat.size(), 0u) << c.name;
    }
  }
}

TEST(Register, TwiceKeepsTheFirstEntry) {
  Catalogue cat;
  ASSERT_TRUE(cat.Register(valid()));
  // The second definition differs in status and message but has the same code, which shows that
  // the code alone decides what counts as a duplicate.
  Def second = valid();
  second.HTTPStatus = 503;
  second.Message = "other";
  auto r = cat.Register(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "apierrors: code VolumeBusy registered twice");
  EXPECT_EQ(cat.size(), 1u);
  // Comparing the whole entry proves that neither 503 nor the other message overwrote the first
  // registration.
  EXPECT_EQ(cat.Lookup("VolumeBusy"), valid());
  EXPECT_EQ(cat.Lookup("NotFound"), std::nullopt);
}

// The process-wide catalogue as start-up builds it.
class Catalogue72 : public ::testing::Test {
 protected:
  // Runs once for the whole suite. A per-test SetUp would call init() again, and a second call
  // ends the process, as the exit test below shows.
  static void SetUpTestSuite() { init(); }
};

TEST_F(Catalogue72, AStartUpFaultPrintsAndExits) {
  // EXPECT_EXIT runs its statement in a child process, so neither the exit nor any change to the
  // catalogue reaches the tests that follow. Unlike Catalogue::Register, which returns the error,
  // the free Register prints it and exits with status 1. The anchored pattern allows no other
  // output on stderr.
  EXPECT_EXIT(Register({"bad", 400, "m", "", false, "s", "core"}), ::testing::ExitedWithCode(1),
              "^fatal: apierrors: code \"bad\" is not CamelCase\n$");
  // A second start-up pass meets its own first entry again.
  EXPECT_EXIT(init(), ::testing::ExitedWithCode(1), "^fatal: apierrors: code AgentStopped registered twice\n$");
}

TEST_F(Catalogue72, AreasAndOrder) {
  // A vector of pairs, not a map, because the order of areas and of codes within them is part of
  // what is checked. It is not alphabetical throughout: clouds follows pools.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"agents", {"AgentStopped", "AgentRunFinished", "AgentGroupClosed", "AgentGroupFull"}},
      {"billing", {"ComputeSuspended"}},
      {"connections", {"ConnectionNotReady"}},
      {"core", {"BadRequest", "Unauthorized", "Forbidden", "NotFound", "AlreadyExists", "Conflict",
                "IdempotencyKeyReused", "FieldImmutable", "RequestInProgress", "Expired", "PreconditionFailed",
                "UnsupportedMediaType", "Invalid", "Unsupported", "MethodNotAllowed", "RequestEntityTooLarge",
                "TooManyRequests", "Unavailable", "AdmissionsPaused", "InternalError"}},
      {"credits", {"PromoCodeExpired", "PromoCodeUsed"}},
      {"functions", {"FunctionNotFound", "FunctionCallBatchTooLarge", "WorkerNotAllowed"}},
      {"identity", {"QuotaExceeded"}},
      {"images", {"ImageBuildUnavailable", "ImageNotFound", "ImagePullFailed", "ImageNotReady"}},
      {"jobs", {"OutputNotFound", "OutputIndexRequired"}},
      {"ledger", {"InsufficientCredits", "BudgetExceeded", "ArrearsOutstanding", "PaymentDisputed"}},
      {"payments", {"PaymentMethodRequired", "PaymentVerificationUnavailable", "PaymentsNotConfigured",
                    "TopUpLimitReached"}},
      {"pools", {"EnrollmentTokenInvalid", "PriceConsentRequired", "PoolInUse", "PoolActionNotPending",
                 "PoolActionNotReversible", "PoolActPaused"}},
      {"clouds", {"CloudAccountNotVerified", "CloudConnectUnavailable", "CloudUnreachable",
                  "CloudAccountCredentialsRejected", "CloudAccountInUse", "CloudExecuteNotEnabled"}},
      {"processes", {"StdinBackpressure"}},
      {"sandboxes", {"SandboxStarting", "SandboxNotRunning", "SandboxFailed", "SHA256Mismatch", "FileTooLarge"}},
      {"sched", {"CapacityUnavailable"}},
      {"secrets", {"SecretValueInEnv", "EncryptionFailed"}},
      {"training", {"EnvironmentTasksFailed"}},
      {"volumes", {"VolumeBusy"}},
      {"workspaces", {"WorkspaceStarting", "WorkspaceToolUnavailable", "NoSSHKey"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Def& d : catalogue().Defs()) {
    // Opens a new group whenever the area changes from the previous entry. An area whose entries
    // were not adjacent would therefore appear twice in got and fail the comparison. The empty()
    // test must come first, since back() on an empty vector is undefined.
    if (got.empty() || got.back().first != d.Area) got.push_back({d.Area, {}});
    got.back().second.push_back(d.Code);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(catalogue().size(), 72u);
  EXPECT_EQ(got.size(), 20u);
}

TEST_F(Catalogue72, StatusesFlagsFixesAndDetails) {
  // A sample of statuses, looked up while walking the catalogue; codes not listed here are passed
  // over. The three sets below are complete lists instead, compared for equality, so both a
  // missing and an extra code fail.
  const std::map<std::string, int> statuses = {
      {"AgentGroupFull", 409}, {"ComputeSuspended", 403}, {"BadRequest", 400}, {"Unauthorized", 401},
      {"NotFound", 404}, {"Expired", 410}, {"PreconditionFailed", 412}, {"UnsupportedMediaType", 415},
      {"Invalid", 422}, {"MethodNotAllowed", 405}, {"RequestEntityTooLarge", 413}, {"TooManyRequests", 429},
      {"InternalError", 500}, {"Unavailable", 503}, {"InsufficientCredits", 402}, {"EnrollmentTokenInvalid", 401},
      {"SHA256Mismatch", 412}, {"FileTooLarge", 413}, {"NoSSHKey", 403}, {"CapacityUnavailable", 503}};
  const std::set<std::string> retryable = {
      "AgentGroupFull", "ConnectionNotReady", "RequestInProgress", "TooManyRequests", "Unavailable",
      "AdmissionsPaused", "InternalError", "ImagePullFailed", "ImageNotReady", "PaymentVerificationUnavailable",
      "CloudConnectUnavailable", "CloudUnreachable", "CloudAccountInUse", "StdinBackpressure", "SandboxStarting",
      "EncryptionFailed", "VolumeBusy", "WorkspaceStarting"};
  // These entries have an empty Fix, which registration accepts, unlike an empty message, summary
  // or area.
  const std::set<std::string> noFix = {"Unsupported", "MethodNotAllowed", "PoolActionNotReversible",
                                       "EncryptionFailed"};
  const std::set<std::string> withDetails = {"Forbidden", "AlreadyExists", "FieldImmutable", "QuotaExceeded",
                                             "InsufficientCredits", "BudgetExceeded", "ArrearsOutstanding",
                                             "PriceConsentRequired", "CapacityUnavailable", "VolumeBusy"};
  std::set<std::string> gotRetryable, gotNoFix, gotDetails;
  for (const Def& d : catalogue().Defs()) {
    if (d.Retryable) gotRetryable.insert(d.Code);
    if (d.Fix.empty()) gotNoFix.insert(d.Code);
    if (!d.Details.empty()) gotDetails.insert(d.Code);
    if (auto it = statuses.find(d.Code); it != statuses.end()) {
      EXPECT_EQ(d.HTTPStatus, it->second) << d.Code;
    }
  }
  EXPECT_EQ(gotRetryable, retryable);
  EXPECT_EQ(gotNoFix, noFix);
  EXPECT_EQ(gotDetails, withDetails);

  auto forbidden = catalogue().Lookup(Forbidden);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->HTTPStatus, 403);
  // Each detail maps the key under which it is published to the template parameter that supplies
  // its value, so missingScope takes the value given for {scope}.
  EXPECT_EQ(forbidden->Details, (std::map<std::string, std::string>{{"missingScope", "scope"}}));
  auto budget = catalogue().Lookup(BudgetExceeded);
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->Details, (std::map<std::string, std::string>{
                                 {"budget", "limitRef"}, {"remainingUSD", "remaining"}, {"neededUSD", "need"}}));
}

TEST_F(Catalogue72, PackageVariablesNameTheirCodes) {
  // Compares the value held by each package variable with the variable's own name, which catches
  // one bound to another entry's code.
  const std::pair<const Code*, const char*> vars[] = {
      {&AgentStopped, "AgentStopped"}, {&BadRequest, "BadRequest"}, {&InternalError, "InternalError"},
      {&SHA256Mismatch, "SHA256Mismatch"}, {&PoolActPaused, "PoolActPaused"}, {&NoSSHKey, "NoSSHKey"},
      {&CapacityUnavailable, "CapacityUnavailable"}, {&EnvironmentTasksFailed, "EnvironmentTasksFailed"}};
  for (const auto& [var, name] : vars) EXPECT_EQ(*var, name);
}

TEST_F(Catalogue72, TextsAndTheirParameters) {
  auto consent = catalogue().Lookup(PriceConsentRequired);
  ASSERT_TRUE(consent);
  // The dollar sign is literal text and {price} is the parameter, so a price of 5 would read as
  // $5.
  EXPECT_EQ(consent->Message, "{feature} costs ${price}; agree to the price to turn it on");
  EXPECT_EQ(consent->Fix, "set the annotation {annotation}: \"{price}\" on the Pool, or agree in the console");
  // Parameters are listed in order of appearance, without their braces.
  EXPECT_EQ(TemplateParams(consent->Fix), (std::vector<std::string>{"annotation", "price"}));
  auto unauthorized = catalogue().Lookup(Unauthorized);
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->Fix, "run `kelvo login`, or send a valid API key as `Authorization: Bearer <key>`");
  EXPECT_EQ(TemplateParams("{resource} \"{name}\" not found"), (std::vector<std::string>{"resource", "name"}));
  // A parameter name may contain digits and underscores but not start with a digit, and empty
  // braces name nothing. So {1x} and {} are skipped, leaving a_1 and b.
  EXPECT_EQ(TemplateParams("{a_1} {1x} {} {b}"), (std::vector<std::string>{"a_1", "b"}));

  // Every detail key carries a parameter of the entry's texts, except the
  // platform's capacity estimate, which no text shows.
  for (const Def& d : catalogue().Defs()) {
    // Message and fix are searched together because a detail may draw on a parameter that only one
    // of them uses.
    auto params = TemplateParams(d.Message + " " + d.Fix);
    for (const auto& [key, param] : d.Details) {
      if (d.Code == CapacityUnavailable) continue;
      EXPECT_NE(std::find(params.begin(), params.end(), param), params.end()) << d.Code << " " << key;
    }
  }
}

}  // namespace
}  // namespace kelvo::apierrors
