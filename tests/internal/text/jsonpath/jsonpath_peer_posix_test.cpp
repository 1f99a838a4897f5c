/*
 * Holds the JSONPath tables against a real kubectl. Each test writes its data to a temporary file,
 * builds one command line per case, runs them in one call and pairs results with cases by
 * position. The first test also sets kubectl's JSON output beside what JSONPath itself makes of
 * the same template, where no expected text is written down.
 */
#include "internal/json/nlohmann.h"
#include "internal/text/jsonpath/jsonpath.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/text/jsonpath/cases.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

// kubectl as the peer.
namespace kelvo::jsonpath {
namespace {

using namespace cases;
using testsupport::haveKubectl;
using testsupport::kubectlPrintLocal;

TEST(JSONPathPeer, MatchesKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  std::string file = ::testing::TempDir() + "jsonpath_peer.json";
  // The unnamed stream closes at the end of the statement, so kubectl finds the whole file.
  std::ofstream(file) << kObject;
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : kCases) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  auto results = testsupport::kubectlRunAll(runs);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Stops at the first template that kubectl refuses, as its output would say nothing about the
    // expected text.
    ASSERT_EQ(results[i].code, 0) << kCases[i].tmpl << ": " << results[i].err;
    EXPECT_EQ(results[i].out, kCases[i].want) << kCases[i].tmpl;
  }
  // The template has two expressions, a list of values and a single one, so the way several
  // results are laid out is compared too.
  auto got = kubectlPrintLocal(file, "jsonpath-as-json={.spec.l[*]}{.spec.n}");
  ASSERT_TRUE(got.has_value());
  auto jp = JSONPath::parse("test", "{.spec.l[*]}{.spec.n}");
  ASSERT_TRUE(jp);
  jp->allowMissingKeys(true);
  jp->outputJSON(true);
  // If execution fails, "failed" takes the place of the text, so an error shows up as a mismatch
  // with kubectl's output.
  EXPECT_EQ(*got, jp->executeToString(nlohmann::json::parse(kObject)).value_or("failed"));
}

TEST(JSONPathPeer, TheParsersCornersMatchKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  std::string file = ::testing::TempDir() + "jsonpath_corners.json";
  std::ofstream(file) << kCorners;
  // Three tables go into one list; the loops below have to take them in this same order.
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : kParserCases) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  for (const auto& c : kParserErrors) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  for (const auto& c : kParserExecErrors) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  auto results = testsupport::kubectlRunAll(runs);
  // Runs on across all three loops. With 3 parser cases, for example, the first parse error would
  // be results[3].
  std::size_t i = 0;
  for (const auto& c : kParserCases) {
    const auto& r = results[i++];
    EXPECT_EQ(r.code, 0) << c.tmpl << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
  for (const auto& c : kParserErrors) {
    const auto& r = results[i++];
    // A parse error is all of stderr, so it is compared whole; an execution error further down is
    // only searched for, because kubectl prints more after it.
    EXPECT_EQ(r.err, std::string("error: error parsing jsonpath ") + c.tmpl + ", " + c.want + "\n") << c.tmpl;
  }
  for (const auto& c : kParserExecErrors) {
    const auto& r = results[i++];
    EXPECT_NE(r.err.find(std::string("Error executing template: ") + c.err + ". Printing more information"),
              std::string::npos)
        << c.tmpl << "\n" << r.err;
  }
}

}  // namespace
}  // namespace kelvo::jsonpath
