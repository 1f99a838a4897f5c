/*
 * Covers the permission check and the credential output of the auth commands. The rules are first
 * tested directly through canI, then through "auth can-i", where a fault on the whoami path
 * supplies the principal. The "auth token" tests set up contexts and keys locally and compare the
 * output with execCredential, whose exact bytes have a test of their own. EmulatedApp starts with
 * an API key in its environment, so tests about stored or missing keys clear it first.
 */
#include "internal/cli/auth.h"

#include <gtest/gtest.h>

#include "internal/cli/core/contexts.h"
#include "internal/cli/core/keyring.h"
#include "internal/kube/kubeconfig.h"
#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli {
namespace {

using core::orgRef, core::saveConfig, core::setContext, core::storeKey;

using testing::EmulatedApp;

// The kind is fixed, since the rules under test vary only the projects and scopes.
whoami principal(std::vector<std::string> projects, std::vector<std::string> scopes) {
  whoami w;
  w.Kind = "User";
  w.Projects = std::move(projects);
  w.Scopes = std::move(scopes);
  return w;
}

// The project is checked first, and an empty project list restricts nothing. The verb is then
// turned into the scope it needs: get, list, watch and logs need read on the resource, the process
// verbs need processes:write, and other verbs need write. For example, "*:read" allows logs on
// jobs but not exec on sandboxes.
TEST(CanI, Rules) {
  struct Case {
    std::vector<std::string> projects;
    std::vector<std::string> scopes;
    const char* verb;
    const char* resource;
    // An empty string means no project was named, and the project check then passes even for a
    // principal limited to alpha.
    const char* project;
    bool want;
  } cases[] = {
      {{}, {"*:read"}, "get", "jobs", "default", true},
      {{}, {"*:read"}, "delete", "jobs", "default", false},
      {{}, {"*:read"}, "logs", "jobs", "default", true},
      {{}, {"jobs:read"}, "watch", "jobs", "", true},
      {{}, {"jobs:read"}, "list", "sandboxes", "", false},
      {{}, {"jobs:write"}, "create", "jobs", "", true},
      {{}, {"jobs:write"}, "get", "jobs", "", false},  // write does not imply read
      {{}, {"*"}, "delete", "anything", "", true},
      // exec, attach and port-forward need processes:write whatever the resource.
      {{}, {"sandboxes:write"}, "exec", "sandboxes", "", false},
      {{}, {"processes:write"}, "exec", "sandboxes", "", true},
      {{}, {"processes:write"}, "attach", "jobs", "", true},
      {{}, {"processes:write"}, "port-forward", "workspaces", "", true},
      {{}, {"*:read"}, "exec", "sandboxes", "", false},
      // Verbs are exact text: "GET" is not a read verb.
      {{}, {"jobs:read"}, "GET", "jobs", "", false},
      {{}, {"jobs:write"}, "GET", "jobs", "", true},
      // The project check comes before the scopes.
      {{"alpha", "beta"}, {"*"}, "get", "jobs", "research", false},
      {{"alpha", "beta"}, {"*"}, "get", "jobs", "beta", true},
      {{"alpha", "*"}, {"*"}, "get", "jobs", "research", true},
      {{"alpha"}, {"*"}, "get", "jobs", "", true},
      {{}, {}, "get", "jobs", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canI(principal(c.projects, c.scopes), c.verb, c.resource, c.project), c.want)
        << c.verb << " " << c.resource << " in " << c.project;
  }
}

// Older faults are removed so that only this body can answer. With a count of -1 the fault
// outlasts one request, which ProjectFromTheSession needs for its two runs.
void authAnswerWhoami(EmulatedApp& e, const std::string& body) {
  e.server->clearFaults();
  auto f = emulator::Fault::respond("GET", "/auth/whoami", 200, body);
  f.count = -1;
  e.server->addFault(f);
}

TEST(CanICommand, AnswersAndExitCodes) {
  struct Case {
    // JSON text that is pasted unquoted into the whoami body, so it must be a complete array.
    const char* scopes;
    std::vector<std::string> args;
    const char* out;
    int code;
  } cases[] = {
      {R"(["*:read"])", {"get", "jobs"}, "yes\n", 0},
      {R"(["*:read"])", {"delete", "jobs"}, "no\n", 1},
      // Singular and short names resolve to the plural through discovery.
      {R"(["jobs:write"])", {"create", "job"}, "yes\n", 0},
      {R"(["jobs:write"])", {"create", "kj"}, "yes\n", 0},
      {R"(["jobs:write"])", {"create", "Jobs"}, "yes\n", 0},
      // What discovery does not know is checked as typed.
      {R"(["widgets:write"])", {"create", "widgets"}, "yes\n", 0},
      {R"(["widgets:write"])", {"create", "widget"}, "no\n", 1},
      {R"(["processes:write"])", {"exec", "sandboxes"}, "yes\n", 0},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the output and the whoami answer of one case out of the next.
    EmulatedApp e;
    authAnswerWhoami(e, std::string(R"({"kind":"User","user":"u1","scopes":)") + c.scopes + "}");
    std::vector<std::string> args = {"auth", "can-i"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(e.run(args), c.code) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(e.out->str(), c.out) << c.args[0] << " " << c.args[1];
    // "no" is an answer, not an error: nothing on the error stream.
    EXPECT_EQ(e.err->str(), "") << c.args[0] << " " << c.args[1];
  }
}

// The scope "*" covers exec, so the project alone decides here: research is not in the list and
// gives no, beta is and gives yes.
TEST(CanICommand, ProjectFromTheSession) {
  EmulatedApp e;
  authAnswerWhoami(e, R"({"kind":"User","user":"u1","projects":["alpha","beta"],"scopes":["*"]})");
  EXPECT_EQ(e.run({"auth", "can-i", "exec", "sandboxes", "-p", "research"}), 1);
  EXPECT_EQ(e.out->str(), "no\n");
  e.out->clear();
  EXPECT_EQ(e.run({"auth", "can-i", "exec", "sandboxes", "-p", "beta"}), 0);
  EXPECT_EQ(e.out->str(), "yes\n");
}

TEST(CanICommand, ErrorsAndArgumentCounts) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();
  EXPECT_EQ(e.run({"auth", "can-i", "get", "jobs"}), 1);
  EXPECT_EQ(e.err->str(), "Error: not logged in: run `kelvo login`, or set KELVO_API_KEY\n");
  EXPECT_EQ(e.out->str(), "");

  e.err->clear();
  // The key is still cleared at this point, yet the complaint is about the arguments and the code
  // is 2, so the count is checked before the login.
  EXPECT_EQ(e.run({"auth", "can-i", "get"}), 2);
  EXPECT_NE(e.err->str().find("accepts 2 arg(s), received 1"), std::string::npos) << e.err->str();
}

// A failed lookup exits with 1, the same code as a plain "no". A caller can tell them apart by the
// streams: here standard output is empty and the error stream is not.
TEST(CanICommand, ServerFailureIsTheError) {
  EmulatedApp e;
  e.server->addFault(emulator::Fault::respond(
      "GET", "/auth/whoami", 403, emulator::statusBody(403, "Forbidden", "keys of this kind may not ask")));
  EXPECT_EQ(e.run({"auth", "can-i", "get", "jobs"}), 1);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_NE(e.err->str().find("Error from server (Forbidden): keys of this kind may not ask"), std::string::npos)
      << e.err->str();
}

TEST(ExecCredential, CompactInOrderWithLineEnd) {
  // The comparison is on bytes, so key order, the lack of spaces and the final newline are all
  // part of what is promised.
  EXPECT_EQ(execCredential("k-1"),
            R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"k-1"}})"
            "\n");
  // Written the way Go writes JSON, so odd keys still round-trip.
  EXPECT_EQ(execCredential("a\"b<c"),
            R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"a\"b\u003cc"}})"
            "\n");
}

