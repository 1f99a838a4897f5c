// What the server packages build their start-up tables from: compiled
// patterns, UUIDs in their text form, name-based UUIDs, and the holder that
// keeps a package's tables once built at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace kelvo::refdata {

using UUID = std::array<std::uint8_t, 16>;

// The canonical lower-case 8-4-4-4-12 text of a UUID.
std::string formatUUID(const UUID& u);
// Parses the 8-4-4-4-12 form in either case; "invalid UUID %q" otherwise.
Result<UUID> parseUUID(std::string_view s);
// Parses each fixed identifier into its slot; the first malformed one fails.
Status parseUUIDs(std::initializer_list<std::pair<std::string_view, UUID*>> fixed);
// The name-based UUID of RFC 4122 version 5 (SHA-1) of name in namespace ns.
UUID uuidV5(const UUID& ns, std::string_view name);
// The RFC 4122 namespaces of domain names and URLs.
UUID namespaceDNS();
UUID namespaceURL();

// A compiled regular expression (RE2 syntax) that a package checks names
// against; matches() is a search, as Go's MatchString is. Anchors, literals,
// classes, groups, alternation and repetition compile into a small matcher
// of our own that is cheap to build at start and matches as RE2 does; any
// other syntax is compiled by RE2.
class Pattern {
 public:
  Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Compiles expr; the error names the pattern and RE2's reason.
  static Result<Pattern> compile(std::string_view name, std::string_view expr);

  bool matches(std::string_view s) const;
  // The leftmost match in s, if any.
  std::optional<std::string_view> find(std::string_view s) const;
  // The leftmost match in s and its groups: [0] the whole match, [i] group
  // i (empty with a null data() when the group took no part); nullopt when
  // nothing matches.
  std::optional<std::vector<std::string_view>> submatches(std::string_view s) const;
  const std::string& expr() const { return expr_; }
  // Whether expr needed RE2 (start-up tables should not).
  bool onRE2() const;

 private:
  struct Program;
  std::optional<std::vector<std::string_view>> submatches(std::string_view s, int groups) const;

  std::string expr_;
  std::unique_ptr<Program> prog_;
  std::unique_ptr<re2::RE2> re_;
};

// The tables of one package, built once by its init() from main and read-only
// afterwards. Reading them before init() ends the program: a table built on
// first use would hide a start-up that forgot the package.
template <class T>
class Startup {
 public:
  explicit constexpr Startup(const char* package) : package_(package) {}

  template <class Build>
  Status init(Build build) {
    if (value_ != nullptr) return {};
    Result<T> t = build();
    if (!t) return fail(t.error().wrap(package_));
    value_ = new T(std::move(*t));  // lives for the whole process
    return {};
  }
  bool initialized() const { return value_ != nullptr; }
  const T& get() const {
    if (value_ == nullptr) {
      std::fprintf(stderr, "fatal: %s used before start-up\n", package_);
      std::abort();
    }
    return *value_;
  }

 private:
  const char* package_;
  const T* value_ = nullptr;
};

}  // namespace kelvo::refdata
