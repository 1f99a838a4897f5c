// The kelvo.dev/v1 registration list, and what the package builds once at
// start: the 33 compiled patterns and the 10 resource quantities.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/kube/quantity.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// group "kelvo.dev", version "v1".
const kube::GroupVersion& kGroupVersion();

// The registration list: the meta kinds first, then one entry per kind file
// (33 entries). Built on first use or by init().
const kube::SchemeBuilder& schemeBuilder();
// Applies the registration list to s; stops at the first error.
Status addToScheme(kube::Scheme& s);

// Builds the package's start-up values (patterns, quantities, registration
// list) in one pass. Call once from main before anything else; a failure
// comes only from the constant data and ends the program. Every accessor
// below also builds on first use, so tests need not call it.
void init();

// The number of compiled patterns (33) and pattern n's text (1-based).
inline constexpr int kPatternCount = 33;
const std::string& patternText(int n);
// Whether pattern n (1-based) matches somewhere in s (RE2, search semantics).
bool patternMatches(int n, std::string_view s);
// The first capture of pattern n in s, or "" when it does not match.
std::string patternCapture(int n, std::string_view s);

// The ten quantities parsed at start, in order.
const std::vector<kube::Quantity>& startupQuantities();

}  // namespace kelvo::api::v1
