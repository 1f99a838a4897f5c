/*
 * Runs `kelvo explain` against an emulated API server and checks exit code, stdout and stderr; the
 * splitting of its argument is tested as a plain function. A case installs an OpenAPI document on
 * the server, or leaves it out, and then runs the command through EmulatedApp. The server's
 * journal of requests shows how far a run got before it failed, so the order of key check, kind
 * mapping, document fetch and format check is pinned along with the messages.
 */
#include "internal/cli/explain.h"
#include "internal/json/nlohmann.h"

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/platform/openapi.h"

namespace kelvo::cli {
namespace {

using testing::EmulatedApp;

// rfind(path, 0) can match only at position 0, so this is a prefix test: the default counts the
// index as well as "/openapi/v3/apis/kelvo.dev/v1". Pass the longer path to prove that the group's
// own document was fetched.
bool sawOpenAPI(const emulator::Server& s, const std::string& path = "/openapi/v3") {
  for (const auto& r : s.journal()) {
    if (r.path.rfind(path, 0) == 0) return true;
  }
  return false;
}

// The first dot ends the resource and later dots separate fields. Empty pieces are kept: "job."
// gives one empty field, which keeps it distinct from "job" with no fields at all.
TEST(Explain, SplitsTheResourceWordFromTheFieldPath) {
  struct Case {
    std::string arg, resource;
    std::vector<std::string> path;
  } cases[] = {
      {"jobs", "jobs", {}},
      {"job.spec.resources.gpu", "job", {"spec", "resources", "gpu"}},
      // The group's words are fields, not a qualified resource.
      {"jobs.kelvo.dev", "jobs", {"kelvo", "dev"}},
      {"job.", "job", {""}},
      {"job..spec", "job", {"", "spec"}},
  };
  for (const auto& c : cases) {
    auto [resource, path] = splitExplainPath(c.arg);
    EXPECT_EQ(resource, c.resource) << c.arg;
    EXPECT_EQ(path, c.path) << c.arg;
  }
}

TEST(Explain, NarrowsToAFieldWithItsTypeAndDescription) {
  EmulatedApp e;
  emulator::installOpenAPI(*e.server);
  ASSERT_EQ(e.run({"explain", "job.spec.resources.gpu"}), 0) << e.err->str();
  // The literal holds a line of four spaces, the indent of an empty description line. Stripping
  // trailing blanks from it breaks the test.
  EXPECT_EQ(e.out->str(),
            "GROUP:      kelvo.dev\n"
            "KIND:       Job\n"
            "VERSION:    v1\n"
            "\n"
            "FIELD: gpu <string>\n"
            "\n"
            "\n"
            "DESCRIPTION:\n"
            "    The accelerator family and count per node, written FAMILY[:COUNT], such as\n"
            "    H100:8 or L4. A family alone asks for one accelerator. The platform refuses\n"
            "    a count that no offering of the family provides, and lists the counts it\n"
            "    does provide in its message.\n"
            "    \n"
            "\n");
  EXPECT_EQ(e.err->str(), "");
}

TEST(Explain, FailuresInTheirOrder) {
  // An unknown kind fails in the mapping, before any document is asked for.
  {
    EmulatedApp e;
    emulator::installOpenAPI(*e.server);
    EXPECT_EQ(e.run({"explain", "nosuchkind"}), 1);
    EXPECT_NE(e.err->str().find("nosuchkind"), std::string::npos) << e.err->str();
    EXPECT_FALSE(sawOpenAPI(*e.server));
    EXPECT_EQ(e.out->str(), "");
  }
  // An unsupported format fails only after the document was fetched.
  for (std::string format : {"yaml", "plaintext-openapiv2"}) {
    EmulatedApp e;
    emulator::installOpenAPI(*e.server);
    EXPECT_EQ(e.run({"explain", "jobs", "-o", format}), 1);
    EXPECT_EQ(e.err->str(), "Error: unrecognized format: " + format + "\n");
    // The index alone would satisfy the default path, so the group's document is named here.
    EXPECT_TRUE(sawOpenAPI(*e.server, "/openapi/v3/apis/kelvo.dev/v1"));
    EXPECT_EQ(e.out->str(), "");
  }
  // Without a key nothing is fetched at all.
  {
    EmulatedApp e;
    emulator::installOpenAPI(*e.server);
    e.a.Env.APIKey = "";
    EXPECT_EQ(e.run({"explain", "jobs"}), 1);
    EXPECT_NE(e.err->str().find("not logged in"), std::string::npos) << e.err->str();
    // An empty journal also rules out the requests that map the kind.
    EXPECT_TRUE(e.server->journal().empty());
  }
  struct Case {
    std::vector<std::string> args;
    std::string document;  // empty: the built-in one; "-": no OpenAPI at all
    std::string err;
  } cases[] = {
      {{"explain", "job.spec.nosuch"}, "", "Error: field \"nosuch\" does not exist\n"},
      {{"explain", "trainingjobs"},
       "",
       "Error: couldn't find resource for \"kelvo.dev/v1beta1, Resource=trainingjobs\"\n"},
      {{"explain", "jobs"}, "{not json", "Error: failed to parse openapi schema for apis/kelvo.dev/v1: "},
      // The index's API failure is rendered as the server's Status.
      {{"explain", "jobs"}, "-", "Error from server (NotFound): the server could not find the requested resource\n"},
      {{"explain", "agents"},
       "",
       "Error: GVR (kelvo.dev/v1, Resource=agents) not found in OpenAPI schema\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    // With "-" neither branch runs, so the request for the index itself fails.
    if (c.document.empty()) {
      emulator::installOpenAPI(*e.server);
    } else if (c.document != "-") {
      emulator::installOpenAPI(*e.server, c.document);
    }
    EXPECT_EQ(e.run(c.args), 1) << c.args.back();
    // Only the start is compared, because the parse failure goes on with the JSON parser's own
    // wording. The other expectations end in a line feed and so cover their whole line.
    EXPECT_EQ(e.err->str().substr(0, c.err.size()), c.err) << e.err->str();
  }
}

TEST(Explain, ServerTextReachesTheTerminalWithControlsVisibleAndAPipeAsSent) {
  EmulatedApp e;
  auto doc = nlohmann::json::parse(emulator::kelvoV1OpenAPI());
  // ESC (0x1b) and BEL (0x07) frame a sequence a terminal would act on. In caret notation they
  // become ^[ and ^G, the characters 0x40 higher.
  doc["components"]["schemas"]["dev.kelvo.v1.Job"]["description"] = "Job \x1b]52;c;aGk=\x07 runs.";
  emulator::installOpenAPI(*e.server, doc.dump());
  e.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(e.run({"explain", "jobs"}), 0) << e.err->str();
  EXPECT_NE(e.out->str().find("    Job ^[]52;c;aGk=^G runs.\n"), std::string::npos) << e.out->str();
  EXPECT_EQ(e.out->str().find('\x1b'), std::string::npos);
  e.a.IsTerminal = nullptr;
  // Stdout is emptied between the runs so that the second search cannot match the first run's
  // text.
  e.out->clear();
  ASSERT_EQ(e.run({"explain", "jobs"}), 0) << e.err->str();
  EXPECT_NE(e.out->str().find("    Job \x1b]52;c;aGk=\x07 runs.\n"), std::string::npos) << e.out->str();
}

// The index is the server's word: a document URL that leaves the server
// would carry the key elsewhere, so it is refused before any request.
TEST(Explain, RefusesDocumentURLsOutsideTheServer) {
  EmulatedApp e;
  e.server->route("GET", "/openapi/v3", [](const emulator::Request& req) -> std::optional<emulator::Reply> {
    // Only the exact index path gets the forged reply; a request below it gets none from this
    // handler.
    if (req.path != "/openapi/v3") return std::nullopt;
    emulator::Reply r;
    // A URL that starts with "//" looks like a path but names a host, so testing for one leading
    // slash would not be enough to refuse it.
    r.body = R"({"paths":{"apis/kelvo.dev/v1":{"serverRelativeURL":"//attacker.example/openapi"}}})";
    return r;
  });
  EXPECT_EQ(e.run({"explain", "jobs"}), 1);
  EXPECT_EQ(e.err->str(),
            "Error: failed to fetch openapi schema for apis/kelvo.dev/v1: the document URL "
            "\"//attacker.example/openapi\" is not a path on the server\n");
}

}  // namespace
}  // namespace kelvo::cli
