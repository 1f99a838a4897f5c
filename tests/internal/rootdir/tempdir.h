// A temporary directory for one test, removed with everything beneath it.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/support.h"

namespace kelvo::testing {

struct TempDir : testsupport::TempDir {
  std::string path = testsupport::TempDir::path();

  std::string read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return ::lstat((*this / name).c_str(), &st) == 0;
  }
};

}  // namespace kelvo::testing
