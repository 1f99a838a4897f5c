/*
 * Runs the open command through an emulated app and server, and checks where the resulting link
 * goes: to stdout, to the browser hook, or to both when the browser fails. The Open fixture signs
 * in one identity, stores the job x and replaces the browser with a recorder, so each test can
 * look at the command's output, the recorded links and the server's journal of requests. Plain
 * links are built from the org, namespace or section, kind and name, while a port choice first
 * POSTs to the job's previews and uses the link from the reply. Output buffers and the journal
 * keep growing between runs, so tests clear them before an exact comparison.
 */
#include "internal/cli/open.h"
#include "internal/json/nlohmann.h"

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/platform/auth.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;

// With namespaced false the namespace key is left out altogether, not set to an empty string, as
// for Budget, EnrollmentToken and Pool below.
json object(const std::string& kind, const std::string& name, bool namespaced = true) {
  json md = {{"name", name}};
  if (namespaced) md["namespace"] = "default";
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", md}};
}

class Open : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::AuthOptions o;
    o.identities["alice"] = {.user = "alice", .org = "org-1", .orgName = "Acme Corp"};
    emulator::installAuth(*e.server, o);
    ASSERT_TRUE(e.server->put(object("Job", "x")));
    // The link is recorded before the simulated failure, so a test can still see which link was
    // tried when browserFails is set.
    e.a.OpenBrowser = [this](const std::string& url) -> Status {
      opened.push_back(url);
      if (browserFails) return fail(newError("no display"));
      return {};
    };
  }
  // The result points into the vector passed in, which must outlive any use of the elements.
  // PreviewsOfPorts therefore keeps the journal in a local, while a caller that only asks whether
  // the result is empty needs no such care.
  std::vector<const emulator::Request*> posts(const std::vector<emulator::Request>& journal) {
    std::vector<const emulator::Request*> out;
    for (const auto& r : journal)
      if (r.method == "POST") out.push_back(&r);
    return out;
  }

  EmulatedApp e;
  std::vector<std::string> opened;
  bool browserFails = false;
};

TEST_F(Open, ConsolePagesBySectionAndEscapedSegments) {
  ASSERT_TRUE(e.server->put(object("Budget", "research monthly", false)));
  ASSERT_TRUE(e.server->put(object("EnrollmentToken", "et-1", false)));
  ASSERT_TRUE(e.server->put(object("Pool", "gpu-a", false)));
  // A kind without a project that kelvo.dev/v1 does not list: no categories.
  e.server->addResource({"kelvo.dev", "v1beta1", "Quota", "quotas", "quota", {}, false,
                         {"get", "list"}, {"billing"}, {}});
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1beta1"}, {"kind", "Quota"}, {"metadata", {{"name", "q"}}}}));
  const std::string origin = e.server->baseURL() + "/Acme%20Corp/";
  // Kinds with a namespace are linked under it, the others under a section such as billing or
  // settings. A port of 0 or -1 counts as no port at all, so those two rows expect the ordinary
  // job page.
  struct Case {
    std::vector<std::string> args;
    std::string link;
  } cases[] = {
      {{"open", "job/x", "--print"}, origin + "default/jobs/x"},
      {{"open", "budget/research monthly", "--print"}, origin + "billing/budgets/research%20monthly"},
      {{"open", "enrollmenttoken/et-1", "--print"}, origin + "settings/enrollmenttokens/et-1"},
      {{"open", "pool/gpu-a", "--print"}, origin + "integrations/pools/gpu-a"},
      {{"open", "quota/q", "--print"}, origin + "integrations/quotas/q"},
      {{"open", "job/x", "--port", "0", "--print"}, origin + "default/jobs/x"},
      {{"open", "job/x", "--port=-1", "--print"}, origin + "default/jobs/x"},
  };
  for (const auto& c : cases) {
    e.out->clear();
    e.err->clear();
    ASSERT_EQ(e.run(c.args), 0) << c.args[1] << ": " << e.err->str();
    EXPECT_EQ(e.out->str(), c.link + "\n");
    EXPECT_EQ(e.err->str(), "");
  }
  EXPECT_TRUE(opened.empty());
  // Printing a console page must not create a preview, including for the rows with a port of 0 or
  // -1.
  EXPECT_TRUE(posts(e.server->journal()).empty());
}

