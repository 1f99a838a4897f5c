// The App-level wrappers of the error rendering, the session resolution and
// the key storage.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/core/session.h"
#include "internal/kube/restconfig.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;

// Keeps its own pointers to the writers and the keyring that the App uses, so a test can inspect
// what a call printed or stored after the call returns. The member order matters: home is
// initialised from dir.path(), so dir must be declared before it.
struct Host {
  App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  std::shared_ptr<MemoryKeyring> keys = std::make_shared<MemoryKeyring>();
  testsupport::TempDir dir{"kelvo-app"};
  std::string home = dir.path();
  Host() {
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = out;
    a.Streams.ErrOut = err;
    a.Home = home;
    a.Keyring = keys;
  }
  // Two contexts: acme (current, project ml) and beta on its own server.
  void writeContexts() {
    // The ASSERT below returns from this helper alone and does not stop the test that called it.
    // It also needs a void return type, so the helper cannot hand back a result.
    kube::Config c;
    setContext(c, "acme", "https://api.acme.example/", orgRef{"acme", "ak-1"}, "ml");
    // No project is stored here, which lets the resolve table check that an empty one comes out as
    // "default".
    setContext(c, "beta", "https://beta.example:8443", orgRef{"beta", ""}, "");
    c.setCurrentContext("acme");
    ASSERT_TRUE(saveConfig(a, c));
  }
};

// printError renders what the error carries, whatever the last captured
// answer of the App says: a later unrelated failure, or a message that
// merely repeats a captured one, never borrows its fix or request id.
TEST(PrintErrorOnApp, RendersTheErrorsOwnAnswer) {
  // Both the fix and the request id are set, so if either leaked into a row's output the exact
  // comparison below would fail.
  auto last = std::make_shared<apiStatus>();
  last->message = "jobs is forbidden";
  last->reason = "Forbidden";
  last->code = 403;
  last->fix = "ask an admin";
  last->requestId = "r-2";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The third row repeats the message and reason of the captured answer but carries no fix of its
  // own, so no fix line may appear. The last row has no reason in its body: "Unauthorized" and the
  // login hint have to come from the 401 status.
  const Case cases[] = {
      {"plain", newError("boom"), "Error: boom\n"},
      {"ownWordsStayPlain", newError("list jobs: jobs is forbidden"), "Error: list jobs: jobs is forbidden\n"},
      {"sameMessageOwnKeys", wrap(statusFromBody(403, R"({"message":"jobs is forbidden","reason":"Forbidden"})"), "list"),
       "Error from server (Forbidden): jobs is forbidden\n"},
      {"unauthorizedHint", statusFromBody(401, R"({"message":"bad key"})"),
       "Error from server (Unauthorized): bad key\nfix: run `kelvo login`, or set KELVO_API_KEY\n"},
  };
  for (const auto& c : cases) {
    Host h;
    h.a.setLastFailure(last);
    printError(h.a, c.err);
    EXPECT_EQ(h.err->str(), c.want) << c.name;
  }
}

