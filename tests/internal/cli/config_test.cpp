/*
 * Runs the config subcommands in-process against a contexts file in a temporary home and checks
 * exit code, both output streams and the file afterwards. The tests share one fixture, whose
 * helpers write and read the file through the same load and save functions the program offers, and
 * which fails a test if the server saw a request. Output gathers in the fixture's app over several
 * runs, so a test clears a stream before comparing it again. Failures while running exit with 1,
 * wrong usage with 2.
 */
#include "internal/cli/config.h"
#include "internal/json/nlohmann.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/cli/core/contexts.h"
#include "internal/kube/kubeconfig.h"
#include "internal/yaml/yaml.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::orgRef, core::configPath, core::loadConfig, core::saveConfig, core::contextRef, core::setContext;

using testing::EmulatedApp;

// The config commands never talk to the server, so the App has no key and
// no server setting: the contexts file is all they see.
class ConfigCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    e.a.Env.APIKey.clear();
    e.a.Env.APIURL.clear();
  }
  // An empty journal after each test proves that the command stayed offline, whatever else the
  // test checked.
  void TearDown() override { EXPECT_TRUE(e.server->journal().empty()); }

  void write(const kube::Config& c) { ASSERT_TRUE(saveConfig(e.a, c)); }
  // A failed load is recorded and an empty config returned, so callers can go on without checking;
  // their own expectations then fail too.
  kube::Config read() {
    auto c = loadConfig(e.a);
    EXPECT_TRUE(c) << c.error().what();
    return c ? *c : kube::Config();
  }
  // prod (current, namespace ml), dev on its own server, and a context whose
  // cluster entry is gone.
  void threeContexts() {
    kube::Config c;
    setContext(c, "prod", "https://api.kelvo.dev", orgRef{"acme", "key-prod"}, "ml");
    setContext(c, "dev", "https://dev.example.com:8443", orgRef{"acme-dev", ""}, "default");
    // Built by hand because setContext would create the cluster that this entry must lack.
    kube::ContextEntry orphan;
    orphan.cluster = "gone";
    orphan.user = "orphan";
    c.setContext("orphan", orphan);
    c.setCurrentContext("prod");
    write(c);
  }

  EmulatedApp e;
};

