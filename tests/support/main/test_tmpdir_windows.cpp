// Every test process gets a scratch directory of its own behind
// ::testing::TempDir(), as test_tmpdir_posix.cpp makes it: below the
// system's temporary folder, named in TEST_TMPDIR. Linked into every test
// executable, beside GoogleTest's main.
#include <windows.h>

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

namespace kelvo::testsupport {
namespace {

namespace fs = std::filesystem;

struct PrivateTestTmpdir {
  PrivateTestTmpdir() {
    // A directory given by the caller is the caller's to share.
    const wchar_t* given = ::_wgetenv(L"TEST_TMPDIR");
    if (given != nullptr && given[0] != L'\0') return;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    std::mt19937 rng{std::random_device{}()};
    for (int tries = 0; tries < 100 && dir.empty(); ++tries) {
      fs::path p = base / (L"kelvo-gtest-" + std::to_wstring(rng() % 1000000000));
      if (CreateDirectoryW(p.c_str(), nullptr)) dir = p;
    }
    if (!dir.empty()) ::_wputenv_s(L"TEST_TMPDIR", dir.c_str());
  }
  ~PrivateTestTmpdir() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  fs::path dir;
};

const PrivateTestTmpdir kPrivateTestTmpdir;

}  // namespace
}  // namespace kelvo::testsupport
