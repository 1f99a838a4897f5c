// A temporary directory for one test, removed with everything beneath it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/native.h"
#include "tests/support/support.h"

namespace kelvo::testing {

struct TempDir : testsupport::TempDir {
  std::string path = testsupport::TempDir::path();

  std::string read(const std::string& name) const {
    std::ifstream in(nativePath(*this / name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether anything is at name, a link not followed.
  bool exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(nativePath(*this / name), ec));
  }
};

}  // namespace kelvo::testing
