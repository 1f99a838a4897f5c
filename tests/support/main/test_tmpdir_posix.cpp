// Every test process gets a scratch directory of its own behind
// ::testing::TempDir(), which is /tmp itself unless TEST_TMPDIR says
// otherwise: tests that write fixed names there would meet another run of
// the same tests (another build's suite, a second checkout) on the same
// machine. Linked into every test executable, beside GoogleTest's main.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kelvo::testsupport {
namespace {

namespace fs = std::filesystem;

struct PrivateTestTmpdir {
  PrivateTestTmpdir() {
    // A directory given by the caller is the caller's to share.
    const char* given = ::getenv("TEST_TMPDIR");
    if (given != nullptr && given[0] != '\0') return;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    std::string tmpl = ((ec ? fs::path("/tmp") : base) / "kelvo-gtest-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;  // /tmp then, as before
    dir = tmpl;
    owner = ::getpid();
    ::setenv("TEST_TMPDIR", dir.c_str(), 1);
  }
  ~PrivateTestTmpdir() {
    // A forked child that exits leaves it to the process that made it.
    if (dir.empty() || ::getpid() != owner) return;
    std::error_code ec;
    // Tests leave directories they made read-only behind.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(dir, ec);
  }
  std::string dir;
  pid_t owner = 0;
};

const PrivateTestTmpdir kPrivateTestTmpdir;

}  // namespace
}  // namespace kelvo::testsupport
