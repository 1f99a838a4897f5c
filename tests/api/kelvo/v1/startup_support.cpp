// The API model's tables are built by the program's start-up; these tests
// build them the same way, once, before any test runs.
#include "api/kelvo/v1/register.h"
#include "internal/platform/ids/ids.h"
#include "tests/support/startup.h"

namespace {

[[maybe_unused]] const bool kStarted = kelvo::testsupport::atTestStart({kelvo::api::v1::init, kelvo::ids::init});

}  // namespace
