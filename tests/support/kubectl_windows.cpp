#include "tests/support/kubectl.h"

namespace kelvo::testsupport {

// kubectl is a Linux peer of these tests: a Windows suite that would ask
// for it skips (and its tests are left out by name on Windows).
bool haveKubectl() { return false; }

}  // namespace kelvo::testsupport