TEST_F(ConfigCmd, GetContextsWithoutAFileIsTheHeader) {
  ASSERT_EQ(e.run({"config", "get-contexts"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "CURRENT   NAME   ORG   PROJECT   SERVER\n");
  // Listing must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(configPath(e.a)));
}

TEST_F(ConfigCmd, GetContextsSortedWithCurrentMarked) {
  threeContexts();
  ASSERT_EQ(e.run({"config", "get-contexts"}), 0) << e.err->str();
  // The file's current context is marked with a star, and the order is by name, not by position in
  // the file. The orphan still gets a row: its org, project and server cells are blank but padded
  // to the column widths, hence the trailing spaces.
  EXPECT_EQ(e.out->str(),
            "CURRENT   NAME     ORG        PROJECT   SERVER\n"
            "          dev      acme-dev   default   https://dev.example.com:8443\n"
            "          orphan                        \n"
            "*         prod     acme       ml        https://api.kelvo.dev\n");
}

// The file may have been written by anyone: a terminal sees its controls
// visible, a pipe gets them as written; a cell stops at a line break either way.
TEST_F(ConfigCmd, GetContextsShowsControlsInTheFileVisiblyOnATerminal) {
  kube::Config c;
  // The name holds an escape sequence, the server a carriage return followed by another sequence,
  // the org a line feed and the project a bell, so each column meets a control character.
  setContext(c, "evil\x1b[2J", "https://x.example\r\x1b]0;t\x07", orgRef{"org\nnext", ""}, "p\x07");
  write(c);
  e.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(e.run({"config", "get-contexts"}), 0) << e.err->str();
  // Controls appear in caret form, ESC as ^[ and BEL as ^G. The widths follow the shown text:
  // evil^[[2J is 9 characters, so with three spaces the next column starts at 12. The carriage
  // return counts as a line break here and cuts the server cell.
  EXPECT_EQ(e.out->str(),
            "CURRENT   NAME        ORG      PROJECT   SERVER\n"
            "          evil^[[2J   org...   p^G       https://x.example...\n");
  e.a.IsTerminal = [](int) { return false; };
  e.out->clear();
  ASSERT_EQ(e.run({"config", "get-contexts"}), 0) << e.err->str();
  // On a pipe the name is its raw 8 bytes, so the next column starts at 11 instead of 12. The line
  // feed still cuts the org, since it would break the row, but the carriage return passes through.
  EXPECT_EQ(e.out->str(),
            "CURRENT   NAME       ORG      PROJECT   SERVER\n"
            "          evil\x1b[2J   org...   p\a        https://x.example\r\x1b]0;t\a\n");
}

TEST_F(ConfigCmd, CurrentContext) {
  // With no file there is no current context, which is a failure with a hint and not an empty line
  // of output.
  EXPECT_EQ(e.run({"config", "current-context"}), 1);
  EXPECT_EQ(e.err->str(), "Error: no current context: run `kelvo login`\n");
  threeContexts();
  // Only the error stream needs clearing: the failed run printed nothing to the output, which the
  // exact comparison below confirms.
  e.err->clear();
  ASSERT_EQ(e.run({"config", "current-context"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "prod\n");
}

TEST_F(ConfigCmd, AChangeClearsTheCopiesAKilledWriterLeft) {
  threeContexts();
  // A write killed between its copy and the rename leaves the copy, keys
  // and all; only this file's copies go, and only under its lock.
  std::string dir = e.a.kelvoDir();
  // Two leftovers that differ only in the file they belong to. The change to the contexts file
  // must remove its own and leave the one for the credentials, whose writer holds a different
  // lock.
  for (const char* name : {"/.config.tmp-k1LLed", "/.credentials.tmp-k1LLed"}) {
    std::ofstream(dir + name) << "key-prod";
  }
  ASSERT_EQ(e.run({"config", "use-context", "dev"}), 0) << e.err->str();
  EXPECT_FALSE(std::filesystem::exists(dir + "/.config.tmp-k1LLed"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.credentials.tmp-k1LLed"));
  // Removing the leftover must not disturb the change itself, so the new current context has to be
  // in the file.
  EXPECT_EQ(read().currentContext(), "dev");
}

TEST_F(ConfigCmd, UseContext) {
  threeContexts();
  ASSERT_EQ(e.run({"config", "use-context", "dev"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "Switched to context \"dev\".\n");
  EXPECT_EQ(read().currentContext(), "dev");

  e.out->clear();
  // An unknown name must leave the current context as the previous switch set it, so the check
  // afterwards still expects dev and not prod.
  EXPECT_EQ(e.run({"config", "use-context", "nope"}), 1);
  EXPECT_EQ(e.err->str(), "Error: context \"nope\" not found\n");
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(read().currentContext(), "dev");

  e.err->clear();
  // A missing argument is found while the command line is checked and exits with 2, unlike the
  // unknown name above, which is a valid call that fails.
  EXPECT_EQ(e.run({"config", "use-context"}), 2);
  EXPECT_NE(e.err->str().find("accepts 1 arg(s), received 0"), std::string::npos) << e.err->str();
}

TEST_F(ConfigCmd, UseContextThatCannotBeSavedDoesNotClaimTheSwitch) {
  // Root ignores directory permissions, so the mode set below would not stop a save; the body has
  // to run as an ordinary user.
  if (testsupport::rerunAsNobody()) return;
  threeContexts();
  // The file's place taken by a directory: the atomic replace must fail.
  std::string path = configPath(e.a);
  // Read the contents before Env.Config changes, because configPath(e.a) follows that setting and
  // would name the new file afterwards.
  std::string text = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  // The copy gets a directory of its own, so that making it read-only affects nothing else in the
  // home.
  e.a.Env.Config = e.home + "/ro/config";
  std::filesystem::create_directories(e.home + "/ro");
  { std::ofstream(e.a.Env.Config) << text; }
  ::chmod((e.home + "/ro").c_str(), 0500);
  // During this run the directory has mode 0500: the file in it can be read, but no entry can be
  // created or renamed there, so the atomic replace cannot happen. The mode goes back to 0700
  // before the checks so that the directory can be removed later.
  EXPECT_EQ(e.run({"config", "use-context", "dev"}), 1);
  ::chmod((e.home + "/ro").c_str(), 0700);
  // The success message may come only after the save, so the output has to be empty here.
  EXPECT_EQ(e.out->str(), "");
  EXPECT_NE(e.err->str(), "");
}

TEST_F(ConfigCmd, SetContextProject) {
  threeContexts();
  // The cases run in order on one file and build on each other, so moving or removing one can
  // change what a later one expects.
  struct Case {
    std::vector<std::string> args;
    const char* context;
    const char* wantNamespace;
  } cases[] = {
      {{"config", "set-context", "dev", "--project", "research"}, "dev", "research"},
      // -p reaches the command's own flag, not the global one.
      {{"config", "set-context", "dev", "-p", "vision"}, "dev", "vision"},
      // An explicitly empty project clears the namespace.
      {{"config", "set-context", "dev", "--project", ""}, "dev", ""},
      // The global value counts when the local flag is absent.
      {{"config", "set-context", "--namespace", "nlp"}, "prod", "nlp"},
      {{"--namespace", "nlp2", "config", "set-context", "--project", "local"}, "prod", "local"},
      // Without flags: the namespace stays.
      {{"config", "set-context"}, "prod", "local"},
  };
  // For prod the fourth case writes nlp from the global flag. The fifth gives both flags and the
  // local one wins, so local replaces it and nlp2 appears nowhere. The sixth has no flags and must
  // find that local still there.
  for (const auto& c : cases) {
    e.out->clear();
    e.err->clear();
    ASSERT_EQ(e.run(c.args), 0) << e.err->str();
    // The message names the context that was changed, which is the current one when no name was
    // given.
    EXPECT_EQ(e.out->str(), std::string("Context \"") + c.context + "\" modified.\n");
    auto ctx = read().context(c.context);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->namespace_, c.wantNamespace) << c.args.back();
    // The org extension survives every edit.
    EXPECT_EQ(contextRef(&*ctx).Org, std::string(c.context) == "dev" ? "acme-dev" : "acme");
  }
  // Editing dev by name must not make it the current context.
  EXPECT_EQ(read().currentContext(), "prod");
}

TEST_F(ConfigCmd, SetContextWithoutFlagsOnlyRewrites) {
  threeContexts();
  // Both sides pass through the same loader and writer, so this compares the content of the config
  // and not the raw bytes of the file.
  auto before = read().write();
  ASSERT_EQ(e.run({"config", "set-context"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "Context \"prod\" modified.\n");
  EXPECT_EQ(read().write(), before);
}

TEST_F(ConfigCmd, SetContextServer) {
  threeContexts();
  // The trailing slash is dropped from the stored server, and the cluster is named after the host,
  // here eu.kelvo.example.
  ASSERT_EQ(e.run({"config", "set-context", "prod", "--server", "https://eu.kelvo.example/"}), 0) << e.err->str();
  kube::Config c = read();
  auto ctx = c.context("prod");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cluster, "eu.kelvo.example");
  // Changing only the server must leave the namespace, the org and the key of the context alone.
  EXPECT_EQ(ctx->namespace_, "ml");
  EXPECT_EQ(contextRef(&*ctx).Org, "acme");
  EXPECT_EQ(contextRef(&*ctx).Key, "key-prod");
  auto cl = c.cluster("eu.kelvo.example");
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->server, "https://eu.kelvo.example");
  // The old cluster stays in the file.
  ASSERT_TRUE(c.cluster("kelvo"));
  // A new server adds a cluster entry and does not edit the old one, which other contexts may
  // still refer to.
  EXPECT_EQ(c.cluster("kelvo")->server, "https://api.kelvo.dev");
  // The user entry is the exec plug-in of that context.
  auto user = c.user("prod");
  ASSERT_TRUE(user && user->exec);
  // The arguments name the context, so that the plug-in returns a token for this one and not for
  // whichever is current.
  EXPECT_EQ(user->exec->args, (std::vector<std::string>{"auth", "token", "--context", "prod"}));

  // Server and project in one go.
  ASSERT_EQ(e.run({"config", "set-context", "dev", "--server", "http://127.0.0.1:9000", "-p", "x"}), 0)
      << e.err->str();
  c = read();
  // A port is part of the cluster name, so two servers on one host get separate entries.
  EXPECT_EQ(c.context("dev")->cluster, "127.0.0.1:9000");
  EXPECT_EQ(c.context("dev")->namespace_, "x");
}

TEST_F(ConfigCmd, SetContextUnknown) {
  // Without a file the current context is the empty string, and that is the name the message
  // quotes.
  EXPECT_EQ(e.run({"config", "set-context"}), 1);
  EXPECT_EQ(e.err->str(), "Error: context \"\" not found: `kelvo login` creates contexts\n");
  threeContexts();
  e.err->clear();
  EXPECT_EQ(e.run({"config", "set-context", "qa", "-p", "x"}), 1);
  EXPECT_EQ(e.err->str(), "Error: context \"qa\" not found: `kelvo login` creates contexts\n");
  // The refused edit must not have created the context it could not find.
  EXPECT_FALSE(read().context("qa"));
  e.err->clear();
  EXPECT_EQ(e.run({"config", "set-context", "a", "b"}), 2);
  EXPECT_NE(e.err->str().find("accepts at most 1 arg(s), received 2"), std::string::npos) << e.err->str();
}

// A control character in any value set-context would write is a usage
// error, and the file stays as it was.
TEST_F(ConfigCmd, SetContextRefusesControlCharacters) {
  threeContexts();
  // Taken once before the loop; since no case may write, the same text holds for all of them.
  const std::string before = read().write();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config", "set-context", "prod", "--server", "https://a.example\nx"},
       "Error: --server \"https://a.example\\nx\": control characters are not allowed\n"},
      {{"config", "set-context", "prod", "--project", "ml\x1b]52;c;x\a"},
       "Error: --project \"ml\\x1b]52;c;x\\a\": control characters are not allowed\n"},
      {{"-p", "ml\xc2\x9b", "config", "set-context", "prod"},
       "Error: --project \"ml\\u009b\": control characters are not allowed\n"},
      {{"config", "set-context", "prod", "--project", "a\x7f"},
       "Error: --project \"a\\x7f\": control characters are not allowed\n"},
      {{"config", "set-context", "pr\rod"}, "Error: context name \"pr\\rod\": control characters are not allowed\n"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    e.out->clear();
    EXPECT_EQ(e.run(c.args), 2) << c.err;
    EXPECT_EQ(e.err->str(), c.err);
    EXPECT_EQ(e.out->str(), "");
    // Checked in each round, so that a write is blamed on the case that made it.
    EXPECT_EQ(read().write(), before);
  }
  // Other text, tabs and non-Latin letters included, is fine.
  EXPECT_EQ(e.run({"config", "set-context", "prod", "--project", "ml-\xc3\xa9"}), 0) << e.err->str();
}

TEST_F(ConfigCmd, ViewPrintsTheFileAsWritten) {
  ASSERT_EQ(e.run({"config", "view"}), 0) << e.err->str();
  // Without a file, view prints what an empty config serialises to and succeeds.
  EXPECT_EQ(e.out->str(), kube::Config().write());

  threeContexts();
  e.out->clear();
  ASSERT_EQ(e.run({"config", "view"}), 0) << e.err->str();
  std::ifstream in(configPath(e.a));
  std::stringstream file;
  file << in.rdbuf();
  // Compares raw bytes, which works because this file holds no token, password or certificate data
  // that view would replace.
  EXPECT_EQ(e.out->str(), file.str());
  EXPECT_NE(e.out->str().find("current-context: prod"), std::string::npos) << e.out->str();
}

TEST_F(ConfigCmd, ViewKeepsForeignContent) {
  std::filesystem::create_directories(e.home + "/.kelvo");
  { std::ofstream(configPath(e.a)) << "apiVersion: v1\nkind: Config\npreferences:\n  colors: true\n"
                                      "contexts:\n- name: \"yes\"\n  context:\n    cluster: \"123\"\n    user: \"yes\"\n"; }
  // The name "yes" and the cluster "123" are quoted because plain YAML could read them as a
  // boolean and a number. They have to come out as strings again, and the preferences section,
  // which no kelvo command here sets, has to come through as well.
  ASSERT_EQ(e.run({"config", "view"}), 0) << e.err->str();
  auto back = kube::Config::parse(e.out->str());
  ASSERT_TRUE(back) << back.error().what();
  ASSERT_TRUE(back->context("yes"));
  EXPECT_EQ(back->context("yes")->cluster, "123");
  EXPECT_NE(e.out->str().find("colors: true"), std::string::npos) << e.out->str();
}

// A full kubeconfig named by KELVO_CONFIG: view hides every user's token and
// password and the certificate and key data exactly where kubectl's own
// `config view` hides them.
const char* const kFullKubeconfig = R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: https://a.example
    certificate-authority-data: YWJjZA==
- name: d
  cluster:
    server: https://b.example
    certificate-authority-data: ""
contexts:
- name: x
  context: {cluster: c, user: alice}
current-context: x
users:
- name: alice
  user:
    token: secret-token
    password: hunter2
    username: alice
    client-certificate-data: YWJjZA==
    client-key-data: YWJjZA==
    auth-provider: {name: oidc, config: {id-token: idtok}}
- name: bob
  user:
    token: ""
    password: ""
    client-key-data: ""
    client-certificate-data: ""
- name: kelvo
  user:
    exec: {apiVersion: client.authentication.k8s.io/v1, command: kelvo, args: [auth, token]}
)";

TEST_F(ConfigCmd, ViewRedactsCredentialsAsKubectlDoes) {
  std::string file = e.home + "/full-kubeconfig";
  { std::ofstream(file) << kFullKubeconfig; }
  e.a.Env.Config = file;
  ASSERT_EQ(e.run({"config", "view"}), 0) << e.err->str();
  const std::string out = e.out->str();
  // One base64 text serves as the certificate, the key and the authority data, so a single search
  // covers all three places.
  for (const char* secret : {"secret-token", "hunter2", "YWJjZA=="})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  // Parsed again, because the output must still be valid YAML after the replacements.
  auto ours = yaml::parse(out);
  ASSERT_TRUE(ours) << ours.error().what();

  // The fields kubectl hides, per entry: "" when the field is absent or empty.
  auto hidden = [](const nlohmann::json& doc) {
    // Flattens the document to keys such as "alice.token", so that two outputs can be compared
    // whatever their key order or layout.
    std::map<std::string, std::string> got;
    auto fieldsOf = [&](const char* section, const char* body, std::vector<const char*> fields) {
      for (const auto& entry : doc.value(section, nlohmann::json::array())) {
        for (const char* f : fields) {
          // A missing body counts as an empty object, so an entry without any of the fields still
          // yields its keys, each with an empty value.
          const auto& b = entry.value(body, nlohmann::json::object());
          std::string v = b.contains(f) && b[f].is_string() ? b[f].get<std::string>() : "";
          got[entry.value("name", "") + "." + f] = v;
        }
      }
    };
    fieldsOf("users", "user", {"token", "password", "client-key-data", "client-certificate-data"});
    fieldsOf("clusters", "cluster", {"certificate-authority-data"});
    return got;
  };
  // An empty token, password, certificate or authority stays empty, but an empty client key that
  // is present becomes DATA+OMITTED, as bob shows. The kelvo user has no such field at all, so its
  // values are "" and no placeholder is invented.
  std::map<std::string, std::string> want = {
      {"alice.token", "REDACTED"},
      {"alice.password", "REDACTED"},
      {"alice.client-key-data", "DATA+OMITTED"},
      {"alice.client-certificate-data", "DATA+OMITTED"},
      {"bob.token", ""},
      {"bob.password", ""},
      {"bob.client-key-data", "DATA+OMITTED"},
      {"bob.client-certificate-data", ""},
      {"kelvo.token", ""},
      {"kelvo.password", ""},
      {"kelvo.client-key-data", ""},
      {"kelvo.client-certificate-data", ""},
      {"c.certificate-authority-data", "DATA+OMITTED"},
      {"d.certificate-authority-data", ""},
  };
  EXPECT_EQ(hidden(*ours), want);
  // The rest is the file as it was: what is not a secret stays readable.
  EXPECT_EQ((*ours)["users"][0]["user"]["auth-provider"]["config"]["id-token"], "idtok");
  EXPECT_EQ((*ours)["users"][0]["user"]["username"], "alice");

  // The expectations have been checked against our own output by now, so a machine without kubectl
  // loses only the comparison with the peer.
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("kubectl is not installed");
  std::string cmd = "KUBECONFIG='" + file + "' kubectl config view 2>&1";
  auto [status, kubectlOut] = testsupport::runShell(cmd);
  ASSERT_EQ(status, 0) << kubectlOut;
  auto theirs = yaml::parse(kubectlOut);
  ASSERT_TRUE(theirs) << kubectlOut;
  // The same table is applied to kubectl's output, so an expectation that drifts from kubectl's
  // behaviour fails here.
  EXPECT_EQ(hidden(*theirs), want) << kubectlOut;
}

TEST_F(ConfigCmd, UnreadableFile) {
  std::filesystem::create_directories(e.home + "/.kelvo");
  // Broken YAML, and a key the decoder refuses (a collection holding bytes
  // of no UTF-8).
  for (const char* text : {"contexts: [unclosed\n", "? 4: !!binary 1090\n"}) {
    { std::ofstream(configPath(e.a)) << text; }
    for (const char* sub : {"get-contexts", "current-context", "view"}) {
      e.err->clear();
      EXPECT_EQ(e.run({"config", sub}), 1) << sub;
      // rfind with position 0 tests for a prefix, which leaves the parser's own wording open.
      // current-context must give this error too and not claim that no context is set.
      EXPECT_EQ(e.err->str().rfind("Error: read " + configPath(e.a) + ": yaml: ", 0), 0u) << e.err->str();
    }
  }
}

}  // namespace
}  // namespace kelvo::cli
