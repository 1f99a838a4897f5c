/*
 * Runs api-resources against an emulated server and checks the table it prints, the requests it
 * makes and the way it fails. The output is split into lines and fields and compared with the
 * emulator's own list of resources, so the expected names follow that list. The journal tells
 * fresh listings from cached ones, and it is also what the verbose log is matched against, line by
 * line.
 */
#include "internal/cli/apiresources.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli {
namespace {

using testing::EmulatedApp;

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Splits at runs of blanks, so an empty column leaves no field: a resource without short names
// yields four fields instead of five, and later columns move one place left.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST(APIResources, ListsEachResourceOnceSorted) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"api-resources"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "");
  auto lines = linesOf(e.out->str());
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(fieldsOf(lines[0]), (std::vector<std::string>{"NAME", "SHORTNAMES", "APIVERSION", "NAMESPACED", "KIND"}));

  // What the emulator serves: each (group, resource) once, v1 preferred.
  std::set<std::string> want;
  // A set, because a resource served in several versions must still count once.
  for (const auto& r : emulator::builtinResources()) want.insert(r.resource);

  std::set<std::string> seen;
  std::vector<std::string> body(lines.begin() + 1, lines.end());
  // Whole lines are compared without the header; since the name comes first, this checks the order
  // by name.
  EXPECT_TRUE(std::is_sorted(body.begin(), body.end()));
  for (const auto& l : body) {
    EXPECT_EQ(l.find('/') == std::string::npos || l.find("kelvo.dev/") != std::string::npos, true) << l;
    auto f = fieldsOf(l);
    // Four is the least a row can have, with the short names empty.
    ASSERT_GE(f.size(), 4u) << l;
    EXPECT_EQ(f[0].find('/'), std::string::npos) << l;
    // The insertion reports false for a name already seen, which catches a resource listed under
    // two versions.
    EXPECT_TRUE(seen.insert(f[0]).second) << "twice: " << l;
  }
  EXPECT_EQ(seen, want);

  auto row = [&](const std::string& name) {
    for (const auto& l : body)
      if (fieldsOf(l)[0] == name) return fieldsOf(l);
    return std::vector<std::string>{};
  };
  EXPECT_EQ(row("jobs"), (std::vector<std::string>{"jobs", "kj", "kelvo.dev/v1", "true", "Job"}));
  EXPECT_EQ(row("trainingjobs"), (std::vector<std::string>{"trainingjobs", "tj", "kelvo.dev/v1beta1", "true", "TrainingJob"}));

  // Columns: the header's cells are padded to the widest cell plus three.
  std::size_t nameWidth = 4;
  for (const auto& l : body) nameWidth = std::max(nameWidth, fieldsOf(l)[0].size());
  EXPECT_EQ(lines[0].find("SHORTNAMES"), nameWidth + 3);
}

TEST(APIResources, FetchesFreshAndFailsWhole) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"api-resources"}), 0) << e.err->str();
  std::string first = e.out->str();
  // A warm cache does not spare the server the listing.
  auto before = e.server->journal().size();
  e.out->clear();
  ASSERT_EQ(e.run({"api-resources"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), first);
  EXPECT_EQ(e.server->journal().size(), 2 * before);

  // One group version failing fails the whole listing, nothing printed.
  e.out->clear();
  e.err->clear();
  // The other group versions still answer, so the empty output below shows that their rows are
  // held back too.
  e.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1beta1", 503,
                                              emulator::statusBody(503, "ServiceUnavailable", "down")));
  EXPECT_EQ(e.run({"api-resources"}), 1);
  EXPECT_EQ(e.out->str(), "");
  // The server's answer behind the partial failure is what the user sees.
  EXPECT_EQ(e.err->str().rfind("Error from server (ServiceUnavailable): down\n", 0), 0u) << e.err->str();
}

TEST(APIResources, NeedsAKeyAndNoArguments) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();
  EXPECT_EQ(e.run({"api-resources"}), 1);
  EXPECT_EQ(e.err->str(), "Error: not logged in: run `kelvo login`, or set KELVO_API_KEY\n");
  // The missing key is noticed before a request is made.
  EXPECT_TRUE(e.server->journal().empty());
}

TEST(APIResources, ExtraArgumentIsUsageError) {
  EmulatedApp e;
  EXPECT_EQ(e.run({"api-resources", "jobs"}), 2);
  EXPECT_EQ(e.err->str(), "Error: unexpected arguments: jobs\n");
}

TEST(Verbose, LogsEachRequestWithoutCredentials) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"--verbose", "api-resources"}), 0) << e.err->str();
  auto log = linesOf(e.err->str());
  auto journal = e.server->journal();
  ASSERT_EQ(log.size(), journal.size());
  ASSERT_FALSE(log.empty());
  // The log and the journal must agree in order as well as in number, as entry i of one is held
  // against entry i of the other.
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The emulator answers /api with 404; the log shows that, yet the command still ends with 0.
    std::string status = journal[i].path == "/api" ? "404 Not Found" : "200 OK";
    EXPECT_EQ(log[i], "GET " + e.server->baseURL() + journal[i].path + " " + status);
  }
  EXPECT_EQ(e.err->str().find("k-alice"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

TEST(Verbose, FailedRoundTripLogsError) {
  testing::EmulatedApp e;
  // Every time: the client may retry a request on a fresh connection.
  auto drop = emulator::Fault::drop("GET", "/apis/kelvo.dev/v1beta1");
  drop.count = -1;
  e.server->addFault(drop);
  EXPECT_EQ(e.run({"-v", "api-resources"}), 1);
  // With no answer there is no status, so the line ends in the word error. The text is searched
  // for instead of compared whole, since other requests and resends are logged too.
  EXPECT_NE(e.err->str().find("GET " + e.server->baseURL() + "/apis/kelvo.dev/v1beta1 error\n"), std::string::npos)
      << e.err->str();
  EXPECT_EQ(e.err->str().find("k-alice"), std::string::npos);
  EXPECT_EQ(e.out->str(), "");
}

}  // namespace
}  // namespace kelvo::cli
