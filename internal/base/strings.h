// Small string helpers every package needs, and a scope guard.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

// s with the ASCII letters A–Z lower-cased; every other byte as it is.
std::string asciiLower(std::string_view s);

// s with its first letter lower-cased, as other tools word the messages of
// libraries that begin with a capital ("Connection refused"): a word that
// an acronym begins (its next byte no lower-case letter: "SSL certificate
// problem", "EOF", "I/O error") keeps its case.
std::string lowerFirst(std::string s);

// The pieces with sep between each two.
std::string join(const std::vector<std::string>& pieces, std::string_view sep);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r).
std::string_view trimSpace(std::string_view s);

// s without the leading and trailing bytes that are in chars.
std::string_view trimChars(std::string_view s, std::string_view chars);

// Runs its function on every way out of a scope:
//   ScopeExit closeIt{[&] { close(fd); }};
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace kelvo
