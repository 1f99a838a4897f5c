// Prefixed identifiers: a short kind prefix, "_", and 26 base32 characters
// that carry a 128-bit UUID.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::ids {

using UUID = std::array<std::uint8_t, 16>;

// The short prefix of one kind.
class Prefix {
 public:
  Prefix() = default;
  Prefix(std::string p) : p_(std::move(p)) {}  // NOLINT: a prefix is a text
  Prefix(const char* p) : p_(p) {}              // NOLINT

  const std::string& str() const { return p_; }
  bool empty() const { return p_.empty(); }
  // Whether the prefix is one of the table's values.
  bool Known() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  std::string p_;
};

class ID {
 public:
  ID() = default;
  ID(Prefix prefix, const UUID& u) : prefix_(std::move(prefix)), u_(u) {}

  const Prefix& prefix() const { return prefix_; }
  const UUID& uuid() const { return u_; }

  // Prefix, "_" and the suffix; the zero ID gives "".
  std::string String() const;
  // Empty prefix and all-zero UUID.
  bool IsZero() const;
  // The text form (never fails).
  std::string MarshalText() const { return String(); }
  // Parses text into this ID; on failure the ID is unchanged.
  Status UnmarshalText(std::string_view text);

  friend bool operator==(const ID&, const ID&) = default;

 private:
  Prefix prefix_;
  UUID u_{};
};

// "invalid id": every failure of Parse and ParseAs wraps it.
const Error& ErrInvalidID();

// Parses "prefix_suffix"; errors read "invalid id: ...".
Result<ID> Parse(std::string_view text);
// Parse, and an error when the parsed prefix is not `want`.
Result<ID> ParseAs(const Prefix& want, std::string_view text);

// The 26-character suffix of a UUID, and its decoder ("invalid length",
// "invalid base32 character").
std::string encodeSuffix(const UUID& u);
Result<UUID> decodeSuffix(std::string_view s);

// Kind name to prefix (56 rows) and the set of its values (55 prefixes).
const std::map<std::string, Prefix>& prefixTable();
const std::set<Prefix>& knownPrefixes();
// The table's kind names in the table's order.
const std::vector<std::string>& prefixTableKinds();

// The platform's own organisation.
const ID& SystemOrgID();

// Builds the package's tables and its (unused) DNS label pattern, once,
// from main; the error names the constant that failed. The functions above
// that read the tables end the program when used before init().
Status init();
// Whether init() has built the tables.
bool initialized();
// The compiled DNS label pattern "^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$".
bool matchesDNSLabel(std::string_view s);

}  // namespace kelvo::ids