// An empty orgName falls back to the org id. The slash in "R/D lab" must become %2F, or the id
// would split into two path segments.
TEST(OpenOrg, OrgIdWhenThereIsNoDisplayName) {
  EmulatedApp e;
  emulator::AuthOptions o;
  o.identities["alice"] = {.user = "alice", .org = "R/D lab", .orgName = ""};
  emulator::installAuth(*e.server, o);
  ASSERT_TRUE(e.server->put(object("Job", "x")));
  ASSERT_EQ(e.run({"open", "job/x", "--print"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), e.server->baseURL() + "/R%2FD%20lab/default/jobs/x\n");
}

TEST_F(Open, PreviewsOfPorts) {
  struct Case {
    std::vector<std::string> flags;
    int port;
  } cases[] = {{{"--vscode"}, 8080}, {{"--jupyter"}, 8888}, {{"--port", "3000"}, 3000}};
  for (const auto& c : cases) {
    // Without this, the POST of the previous case would still be counted and the check for exactly
    // one would fail.
    e.server->clearJournal();
    e.out->clear();
    std::vector<std::string> args = {"open", "job/x", "--print"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(e.run(args), 0) << c.flags[0] << ": " << e.err->str();
    auto journal = e.server->journal();
    auto p = posts(journal);
    ASSERT_EQ(p.size(), 1u) << c.flags[0];
    EXPECT_EQ(p[0]->path, "/apis/kelvo.dev/v1/namespaces/default/jobs/x/previews");
    EXPECT_EQ(json::parse(p[0]->body), json({{"port", c.port}}));
    EXPECT_TRUE(p[0]->header("Idempotency-Key").starts_with("kelvo-previews-")) << p[0]->header("Idempotency-Key");
    EXPECT_EQ(e.out->str(), e.server->baseURL() + "/previews/jobs/default/x/" + std::to_string(c.port) + "\n");
    EXPECT_EQ(e.err->str(), "");
  }
}

TEST_F(Open, OneChoiceOfPortOnly) {
  // The flags clash even when they agree: --jupyter with --port=8888 is refused although both mean
  // 8888.
  for (auto flags : std::vector<std::vector<std::string>>{
           {"--vscode", "--port", "5"}, {"--vscode", "--jupyter"}, {"--jupyter", "--port=8888"}}) {
    e.err->clear();
    std::vector<std::string> args = {"open", "job/x"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(e.run(args), 2);
    EXPECT_EQ(e.err->str(), "Error: use one of --vscode, --jupyter and --port\n");
  }
  EXPECT_TRUE(e.server->journal().empty());
  // Port 0 means unset, so it does not clash with --vscode. This run does send requests, so it has
  // to come after the check for an empty journal.
  EXPECT_EQ(e.run({"open", "job/x", "--vscode", "--port", "0", "--print"}), 0) << e.err->str();
}

TEST_F(Open, HandsWebLinksToTheBrowser) {
  ASSERT_EQ(e.run({"open", "job/x"}), 0) << e.err->str();
  EXPECT_EQ(opened, std::vector<std::string>{e.server->baseURL() + "/Acme%20Corp/default/jobs/x"});
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "Opened job/x in the browser.\n");

  opened.clear();
  e.err->clear();
  browserFails = true;
  // A browser failure still exits 0. The notice goes to stderr and the bare link to stdout, so a
  // script can capture the link alone.
  ASSERT_EQ(e.run({"open", "job/x", "--jupyter"}), 0);
  std::string link = e.server->baseURL() + "/previews/jobs/default/x/8888";
  EXPECT_EQ(opened, std::vector<std::string>{link});
  EXPECT_EQ(e.err->str(), "Could not open a browser (no display); open this link:\n");
  EXPECT_EQ(e.out->str(), link + "\n");
}

TEST_F(Open, NeverHandsOtherSchemesToTheBrowser) {
  e.server->route("POST", "/apis/kelvo.dev/v1/namespaces/default/jobs/x/previews",
                  [](const emulator::Request&) -> std::optional<emulator::Reply> {
                    return emulator::Reply{.body = R"({"url":"file:///etc/passwd\u001b]52;c;x\u0007"})"};
                  });
  // With output reported as a terminal, the ESC and BEL characters in the server's url are
  // expected as the visible text ^[ and ^G.
  e.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(e.run({"open", "job/x", "--port", "22"}), 0);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(e.err->str(), "Could not open a browser (not an http or https link); open this link:\n");
  EXPECT_EQ(e.out->str(), "file:///etc/passwd^[]52;c;x^G\n");
}

TEST_F(Open, Failures) {
  EXPECT_EQ(e.run({"open", "job/missing"}), 1);
  EXPECT_NE(e.err->str().find("not found"), std::string::npos) << e.err->str();
  e.err->clear();
  EXPECT_EQ(e.run({"open"}), 2);
  e.err->clear();
  // Clearing the key affects each later run of this app, so the case without a login comes last.
  e.a.Env.APIKey.clear();
  EXPECT_EQ(e.run({"open", "job/x"}), 1);
  EXPECT_EQ(e.err->str(), "Error: not logged in: run `kelvo login`, or set KELVO_API_KEY\n");
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace kelvo::cli
