// Archive extraction as `volume put --extract` does it: the input is an
// archive file (tar, compressed tar, zip, 7z or rar), expanded beneath a
// fresh rooted directory with the bounds of a Volume without a size (ten
// times the archive), then removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/rootdir/rootdir.h"
#include "internal/volumes/extract.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

// A directory of this process's own, removed when it exits.
const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "kelvo-fuzz-extract-XXXXXX").string();
    fuzz::check(::mkdtemp(t.data()) != nullptr, "no scratch directory", t);
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return std::filesystem::path(t);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = scratch() / "archive";
  const auto dest = scratch() / "dest";
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  fuzz::check(std::filesystem::create_directory(dest, ec), "no destination directory", dest.string());
  auto root = rootdir::Root::open(dest.string());
  fuzz::check(static_cast<bool>(root), "the destination does not open", dest.string());
  volumes::ExtractLimits limits;
  limits.MaxBytes = 10 * static_cast<std::int64_t>(size) + 1;
  (void)volumes::Extract(Context::background(), archive.string(), *root, limits);
  return 0;
}
