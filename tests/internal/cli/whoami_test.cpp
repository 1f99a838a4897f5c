/*
 * Tests the whoami command and the functions fetchWhoami and whoamiName against the emulated
 * server. Many tests plant a fixed answer for GET /auth/whoami as a fault, then compare the
 * printed table or JSON, including column widths, row order and left-out rows. Others let the
 * emulator judge the key itself, or remove the key and use the empty journal to show that no
 * request was sent. Usage mistakes exit with 2, a missing key or a server error with 1.
 */
#include "internal/cli/whoami.h"

#include <gtest/gtest.h>

#include "internal/cli/core/display.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/auth.h"

namespace kelvo::cli {
namespace {

using core::getter, core::session, core::userLabel;

using testing::EmulatedApp;

// Both an id and an email, and both an org id and an org name, are present, so the table has to
// choose: it shows the email and the name. The field "extra" must not turn up in the JSON output.
const char* kUser = R"({"kind":"User","user":"6f1c2a3e-8b7d-4c5e-9f0a-1b2c3d4e5f60","email":"alice@example.com",
  "org":"org_1","orgName":"Acme Research","role":"admin","projects":["alpha","beta"],
  "scopes":["jobs:read","jobs:write"],"availableUSD":"12.50","extra":"ignored"})";

// The empty user and the absent org name, projects and credit drive the fallbacks and the left-out
// fields in the tests below.
const char* kServiceAccount = R"({"kind":"ServiceAccount","user":"","org":"org_1","role":"member",
  "scopes":["*:read"],"serviceAccount":"ci-bot"})";

// Clearing the faults first makes a second call replace the earlier answer; the JSON test relies
// on this when it switches from the service account to the user. It also removes any other fault
// already planted, so such a fault has to be added afterwards.
void answerWhoami(EmulatedApp& e, const std::string& body, int status = 200) {
  // Every matching request, so a test may run several commands.
  e.server->clearFaults();
  auto f = emulator::Fault::respond("GET", "/auth/whoami", status, body);
  f.count = -1;
  e.server->addFault(f);
}