// Each row changes one source of settings on top of the same two stored contexts and compares the
// whole resolved session. A server or key from the environment replaces just that field: with all
// three variables set, the context and org are still acme.
TEST(ResolveOnApp, EnvFlagsAndContextsFile) {
  struct Case {
    const char* name;
    // Runs after the contexts file and keys are in place and just before resolve, so it acts as
    // the user's flags and environment for that call.
    std::function<void(App&)> set;
    session want;
  };
  const Case cases[] = {
      {"currentContext", [](App&) {}, {"acme", "https://api.acme.example", "k-acme", "acme", "ml"}},
      {"flagContext", [](App& a) { a.globals().context = "beta"; },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      {"envContext", [](App& a) { a.Env.Context = "beta"; },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      {"flagOrgSelects", [](App& a) { a.globals().org = "beta"; },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      {"envEverything",
       [](App& a) {
         a.Env.APIURL = "https://env.example/";
         a.Env.APIKey = "k-env";
         a.Env.Project = "envp";
       },
       {"acme", "https://env.example", "k-env", "acme", "envp"}},
      {"baseURLWhenAPIURLEmpty", [](App& a) { a.Env.BaseURL = "https://base.example"; },
       {"acme", "https://base.example", "k-acme", "acme", "ml"}},
      {"flagProjectBeatsEnv",
       [](App& a) {
         // Both sources are set at once, since precedence shows only when they disagree: flagp
         // must win over envp and over the stored ml.
         a.Env.Project = "envp";
         a.globals().project = "flagp";
       },
       {"acme", "https://api.acme.example", "k-acme", "acme", "flagp"}},
  };
  for (const auto& c : cases) {
    Host h;
    h.writeContexts();
    // Both orgs get a key, so choosing the wrong context shows up as a wrong token and not merely
    // as a missing one.
    ASSERT_TRUE(h.keys->Set("acme", "k-acme"));
    ASSERT_TRUE(h.keys->Set("beta", "k-beta"));
    c.set(h.a);
    auto s = resolve(h.a);
    ASSERT_TRUE(s) << c.name << ": " << s.error().what();
    EXPECT_EQ(s->Context, c.want.Context) << c.name;
    EXPECT_EQ(s->Server, c.want.Server) << c.name;
    EXPECT_EQ(s->Token, c.want.Token) << c.name;
    EXPECT_EQ(s->Org, c.want.Org) << c.name;
    EXPECT_EQ(s->Project, c.want.Project) << c.name;
  }
}

// An unknown context fails in resolve itself, while a missing key does not: resolve succeeds with
// an empty Token, and requireSession is what turns that into the login error.
TEST(ResolveOnApp, MissingContextAndMissingKey) {
  Host h;
  h.writeContexts();
  h.a.globals().context = "ghost";
  auto s = resolve(h.a);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "context \"ghost\" not found in " + configPath(h.a));

  // With the flag cleared, the choice falls back to the current context acme, for which this test
  // stored no key.
  h.a.globals().context.clear();
  auto noKey = resolve(h.a);
  ASSERT_TRUE(noKey) << noKey.error().what();
  EXPECT_EQ(noKey->Token, "");
  auto req = requireSession(h.a);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().what(), "not logged in: run `kelvo login`, or set KELVO_API_KEY");
}

TEST(KeysOnApp, StoreLoadDeleteWithMemoryKeyring) {
  Host h;
  ASSERT_TRUE(storeKey(h.a, "acme", "k-1"));
  EXPECT_EQ(h.keys->entries().at("acme"), "k-1");
  auto k = loadKey(h.a, "acme");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "k-1");
  // While the keyring works, the key must not also land in the credentials file, and no warning is
  // printed.
  EXPECT_FALSE(fs::exists(credentialsFile(h.a)));
  EXPECT_EQ(h.err->str(), "");
  ASSERT_TRUE(deleteKey(h.a, "acme"));
  auto gone = loadKey(h.a, "acme");
  ASSERT_FALSE(gone);
  // The missing key is recognised by error identity through is(), not by its text.
  EXPECT_TRUE(gone.error().is(errNoStoredCredential()));
}

TEST(KeysOnApp, FailingKeyringFallsBackToPrivateFile) {
  Host h;
  // Failing Set pushes storeKey to the file, and failing Get makes loadKey look there as well.
  // Other operations return nullopt and go through normally.
  h.keys->fault = [](std::string_view op, const std::string&) -> std::optional<Error> {
    if (op == "Set" || op == "Get") return newError("no secret service");
    return std::nullopt;
  };
  ASSERT_TRUE(storeKey(h.a, "acme", "k-file"));
  EXPECT_NE(h.err->str(), "");
  EXPECT_EQ(h.err->str().find("k-file"), std::string::npos) << "the warning must not show the key";
  // privacyFault describes what is wrong with the permissions, so an empty string means the file
  // is private.
  EXPECT_EQ(testsupport::privacyFault(credentialsFile(h.a)), "");
  auto k = loadKey(h.a, "acme");
  ASSERT_TRUE(k) << k.error().what();
  EXPECT_EQ(*k, "k-file");
  // The session sees the fallback key too.
  kube::Config c;
  setContext(c, "acme", "https://api.acme.example", orgRef{"acme", ""}, "");
  c.setCurrentContext("acme");
  ASSERT_TRUE(saveConfig(h.a, c));
  auto s = resolve(h.a);
  ASSERT_TRUE(s) << s.error().what();
  EXPECT_EQ(s->Token, "k-file");
}

}  // namespace
}  // namespace kelvo::cli::core
