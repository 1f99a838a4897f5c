// The server packages the program carries, as one library, and their
// start-up initialisation. It runs once, explicitly, from the entry point
// (no self-registering globals, nothing built on first use); nothing in the
// client reads what it builds, but a broken constant stops the program here
// rather than in the middle of a command.
#pragma once

#include "internal/base/error.h"

namespace kelvo::server {

// Builds every table of the API model (kelvo.dev/v1: patterns, quantities,
// registration list; identifier prefixes) and of the server packages, in
// that order; the first failure is returned with its message.
Status init();

}  // namespace kelvo::server
