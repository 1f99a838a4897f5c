/*
 * Tests names against a length limit and a pattern and collects the complaints as text, an empty
 * list being the pass. Length and pattern are tested independently, so one value can earn two
 * messages. Each pattern constant serves twice: compiled through Anchored for matching, and quoted
 * as it stands in the message regexError builds. isQualifiedName splits off a prefix and passes it
 * to isDNS1123Subdomain, marking what comes back as being about the prefix.
 */
#include "internal/kube/validation.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

namespace kelvo::kube {
namespace {

// The optional group lets a single character pass, and its last class keeps '-' from ending the
// label: "a" and "a-b" match, "a-" does not. Messages quote this text, so the anchors are left to
// Anchored.
constexpr std::string_view kLabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character";
// Every dot must be followed by a further label, so "a.b" matches but "a..b" and "a." do not.
constexpr std::string_view kSubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kSubdomainMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character";
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
// The outer '?' lets the empty string match, the one difference from kQualifiedNameFmt.
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kLabelValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character";

// A whole-text pattern compiled on first use.
class Anchored {
 public:
  // The group keeps both anchors around the whole pattern even if it held a top-level '|'. A
  // pattern that does not compile ends the process at its first use.
  explicit Anchored(std::string_view fmt) : re_("^(?:" + std::string(fmt) + ")$") {
    if (!re_.ok()) {
      std::fprintf(stderr, "fatal: name pattern %s: %s\n", re_.pattern().c_str(), re_.error().c_str());
      std::abort();
    }
  }
  bool match(std::string_view s) const {
    return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re_);
  }

 private:
  RE2 re_;
};

// A function-local static is built once even when threads race to the first call; the three
// accessors below work the same way.
const Anchored& labelRE() {
  static const Anchored re(kLabelFmt);
  return re;
}
const Anchored& subdomainRE() {
  static const Anchored re(kSubdomainFmt);
  return re;
}
const Anchored& qualifiedNameRE() {
  static const Anchored re(kQualifiedNameFmt);
  return re;
}
const Anchored& labelValueRE() {
  static const Anchored re(kLabelValueFmt);
  return re;
}

}  // namespace

std::string maxLenError(std::size_t n) {
  return "must be no more than " + std::to_string(n) + " characters";
}

std::string regexError(std::string_view msg, std::string_view re, const std::vector<std::string>& examples) {
  std::string out(msg);
  if (examples.empty()) return out + " (regex used for validation is '" + std::string(re) + "')";
  out += " (e.g. ";
  // Each example brings its own ", " and " or " its own blanks, so {"a", "b"} gives two blanks
  // before "or".
  for (std::size_t i = 0; i < examples.size(); ++i) {
    if (i > 0) out += " or ";
    out += "'" + examples[i] + "', ";
  }
  out += "regex used for validation is '" + std::string(re) + "')";
  return out;
}

std::vector<std::string> isDNS1123Label(std::string_view value) {
  std::vector<std::string> errs;
  // Sizes count bytes. A value of 64 'A's gets both messages: 64 exceeds 63, and upper case fails
  // the pattern.
  if (value.size() > kDNS1123LabelMaxLength) errs.push_back(maxLenError(kDNS1123LabelMaxLength));
  if (!labelRE().match(value)) errs.push_back(regexError(kLabelMsg, kLabelFmt, {"my-name", "123-abc"}));
  return errs;
}

std::vector<std::string> isDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(maxLenError(kDNS1123SubdomainMaxLength));
  if (!subdomainRE().match(value)) errs.push_back(regexError(kSubdomainMsg, kSubdomainFmt, {"example.com"}));
  return errs;
}

std::vector<std::string> isQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    // A second slash, as in "a/b/c", leaves no clear prefix and name, so one message about the
    // whole form replaces the checks of the parts.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " +
                     regexError(kQualifiedNameMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const auto& m : isDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  }
  // An empty name, as in "example.com/", gets two messages: this one and the pattern's, which
  // needs at least one character.
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + maxLenError(kQualifiedNameMaxLength));
  }
  if (!qualifiedNameRE().match(name)) {
    errs.push_back("name part " +
                   regexError(kQualifiedNameMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> isValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(maxLenError(kLabelValueMaxLength));
  if (!labelValueRE().match(value)) {
    errs.push_back(regexError(kLabelValueMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

}  // namespace kelvo::kube
