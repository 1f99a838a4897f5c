// Temporary homes and small file and shell helpers for the tests of the
// client's files (contexts, credentials, session resolution).
#pragma once

#include <string>

#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::cli::testing {

// A fresh private directory under the system temporary directory, removed
// with everything in it when the object goes away.
using testsupport::TempDir;

using testsupport::slurp;

using testsupport::modeOf;

// Writes data to path with the given mode, making missing parent directories.
void writeFile(const std::string& path, const std::string& data, unsigned mode);

struct Shell {
  int status;          // exit status, -1 when the shell did not exit normally
  std::string output;  // stdout and stderr together
};

// Runs cmd through /bin/sh with stderr folded into stdout.
Shell runShell(const std::string& cmd);

}  // namespace kelvo::cli::testing
