/*
 * Checks how context names, cluster names and console URLs are derived from text, and how the
 * contexts file is loaded, edited and saved. The file tests mostly follow one path: setContext
 * edits a kube::Config in memory, saveConfigFile writes it, and loadConfigFile or kubectl reads it
 * back. Tests that touch the disk work in their own temporary directory, so they share no state
 * and can run in any order. The last two need a kubectl binary and use it as an independent reader
 * and writer of the same format.
 */
#include "internal/cli/core/contexts.h"
#include "internal/base/native.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/internal/cli/home_support.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;
using testing::Shell;
using testing::TempDir;
using testing::modeOf;
using testing::runShell;
using testing::slurp;

using testsupport::haveKubectl;

// Letters are lowercased, each other character that is not a digit or dash becomes one dash,
// dashes at both ends are trimmed, and an empty result becomes "kelvo". Runs are not collapsed: in
// "R&D  Lab" the two spaces give two dashes, hence "r-d--lab". "Acme Corp." first becomes
// "acme-corp-" and then loses its last dash.
TEST(ContextName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Acme Corp.", "acme-corp"},
      {"R&D  Lab", "r-d--lab"},
      {"Team_1.prod", "team-1-prod"},
      {"-x-", "x"},
      {"\xc3\xa9", "kelvo"},             // é: one code point, one dash
      {"a\xc3\xa9z", "a-z"},
      {"a\xffz", "a-z"},                 // an undecodable byte: one dash
      {"a\xe6\x97\xa5\xe6\x9c\xacz", "a--z"},
      {"", "kelvo"},
      {"---", "kelvo"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "kelvo"},
      {"Yes", "yes"},
      {"123", "123"},
      {"1E3", "1e3"},
      {"a--b", "a--b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contextName(in), want) << in;
}

// The name is the host with its port; scheme, user info and path are dropped. Just the exact
// default URL maps to "kelvo": one added slash already gives the host name instead. Text without a
// usable host, such as "api.example.com" with no scheme, is returned unchanged.
TEST(ClusterName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kDefaultAPIURL), "kelvo"},
      {std::string(kDefaultAPIURL) + "/", "api.kelvo.dev"},
      {"https://h:8443", "h:8443"},
      {"https://h:8443/base/", "h:8443"},
      {"http://[::1]:8443", "[::1]:8443"},
      {"https://user@h.example", "h.example"},
      {"api.example.com", "api.example.com"},
      {"localhost:8080", "localhost:8080"},
      {"https://h:port", "https://h:port"},  // does not parse
      {"", ""},
      // Go's parser refuses these hosts, userinfo and escapes: the text is
      // its own name.
      {"http://a b", "http://a b"},
      {"http://a^b:80", "http://a^b:80"},
      {"http://a%20b", "http://a%20b"},
      {"http://h%zz", "http://h%zz"},
      {"http://u ser@h", "http://u ser@h"},
      {"http://h/%zz", "http://h/%zz"},
      {"http://h/#%zz", "http://h/#%zz"},
      {"http://[::1", "http://[::1"},
      // And takes these, escapes in the host decoded.
      {"http://h/p q", "h"},
      {"http://h%C3%A9.example", "h\xc3\xa9.example"},
      {"http://[fe80::1%25eth0]:80", "[fe80::1%eth0]:80"},
      {"http://u:p%40@h:1", "h:1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clusterName(in), want) << in;
}

// A leading "api" in the host becomes "console" when a dot or dash follows it, so "api-staging"
// changes and "apiary" does not. The path is dropped, while port, query and fragment stay. A URL
// that does not parse comes back as it was.
TEST(ConsoleURL, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.kelvo.dev", "https://console.kelvo.dev"},
      {"https://api.kelvo.dev/v1/", "https://console.kelvo.dev"},
      {"https://api-staging.kelvo.dev:8443/x", "https://console-staging.kelvo.dev:8443"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"https://apiary.example/p?q=1#f", "https://apiary.example?q=1#f"},
      {"https://h:bad", "https://h:bad"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(consoleURL(in), want) << in;
}

// A missing file counts as an empty configuration, not as an error, and loading must not create
// the parent directory as a side effect.
TEST(LoadConfig, MissingFileIsEmpty) {
  TempDir d;
  auto c = loadConfigFile(d.path() + "/nope/config");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->contextNames().empty());
  EXPECT_FALSE(fs::exists(d.path() + "/nope"));
}

