#include "tests/internal/archive/archive_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/native.h"

namespace kelvo::archive::testing {

void writeFile(const std::string& root, const std::string& rel, const std::string& content, mode_t mode) {
  std::filesystem::path p = nativePath(root) / nativePath(rel);
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::error_code ec;
  std::filesystem::permissions(p, std::filesystem::perms(mode), ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(nativePath(path), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Output run(const std::string& command) {
  auto r = testsupport::runShell(command);
  return Output{r.status, std::move(r.out)};
}

std::string shq(const std::string& word) { return testsupport::shellQuote(word); }

bool have(const std::string& program) {
  return run("command -v " + shq(program) + " >/dev/null 2>&1").status == 0;
}

}  // namespace kelvo::archive::testing
