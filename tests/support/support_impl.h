// What support.cpp takes from the system's implementation (support_posix.cpp,
// support_windows.cpp).
#pragma once

#include <string>

namespace kelvo::testsupport {

// Makes a new directory of its own, readable by its owner only, named
// prefix followed by "-" and six random letters and digits; returns its
// path. Throws std::runtime_error when it cannot.
std::string makeUniqueDir(const std::string& prefix);

}  // namespace kelvo::testsupport