TEST(LoadConfig, UnparsableFileIsReadErrorAndUntouched) {
  TempDir d;
  std::string path = d.path() + "/config";
  const std::string bad = "contexts: [\n  - name: a\n broken";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before loadConfigFile opens it.
  std::ofstream(path, std::ios::binary) << bad;
  auto c = loadConfigFile(path);
  ASSERT_FALSE(c);
  // Just the prefix is fixed; the text after it comes from the parser or the system.
  EXPECT_TRUE(c.error().what().starts_with("read " + path + ": ")) << c.error().what();
  EXPECT_EQ(slurp(path), bad);

  // A directory at the path exists but cannot be read as a file, so it must give an error and not
  // pass for a missing file.
  std::string dir = d.path() + "/dir";
  fs::create_directory(dir);
  auto e = loadConfigFile(dir);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().what().starts_with("read " + dir + ": ")) << e.error().what();
}

TEST(ContextRef, Table) {
  auto ctxWith = [](std::string raw) {
    kube::ContextEntry c;
    // This entry comes first and holds a plausible org, so a lookup that took the first extension
    // instead of matching kOrgExtension would return "wrong".
    c.extensions.push_back({"other", R"({"org":"wrong"})"});
    c.extensions.push_back({std::string(kOrgExtension), std::move(raw)});
    return c;
  };
  // A key of the wrong type is dropped without losing the org, in either field order. JSON that is
  // cut short yields nothing at all, even though its org was already complete.
  struct Case {
    std::string raw;
    std::string org, key;
  } cases[] = {
      {R"({"org":"acme","key":"ak-1"})", "acme", "ak-1"},
      {R"({"org":"acme"})", "acme", ""},
      {R"({"org":"acme","key":5})", "acme", ""},
      {R"({"key":5,"org":"acme"})", "acme", ""},
      {R"({"org":"acme",)", "", ""},
      {R"("text")", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto ctx = ctxWith(c.raw);
    auto ref = contextRef(&ctx);
    EXPECT_EQ(ref.Org, c.org) << c.raw;
    EXPECT_EQ(ref.Key, c.key) << c.raw;
  }
  // Both a null pointer and an entry without extensions are valid input and give an empty
  // reference.
  EXPECT_EQ(contextRef(nullptr).Org, "");
  kube::ContextEntry bare;
  EXPECT_EQ(contextRef(&bare).Org, "");
}

TEST(SetContext, WritesTheThreeEntries) {
  kube::Config c;
  // Set beforehand to show that setContext leaves the current context alone; callers switch it
  // themselves.
  c.setCurrentContext("keep");
  setContext(c, "acme", "https://h:8443", orgRef{"acme", "ak-1"}, "ml");
  EXPECT_EQ(c.currentContext(), "keep");
  EXPECT_EQ(c.cluster("h:8443")->server, "https://h:8443");
  auto ctx = c.context("acme");
  ASSERT_TRUE(ctx);
  // The context refers to its cluster by the name derived from the server, here host and port,
  // while the user entry carries the context's own name.
  EXPECT_EQ(ctx->cluster, "h:8443");
  EXPECT_EQ(ctx->user, "acme");
  EXPECT_EQ(ctx->namespace_, "ml");
  ASSERT_EQ(ctx->extensions.size(), 1u);
  EXPECT_EQ(ctx->extensions[0].name, "kelvo.dev/org");
  // The comparison is on exact text, so the JSON must stay compact and keep "key" before "org".
  EXPECT_EQ(ctx->extensions[0].raw, R"({"key":"ak-1","org":"acme"})");
  auto exec = c.user("acme")->exec;
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->apiVersion, "client.authentication.k8s.io/v1");
  EXPECT_EQ(exec->command, "kelvo");
  // The context name is passed along so that kubectl, when it runs this command for a token, asks
  // for the key of this context and not of whichever one is current.
  EXPECT_EQ(exec->args, (std::vector<std::string>{"auth", "token", "--context", "acme"}));
  EXPECT_EQ(exec->interactiveMode, "Never");

  // A second sign-in to another server keeps the old cluster.
  setContext(c, "acme", std::string(kDefaultAPIURL), orgRef{"acme", ""}, "default");
  // The same context name is reused, so its entry is replaced and the count stays at one. It now
  // points at "kelvo", and the old key id "ak-1" is gone because the new reference has none.
  EXPECT_TRUE(c.cluster("h:8443"));
  EXPECT_EQ(c.context("acme")->cluster, "kelvo");
  // contextRef takes a pointer, so the entry is kept in a local that outlives the call.
  auto again = c.context("acme");
  EXPECT_EQ(contextRef(&*again).Key, "");
  EXPECT_EQ(c.contextNames().size(), 1u);
}