TEST(Whoami, TableOfAUser) {
  EmulatedApp e;
  answerWhoami(e, kUser);
  // The Project row shows the client's current setting, not the answer's project list. It is alpha
  // from the environment here, vision with -p, and default when neither is given.
  e.a.Env.Project = "alpha";
  ASSERT_EQ(e.run({"whoami"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "Principal:  User alice@example.com\n"
            "Org:        Acme Research\n"
            "Role:       admin\n"
            "Project:    alpha\n"
            "Scopes:     jobs:read,jobs:write\n"
            "Available:  $12.50\n");
  EXPECT_EQ(e.err->str(), "");

  // The last journal entry is the command's own request. The recorded header shows that a bearer
  // token was sent without showing its value.
  auto j = e.server->journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().method, "GET");
  EXPECT_EQ(j.back().path, "/auth/whoami");
  EXPECT_EQ(j.back().header("Authorization"), "Bearer <redacted>");
}

TEST(Whoami, ThePrincipalOfTheKeyFromTheEmulator) {
  EmulatedApp e;
  // The identity has no org name and no credit, so the expected table shows the org id and has no
  // Available row.
  emulator::AuthOptions o;
  emulator::Identity alice;
  alice.user = "alice";
  alice.email = "alice@example.com";
  alice.org = "org-1";
  alice.role = "owner";
  alice.scopes = std::vector<std::string>{"*"};
  o.identities["alice"] = alice;
  emulator::installAuth(*e.server, o);
  ASSERT_EQ(e.run({"whoami", "-p", "vision"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "Principal:  User alice@example.com\n"
            "Org:        org-1\n"
            "Role:       owner\n"
            "Project:    vision\n"
            "Scopes:     *\n");
}

TEST(Whoami, AnyOutputOtherThanJSONGivesTheTable) {
  // The format name is matched exactly: "JSON" in capitals is not "json" and gives the table, just
  // as yaml and wide do, without an error.
  for (const char* format : {"yaml", "JSON", "wide"}) {
    EmulatedApp e;
    answerWhoami(e, kUser);
    ASSERT_EQ(e.run({"whoami", "-o", format}), 0) << e.err->str();
    EXPECT_EQ(e.out->str().rfind("Principal:  User alice@example.com\n", 0), 0u) << format << "\n" << e.out->str();
  }
}

TEST(Whoami, ServiceAccountWithoutCredit) {
  EmulatedApp e;
  answerWhoami(e, kServiceAccount);
  ASSERT_EQ(e.run({"whoami"}), 0) << e.err->str();
  // No org name: the org id; no credit: no Available row.
  EXPECT_EQ(e.out->str(),
            "Principal:  ServiceAccount ci-bot\n"
            "Org:        org_1\n"
            "Role:       member\n"
            "Project:    default\n"
            "Scopes:     *:read\n");
}

TEST(Whoami, ServerTextInTheTableHasItsControlsVisibleOnATerminal) {
  EmulatedApp e;
  answerWhoami(e, R"({"kind":"User","user":"u","email":"a\u001b]52;c;aGk=\u0007@x","orgName":"Acme\r\u001b[2J",
    "role":"admin\nfake: row","scopes":["s\u009b"]})");
  // The default check is replaced so that the captured output is treated as a terminal for every
  // descriptor.
  e.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(e.run({"whoami"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "Principal:  User a^[]52;c;aGk=^G@x\n"
            "Org:        Acme...\n"
            "Role:       admin...\n"
            "Project:    default\n"
            "Scopes:     s\\u009b\n");
  // The machine form keeps the bytes.
  e.out->clear();
  ASSERT_EQ(e.run({"whoami", "-o", "json"}), 0) << e.err->str();
  EXPECT_NE(e.out->str().find("\"a\\u001b]52;c;aGk=\\u0007@x\""), std::string::npos) << e.out->str();
}

// Empty texts are left out, so the service account has no user, email, orgName or availableUSD
// key. The list of projects is written even when absent, as null, so a script finds the key either
// way.
TEST(Whoami, JSONKeepsFieldOrderAndWritesAbsentListsAsNull) {
  EmulatedApp e;
  answerWhoami(e, kServiceAccount);
  ASSERT_EQ(e.run({"whoami", "--output", "json"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "{\n"
            "  \"kind\": \"ServiceAccount\",\n"
            "  \"org\": \"org_1\",\n"
            "  \"role\": \"member\",\n"
            "  \"projects\": null,\n"
            "  \"scopes\": [\n"
            "    \"*:read\"\n"
            "  ],\n"
            "  \"serviceAccount\": \"ci-bot\"\n"
            "}\n");

  e.out->clear();
  answerWhoami(e, kUser);
  ASSERT_EQ(e.run({"whoami", "-o", "json"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "{\n"
            "  \"kind\": \"User\",\n"
            "  \"user\": \"6f1c2a3e-8b7d-4c5e-9f0a-1b2c3d4e5f60\",\n"
            "  \"email\": \"alice@example.com\",\n"
            "  \"org\": \"org_1\",\n"
            "  \"orgName\": \"Acme Research\",\n"
            "  \"role\": \"admin\",\n"
            "  \"projects\": [\n"
            "    \"alpha\",\n"
            "    \"beta\"\n"
            "  ],\n"
            "  \"scopes\": [\n"
            "    \"jobs:read\",\n"
            "    \"jobs:write\"\n"
            "  ],\n"
            "  \"availableUSD\": \"12.50\"\n"
            "}\n");
}

TEST(Whoami, WithoutAKeyAsksNothing) {
  EmulatedApp e;
  // The check for a key comes before any request, so the journal stays empty and the error is the
  // client's own.
  e.a.Env.APIKey.clear();
  EXPECT_EQ(e.run({"whoami"}), 1);
  EXPECT_EQ(e.err->str(), "Error: not logged in: run `kelvo login`, or set KELVO_API_KEY\n");
  EXPECT_EQ(e.out->str(), "");
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(Whoami, RejectedKeyShowsTheServersErrorNotTheKey) {
  EmulatedApp e;
  // No answer is planted here; the emulator itself rejects the key. The test then searches the
  // whole error text to make sure that the key is not repeated in it.
  e.a.Env.APIKey = "k-not-valid-secret";
  EXPECT_EQ(e.run({"whoami"}), 1);
  const std::string err = e.err->str();
  EXPECT_NE(err.find("Error from server (Unauthorized): authentication required: the API key is not valid\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("k-not-valid-secret"), std::string::npos) << err;
  EXPECT_EQ(e.out->str(), "");
}

TEST(Whoami, UnauthorizedWithoutAFixGetsTheSignInHint) {
  EmulatedApp e;
  answerWhoami(e, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"token expired",)"
                  R"("reason":"Unauthorized","code":401})",
               401);
  EXPECT_EQ(e.run({"whoami"}), 1);
  // The answer's X-Request-Id names the request, as the body does not.
  const std::string err = e.err->str();
  // The request id differs from run to run, so only the text up to "req_" is compared. Three line
  // breaks, the last at the very end, then show that nothing follows the message, the fix and the
  // id.
  const std::string head =
      "Error from server (Unauthorized): token expired\n"
      "fix: run `kelvo login`, or set KELVO_API_KEY\n"
      "request-id: req_";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

TEST(Whoami, UnexpectedArguments) {
  EmulatedApp e;
  EXPECT_EQ(e.run({"whoami", "extra"}), 2);
  EXPECT_NE(e.err->str().find("unexpected arguments: extra"), std::string::npos) << e.err->str();
}

TEST(FetchWhoami, NeedsATokenAndDecodes) {
  EmulatedApp e;
  answerWhoami(e, kUser);
  session s = e.sess();
  // Only this local copy loses its token. The second getter is built from a new e.sess() and can
  // still sign in.
  s.Token.clear();
  getter none(e.a, s);
  auto w = fetchWhoami(e.a, Context::background(), none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "not logged in: run `kelvo login`, or set KELVO_API_KEY");
  // An answer was planted before the call, so the empty journal means that the missing token
  // stopped it, not the server.
  EXPECT_TRUE(e.server->journal().empty());

  getter g(e.a, e.sess());
  w = fetchWhoami(e.a, Context::background(), g);
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_EQ(w->Kind, "User");
  EXPECT_EQ(w->OrgName, "Acme Research");
  EXPECT_EQ(w->Projects, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(w->AvailableUSD, "12.50");
}

TEST(FetchWhoami, WrongTypedAnswerIsAnError) {
  EmulatedApp e;
  // scopes is a single string where a list is expected. The whole decode fails, rather than giving
  // a principal with no scopes.
  answerWhoami(e, R"({"kind":"User","scopes":"jobs:read"})");
  getter g(e.a, e.sess());
  auto w = fetchWhoami(e.a, Context::background(), g);
  ASSERT_FALSE(w);
  EXPECT_NE(std::string(w.error().what()).find("cannot unmarshal"), std::string::npos) << w.error().what();
}

// A service account has no user, which is success with an empty name, so a caller cannot take an
// empty name for a failure. An id that is not a UUID, such as legacy-42, comes back unchanged.
TEST(WhoamiName, LabelOfTheUser) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {kUser, "usr_"},  // a UUID becomes the typed id
      {kServiceAccount, ""},
      {R"({"kind":"User","user":"legacy-42"})", "legacy-42"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    answerWhoami(e, c.body);
    getter g(e.a, e.sess());
    auto name = whoamiName(e.a, Context::background(), g);
    ASSERT_TRUE(name) << name.error().what();
    // "usr_" in the table is a marker, not the full expected name. The label is checked for that
    // prefix and then against userLabel, so the two must agree on how a UUID is written.
    if (std::string(c.want) == "usr_") {
      EXPECT_EQ(name->rfind("usr_", 0), 0u) << *name;
      EXPECT_EQ(*name, userLabel("6f1c2a3e-8b7d-4c5e-9f0a-1b2c3d4e5f60"));
    } else {
      EXPECT_EQ(*name, c.want);
    }
  }

  EmulatedApp e;
  // A 500 answer has to come back as an error, unlike the empty name of a service account.
  answerWhoami(e, R"({"message":"boom"})", 500);
  getter g(e.a, e.sess());
  EXPECT_FALSE(whoamiName(e.a, Context::background(), g));
}

}  // namespace
}  // namespace kelvo::cli
