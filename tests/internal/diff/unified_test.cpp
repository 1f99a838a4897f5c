// The unified diff against its peers: GNU diff must write the same bytes for
// a table of edits, and GNU patch must turn the old text into the new one
// with our output on random line edits.
#include "internal/diff/unified.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/native.h"
#include "tests/support/support.h"

namespace kelvo::diff {
namespace {

// The shell's exit status is the answer: command -v returns 0 when it can resolve the name. The
// name is pasted in unquoted, so callers pass a bare word.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// gtest builds a new fixture for each test, so tests never share dir_. Within a test the rounds
// reuse the same file names and overwrite them.
class Peer : public ::testing::Test {
 protected:
  // Binary mode keeps the line ends exactly as given, and the temporary stream closes at the end
  // of the statement, so the bytes are on disk before a command reads them.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(nativePath(dir_ / name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) { return testsupport::slurp(dir_ / name); }
  // Runs cmd in the directory; its standard output, and the exit status.
  std::string sh(const std::string& cmd, int* status = nullptr) {
    // The && keeps cmd from running in some other directory when cd fails. Only the path is
    // quoted; cmd is shell text and may carry its own redirections.
    auto r = testsupport::runShell("cd " + testsupport::shellQuote(dir_.path()) + " && " + cmd);
    if (status) *status = r.status;
    return r.out;
  }
  std::string gnuDiff(const std::string& a, const std::string& b) {
    write("live", a);
    write("merged", b);
    // The labels replace the file names and timestamps that diff would print in the two header
    // lines, without which no byte comparison could hold. The exit status is ignored because diff
    // returns 1 whenever the inputs differ.
    return sh("diff -u --label live/job/x --label merged/job/x live merged");
  }

  testsupport::TempDir dir_{"kelvo-diff"};
};

// The edits below find their place by searching this text, and the distance between them decides
// how hunks form, so adding or moving a line here changes what several cases exercise.
const std::string kJob =
    "apiVersion: kelvo.dev/v1\n"
    "kind: Job\n"
    "metadata:\n"
    "  labels:\n"
    "    app: trainer\n"
    "  name: x\n"
    "  namespace: default\n"
    "spec:\n"
    "  command:\n"
    "  - python3\n"
    "  - train.py\n"
    "  gpu: L4\n"
    "  maxCostUSD: \"50.00\"\n"
    "  replicas: 1\n"
    "  resources:\n"
    "    cpu: \"8\"\n"
    "    memory: 32Gi\n"
    "  timeout: 1h0m0s\n"
    "status:\n"
    "  phase: Running\n";

// Changes the first match only, on its own copy of the text. A missing pattern is reported as a
// failure but the text comes back unchanged, so the remaining cases still run.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST_F(Peer, MatchesGNUDiffByteForByte) {
  if (!have("diff")) KELVO_PEER_MISSING("GNU diff not installed");
  struct Case {
    const char* name;
    std::string a, b;
  } cases[] = {
      {"one value changed", kJob, replace(kJob, "gpu: L4", "gpu: H100")},
      {"a key added", kJob, replace(kJob, "  replicas: 1\n", "  priority: high\n  replicas: 1\n")},
      {"a key removed", kJob, replace(kJob, "  timeout: 1h0m0s\n", "")},
      {"a list item appended", kJob, replace(kJob, "  - train.py\n", "  - train.py\n  - --epochs=3\n")},
      {"the first line changed", kJob, replace(kJob, "apiVersion: kelvo.dev/v1", "apiVersion: kelvo.dev/v2")},
      {"the last line changed", kJob, replace(kJob, "phase: Running", "phase: Succeeded")},
      {"two far edits, two hunks", kJob,
       replace(replace(kJob, "app: trainer", "app: eval"), "phase: Running", "phase: Failed")},
      {"edits six lines apart share a hunk", kJob,
       replace(replace(kJob, "  name: x\n", "  name: y\n"), "  gpu: L4\n", "  gpu: A100\n")},
      {"edits seven lines apart do not", kJob,
       replace(replace(kJob, "    app: trainer\n", "    app: t\n"), "  gpu: L4\n", "  gpu: A100\n")},
      {"no live object", "", kJob},
      {"everything removed", kJob, ""},
      {"a block replaced", kJob, replace(kJob, "  resources:\n    cpu: \"8\"\n    memory: 32Gi\n", "  resources: {}\n")},
      {"a line repeated", "a\nx\nb\n", "a\nx\nx\nb\n"},
      {"a repeated line removed", "a\nx\nx\nx\nb\n", "a\nx\nx\nb\n"},
      {"a repeated block added", "- name: a\n  value: 1\n- name: b\n  value: 1\n",
       "- name: a\n  value: 1\n- name: c\n  value: 1\n- name: b\n  value: 1\n"},
      {"lines swapped", "a\nb\nc\nd\n", "b\na\nc\nd\n"},
      {"no line end at the end, changed", "a\nb", "a\nc\n"},
      {"no line end on either side", "a\nb\nc", "a\nB\nc"},
      {"only the last line end added", "a\nb", "a\nb\n"},
  };
  // The expected text comes from running diff on the same pair; the case name serves only to label
  // a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(unified(c.a, c.b, "live/job/x", "merged/job/x"), gnuDiff(c.a, c.b)) << c.name;
  }
  // Equal inputs must give no output at all, not even the two header lines.
  EXPECT_EQ(unified(kJob, kJob, "live/job/x", "merged/job/x"), "");
}