TEST(SaveConfig, ModesAndRoundTrip) {
  TempDir d;
  // Neither home nor .kelvo exists yet: the save has to create both, and each must come out
  // private like the file itself.
  std::string path = d.path() + "/home/.kelvo/config";
  kube::Config c;
  setContext(c, "acme", "https://api.example", orgRef{"acme", ""}, "default");
  c.setCurrentContext("acme");
  ASSERT_TRUE(saveConfigFile(path, c));
  EXPECT_EQ(testsupport::privacyFault(path), "");
  EXPECT_EQ(testsupport::privacyFault(d.path() + "/home/.kelvo"), "");
  EXPECT_EQ(testsupport::privacyFault(d.path() + "/home"), "");
  // Loosens the mode by hand, so the second save has to tighten an existing file and not just
  // create new ones correctly.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(saveConfigFile(path, c));
  EXPECT_EQ(testsupport::privacyFault(path), "");
  auto back = loadConfigFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->currentContext(), "acme");
  EXPECT_EQ(back->write(), c.write());
}

TEST(SaveConfig, UnwritableDirectoryFails) {
  TempDir d;
  // A regular file sits where the parent directory should be, which makes creating that directory
  // fail whatever the user's privileges.
  std::ofstream(d.path() + "/file") << "x";
  kube::Config c;
  auto s = saveConfigFile(d.path() + "/file/config", c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "mkdir " + utf8Of(nativePath(d.path() + "/file").lexically_normal()) + ": not a directory");
}

// The two messages are independent. The warning needs a base URL and an empty API URL; the note
// needs config.toml, no contexts file and no config path from the environment. When both apply,
// the warning comes first.
TEST(WarnLegacy, Table) {
  struct Case {
    const char* name;
    std::string baseURL, apiURL, configEnv;
    bool toml, contexts;
    std::string want;  // with DIR for the client directory
  } cases[] = {
      {"nothing", "", "", "", false, false, ""},
      {"baseURLAlone", "https://old", "", "", false, false,
       "warning: KELVO_BASE_URL is deprecated; set KELVO_API_URL instead\n"},
      {"baseURLWithAPIURL", "https://old", "https://new", "", false, false, ""},
      {"tomlWithoutContexts", "", "", "", true, false,
       "note: ignoring the Kelvo 0.x config DIR/config.toml; run `kelvo login` to sign in.\n"},
      {"tomlWithContexts", "", "", "", true, true, ""},
      {"tomlWithConfigEnv", "", "", "/elsewhere", true, false, ""},
      {"both", "https://old", "", "", true, false,
       "warning: KELVO_BASE_URL is deprecated; set KELVO_API_URL instead\n"
       "note: ignoring the Kelvo 0.x config DIR/config.toml; run `kelvo login` to sign in.\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string dir = d.path() + "/.kelvo";
    fs::create_directory(dir);
    if (c.toml) std::ofstream(dir + "/config.toml") << "[x]\n";
    // An empty file is enough, since its presence is what silences the note.
    if (c.contexts) std::ofstream(dir + "/config") << "";
    StringWriter out;
    warnLegacy(c.baseURL, c.apiURL, c.configEnv, dir, dir + "/config", out);
    std::string want = c.want;
    // The temporary directory differs on each run, so the placeholder is filled in here. One
    // replacement suffices because a row contains DIR at most once.
    if (auto p = want.find("DIR"); p != std::string::npos) want.replace(p, 3, dir);
    EXPECT_EQ(out.str(), want) << c.name;
  }
}

// --- kubectl reads what we write ---

TEST(KubectlPeer, ReadsOurContextsFile) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl missing");
  TempDir d;
  std::string path = d.path() + "/config";
  kube::Config c;
  // Apart from acme-corp, these are words that YAML readers may take for booleans, numbers or null
  // when unquoted. They survive as names only if the writer quotes them.
  const std::vector<std::string> names = {"yes", "no", "on", "123", "1e3", "null", "acme-corp"};
  // Each name also serves as org, host label and namespace, so quoting is exercised in several
  // fields at once.
  for (const auto& n : names) setContext(c, n, "https://" + n + ".example:8443", orgRef{n, "ak-" + n}, n);
  c.setCurrentContext("1e3");
  ASSERT_TRUE(saveConfigFile(path, c));

  Shell view = runShell("kubectl config view --kubeconfig " + path + " -o jsonpath='{range .contexts[*]}{.name}={.context.namespace},{end}'");
  ASSERT_EQ(view.status, 0) << view.output << "\n" << slurp(path);
  // kubectl lists contexts sorted by name.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::string want;
  for (const auto& n : sorted) want += n + "=" + n + ",";
  // The trailing comma is expected: the jsonpath loop prints one after every context, and want is
  // built the same way.
  EXPECT_EQ(view.output, want);

  // If 1e3 were written as a number it could come back as 1000 or be refused, so this checks the
  // quoting of the current-context field too.
  Shell current = runShell("kubectl config current-context --kubeconfig " + path);
  EXPECT_EQ(current.output, "1e3\n");

  Shell list = runShell("kubectl config get-contexts --kubeconfig " + path + " -o name");
  ASSERT_EQ(list.status, 0) << list.output;
  std::string wantList;
  for (const auto& n : sorted) wantList += n + "\n";
  EXPECT_EQ(list.output, wantList);

  // The filter compares with a quoted "123", so it finds the user only if its name was stored as a
  // string.
  Shell exec = runShell("kubectl config view --kubeconfig " + path +
                        " -o jsonpath='{.users[?(@.name==\"123\")].user.exec.args}'");
  EXPECT_EQ(exec.output, R"(["auth","token","--context","123"])");
  Shell server = runShell("kubectl config view --kubeconfig " + path +
                          " -o jsonpath='{.clusters[?(@.name==\"yes.example:8443\")].cluster.server}'");
  EXPECT_EQ(server.output, "https://yes.example:8443");
}

