// Temporary trees and peer programs for the archive tests.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/support.h"

namespace kelvo::archive::testing {

using testsupport::TempDir;

// Writes content to root/rel, making the parent directories, and sets mode.
void writeFile(const std::string& root, const std::string& rel, const std::string& content,
               mode_t mode = 0644);
std::string readFile(const std::string& path);
// Inflates exactly one gzip member that must span all of data.
std::string gunzipOneMember(const std::string& data);

struct Output {
  int status = -1;  // exit status, or -1 when the program could not run
  std::string out;  // standard output
};
// Runs a shell command line and collects its standard output.
Output run(const std::string& command);
// The word quoted for sh.
std::string shq(const std::string& word);
// True when the program is on PATH.
bool have(const std::string& program);

}  // namespace kelvo::archive::testing
