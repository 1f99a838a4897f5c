/*
 * Reads and changes the environment through the C library.
 */
#include "internal/base/env.h"

#include <stdlib.h>

namespace kelvo {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The final 1 replaces an existing value; 0 would keep it.
void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace kelvo
