/*
 * Checks how one invocation settles its context, server, token, organisation and project from
 * flags, environment values, the config file and the key store. A World writes a config file into
 * its own temporary directory and hands out a ResolveInput whose loadKey records the names it is
 * asked for. A test changes that input, calls resolve and compares the session or the error. Flags
 * go before environment values and those before the file, and the store is asked only when the
 * environment gives no key. requireToken then takes the result of resolve and turns a session
 * without a token into the login error.
 */
#include "internal/cli/core/session.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/cli/core/contexts.h"
#include "internal/cli/core/keyring.h"
#include "tests/internal/cli/home_support.h"

namespace kelvo::cli::core {
namespace {

using testing::TempDir;

// Two contexts made by sign-in ("acme" current, "beta" on its own server),
// and keys in the store for acme, beta and a context the file lacks.
struct World {
  // Must stay above path, whose initializer calls dir.path(); members are initialized in the order
  // of their declaration.
  TempDir dir;
  std::string path = dir.path() + "/config";
  // The key for "ghost" shows that the store is asked by the name of the current context even when
  // the file has no such entry: that case gets the default server but the token "k-ghost".
  std::map<std::string, std::string> keys{{"acme", "k-acme"}, {"beta", "k-beta"}, {"ghost", "k-ghost"}};
  std::vector<std::string> lookups;

