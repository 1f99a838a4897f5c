/*
 * Holds the template tables against the output of a real kubectl. Templates that define others,
 * and those that must fail, get a run each; the rest are joined into one template and its output
 * is cut apart again at the markers. Results are matched to cases purely by position, so the order
 * in which runs are added must agree with the order in which they are checked.
 */
#include "internal/json/nlohmann.h"
#include "internal/text/gotemplate/gotemplate.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/text/gotemplate/cases.h"
#include "tests/support/kubectl.h"
#include "tests/support/support.h"

// kubectl as the peer.
namespace kelvo::gotemplate {
namespace {

using namespace cases;
using testsupport::haveKubectl;
using testsupport::kubectlRunAll;
using testsupport::printLocalArgs;

// The cases that share no definitions run as one template, each after a
// marker, so kubectl starts once for all of them.
bool definesTemplates(std::string_view tmpl) {
  // A plain search for the words, so a template that only has "block" in its text also runs alone.
  // That costs one more run but changes no result.
  return tmpl.find("define") != std::string_view::npos || tmpl.find("block") != std::string_view::npos;
}

TEST(GoTemplatePeer, EveryTableMatchesKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  std::string file = ::testing::TempDir() + "gotemplate_peer.json";
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // kubectl reads it.
  std::ofstream(file) << kObject;
  // No blank in it, so no trim marker of a case eats into it.
  const std::string marker = "@@case@@";

  std::string joined;
  std::vector<const Case*> batched;
  // runs, what and tmplOf grow together: index i means the same run in all three, and in the
  // results.
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> what;  // per run: "case", "parse" or "exec"
  std::vector<const char*> tmplOf;
  for (const auto& c : kCases) {
    if (definesTemplates(c.tmpl)) {
      runs.push_back(printLocalArgs(file, std::string("go-template=") + c.tmpl));
      what.push_back("case");
      tmplOf.push_back(c.tmpl);
      continue;
    }
    // The marker comes before each template, so a case that prints nothing still yields a piece,
    // an empty one.
    joined += marker;
    joined += c.tmpl;
    batched.push_back(&c);
  }
  for (const auto& c : kParseErrors) {
    runs.push_back(printLocalArgs(file, std::string("go-template=") + c.tmpl));
    what.push_back("parse");
    tmplOf.push_back(c.tmpl);
  }
  for (const auto& c : kExecErrors) {
    runs.push_back(printLocalArgs(file, std::string("go-template=") + c.tmpl));
    what.push_back("exec");
    tmplOf.push_back(c.tmpl);
  }
  // Added last and without an entry in what or tmplOf, so it is results.back() and the indices of
  // the other runs stay as they were.
  runs.push_back(printLocalArgs(file, "go-template=" + joined));
  auto results = kubectlRunAll(runs);

  const auto& all = results.back();
  ASSERT_EQ(all.code, 0) << all.err;
  std::vector<std::string> pieces;
  // The end of one piece is the start of the next marker: "@@case@@ab@@case@@" gives "ab" and then
  // "". The last piece runs to the end of the output.
  for (std::size_t at = all.out.find(marker); at != std::string::npos;) {
    std::size_t from = at + marker.size();
    at = all.out.find(marker, from);
    pieces.push_back(all.out.substr(from, at == std::string::npos ? std::string::npos : at - from));
  }
  ASSERT_EQ(pieces.size(), batched.size());
  for (std::size_t i = 0; i < batched.size(); ++i) EXPECT_EQ(pieces[i], batched[i]->want) << batched[i]->tmpl;

  std::size_t parse = 0, exec = 0, single = 0;
  std::vector<const Case*> singles;
  for (const auto& c : kCases) {
    // The same test over the same table as above, so the n-th entry belongs to the n-th "case"
    // run.
    if (definesTemplates(c.tmpl)) singles.push_back(&c);
  }
  // Leaves out the joined run at the end, which is checked already.
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    const auto& r = results[i];
    std::string tmpl = tmplOf[i];
    if (what[i] == "case") {
      EXPECT_EQ(r.code, 0) << tmpl << ": " << r.err;
      EXPECT_EQ(r.out, singles[single++]->want) << tmpl;
    } else if (what[i] == "parse") {
      EXPECT_EQ(r.err, "error: error parsing template " + tmpl + ", " + kParseErrors[parse++].want + "\n") << tmpl;
    } else {
      const ErrorCase& c = kExecErrors[exec++];
      // Output written before the failure comes first on stdout. If the phrase is absent, find
      // gives npos and the whole output is compared.
      EXPECT_EQ(r.out.substr(0, r.out.find("Error executing template:")), c.out) << tmpl;
      // dump() puts the template in quotes and escapes it, to match the quoted form in kubectl's
      // message. Only the end of stderr is compared, so other text may come before it.
      std::string line = "error: error executing template " + nlohmann::json(tmpl).dump() + ": " + c.err + "\n";
      EXPECT_TRUE(r.err.ends_with(line)) << tmpl << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace kelvo::gotemplate
