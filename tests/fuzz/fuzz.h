// What the fuzz harnesses share: the input as text, and a check whose
// failure ends the run as a crash that libFuzzer reports and keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelvo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with what should have held and the text it concerns.
inline void check(bool ok, const char* what, std::string_view about = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(about.size()), about.data());
  std::abort();
}

// The parts of data split at each NUL byte, at most n of them (the last
// keeps the rest): harnesses of readers that take several inputs.
template <std::size_t N>
struct Parts {
  std::string_view part[N];
};
template <std::size_t N>
Parts<N> split(std::string_view data) {
  Parts<N> p;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    auto nul = data.find('\0');
    if (nul == std::string_view::npos) {
      p.part[i] = data;
      data = {};
      break;
    }
    p.part[i] = data.substr(0, nul);
    data.remove_prefix(nul + 1);
  }
  if (!data.empty()) p.part[N - 1] = data;
  return p;
}

}  // namespace kelvo::fuzz