// A contexts file with the contexts "one" (key stored) and "two" (none).
void twoContexts(EmulatedApp& e) {
  // Both contexts point at the same server and differ only in their key, so a test that switches
  // context sees just that difference. The helper returns void because the ASSERT macros need a
  // plain return to leave it.
  kube::Config c;
  setContext(c, "one", e.server->baseURL(), orgRef{"one", "key-1"}, "default");
  setContext(c, "two", e.server->baseURL(), orgRef{"two", ""}, "default");
  c.setCurrentContext("one");
  ASSERT_TRUE(saveConfig(e.a, c));
  // The key goes in under the name "one", the same name the context's orgRef holds. Nothing is
  // stored for "two".
  ASSERT_TRUE(storeKey(e.a, "one", "k-stored-one"));
}

TEST(AuthToken, PrintsTheKeyOfTheContext) {
  EmulatedApp e;
  // A key in the environment wins over a stored one, so it has to go before the stored key can be
  // seen.
  e.a.Env.APIKey.clear();
  e.a.Env.APIURL.clear();
  twoContexts(e);
  ASSERT_EQ(e.run({"auth", "token", "--context", "one"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), execCredential("k-stored-one"));
  EXPECT_EQ(e.err->str(), "");
  // The current context when none is named; the server is never asked.
  e.out->clear();
  // This picks "one" because twoContexts made it current.
  ASSERT_EQ(e.run({"auth", "token"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), execCredential("k-stored-one"));
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(AuthToken, MissingKeyNamesTheContext) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();
  twoContexts(e);
  EXPECT_EQ(e.run({"auth", "token", "--context", "two"}), 1);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "Error: no API key for context \"two\": run `kelvo login`\n");

  e.err->clear();
  // A context that does not exist gets a different error from one that exists without a key, so a
  // typing mistake does not send the user to log in.
  EXPECT_EQ(e.run({"auth", "token", "--context", "three"}), 1);
  EXPECT_NE(e.err->str().find("context \"three\" not found in "), std::string::npos) << e.err->str();
}

// The environment key replaces the stored key of "one" and also fills in for "two", which has
// none. No error is raised for the missing stored key.
TEST(AuthToken, EnvironmentKeyServesEveryContext) {
  EmulatedApp e;
  e.a.Env.APIKey = "k-from-env";
  twoContexts(e);
  for (const char* ctx : {"one", "two"}) {
    e.out->clear();
    ASSERT_EQ(e.run({"auth", "token", "--context", ctx}), 0) << e.err->str();
    EXPECT_EQ(e.out->str(), execCredential("k-from-env")) << ctx;
  }
}

TEST(AuthToken, TakesNoArguments) {
  EmulatedApp e;
  EXPECT_EQ(e.run({"auth", "token", "x"}), 2);
  // Nothing may reach standard output on failure, since a program reading the credential would
  // take it as the answer.
  EXPECT_EQ(e.out->str(), "");
}

}  // namespace
}  // namespace kelvo::cli
