// Environment changes scoped to one test, shared by the test executables
// that start child processes. Header-only so each executable can use it
// without linking another test's support sources.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace kelvo::testing {

// Sets an environment variable for the object's lifetime and then puts the
// old value back (or unsets it when there was none).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace kelvo::testing
