#include <re2/re2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::refdata {
namespace {

// "no", or the match and each group as offsets ("-" for a group that took
// no part).
std::string describe(std::string_view s, const std::vector<std::string_view>& m) {
  std::string out;
  for (std::string_view g : m) {
    if (g.data() == nullptr) {
      out += "- ";
    } else {
      auto from = static_cast<std::size_t>(g.data() - s.data());
      out += std::to_string(from) + ":" + std::to_string(from + g.size()) + " ";
    }
  }
  return out;
}

std::string viaRE2(const RE2& re, std::string_view s) {
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, m.data(),
                static_cast<int>(m.size())))
    return "no";
  std::vector<std::string_view> groups;
  for (auto g : m) groups.push_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
  return describe(s, groups);
}

std::string viaPattern(const Pattern& p, std::string_view s) {
  auto m = p.submatches(s);
  return m ? describe(s, *m) : "no";
}

// Compares p with RE2 on s: whether it matches, where, and every group.
void expectSame(const Pattern& p, const RE2& re, const std::string& s) {
  std::string want = viaRE2(re, s);
  ASSERT_EQ(viaPattern(p, s), want) << p.expr() << " on \"" << s << "\"";
  ASSERT_EQ(p.matches(s), want != "no") << p.expr() << " on \"" << s << "\"";
  auto found = p.find(s);
  ASSERT_EQ(found.has_value(), want != "no") << p.expr() << " on \"" << s << "\"";
}

// Bytes and characters a mutation puts in: the classes' members and their
// neighbours, what case-folding reaches (the Kelvin sign and the long s),
// and UTF-8 that RE2 reads loosely or refuses.
const std::vector<std::string> kPieces = {
    "a",  "z",  "A",  "Z",  "k",  "S",  "0",  "9",  "_",  "-",  ".",  ":",  "/",  "*",
    "+",  "{",  "}",  "$",  "^",  " ",  "\t", "\n", "\"", "'",  "é",  "\xE2\x84\xAA",
    "\xC5\xBF",     "\x80", "\xFF", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"};

// Every deletion, replacement and insertion of one piece in s.
std::vector<std::string> mutations(const std::string& s) {
  std::vector<std::string> out{s, ""};
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size()) out.push_back(s.substr(0, i) + s.substr(i + 1));
    for (const std::string& piece : kPieces) {
      out.push_back(s.substr(0, i) + piece + s.substr(i));
      if (i < s.size()) out.push_back(s.substr(0, i) + piece + s.substr(i + 1));
    }
  }
  return out;
}

struct TableCase {
  std::string expr;
  std::vector<std::string> accepted, refused;
};

