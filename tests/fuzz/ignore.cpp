// Ignore files and their matcher: the part before the first NUL byte is an
// ignore file (read at the root and again for a directory beneath it), the
// rest a path matched against it as a file and as a directory, and against
// each of the file's lines as a glob on its own.
#include <string>

#include "internal/archive/gitignore.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [file, path] = fuzz::split<2>(fuzz::text(data, size)).part;
  archive::IgnoreMatcher m;
  m.addPatterns(file);
  m.addPatterns(file, "a/b");
  for (bool isDir : {false, true}) (void)m.match(path, isDir);
  for (std::string_view rest = file; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    for (bool pathname : {false, true}) (void)archive::wildmatch(line, path, pathname);
  }
  return 0;
}
