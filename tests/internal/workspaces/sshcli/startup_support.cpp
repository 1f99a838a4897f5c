// The identifier tables (node ids, the DNS label pattern) are built by the program's start-up; these tests build
// them the same way, once, before any test runs.
#include "internal/platform/ids/ids.h"
#include "tests/support/startup.h"

namespace {

[[maybe_unused]] const bool kStarted = kelvo::testsupport::atTestStart({kelvo::ids::init});

}  // namespace
