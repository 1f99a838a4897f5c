// Must not compile: a result dropped without a cast to void. The build's
// test result_nodiscard_check checks that the compiler refuses it.
#include "internal/base/error.h"

namespace kelvo::testing {

Status check();

void dropsTheResult() { check(); }

}  // namespace kelvo::testing
