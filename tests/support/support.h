// What tests of every package need: scratch directories and commands run
// through the shell (peers such as kubectl, tar or a shell under test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/io.h"

namespace kelvo::testsupport {

// A fresh directory (mode 0700) below the temporary directory the process
// started with (whatever a test sets TMPDIR to later), removed with all it
// holds when the object goes, also where a test left directories without
// permissions.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel below the directory.
  std::string operator/(std::string_view rel) const;
  // Writes content to rel below the directory (parent directories made)
  // with the given mode, and returns its path.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

struct ShellResult {
  int status = -1;  // the exit status; -1 when the shell could not run or was killed
  std::string out;  // standard output (add 2>&1 to the command for both)
};

// Runs a command line through /bin/sh and collects its standard output.
ShellResult runShell(const std::string& command);

// n bytes of a pseudo-random sequence fixed by seed (incompressible test data).
std::string randomData(std::size_t n, unsigned seed);

// The whole content of the file at path; empty when it cannot be read.
std::string slurp(const std::string& path);

// word quoted for /bin/sh, whatever it holds.
std::string shellQuote(std::string_view word);

// A Writer that keeps what it is given, so that a test waits for the text
// it needs instead of pausing.
class WatchedWriter final : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string str() const;
  // Waits until pred holds for the text written so far; false when the
  // limit passes first.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

}  // namespace kelvo::testsupport