// The patterns the start-up tables compile, each with names it accepts and
// refuses. Every one must build without RE2 and answer as RE2 does, on the
// names and on every one-piece mutation of them.
TEST(Pattern, StartupPatternsMatchAsRE2Does) {
  std::string hex64(64, 'a'), long127(127, 'b');
  const std::vector<TableCase> cases = {
      {R"re(^sha256:[0-9a-f]{64}$)re", {"sha256:" + hex64}, {"sha256:" + hex64 + "0", "SHA256:" + hex64}},
      {R"re(^sha256:[a-f0-9]{64}$)re", {"sha256:" + std::string(64, '0')}, {"sha256:" + std::string(63, '0')}},
      {R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*(:[A-Za-z_][A-Za-z0-9_]*)?$)re",
       {"pkg.mod:attr", "a", "_a.b_1.c"},
       {"pkg.:attr", "1a", "a:b:c"}},
      {R"re(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)re",
       {"1.20.3-rc.1+build.5", "0.0.0"},
       {"01.2.3", "1.2", "1.2.3-"}},
      {R"re(^3\.(1[0-3])$)re", {"3.10", "3.13"}, {"3.14", "3.9", "3.1"}},
      {R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)re", {"a.b.c"}, {"a..b"}},
      {R"re(^[A-Za-z_][A-Za-z0-9_]*$)re", {"_x9"}, {"9x", ""}},
      {R"re(^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$)re", {"v1.2-x_" , "b" + long127}, {"b" + long127 + "b", ".v"}},
      {R"re((?i)(?:^|[^a-z0-9])(\d+)b(?:$|[^a-z0-9]))re", {"Llama-70B-chat", "7b", "x 13b."}, {"70bx", "x70b"}},
      {R"re(^[A-Za-z][A-Za-z0-9_]{0,63}$)re", {"a" + std::string(63, '_')}, {"a" + std::string(64, '_')}},
      {R"re(^[a-z0-9._-]{1,64}$)re", {"a.b-c_d"}, {"", std::string(65, 'a'), "A"}},
      {R"re(^[0-9]+(\.[0-9]{1,6})?$)re", {"12.345678", "0"}, {"1.", "1.1234567", ".5"}},
      {R"re(^(0|[1-9][0-9]{0,8})(\.[0-9]{1,6})?$)re", {"999999999.5", "0.1"}, {"1000000000", "01"}},
      {R"re(^[0-9]{1,9}(\.[0-9]{1,6})?$)re", {"123456789.123456"}, {"1234567890"}},
      {R"re(^[0-9]{12}$)re", {"123456789012"}, {"12345678901"}},
      {R"re(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re",
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
       {"6BA7B810-9dad-11d1-80b4-00c04fd430c8"}},
      {R"re(^[a-z][a-z0-9]{2,30}$)re", {"westeurope"}, {"we", "1abc"}},
      {R"re(^[a-z][-a-z0-9.:]{4,61}[a-z0-9]$)re", {"my-project.1", "dom.com:proj-1"}, {"my-project-", "abcd"}},
      {R"re(^[a-z]{2}$)re", {"eu"}, {"e", "EU"}},
      {R"re(^[A-Z0-9][A-Za-z0-9-]{0,31}$)re", {"H100-SXM"}, {"h100", "-H"}},
      {R"re(^[A-Za-z_][A-Za-z0-9_]{0,127}$)re", {"_" + long127}, {"_" + long127 + "x"}},
      {R"re(^(\*|\*:read|[a-z]+:[a-z]+)$)re", {"*", "*:read", "jobs:write"}, {"*:write", "jobs:", "**"}},
      {R"re(^[A-Z][A-Z0-9_]{0,63}$)re", {"API_KEY_1"}, {"api", "_A"}},
      {R"re(^[a-f0-9]{40}$)re", {std::string(40, 'f')}, {std::string(41, 'f')}},
      {R"re(^[a-f0-9]{64}$)re", {hex64}, {hex64.substr(1)}},
      {R"re(^(\*|[a-z][a-z0-9_]*\.([a-z][a-z0-9_]*|\*))$)re", {"*", "job.created", "job.*"}, {"job.", ".x", "job.*x"}},
      {"^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$", {"a", "a-1", "a" + std::string(61, '-') + "b"}, {"-a", "a-", std::string(64, 'a')}},
      {R"(\{([A-Za-z][A-Za-z0-9_]*)\})", {"{name} and {a_1}"}, {"{1x}", "{}"}},
      {R"((?:^|[^a-z0-9.])(\d+(?:\.\d+)?)b(?:$|[^a-z0-9]))", {"llama-3-8b", "mix-8.5b-x"}, {"v1.5b", "8bit"}},
      {"^[A-Z][A-Za-z0-9]*$", {"Job"}, {"job"}},
      {"^[a-z][a-z0-9]*$", {"jobs"}, {"Jobs"}},
      {"^[A-Za-z0-9_-]+$", {"tok-EN_9"}, {"tok en", ""}},
      {"^[0-9a-f]+$", {"00ff"}, {"00FF"}},
      {R"(https?://[^\s"']+)", {"see https://x.dev/a?b=c now", "http://é"}, {"https:// x", "ftp://x"}},
      {R"(^[a-z0-9]+(\.[a-z0-9_]+)+$)", {"job.create_v2"}, {"job", "job."}},
      {"(?i)(token|secret|password|passwd|authorization|cookie|private_?key|credential|verifier)",
       {"X-Auth-TOKEN", "privatekey", "to\xE2\x84\xAA" "en", "\xC5\xBF" "ecret"},
       {"tokn", "private-key"}},
      {"^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$", {"owner/repo.git"}, {"owner/", "a/b/c"}},
      {"^[a-fA-F0-9]+$", {"DEADbeef"}, {"xyz"}},
      {"^[A-Z][A-Za-z0-9]+$", {"JobCreated"}, {"J"}},
      {"^[A-Z0-9_-]+$", {"PROMO_2024"}, {"promo"}},
      {"^cpu-([1-9][0-9]*)x([1-9][0-9]*)$", {"cpu-4x16"}, {"cpu-0x16", "cpu-4x"}},
  };
  for (const TableCase& c : cases) {
    auto p = Pattern::compile("table", c.expr);
    ASSERT_TRUE(p) << c.expr << ": " << p.error().what();
    EXPECT_FALSE(p->onRE2()) << c.expr;
    RE2 re(c.expr);
    ASSERT_TRUE(re.ok()) << c.expr;
    for (const std::string& s : c.accepted) EXPECT_TRUE(p->matches(s)) << c.expr << " on " << s;
    for (const std::string& s : c.refused) EXPECT_FALSE(p->matches(s)) << c.expr << " on " << s;
    std::vector<std::string> inputs;
    for (const auto* list : {&c.accepted, &c.refused})
      for (const std::string& s : *list)
        for (std::string& m : mutations(s)) inputs.push_back(std::move(m));
    for (const std::string& s : inputs) expectSame(*p, re, s);
  }
}

