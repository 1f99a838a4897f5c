// Environment changes scoped to one test, shared by the test executables
// that start child processes. Header-only so each executable can use it
// without linking another test's support sources.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/env.h"

namespace kelvo::testing {

// Sets an environment variable for the object's lifetime and then puts the
// old value back (or unsets it when there was none).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)), old(getEnv(name)) {
    setEnv(name, value);
  }
  ~ScopedEnv() {
    if (old) {
      setEnv(name, *old);
    } else {
      unsetEnv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace kelvo::testing
