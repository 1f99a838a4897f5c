// Packs a directory as `run` does, for the packing benchmark (bench/pack.sh):
//   kelvo-pack-bench DIR [--threads N]   packs to a temporary file, prints digest and sizes
//   kelvo-pack-bench DIR --list          prints the archived file set, NUL-separated
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/archive/pack.h"
#include "internal/archive/walk.h"

using namespace kelvo;
using namespace kelvo::archive;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo-pack-bench DIR [--threads N | --list]\n");
    return 2;
  }
  std::string dir = argv[1];
  PackOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      options.gzip.threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--list") {
      auto matcher = loadIgnoreFiles(dir);
      if (!matcher) {
        std::fprintf(stderr, "%s\n", matcher.error().what().c_str());
        return 1;
      }
      auto files = listSourceFiles(Context::background(), dir, *matcher);
      if (!files) {
        std::fprintf(stderr, "%s\n", files.error().what().c_str());
        return 1;
      }
      for (const std::string& f : *files) std::fwrite(f.c_str(), 1, f.size() + 1, stdout);
      return 0;
    }
  }
  auto archive = packToTempFile(Context::background(), dir, options);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().what().c_str());
    return 1;
  }
  std::printf("%s %llu %llu\n", archive->digest().c_str(),
              static_cast<unsigned long long>(archive->compressedSize),
              static_cast<unsigned long long>(archive->contentBytes));
  return 0;
}