// Syntax the tables do not use yet: priorities of alternation and
// repetition, lazy operators, captures in loops, flags in the middle, class
// edges and braces that are literals; every string of up to five letters.
TEST(Pattern, SyntaxMatchesAsRE2DoesOnEveryShortString) {
  const std::vector<std::string> exprs = {
      "(a|ab)(c|bcd)(d*)", "(a+?)(b*)", "(a*)+b", "(a|b)*c", "a{2,}", "(ab){0}c", "((a)|b){2,3}",
      "a(?i)b|c",          "(?i)[^b-c]", "[]a]+", "[^]a]", "[a-]+",  "a{,2}",      "a{2", "x*",
      "^$",                "^a|b$",      "(a?" "?)(a*?)$", "(?:a|b)+?c", "((a)|(b))+", "",   "[\\-\\]a]",
  };
  std::vector<std::string> inputs{""};
  for (std::size_t begin = 0, end = 1; end <= 1 + 4 + 16 + 64 + 256 + 1024;) {
    for (std::size_t i = begin; i < end; ++i)
      for (char c : std::string("abcd")) inputs.push_back(inputs[i] + c);
    begin = end;
    end = inputs.size();
    if (inputs.back().size() == 5) break;
  }
  inputs.push_back("]a-\n");
  for (const std::string& e : exprs) {
    auto p = Pattern::compile("syntax", e);
    ASSERT_TRUE(p) << e << ": " << p.error().what();
    EXPECT_FALSE(p->onRE2()) << e;
    RE2 re(e);
    ASSERT_TRUE(re.ok()) << e;
    for (const std::string& s : inputs) expectSame(*p, re, s);
  }
}

// Other syntax goes to RE2 and keeps RE2's meaning; what RE2 refuses fails
// with the pattern's name and RE2's reason.
TEST(Pattern, OtherSyntaxAndErrorsAreRE2s) {
  struct Case {
    std::string expr;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"(\w+\b)", true},   {"a.c", true},       {"(?P<n>a)b", true}, {"(?s:a.)", true}, {"[[:digit:]]+", true},
      {"(a{30}){40}", false}, {"a**", false},     {"(a", false},       {"[z-a]", false},  {"a{1001}", false},
      {"*a", false},         {"a)", false},       {"x{2}{3}", false},  {"\\", false},
  };
  for (const Case& c : cases) {
    auto p = Pattern::compile("other", c.expr);
    RE2 re(c.expr, RE2::Quiet);
    ASSERT_EQ(re.ok(), c.valid) << c.expr;
    if (!c.valid) {
      ASSERT_FALSE(p) << c.expr;
      EXPECT_EQ(p.error().what(), "pattern other: " + re.error()) << c.expr;
      continue;
    }
    ASSERT_TRUE(p) << c.expr;
    EXPECT_TRUE(p->onRE2()) << c.expr;
    for (std::string s : {"abc de", "a\nc", "ab", "12x", ""}) expectSame(*p, re, s);
  }
}

}  // namespace
}  // namespace kelvo::refdata