// kubectl writes a file with settings that setContext does not produce, our code adds one context,
// and kubectl then removes it. The views before and after must match, which shows that loading and
// saving lost nothing of the rest.
TEST(KubectlPeer, ForeignContentSurvives) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl missing");
  TempDir d;
  std::string path = d.path() + "/config";
  std::string k = "kubectl config --kubeconfig " + path + " ";
  std::ofstream(d.path() + "/ca.crt") << "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n";
  // The first element is a std::string from concatenation, so the others are wrapped as well: a
  // braced list in a range-for needs one common element type.
  for (std::string step : {
           "set-cluster other --server=https://k8s.example:6443 --certificate-authority=" + d.path() +
               "/ca.crt --embed-certs=true",
           std::string("set-cluster insecure --server=https://i.example --insecure-skip-tls-verify=true"),
           std::string("set-credentials admin --token=t0k3n"),
           std::string("set-credentials basic --username=u --password=p"),
           std::string("set-context other --cluster=other --user=admin --namespace=kube-system"),
           std::string("use-context other"),
       }) {
    Shell r = runShell(k + step);
    ASSERT_EQ(r.status, 0) << step << ": " << r.output;
  }
  // Without --raw, kubectl masks tokens, passwords and certificate data, and a change in them
  // would go unnoticed.
  Shell before = runShell("kubectl config view --raw --kubeconfig " + path);
  ASSERT_EQ(before.status, 0);

  auto c = loadConfigFile(path);
  ASSERT_TRUE(c) << c.error().what();
  setContext(*c, "acme", "https://api.example", orgRef{"acme", ""}, "default");
  ASSERT_TRUE(saveConfigFile(path, *c));
  // kubectl created this file, so the mode is checked after our save has replaced its content.
  EXPECT_EQ(modeOf(path), 0600u);

  // Removing our three entries with kubectl gives back what kubectl wrote.
  for (std::string step : {"delete-context acme", "delete-user acme", "delete-cluster api.example"}) {
    Shell r = runShell(k + step);
    ASSERT_EQ(r.status, 0) << step << ": " << r.output << "\n" << slurp(path);
  }
  Shell after = runShell("kubectl config view --raw --kubeconfig " + path);
  // Both sides are kubectl's own rendering, so differences in layout between the two writers do
  // not count, just differences in content.
  EXPECT_EQ(after.output, before.output);
}

}  // namespace
}  // namespace kelvo::cli::core