TEST(Unified, RangesAndContextWidth) {
  std::string a = "1\n2\n3\n4\n5\n6\n7\n8\n", b = "1\n2\n3\n4\n6\n7\n8\n";
  EXPECT_EQ(unified(a, b, "L", "R", 0), "--- L\n+++ R\n@@ -5 +4,0 @@\n-5\n");
  EXPECT_EQ(unified(a, b, "L", "R", 1), "--- L\n+++ R\n@@ -4,3 +4,2 @@\n 4\n-5\n 6\n");
  EXPECT_EQ(unified("", "x\n", "L", "R"), "--- L\n+++ R\n@@ -0,0 +1 @@\n+x\n");
}

// The length of a longest common subsequence, by the textbook table.
std::size_t lcsLength(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // t[i][j] is the answer for the suffixes starting at a[i] and b[j]. The extra row and column of
  // zeros stand for empty suffixes, so the loops need no bounds checks.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  // Each cell reads row i + 1 and column j + 1, so both loops run backwards; testing before the
  // decrement ends them at 0 without wrapping the unsigned index.
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

// A small alphabet repeats lines often, which gives a diff many possible matches to choose from.
std::string randomText(std::mt19937& rng, int lines, int alphabet) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "line " + std::to_string(rng() % alphabet) + "\n";
  return s;
}

// Makes one to six edits, but the result may still equal the input: an erase or replacement drawn
// at the end position does nothing, and a replacement can pick the line already there.
std::string randomEdit(std::mt19937& rng, const std::string& text, int alphabet) {
  std::vector<std::string> lines;
  for (auto l : splitLines(text)) lines.emplace_back(l);
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // The position may be one past the last line, which lets an insertion append.
    std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    switch (rng() % 3) {
      case 0:
        lines.insert(lines.begin() + static_cast<long>(at), "new " + std::to_string(rng() % alphabet) + "\n");
        break;
      case 1:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      default:
        if (at < lines.size()) lines[at] = "line " + std::to_string(rng() % alphabet) + "\n";
    }
  }
  std::string out;
  for (auto& l : lines) out += l;
  return out;
}

TEST(Compare, KeepsALongestCommonSubsequence) {
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    int alphabet = 2 + static_cast<int>(rng() % 6);
    std::string a = randomText(rng, static_cast<int>(rng() % 30), alphabet);
    // Odd rounds compare a text with an edited copy, even rounds two unrelated texts.
    std::string b = round % 2 ? randomEdit(rng, a, alphabet) : randomText(rng, static_cast<int>(rng() % 30), alphabet);
    auto la = splitLines(a), lb = splitLines(b);
    Changes c = compare(la, lb);
    // Lines left unmarked must read the same on both sides, which makes the edit correct, and be
    // as many as the table finds, which makes it minimal.
    std::vector<std::string_view> keptA, keptB;
    for (std::size_t i = 0; i < la.size(); ++i)
      if (!c.deleted[i]) keptA.push_back(la[i]);
    for (std::size_t j = 0; j < lb.size(); ++j)
      if (!c.inserted[j]) keptB.push_back(lb[j]);
    ASSERT_EQ(keptA, keptB) << a << "---\n" << b;
    ASSERT_EQ(keptA.size(), lcsLength(la, lb)) << a << "---\n" << b;
  }
}

TEST_F(Peer, GNUPatchAppliesOurDiffs) {
  if (!have("patch")) KELVO_PEER_MISSING("GNU patch not installed");
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    int alphabet = 3 + static_cast<int>(rng() % 20);
    std::string a = randomText(rng, 1 + static_cast<int>(rng() % 80), alphabet);
    std::string b = randomEdit(rng, a, alphabet);
    // Every tenth round leaves the new text without a final line end, so patch must also
    // understand how the diff marks that.
    if (round % 10 == 0) b += "tail without a line end";
    std::string d = unified(a, b, "live/job/x", "merged/job/x");
    // An edit can cancel out or do nothing; there is then no diff to apply.
    if (a == b) {
      EXPECT_EQ(d, "");
      continue;
    }
    // patch rewrites the file in place, so each round starts by putting the old text back.
    write("file", a);
    write("file.diff", d);
    int status = -1;
    // With -F0 patch accepts no mismatch in context lines, so wrong context or line counts cannot
    // slip through. Naming the file makes the header labels irrelevant, and --force prevents
    // questions that would hang the test.
    std::string out = sh("patch --quiet --force --no-backup-if-mismatch -F0 file file.diff 2>&1", &status);
    ASSERT_EQ(status, 0) << out << d;
    ASSERT_EQ(read("file"), b) << d;
  }
}

}  // namespace
}  // namespace kelvo::diff
