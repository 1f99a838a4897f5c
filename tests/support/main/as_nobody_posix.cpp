// The child end of testsupport::rerunAsNobody: a test program started with
// KELVO_TEST_AS_NOBODY set drops from root to the user nobody before
// anything runs, so the one test it is told to run meets permissions as
// everyone but root does. Linked into every test executable, beside
// GoogleTest's main.
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace kelvo::testsupport {
namespace {

constexpr uid_t kNobody = 65534;

struct DropToNobody {
  DropToNobody() {
    const char* marker = ::getenv("KELVO_TEST_AS_NOBODY");
    if (marker == nullptr || marker[0] == '\0') return;
    if (::geteuid() == 0) {
      // The groups first: once the user is gone, so is the right to change
      // them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::perror("as nobody: dropping root");
        ::_exit(125);
      }
    }
    // Still root, it would rerun the test as a child of its own again.
    if (::geteuid() == 0 || ::getuid() == 0) {
      std::fprintf(stderr, "as nobody: still root\n");
      ::_exit(125);
    }
    ::unsetenv("KELVO_TEST_AS_NOBODY");
    // The parent made the scratch directory nobody's; one that nobody
    // cannot use would fail the test for a reason of its own.
    const char* tmp = ::getenv("TMPDIR");
    if (tmp == nullptr || ::access(tmp, W_OK | X_OK) != 0) {
      std::fprintf(stderr, "as nobody: TMPDIR %s is not writable by nobody\n", tmp != nullptr ? tmp : "(unset)");
      ::_exit(125);
    }
  }
};

const DropToNobody kDropToNobody;

}  // namespace
}  // namespace kelvo::testsupport