  explicit World(const std::string& current = "acme", bool write = true) {
    if (!write) return;
    kube::Config c;
    // The server is given with a trailing slash here, and the cases expect it without one. acme
    // carries the project "ml", while beta has none and so resolves to "default".
    setContext(c, "acme", "https://api.acme.example/", orgRef{"acme", "ak-1"}, "ml");
    setContext(c, "beta", "https://beta.example:8443", orgRef{"beta", ""}, "");
    // Comes after both setContext calls, so the requested name is the one that gets saved, whether
    // or not the file has an entry for it.
    c.setCurrentContext(current);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(saveConfigFile(path, c));
  }
  ResolveInput input() {
    ResolveInput in;
    in.configPath = path;
    // Holds a pointer to this World, which therefore has to outlive the input it hands out.
    in.loadKey = [this](const std::string& name) -> Result<std::string> {
      // Recorded before the search, so a lookup that finds nothing is counted as well.
      lookups.push_back(name);
      auto it = keys.find(name);
      if (it == keys.end()) return fail(errNoStoredCredential());
      return it->second;
    };
    return in;
  }
};

struct Case {
  const char* name;
  std::function<void(ResolveInput&)> set;
  // The values stand in the order Context, Server, Token, Org, Project.
  session want;
  std::string current = "acme";
  bool file = true;
};

TEST(Resolve, Table) {
  const std::string def(kDefaultAPIURL);
  const Case cases[] = {
      {"noFileNoVariables", [](ResolveInput&) {}, {"", def, "", "", "default"}, "", false},
      {"apiKeyOnlyNoFile", [](ResolveInput& in) { in.envAPIKey = "env-key"; },
       {"", def, "env-key", "", "default"}, "", false},
      {"currentContext", [](ResolveInput&) {}, {"acme", "https://api.acme.example", "k-acme", "acme", "ml"}},
      {"orgSelectsOtherContext", [](ResolveInput& in) { in.flagOrg = "beta"; },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      {"envOrgSelects", [](ResolveInput& in) { in.envOrg = "beta"; },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      // A selector that matches nothing is an error when the key would be
      // a stored one (below); with KELVO_API_KEY, without a context whose
      // key would be taken, or at sign-in it leaves the current context.
      {"orgInOtherCaseMatchesNothing",
       [](ResolveInput& in) {
         // Differs from "beta" in letter case alone and selects nothing: the context stays acme,
         // yet Org carries the selector's text as given.
         in.flagOrg = "BETA";
         in.envAPIKey = "env-key";
       },
       {"acme", "https://api.acme.example", "env-key", "BETA", "ml"}},
      {"orgMatchingNothingWithoutAContext", [](ResolveInput& in) { in.envOrg = "gamma"; },
       {"", def, "", "gamma", "default"}, ""},
      {"orgMatchingNothingAtSignIn",
       [](ResolveInput& in) {
         // signIn lifts the error for an unmatched selector, although the token here still comes
         // from the store.
         in.flagOrg = "gamma";
         in.signIn = true;
       },
       {"acme", "https://api.acme.example", "k-acme", "gamma", "ml"}},
      {"contextAndOrgTogether",
       [](ResolveInput& in) {
         // The named context decides server, key and project; the org selector then replaces only
         // Org and no longer picks a context.
         in.flagContext = "acme";
         in.flagOrg = "beta";
       },
       {"acme", "https://api.acme.example", "k-acme", "beta", "ml"}},
      {"flagContextBeatsEnv",
       [](ResolveInput& in) {
         in.flagContext = "beta";
         in.envContext = "acme";
       },
       {"beta", "https://beta.example:8443", "k-beta", "beta", "default"}},
      {"currentNamesMissingEntry", [](ResolveInput& in) { in.envProject = "p1"; },
       {"ghost", def, "k-ghost", "", "p1"}, "ghost"},
      {"apiURLLosesAllSlashes", [](ResolveInput& in) { in.envAPIURL = "https://x.example//"; },
       {"acme", "https://x.example", "k-acme", "acme", "ml"}},
      {"baseURLWhenAPIURLEmpty", [](ResolveInput& in) { in.envBaseURL = "https://old.example/"; },
       {"acme", "https://old.example", "k-acme", "acme", "ml"}},
      {"apiURLBeatsBaseURL",
       [](ResolveInput& in) {
         in.envBaseURL = "https://old.example";
         in.envAPIURL = "https://new.example";
       },
       {"acme", "https://new.example", "k-acme", "acme", "ml"}},
      {"projectFlagBeatsEnvAndFile",
       [](ResolveInput& in) {
         in.flagProject = "flag-p";
         in.envProject = "env-p";
       },
       {"acme", "https://api.acme.example", "k-acme", "acme", "flag-p"}},
      {"envProjectBeatsFile", [](ResolveInput& in) { in.envProject = "env-p"; },
       {"acme", "https://api.acme.example", "k-acme", "acme", "env-p"}},
      {"envKeyBeatsStore", [](ResolveInput& in) { in.envAPIKey = "env-key"; },
       {"acme", "https://api.acme.example", "env-key", "acme", "ml"}},
      {"noCurrentContext", [](ResolveInput&) {}, {"", def, "", "", "default"}, ""},
  };
  for (const auto& c : cases) {
    // A new World for each case keeps files and recorded lookups apart.
    World w(c.current, c.file);
    ResolveInput in = w.input();
    c.set(in);
    auto got = resolve(in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    EXPECT_EQ(got->Context, c.want.Context) << c.name;
    EXPECT_EQ(got->Server, c.want.Server) << c.name;
    EXPECT_EQ(got->Token, c.want.Token) << c.name;
    EXPECT_EQ(got->Org, c.want.Org) << c.name;
    EXPECT_EQ(got->Project, c.want.Project) << c.name;
  }
}

TEST(Resolve, NamedContextMissingFromFile) {
  // The unary plus turns both lambdas into plain function pointers. Without it their types would
  // differ and the list could not be deduced.
  for (auto set : {+[](ResolveInput& in) { in.envContext = "nope"; },
                   +[](ResolveInput& in) { in.flagContext = "nope"; }}) {
    World w;
    ResolveInput in = w.input();
    set(in);
    auto got = resolve(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().what(), "context \"nope\" not found in " + w.path);
  }
}

// An org selector that matches no context while the key would come from
// the store fails, naming the selector and the labels of the file, before
// any key is looked up.
TEST(Resolve, OrgSelectorMatchingNoContextFails) {
  // The expected text starts with where the selector came from, --org or KELVO_ORG, and quotes it
  // unchanged: "acme " keeps its trailing space and so does not match acme.
  struct Case {
    const char* name;
    std::function<void(ResolveInput&)> set;
    std::string current;
    std::string error;  // after the selector's source and text
  } cases[] = {
      {"a typo", [](ResolveInput& in) { in.flagOrg = "bta"; }, "acme", "--org \"bta\""},
      {"another letter case", [](ResolveInput& in) { in.flagOrg = "Beta"; }, "acme", "--org \"Beta\""},
      {"from the environment", [](ResolveInput& in) { in.envOrg = "acme "; }, "beta", "KELVO_ORG \"acme \""},
      {"the flag before the environment",
       [](ResolveInput& in) {
         // The environment names a context that exists, yet the unmatched flag decides; there is
         // no fallback from one to the other.
         in.flagOrg = "x";
         in.envOrg = "beta";
       },
       "acme", "--org \"x\""},
      {"a current context the file lacks", [](ResolveInput& in) { in.flagOrg = "x"; }, "ghost", "--org \"x\""},
  };
  for (const auto& c : cases) {
    World w(c.current);
    ResolveInput in = w.input();
    c.set(in);
    auto got = resolve(in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().what(),
              c.error + " matches no context in " + w.path + " (organisations there: \"acme\", \"beta\")")
        << c.name;
    EXPECT_TRUE(w.lookups.empty()) << c.name;
  }
}

TEST(Resolve, StoreNotAskedWithoutContextOrWithEnvKey) {
  World none("", false);
  ResolveInput in = none.input();
  ASSERT_TRUE(resolve(in));
  EXPECT_TRUE(none.lookups.empty());

  // This World has a current context with a stored key, so it is the environment key alone that
  // keeps the store from being asked.
  World w;
  ResolveInput withKey = w.input();
  withKey.envAPIKey = "env-key";
  ASSERT_TRUE(resolve(withKey));
  EXPECT_TRUE(w.lookups.empty());
}

TEST(Resolve, StoreFailureIsSilent) {
  World w;
  ResolveInput in = w.input();
  // Fails with something other than errNoStoredCredential, as a broken store would.
  in.loadKey = [](const std::string&) -> Result<std::string> { return fail(newError("dbus broke")); };
  auto got = resolve(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "");
  // The user gets the same login message as with no stored key; the store's own error text does
  // not appear.
  auto s = requireToken(got);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "not logged in: run `kelvo login`, or set KELVO_API_KEY");
}

TEST(Resolve, BrokenFileIsReadError) {
  World w("acme", false);
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // resolve reads it.
  std::ofstream(w.path) << "contexts: {{{";
  ResolveInput in = w.input();
  // A key from the environment does not excuse an unreadable file, whereas a file that is absent
  // is no error.
  in.envAPIKey = "env-key";
  auto got = resolve(in);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().what().starts_with("read " + w.path + ": ")) << got.error().what();
}

TEST(RequireToken, WithKeySucceeds) {
  World w("", false);
  ResolveInput in = w.input();
  in.envAPIKey = "env-key";
  auto s = requireToken(resolve(in));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Server, std::string(kDefaultAPIURL));
  EXPECT_EQ(s->Project, "default");

  // The store still holds keys, but with no context there is no name to ask it for.
  World empty("", false);
  auto none = requireToken(resolve(empty.input()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "not logged in: run `kelvo login`, or set KELVO_API_KEY");
}

}  // namespace
}  // namespace kelvo::cli::core
