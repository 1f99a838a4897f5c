#include "tests/internal/cli/home_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvo::cli::testing {

namespace fs = std::filesystem;


void writeFile(const std::string& path, const std::string& data, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), mode);
}

Shell runShell(const std::string& cmd) {
  auto r = testsupport::runShell(cmd + " 2>&1");
  return Shell{r.status, std::move(r.out)};
}

}  // namespace kelvo::cli::testing
