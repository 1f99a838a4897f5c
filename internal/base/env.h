// The process environment as UTF-8 text. On Windows it is the system's
// UTF-16 environment, which the C library's narrow getenv and putenv would
// pass through the ANSI code page.
#pragma once

#include <optional>
#include <string>

namespace kelvo {

// The value of the variable, or nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);

// Sets the variable for this process and the processes it starts.
void setEnv(const std::string& name, const std::string& value);

// Removes the variable; one that is not set is fine.
void unsetEnv(const std::string& name);

}  // namespace kelvo
