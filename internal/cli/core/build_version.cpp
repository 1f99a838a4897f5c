/*
 * Hands the compile-time KELVO_VERSION text to callers; without that macro the build stops.
 */
#include "internal/cli/core/app.h"

#ifndef KELVO_VERSION
#error "KELVO_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace kelvo::cli::core {

const char* buildVersion() { return KELVO_VERSION; }

}  // namespace kelvo::cli::core
