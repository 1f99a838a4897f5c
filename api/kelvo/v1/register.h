// The kelvo.dev/v1 registration list, and what the package builds once at
// start: the lifecycle tables, the 33 compiled patterns and the 10 resource
// quantities.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/kelvo/v1/lifecycle.h"
#include "internal/kube/quantity.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// group "kelvo.dev", version "v1".
const kube::GroupVersion& kGroupVersion();

// The registration list: the meta kinds first, then one entry per kind file
// (33 entries).
const kube::SchemeBuilder& schemeBuilder();
// Applies the registration list to s; stops at the first error.
Status addToScheme(kube::Scheme& s);

// Builds the package's start-up values in one pass: the lifecycle tables,
// the 33 patterns, the 10 quantities and the registration list. Called once
// from main; an error can come only from the constant data, names it, and
// ends the program. Every accessor here ends the program when used before
// init().
Status init();
// Whether init() has built the package.
bool initialized();

// The compiled patterns, named by what they accept, in the order they are
// built. Repeated texts keep their own entries (the platform's rules read
// them one by one).
enum class Pattern {
  Sha256Digest,        // "sha256:" and 64 lower-case hex digits
  ModuleAttribute,     // a dotted module path with an optional ":attribute"
  SemanticVersion,
  PythonVersion,       // 3.10 to 3.13
  ModulePath,          // a dotted module path
  Identifier,
  Sha256Digest2,
  Sha256Digest3,
  ImageTag,            // at most 128 characters
  Identifier2,
  ParameterCount,      // "70b" inside a model name; captures the number
  LetterName64,        // a letter, then up to 63 letters, digits or "_"
  LowerKey64,          // 1 to 64 of [a-z0-9._-]
  Identifier3,
  PositiveUSD,         // a decimal amount with at most 6 fractional digits
  AmountBelowBillion,  // no leading zeros, below 1,000,000,000
  MaxRateUSDPerHour,   // 1 to 9 integer digits
  AWSAccountID,        // 12 digits
  LowerUUID,
  AzureRegion,
  GCPProjectID,
  CountryKey,          // two lower-case letters
  GPUModel,
  Identifier4,
  DecimalAmount,
  Identifier128,       // an identifier of at most 128 characters
  Scope,               // "*", "*:read" or AREA:ACCESS
  UpperName64,
  Hex40,
  Hex64,
  EventType,           // "*", AREA.EVENT or AREA.*
  Identifier5,
  DecimalAmount2,
};
inline constexpr int kPatternCount = 33;

// The pattern's name ("PositiveUSD") and text.
const char* patternName(Pattern p);
const std::string& patternText(Pattern p);
// Whether the pattern matches somewhere in s (RE2, search semantics).
bool patternMatches(Pattern p, std::string_view s);
// The first capture of the pattern in s, or "" when it does not match.
std::string patternCapture(Pattern p, std::string_view s);

// The ten quantities parsed at start, in order.
const std::vector<kube::Quantity>& startupQuantities();

// The lifecycle tables built at start.
const Lifecycles& lifecycles();

}  // namespace kelvo::api::v1
