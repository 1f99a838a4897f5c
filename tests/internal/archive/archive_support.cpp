/*
 * Helpers that put files on disk, read them back, unpack gzip data and run shell commands for
 * tests. Paths go through nativePath before they reach the file system, and contents are handled
 * as binary. Commands go through run, which have also uses to look for a program.
 */
#include "tests/internal/archive/archive_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/native.h"

namespace kelvo::archive::testing {

void writeFile(const std::string& root, const std::string& rel, const std::string& content, mode_t mode) {
  std::filesystem::path p = nativePath(root) / nativePath(rel);
  std::filesystem::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, flushing the content before the mode is set, so a
    // read-only mode cannot get in the way of the write.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::error_code ec;
  std::filesystem::permissions(p, std::filesystem::perms(mode), ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream f(nativePath(path), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string gunzipOneMember(const std::string& data) {
  z_stream z{};
  // 31 is 15 + 16: the largest window, with a gzip header and trailer required.
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Truncated data ends the loop with Z_BUF_ERROR instead of Z_STREAM_END and fails here.
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the first gzip member";
  inflateEnd(&z);
  return out;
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
